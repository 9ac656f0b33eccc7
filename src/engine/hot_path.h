// VELK_HOT marks the per-entry steps of the matching and ranking loops,
// which run a million times per query: always inlined, whatever the
// compiler's own estimate.
#pragma once

#define VELK_HOT [[gnu::always_inline]] inline
