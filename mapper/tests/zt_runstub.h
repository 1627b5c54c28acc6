#pragma once
// Running generated code as translated code runs: on a guest context as its stack pointer,
// with every register chosen by the test and every register read back afterwards.
#include <stddef.h>
#include <stdint.h>

struct zt_ContextFrame {
  uint64_t x[31];
  uint64_t nzcv;  // bits 28-31
  uint8_t v[32][16];
  uint64_t code;
  uint64_t context;  // 16-byte aligned, with writable stack below it
  uint64_t xOut[31];
  uint64_t nzcvOut;
  uint8_t vOut[32][16];
  uint64_t savedSp;
};
static_assert(offsetof(zt_ContextFrame, nzcv) == 248 && offsetof(zt_ContextFrame, v) == 256 &&
              offsetof(zt_ContextFrame, code) == 768 && offsetof(zt_ContextFrame, context) == 776 &&
              offsetof(zt_ContextFrame, xOut) == 784 && offsetof(zt_ContextFrame, nzcvOut) == 1032 &&
              offsetof(zt_ContextFrame, vOut) == 1040 && offsetof(zt_ContextFrame, savedSp) == 1552);

extern "C" void zt_RunOnContext(zt_ContextFrame* frame);

// The host FPCR, which runs of generated code set for the guest's rounding and flushing.
inline uint64_t zt_ReadFpcr() {
  uint64_t v;
  asm volatile("mrs %0, fpcr" : "=r"(v));
  return v;
}
inline void zt_WriteFpcr(uint64_t v) { asm volatile("msr fpcr, %0" : : "r"(v)); }
