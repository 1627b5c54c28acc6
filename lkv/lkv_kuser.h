#pragma once
// Guest code bytes as the translator reads them: the legacy vsyscall page at
// 0xffffffffff600000 lies outside the guest's address space and is never mapped; its three
// entry points are served from the runtime's own copy of their code.
#include <stddef.h>
#include <stdint.h>

#include "lkvbase/lkv_mman.h"

// The vsyscall page's entries (gettimeofday, time, getcpu), each "mov rax, nr; syscall;
// ret" at the start of its 0x400-byte slot.
constexpr uint32_t kLkvVsyscallStubStride = 0x400;
constexpr uint32_t kLkvVsyscallStubBytes = 10;
constexpr uint32_t kLkvVsyscallSlots = 3;

// Writes "mov rax, nr; syscall; ret" (10 bytes): the body of every vsyscall and vDSO entry,
// which reaches the runtime's emulation through the guest's own syscall instruction.
constexpr void lkv_WriteSyscallStub(uint8_t* at, uint32_t nr) {
  const uint8_t stub[kLkvVsyscallStubBytes] = {0x48, 0xc7, 0xc0, uint8_t(nr), uint8_t(nr >> 8),
                                               uint8_t(nr >> 16), uint8_t(nr >> 24), 0x0f, 0x05, 0xc3};
  for (uint32_t k = 0; k < kLkvVsyscallStubBytes; ++k) at[k] = stub[k];
}
struct lkv_VsyscallCode {
  uint8_t slot[kLkvVsyscallSlots][16];  // the stub, then zeros
};
extern const lkv_VsyscallCode gLkvVsyscallCode;

// Copies guest code at address into dst: up to length bytes of guest memory, or, inside the
// vsyscall page, the rest of the entry's stub (at most length bytes). Returns the count
// copied. Code at any other offset of the vsyscall page is fatal.
size_t lkv_ReadFromKUserPage(void* dst, uint64_t address, size_t length);
