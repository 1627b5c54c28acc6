#pragma once
// Two locks taken and given back together, for the paths that always hold them as a pair
// (a translation's installation holds the guest memory lock and the cache access lock):
// the same records, order checks, gate and wake-ups as two tsp_AcquireLock and two
// tsp_ReleaseLock calls, with one look at the thread's record.
#include "tsp/tsp_model.h"

extern "C" {
// Takes first, then second; both are checked against the order as if taken one by one.
void tsp_AcquireLockPair(tsp_Lock* first, tsp_Lock* second, const char* file, int line);
// Releases second, then first: the last two locks the thread took.
void tsp_ReleaseLockPair(tsp_Lock* first, tsp_Lock* second);
}
