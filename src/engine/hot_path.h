// VELK_HOT marks the per-entry steps of loops that run a million times at
// a go (matching and ranking per query, decoding a cache file's records):
// always inlined, whatever the compiler's own estimate.
#pragma once

#define VELK_HOT [[gnu::always_inline]] inline
