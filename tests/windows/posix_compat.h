// The few POSIX C-library calls the unit tests use for their fixtures (environment variables,
// temporary folders, pipes, a file's bytes, the heap in use), in terms of the Windows C runtime;
// force-included into the Windows test builds, so the tests themselves stay as they are.
#pragma once

#include <windows.h>
#include <winsock2.h>
// <windows.h> defines these two as empty macros, which the tests use as variable names.
#undef near
#undef far

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// _putenv_s with an empty value removes the variable.
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// Fills in the template's trailing "XXXXXX" and makes the folder.
inline char* mkdtemp(char* pattern) {
  std::size_t n = std::strlen(pattern) + 1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(pattern);
    if (_mktemp_s(name.data(), n) != 0) return nullptr;
    if (_mkdir(name.c_str()) == 0) {
      std::memcpy(pattern, name.c_str(), n);
      return pattern;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// A binary pipe: the bytes written are the bytes read.
inline int pipe(int fds[2]) { return _pipe(fds, 1 << 16, _O_BINARY); }

#ifndef F_SETFL
#define F_SETFL 4
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0x4000
#endif

// Only what the tests ask: a pipe's read end that answers at once when it is empty.
inline int fcntl(int fd, int cmd, int flags) {
  if (cmd != F_SETFL || (flags & O_NONBLOCK) == 0) return 0;
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  return SetNamedPipeHandleState(handle, &mode, nullptr, nullptr) ? 0 : -1;
}

inline ssize_t pread(int fd, void* buf, std::size_t count, long long offset) {
  if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return _read(fd, buf, static_cast<unsigned>(count));
}

inline int chmod(const wchar_t* path, int mode) { return _wchmod(path, mode); }

// glibc's heap statistics, as far as the tests read them: the bytes in use, from a walk of the heap.
struct mallinfo2_result {
  std::size_t uordblks = 0;
};
inline mallinfo2_result mallinfo2() {
  mallinfo2_result out;
  _HEAPINFO entry{};
  while (_heapwalk(&entry) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) out.uordblks += entry._size;
  }
  return out;
}
