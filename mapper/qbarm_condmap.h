#pragma once
// The host condition that reads a QIR condition directly after a compare of a result with
// zero, shared as data with zoropt, which evaluates conditions from lazy operands the same
// way the mapper does.
#include <stdint.h>

namespace qbarm_condmap {

// AArch64 condition codes, and 16 where no single code serves.
constexpr int32_t EQ = 0, NE = 1, LT = 11, GE = 10, HI = 8, LS = 9, GT = 12, LE = 13, __ = 16;

// Indexed by QIR condition: z nz o no s ns c nc a na l nl g ng p np, then eq ne cs cc mi pl
// vs vc hi ls ge lt gt le (AArch64 sense); two spare entries keep the rows 32 wide.
struct CondMap {
  int32_t code_[32];
};
inline constexpr CondMap kResultTest = {{EQ, NE, __, __, LT, GE, __, __, __, __, __, __, __, __, EQ, NE,
                                         EQ, NE, __, __, LT, GE, __, __, __, __, __, __, __, __, __, __}};
// A logical operation clears CF and OF, so the compare-like conditions read the result
// test as well (C is set and V clear after CMP R, #0).
inline constexpr CondMap kResultTestLogic = {{EQ, NE, __, __, LT, GE, __, __, HI, LS, LT, GE, GT, LE, EQ,
                                              NE, EQ, NE, __, __, LT, GE, __, __, __, __, __, __, __, __,
                                              __, __}};

}  // namespace qbarm_condmap

// The code that reads QIR condition `condition` after a result test (CMP R, #0 or its
// narrow forms); afterLogical: the operation cleared CF and OF, so the compare-like
// conditions read the same test too. 16 (no code) when the test cannot tell.
inline int32_t qbarm_MapX86Condition(uint32_t condition, bool afterLogical) {
  if (condition >= 32) return qbarm_condmap::__;
  return (afterLogical ? qbarm_condmap::kResultTestLogic : qbarm_condmap::kResultTest).code_[condition];
}
