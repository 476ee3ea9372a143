// Memory return on POSIX systems: glibc's malloc_trim; other C libraries give pages back by themselves.
#ifndef _WIN32

#include "core/memory_return.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvane {

void returnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tolvane

#endif  // !_WIN32
