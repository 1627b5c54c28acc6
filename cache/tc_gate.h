#pragma once
// The translated-code gate: counts the threads that may be executing translated code, so
// that a writer of the code cache can drive all of them out and keep them out while it
// changes it. The gate is reopened by mman_ResetAllThreadBranchCaches, after every thread's
// branch caches and return-address stack are reset.
#include <stdint.h>

#include "tsp/tsp_model.h"

// {counter (threads inside, negative while a writer holds it), futex flags, drive-out count}:
// the static object the merged initialiser builds as "tcache-context".
extern "C" tsp_SharedGate gAplTcacheContext;
inline tsp_SharedGate& gTranslatedCodeGate = gAplTcacheContext;

extern "C" {
// Counts the calling thread in; sleeps while a writer holds the gate.
void tc_EnterTranslatedMode();
void tc_LeaveTranslatedMode();
// Closes the gate and waits until no counted thread is inside (kTCRemove held): the code
// cache loses execute permission meanwhile, so a thread inside faults out of it.
void tc_DriveOutThreads();
}
