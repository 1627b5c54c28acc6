#pragma once
// The LD/ST overflow buffer: guest addresses of memory accesses that faulted because their
// folded address computation overflowed. The host fault handler records an address; the
// mapper then keeps the address computations of the guest range that holds it unfolded.
// 64 slots under the "LD/ST overflow buffer" lock.
#include <stdint.h>

inline constexpr uint32_t kTrapLdStOverflowSlots = 64;

// The slots; 0 is a free slot (no guest access lies at address 0). Read and written only
// under the lock, through the functions below.
extern uint64_t trap_LdStOverflowBuffer[kTrapLdStOverflowSlots];

// True when a slot holds an address in [start, last]: all 64 slots are looked at.
bool trap_LdStOverflowInRange(uint64_t start, uint64_t last);
// Records an address, replacing the oldest once every slot is used.
void trap_AddLdStOverflow(uint64_t guestAddr);
// Empties the buffer (tests and a cache flush).
void trap_ClearLdStOverflow();
