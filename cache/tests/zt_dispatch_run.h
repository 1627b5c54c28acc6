#pragma once
// The dispatcher run from a test (zt_dispatch_run.S): zt_RunDispatcher(context) enters it as
// a thread's first entry does and returns once the guest reaches the stop address, whose
// host code zt_DispatcherStop records every register in gZtDispatchOut.
#include <stdint.h>

#include "msem/msem_context.h"

struct zt_DispatchOut {
  uint64_t x[31];
  uint64_t sp;
  uint8_t q[32][16];
};
extern "C" {
extern zt_DispatchOut gZtDispatchOut;
void zt_RunDispatcher(msem_GuestContext* context);
// Enters it as a thread that never left translated mode, with the host code of its rip_.
void zt_ReenterDispatcherAt(msem_GuestContext* context, uint64_t host);
void zt_DispatcherStop();
}
