#pragma once
// A ring of guest addresses that the host fault handler fills and the mapper reads, each
// owner holding its own lock around these calls. 0 marks a free entry: no guest
// instruction or access lies at address 0.
#include <stdint.h>

// True when an entry holds an address in [start, last]; every entry is looked at.
template <uint32_t N>
bool trap_AddrRingHoldsIn(const uint64_t (&ring)[N], uint64_t start, uint64_t last) {
  bool found = false;
  for (uint64_t a : ring) found |= a != 0 && start <= a && a <= last;
  return found;
}

// Stores an address over the oldest entry.
template <uint32_t N>
void trap_AddrRingAdd(uint64_t (&ring)[N], uint32_t* next, uint64_t guestAddr) {
  ring[*next] = guestAddr;
  *next = (*next + 1) % N;
}

template <uint32_t N>
void trap_AddrRingClear(uint64_t (&ring)[N], uint32_t* next) {
  for (uint64_t& a : ring) a = 0;
  *next = 0;
}
