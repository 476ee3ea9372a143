// The open-files limit on POSIX systems: setrlimit(RLIMIT_NOFILE).
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "core/format.h"
#include "process/open_files.h"

namespace tolvane {

// Reads both limits and lifts the soft one to the hard one, returning a failed call's errno text
// as the error.
Result<std::uint64_t> raiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return makeError(formatMessage("getrlimit(RLIMIT_NOFILE): %s", std::strerror(errno)));
  }
  if (limit.rlim_cur == limit.rlim_max) return static_cast<std::uint64_t>(limit.rlim_cur);
  // Soft 1024 and hard 4096 become 4096 and 4096; rlim_max goes back as read, since an
  // unprivileged process cannot undo lowering it.
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return makeError(formatMessage("setrlimit(RLIMIT_NOFILE): %s", std::strerror(errno)));
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace tolvane
