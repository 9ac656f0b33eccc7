// Process memory policy.
#pragma once

#include <cstddef>

namespace velk::memory {

// Makes large blocks (snapshot arrays, file texts) come straight from the
// system and go straight back when freed. Without it the C library raises
// its threshold after the first large block is freed, and every replaced
// index snapshot would stay resident in the heap. Idempotent; thread-safe.
void ReturnLargeBlocksToSystem();

// Gives the heap's free memory back to the system (after a burst of small
// allocations, such as a storm of live changes). Thread-safe; may take a
// few milliseconds.
void TrimHeap();

// Asks for [p, p + bytes) to be backed by large pages where the system
// offers them on request, for a big array touched at random (fewer
// address-translation misses). Call before the memory is first written. A
// hint only: no effect where unsupported or for less than a large page.
void PreferLargePages(void* p, size_t bytes);

// Maps in the whole pages of [p, p + bytes) in one step, for memory about
// to be written from end to end: one call instead of a fault per page,
// which is what a fresh block costs most where faults are dear (virtual
// machines). A hint only: no effect where unsupported.
void Prefault(void* p, size_t bytes);

// Reserves `bytes` of address space, for memory handed out piece by piece
// from one range (so that a place in it fits a small number): no memory is
// used until a piece is committed. Null if the system refuses.
char* ReserveSpace(size_t bytes);

// Makes [p, p + bytes) of a reserved range readable and writable, its
// pages zero and used only once written. False if the system refuses.
bool CommitSpace(char* p, size_t bytes);

}  // namespace velk::memory
