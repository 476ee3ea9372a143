// The open-files limit on Windows: there is none to raise for sockets and handles.
#include "process/open_files.h"

namespace tolvane {

namespace {
// A process's handles (sockets among them) are bounded only by the system's 2^24 per process.
constexpr std::uint64_t kHandleLimit = std::uint64_t{1} << 24;
}  // namespace

Result<std::uint64_t> raiseOpenFilesLimit() { return kHandleLimit; }

}  // namespace tolvane
