// Process memory policy.
#pragma once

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

}  // namespace velk::memory
