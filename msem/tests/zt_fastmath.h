#pragma once
// Sets --fast-math for the floating-point routines under test (the host tree has no option
// table: the routines read a word of their own there).
#include "msem/msem_hostfp.h"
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
