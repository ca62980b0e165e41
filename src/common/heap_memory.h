#pragma once
// What the program does so that hours of sessions do not leave its memory higher and higher.
//
// Every session starts its own threads (network, audio, capture). With glibc's default of up to
// eight allocation arenas per core, each new thread may land in a fresh arena, and what a session
// frees stays mapped in the arena that held it: measured over an hour of Stop/Start, resident
// memory rose by about 5 MB at each start while the heap in use stayed the same.

namespace brivane {

// Caps the allocator's arenas (call once, before any thread starts). Elsewhere a no-op.
void limit_heap_arenas();

// Hands memory that is free but still mapped back to the system (after a session has ended and
// let go of its services). Elsewhere a no-op.
void release_free_heap();

// The bytes the program holds allocated right now, as the allocator counts them: what was freed
// does not count even while the allocator keeps it mapped (or, under AddressSanitizer, in its
// quarantine). -1 where the allocator cannot tell.
[[nodiscard]] long long heap_bytes_in_use();

} // namespace brivane
