// Reading a whole file through the platform's unbuffered calls (file_access_posix.cpp, _windows.cpp).
#include "core/file_access.h"

#include <cerrno>
#include <cstring>

#include "core/format.h"

namespace tolvane {

Result<std::string> readWholeFile(const std::string& path) {
  int fd = rawfile::openForReading(path);
  if (fd < 0) return makeError(formatMessage("open %s: %s", path, std::strerror(errno)));
  std::string content;
  char buffer[65536];
  while (true) {
    // A read may return fewer bytes than the buffer holds, so only a result of 0 ends the loop; an
    // empty file gives an empty string, not an error.
    long n = rawfile::readSome(fd, buffer, sizeof buffer);
    if (n < 0) {
      // Saved first, since closing the descriptor may overwrite errno before the message is built.
      int error = errno;
      rawfile::closeFile(fd);
      return makeError(formatMessage("read %s: %s", path, std::strerror(error)));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  rawfile::closeFile(fd);
  return content;
}

}  // namespace tolvane
