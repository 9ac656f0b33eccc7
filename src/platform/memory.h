// Process memory policy.
#pragma once

namespace velk::memory {

// Makes large blocks (snapshot arrays, file texts) come straight from the
// system and go straight back when freed. Without it the C library raises
// its threshold after the first large block is freed, and every replaced
// index snapshot would stay resident in the heap. Idempotent; thread-safe.
void ReturnLargeBlocksToSystem();

}  // namespace velk::memory
