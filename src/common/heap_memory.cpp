#include "common/heap_memory.h"

#include <cstdlib> // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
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

} // namespace brivane
