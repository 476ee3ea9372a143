// Defines TOLVANE_SANITIZER_ALLOCATOR when a sanitizer's allocator replaces the C library's.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLVANE_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVANE_SANITIZER_ALLOCATOR 1
#endif
