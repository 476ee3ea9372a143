// Memory return: hands the heap's freed pages back to the operating system.
#pragma once

namespace tolvane {

// Gives back to the system what the allocator keeps of freed memory, where the platform's
// allocator can (glibc keeps freed pages of its arenas for reuse: after thousands of channels
// were released, the process would otherwise stay at its peak size). It walks the heap: cost
// grows with the heap's size (a few milliseconds for a few hundred MB), so call it rarely.
void returnFreedMemory();

}  // namespace tolvane
