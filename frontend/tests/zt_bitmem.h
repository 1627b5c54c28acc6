#pragma once
// Shared by the bit-offset oracle (a host x86-64 program) and the AArch64 test that reads
// what it wrote: where the memory operand of the bit tests sits, what the sandbox holds
// before each case, and the hash the two sides compare memory by.
#include <stdint.h>

namespace zt_bitmem {

// Below 4 GB, so the 32-bit address-size forms reach it; the operand sits in the middle so
// that signed offsets of +-4 KB (a 16-bit offset of -32768 is -4096 bytes) stay inside.
constexpr uint64_t kSandboxAddr = 0x58000000;
constexpr uint32_t kSandboxSize = 0x4000;
constexpr uint64_t kOperandAddr = kSandboxAddr + 0x2000;

inline void FillSandbox(uint8_t* mem, uint32_t caseIndex) {
  uint32_t x = 0x9e3779b9u ^ (caseIndex * 0x85ebca6bu);
  for (uint32_t i = 0; i < kSandboxSize; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    mem[i] = uint8_t(x);
  }
}

inline uint64_t HashSandbox(const uint8_t* mem) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint32_t i = 0; i < kSandboxSize; ++i) h = (h ^ mem[i]) * 0x100000001b3ull;
  return h;
}

}  // namespace zt_bitmem
