#pragma once
// The guest's memory system calls: mmap, mprotect, munmap, brk and mremap are carried out on
// the host at the guest's own addresses, always MAP_FIXED at an address the runtime chose,
// and every change the host accepted is mirrored in the guest mapping list. The cores are
// members of lkv_GuestMman, so that the loader maps through the same code.
#include <stdint.h>

// Guest personality flag that makes readable memory executable.
inline constexpr uint32_t kLkvReadImpliesExec = 0x400000;

// The host mmap flags of a guest mapping: sharing type, anonymous and the bits both
// kernels read alike; MAP_FIXED is always added, MAP_GROWSDOWN and MAP_32BIT are the
// runtime's business.
inline constexpr uint32_t kLkvHostMapFlagsPassed =
    0x3 | 0x20 | 0x800 | 0x1000 | 0x2000 | 0x4000 | 0x8000 | 0x10000 | 0x20000 | 0x40000;
inline constexpr uint32_t kLkvMap32Bit = 0x40;
inline constexpr uint32_t kLkvMapFixedNoreplace = 0x100000;
inline constexpr uint32_t kLkvMremapMaymove = 1;
inline constexpr uint32_t kLkvMremapFixed = 2;
inline constexpr int32_t kLkvProtGrowsdown = 0x01000000;
inline constexpr int32_t kLkvProtGrowsup = 0x02000000;
// Heap memory is mapped in steps of this size.
inline constexpr uint64_t kLkvBrkStep = 2 * 1024 * 1024;
// How far below the stack pointer a fault may lie and still grow the stack.
inline constexpr uint64_t kLkvStackGrowthReach = 65536 + 256;

extern "C" {
void lkv_SysMmap();      // 9
void lkv_SysMprotect();  // 10
void lkv_SysMunmap();    // 11
void lkv_SysBrk();       // 12
void lkv_SysMremap();    // 25
// mlockall's work once its flags passed the pass-through guard: the guest's result.
long lkv_GuestMlockall(uint64_t flags);
}
