// Send queue on Windows: not told; a write's progress is then what the system takes of it.
#ifdef _WIN32

#include "web/ws/send_queue.h"

namespace tolvane {

std::optional<std::size_t> unsentBytes(boost::asio::ip::tcp::socket&) { return std::nullopt; }

}  // namespace tolvane

#endif  // _WIN32
