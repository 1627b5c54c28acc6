#pragma once
// What the open handlers take from their neighbours: the guest's descriptor accounting
// (RLIMIT_NOFILE check and count), the open-flag translation, and the auxiliary vector the
// loader saved for /proc/self/auxv.
#include <stdint.h>

extern "C" {
// 0, or -24 when k more guest descriptors would pass the guest's RLIMIT_NOFILE.
long lkv_CheckOpenFdLimit(uint32_t k);
// Counts n descriptors the guest received.
void lkv_AddOpenFds(int32_t n);
// The x86-64 open flags as host flags; bits outside the table are dropped.
int32_t lkv_GuestOpenFlagsToHost(uint32_t guest_flags);
// The saved guest auxiliary vector: its entries (type, value pairs) and their count, or
// null before the loader has built it.
const uint64_t* lkv_GetSavedAuxv(uint64_t* count);
}
