#include "mapper/qbarm_macrocall.h"

#include "mapper/qbarm_encode.h"

namespace {

void Mov(qbarm_Handle h, uint32_t d, uint32_t s) { qbarm_EmitLogicalReg64(h, 1, 0, 31, s, d); }
void Eor(qbarm_Handle h, uint32_t d, uint32_t n, uint32_t m) {
  qbarm_EmitLogicalReg64(h, 2, 0, n, m, d);
}

// The registers of mask in ascending order, padded to an even count.
uint32_t PairList(uint32_t mask, uint32_t pad, uint32_t* regs) {
  uint32_t n = 0;
  for (; mask; mask &= mask - 1) regs[n++] = uint32_t(__builtin_ctz(mask));
  if (n & 1) regs[n++] = pad & 31;
  return n;
}

}  // namespace

void qbarm_EmitMacrocallArgMoves(qbarm_Handle h, uint32_t argCount, int32_t first, int32_t second,
                                 int32_t lazy1, int32_t lazy2, uint64_t constant) {
  if (first == -1) {
    if (lazy1 >= 0 && lazy1 != 0) Mov(h, 0, uint32_t(lazy1));
    if (argCount > 1 && lazy2 >= 0 && lazy2 != 1) Mov(h, 1, uint32_t(lazy2));
  } else if (argCount != 1 && second != -1) {
    const uint32_t b = uint32_t(first) & 31, c = uint32_t(second) & 31;
    if (b == 1 && c == 0) {
      Eor(h, 1, 1, 0);
      Eor(h, 0, 0, 1);
      Eor(h, 1, 1, 0);
    } else if (b == 0) {
      if (c != 1) Mov(h, 1, c);
    } else if (c == 0) {
      Mov(h, 1, 0);  // X0 is about to be overwritten
      Mov(h, 0, b);
    } else if (c == 1) {
      Mov(h, 0, b);
    } else {
      Mov(h, 0, b);
      Mov(h, 1, c);
    }
  } else if (first != 0) {
    Mov(h, 0, uint32_t(first) & 31);
  }
  if (constant != 0) qbarm_EmitMovImm64(constant, 2, h);
}

void qbarm_EmitPushRegList(qbarm_Handle h, uint32_t mask, uint32_t pad) {
  uint32_t regs[32];
  const uint32_t n = PairList(mask, pad, regs);
  for (uint32_t i = 0; i < n; i += 2) qbarm_EmitLdpStpX(h, 0, 3, 31, -16, regs[i], regs[i + 1]);
}

void qbarm_EmitPopRegList(qbarm_Handle h, uint32_t mask, uint32_t pad) {
  uint32_t regs[32];
  const uint32_t n = PairList(mask, pad, regs);
  for (uint32_t i = n; i >= 2; i -= 2) qbarm_EmitLdpStpX(h, 1, 1, 31, 16, regs[i - 2], regs[i - 1]);
}
