#pragma once
// The ordered-access table: guest instruction addresses of strong accesses whose
// acquire/release instruction faulted. The host fault handler adds an address and has the
// translation redone; the mapper then emits a plain access and a barrier there, since the
// plain forms take an offset and the trap side can emulate them. A ring of 64 entries
// under the "Ordered LD/ST" lock.
#include <stdint.h>

inline constexpr uint32_t kTrapOrderedLdStEntries = 64;

// True when guestAddr is listed.
bool trap_IsOrderedLdStListed(uint64_t guestAddr);
// Lists guestAddr, replacing the oldest entry once the ring is full.
void trap_AddOrderedLdSt(uint64_t guestAddr);
// Empties the table (tests and a cache flush).
void trap_ClearOrderedLdSt();
