#pragma once
// Setting a thread's FS or GS base, in its descriptor record and its segment register.
#include <stdint.h>

// Sets the FS (index 4) or GS (index 5) base of the calling thread: arch_prctl and
// CLONE_SETTLS. Returns 0.
int64_t lkv_X86SetSegmentBase(uint64_t address, uint32_t index, uint32_t selector);

// arch_prctl (158): ARCH_SET_GS, ARCH_SET_FS, ARCH_GET_FS and ARCH_GET_GS on the calling
// thread; RDI the code, RSI the base or the guest address that receives it.
void lkv_SysArchPrctl();
