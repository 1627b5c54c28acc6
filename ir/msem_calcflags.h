#pragma once
// Lazy flags: the routines that compute the x86 status flags of a recorded operation
// (operation code + two operand words) when something needs them. Each of the 95 codes has
// a CF getter, a ZF getter and a materialiser that stores the flags of a mask into the
// context's flag bytes; they are macrocalls 392-486, 487-581 and 297-391.
#include <stdint.h>

#include "ir/qir_tables.h"

using msem_FlagGetter = uint64_t (*)(uint64_t arg1, uint64_t arg2);
using msem_FlagMaterialiser = void (*)(uint64_t arg1, uint64_t arg2, uint64_t mask);

constexpr int kMsemOcpCount = int(kQirOcpCount);
static_assert(kMsemOcpCount == 95);

// The first macrocall id of each row; the code is added to it.
constexpr int kMsemMcallMaterialiserBase = 297;
constexpr int kMsemMcallCfGetterBase = 392;
constexpr int kMsemMcallZfGetterBase = 487;
static_assert(kMsemMcallZfGetterBase + kMsemOcpCount == 582);

// Operand 2 of the x86_shd codes: count in the low 5 bits (6 for 64), this bit set for
// shrd (0 for shld), and the last bit shifted out in bit 31 (bit 63 for x86_shd64).
constexpr uint32_t kMsemShdRightBit = 8;

// Rows: CF getters, ZF getters, materialisers (the macrocall numbering orders them
// materialiser, CF, ZF).
struct msem_CalcFlagsTable {
  msem_FlagGetter cf_[kMsemOcpCount];
  msem_FlagGetter zf_[kMsemOcpCount];
  msem_FlagMaterialiser materialise_[kMsemOcpCount];
};
extern const msem_CalcFlagsTable kCalcFlagsTable;

// Macrocall 287 "Calcflags": the materialiser of code, unchecked.
void msem_CalcFlags(uint64_t code, uint64_t arg1, uint64_t arg2, uint64_t mask);
// Macrocall 288 "Calcflags OCP": the materialiser of the pending code; nothing when none.
void msem_CalcFlagsOcp(uint64_t arg1, uint64_t arg2, uint64_t mask);
// Macrocalls 289 "Calcflags OCP(cf)" and 290 "Calcflags OCP(zf)": the getters of the
// pending code, or the stored byte when none is pending.
uint64_t msem_CalcFlagsOcpCf(uint64_t arg1, uint64_t arg2);
uint64_t msem_CalcFlagsOcpZf(uint64_t arg1, uint64_t arg2);
