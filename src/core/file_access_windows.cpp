// File-system calls on Windows: the C runtime's _stat64, _open in binary mode, _getcwd.
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "core/file_access.h"

namespace tolvane {

bool existsAndIsNoDirectory(const std::string& path) {
  struct _stat64 st;
  return ::_stat64(path.c_str(), &st) == 0 && (st.st_mode & _S_IFDIR) == 0;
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

namespace rawfile {

// Binary: the decoders see the bytes of the file (CR LF included), as on every other system;
// not inherited by child processes.
int openForReading(const std::string& path) { return ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

long readSome(int fd, char* buffer, std::size_t size) { return ::_read(fd, buffer, static_cast<unsigned>(size)); }

void closeFile(int fd) { ::_close(fd); }

}  // namespace rawfile

}  // namespace tolvane
