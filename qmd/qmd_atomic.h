#pragma once
// 128-bit atomic compare-and-swap for the 16-byte locked compare-exchange.
#include <stdint.h>

struct qmd_Pair128 {
  uint64_t lo_;
  uint64_t hi_;
};

// Compares the 16 bytes at address with expected and stores desired when equal, with
// acquire and release semantics; returns the old contents. Needs the large-system atomics:
// without them the process stops.
qmd_Pair128 qmd_AtomicCas128(qmd_Pair128* address, qmd_Pair128 expected, qmd_Pair128 desired);
