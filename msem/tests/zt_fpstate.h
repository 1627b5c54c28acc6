#pragma once
// What the floating-point state tests share: --fast-math for the routines under test (the
// host tree has no option table: the routines read a word of their own there), and a
// calling thread with flat segments and the starting x87 and SSE state loaded.
#include "msem/msem_context.h"
#include "msem/msem_hostfp.h"
#include "msem/msem_sse.h"
#if defined(__aarch64__)
#include "option/option.h"
#endif

inline void zt_SetFastMath(bool on) {
#if defined(__aarch64__)
  gOptionBools[OPTION_ID_fast_math].value = on;
#else
  gMsemHostFastMath = on;
#endif
}

inline msem_GuestContext* zt_FreshFpContext() {
  msem_GuestContext* c = msem_CurrentContext();
  msem_SegmentRecord* segs[] = {&c->es_, &c->cs_, &c->ss_, &c->ds_, &c->fs_, &c->gs_};
  for (msem_SegmentRecord* s : segs) *s = {0, ~uint64_t(0), 0};
  msemx86_InitThreadFpState(0);
  msemx86_LoadHostFpState();
  return c;
}
