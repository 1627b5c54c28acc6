#include "trap/trap_cpu.h"

uint32_t gTrapICacheLineSize = 1;
uint32_t gTrapDCacheLineSize = 1;

void trap_ProbeCpuExtensions() {
#if defined(__aarch64__)
  uint64_t ctr;
  asm volatile("mrs %0, ctr_el0" : "=r"(ctr));
  gTrapICacheLineSize = trap_ICacheLineFromCtr(ctr);
  gTrapDCacheLineSize = trap_DCacheLineFromCtr(ctr);
#endif
}
