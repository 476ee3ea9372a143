// Memory return on Windows: the C runtime's heap gives its free blocks back with _heapmin.
#include <malloc.h>

#include "core/memory_return.h"

namespace tolvane {

void returnFreedMemory() { _heapmin(); }

}  // namespace tolvane
