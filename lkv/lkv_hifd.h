#pragma once
// The high descriptor area: the runtime keeps its private descriptors in [base - 7, base],
// and guest calls that name one of them are refused.
#include <stdint.h>

// Set at start-up from RLIMIT_NOFILE or --hifd-base; -1 until then, which refuses nothing.
extern int32_t gLkvHiFdBase;

inline bool lkv_IsPrivateFd(int32_t fd) {
  const int32_t base = __atomic_load_n(&gLkvHiFdBase, __ATOMIC_RELAXED);
  return fd >= 0 && fd >= base - 7 && fd <= base;
}
