#pragma once
// The context the x87 routine tests run on: the calling thread's, with flat segments, an
// empty stack and a control word whose rounding control the host floating-point unit
// follows as it does while translated x87 code runs.
#include <fenv.h>
#include <string.h>

#include "msem/msem_context.h"
#include "msem/msem_hostfp.h"
#include "msem/msem_x87.h"
#include "tests/support/zt_fpbits.h"

namespace zt {


// Rounding control rc (0 nearest, 1 down, 2 up, 3 toward zero) in the control word, its
// FPCR image and the host unit itself.
inline void SetX87Rounding(unsigned rc) {
  msemx86_SetFpuControlWord(0x027F | rc << 10);
  msemx86_LoadFpuFpcr();
#if !defined(__aarch64__)
  static const int kModes[4] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
  fesetround(kModes[rc & 3]);
#endif
}

// A fresh x87 state: TOP 0, zero registers and shadows, status word and host exception
// flags 0, flat segments.
inline msem_GuestContext* FreshX87(unsigned rc = 0) {
  msem_GuestContext* c = msem_CurrentContext();
  memset(c->x87_regs_, 0, sizeof c->x87_regs_);
  memset(c->x87_int_shadow_, 0, sizeof c->x87_int_shadow_);
  c->fpsr_top_ = 0;
  c->fsw_ = 0;
  c->fpcr_fpu_ = 0;
  msem_WriteHostFpsr(0);
  msem_SegmentRecord* segs[] = {&c->es_, &c->cs_, &c->ss_, &c->ds_, &c->fs_, &c->gs_};
  for (msem_SegmentRecord* s : segs) *s = {0, ~uint64_t(0), 0};
  SetX87Rounding(rc);
  return c;
}

// Leaves the host rounding to nearest for whatever runs next.
struct RoundingRestorer {
  ~RoundingRestorer() { SetX87Rounding(0); }
};

}  // namespace zt
