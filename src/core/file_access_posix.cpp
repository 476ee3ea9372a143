// File-system calls on POSIX systems: stat, open/read without buffering, getcwd.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/file_access.h"

namespace tolvane {

bool existsAndIsNoDirectory(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as a directory and a dangling
  // link as absent.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string currentDirectory() {
  std::string buffer(4096, '\0');
  // Also fails when the path and its NUL need more than 4096 bytes.
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "";
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

namespace rawfile {

int openForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

long readSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    // A signal arrived before any byte was read; trying again loses nothing and keeps
    // readWholeFile from reporting it as an error.
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

void closeFile(int fd) { ::close(fd); }

}  // namespace rawfile

}  // namespace tolvane
