// The question both lowerings of a run of byte sign masks ask of each source: are its bytes
// 0 or 0xFF, made by a lane compare (or an and or or of such lanes) with nothing between
// that could let other code change the vector first. A wrong yes gives a wrong mask (the
// reduction adds the bytes' weights), so every kind of oper that can hand control elsewhere
// must end the look back.
#include "tests/support/zt_test.h"

#include "ir/qir.h"
#include "ir/qir_signmask.h"
#include "ir/qir_tables.h"

namespace {

constexpr uint16_t kBytes16 = 0x4 | 0 << 3;  // 16-byte vector, byte elements

TEST(SignMaskLanes, OnlyACompareWithNothingBetweenThatHandsControlElsewhere) {
  const qir_Arg x1 = qir_ArgSimdG(1), x2 = qir_ArgSimdG(2), x3 = qir_ArgSimdG(3);
  const qir_Arg rax = qir_ArgQG(QIR_QG_RAX), rcx = qir_ArgQG(QIR_QG_RCX);
  struct Case {
    const char* name;
    uint16_t writer;    // the last oper to write x1 before the mask
    uint16_t between;   // one oper between it and the mask (QIR_DELETED: none)
    bool lanes;
  };
  static const Case kCases[] = {
      {"compare", QIR_PCMP, QIR_DELETED, true},
      {"or of lanes", QIR_POR, QIR_DELETED, true},
      {"compare, integer add between", QIR_PCMP, QIR_ADD64, true},
      {"compare, another vector written between", QIR_PCMP, QIR_PADD, true},
      {"shift", QIR_PSHIFT, QIR_DELETED, false},
      {"compare, then a call", QIR_PCMP, QIR_CALL, false},
      {"compare, then a jump", QIR_PCMP, QIR_JMP, false},
      {"compare, then a macrocall", QIR_PCMP, QIR_MCALL, false},
  };
  for (const Case& c : kCases) {
    static qir_Block b;
    qir_ResetBlock(&b);
    qir_Emit2Fmt(&b, c.writer, kBytes16, x2, x3, x1);
    if (c.between == QIR_ADD64) qir_Emit2(&b, QIR_ADD64, rax, rcx, rax);
    if (c.between == QIR_PADD) qir_Emit2Fmt(&b, QIR_PADD, kBytes16, x2, x3, x2);
    if (c.between == QIR_CALL || c.between == QIR_JMP || c.between == QIR_MCALL)
      qir_Emit1(&b, c.between, qir_ArgS(0), kQirNoArg);
    const qir_Oper* mask = qir_Emit1Fmt(&b, QIR_PSIGNMASK, kBytes16, x1, rax);
    EXPECT_EQ(qir_SignMaskOfCompareLanes(&b, mask), c.lanes) << c.name;
  }
}

}  // namespace
