#include "common/heap_memory.h"

#include <cstdlib> // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define BRIVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIVANE_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(BRIVANE_ADDRESS_SANITIZER)
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
#include <cstddef>
// GCC's sanitizer runtime has the function but ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#endif

namespace brivane {

namespace {

// Two arenas: the GUI thread and the services' threads share little, and nothing on an audio
// path allocates, so contention stays negligible.
constexpr int HEAP_ARENAS = 2;

} // namespace

void limit_heap_arenas()
{
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, HEAP_ARENAS);
#endif
}

void release_free_heap()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

long long heap_bytes_in_use()
{
#if defined(BRIVANE_ADDRESS_SANITIZER)
    // The sanitizer's allocator replaces glibc's; its count leaves out the quarantine.
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    // Small blocks in the arenas plus the large ones mapped on their own.
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
#else
    return -1;
#endif
}

} // namespace brivane
