// The admin listener's route table: /metrics, /healthz and /readyz, apart from the public routes.
#pragma once

#include "web/admin/admin_state.h"
#include "web/http/http_types.h"

namespace tolvane {

// The handler of the admin listener. Each route answers GET and HEAD (405 with Allow
// otherwise): /metrics with the Prometheus page; /healthz with 200 "ok" while the process
// serves; /readyz with 200 "ready" while it is ready; both with 503 and a one-line reason
// otherwise (also once a shutdown has begun). Every other path: the route table's 404.
Handler buildAdminRoutes(AdminState state);

}  // namespace tolvane
