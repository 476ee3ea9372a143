// File-system calls on Windows: the C runtime's _stat64, _open in binary mode, _getcwd.
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/file_access.h"
#include "core/format.h"

namespace tolvane {

namespace {
std::string systemReason(int error) { return std::strerror(error); }
}  // namespace

bool existsAndIsNoDirectory(const std::string& path) {
  struct _stat64 st;
  return ::_stat64(path.c_str(), &st) == 0 && (st.st_mode & _S_IFDIR) == 0;
}

Result<std::string> readWholeFile(const std::string& path) {
  // Binary: the decoders see the bytes of the file (CR LF included), as on every other system;
  // not inherited by child processes.
  int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return makeError(formatMessage("open %s: %s", path, systemReason(errno)));
  std::string content;
  char buffer[65536];
  while (true) {
    int n = ::_read(fd, buffer, sizeof buffer);
    if (n < 0) {
      int error = errno;
      ::_close(fd);
      return makeError(formatMessage("read %s: %s", path, systemReason(error)));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::_close(fd);
  return content;
}

std::string currentDirectory() {
  std::string buffer(4096, '\0');
  if (::_getcwd(buffer.data(), static_cast<int>(buffer.size())) == nullptr) return "";
  buffer.resize(std::strlen(buffer.c_str()));
  // "C:\srv\tolvane" becomes "C:/srv/tolvane": the search joins and cleans paths with '/',
  // which Windows reads as a separator too.
  std::replace(buffer.begin(), buffer.end(), '\\', '/');
  return buffer;
}

}  // namespace tolvane
