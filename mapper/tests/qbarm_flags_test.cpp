// The sequences the condition evaluators and the flags lowerings emit for the cases their
// maps single out, and their bookkeeping; portable, so the host tree runs them under the
// sanitizers too. What the sequences compute is checked by running them (the exec tests).
#include <string.h>

#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/tests/zt_mapper_box.h"

#include "mapper/qbarm_cond.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_flags.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_state.h"

namespace {

zt_MapperBox gBox;

// The documented sequences for the cases the maps single out.
TEST(QbarmCond, DocumentedSequences) {
  auto setup = [](uint32_t ocp, qir_Arg count) {
    gBox.Reset();
    qir_Oper o{};
    o.opcode_ = QIR_CALCFLAGS;
    o.op3_ = count;
    qbarm_SetLazyFlags(ocp, &o, 19, 20, &gBox.s);
    return gBox.s.mainLength_;
  };
  auto words = [](uint32_t from) {
    std::vector<uint32_t> w;
    for (uint32_t at = from; at < gBox.s.mainLength_; at += 4) {
      uint32_t x;
      memcpy(&x, gBox.main + at, 4);
      w.push_back(x);
    }
    return w;
  };
  // add32, z: the result test alone (CMP W19, #0); c: SUB then CMN, HS; a: none.
  uint32_t at = setup(QIR_OCP_ADD32, 0);
  EXPECT_EQ(qbarm_EvalLazyCondition(QIR_COND_Z_X86, QIR_OCP_ADD32, &gBox.s), kQbarmEq);
  EXPECT_EQ(words(at), std::vector<uint32_t>{qbarm_AddSubImmWord(0, 1, 1, 19, 0, 31)});
  at = gBox.s.mainLength_;
  EXPECT_EQ(qbarm_EvalLazyCondition(QIR_COND_C_X86, QIR_OCP_ADD32, &gBox.s), kQbarmHs);
  ASSERT_EQ(words(at).size(), 2u);
  EXPECT_EQ(words(at)[1], qbarm_AddSubRegWord(0, 0, 1, words(at)[0] & 31, 20, 0, 31));
  EXPECT_EQ(qbarm_EvalLazyCondition(QIR_COND_A_X86, QIR_OCP_ADD32, &gBox.s), kQbarmNoCond);
  // sub64, c: ADD then CMP, LO.
  at = setup(QIR_OCP_SUB64, 0);
  EXPECT_EQ(qbarm_EvalLazyCondition(QIR_COND_C_X86, QIR_OCP_SUB64, &gBox.s), kQbarmLo);
  EXPECT_EQ(words(at).size(), 2u);
  // test16: a is NE after a 16-bit TST, g is GT after AND and the result test.
  at = setup(QIR_OCP_TEST16, 0);
  EXPECT_EQ(qbarm_EvalLazyCondition(QIR_COND_A_X86, QIR_OCP_TEST16, &gBox.s), kQbarmNe);
  EXPECT_EQ(qbarm_EvalLazyCondition(QIR_COND_G_X86, QIR_OCP_TEST16, &gBox.s), kQbarmGt);
  // A shift whose count is not a constant, or is 0 or the width: none at all.
  for (qir_Arg count : {qir_Arg(kQirNoArg), qir_ArgS(0), qir_ArgS(32)}) {
    setup(QIR_OCP_X86_SHL32, count);
    for (uint32_t c = 0; c < kQirCondCount; ++c)
      EXPECT_EQ(qbarm_EvalLazyCondition(c, QIR_OCP_X86_SHL32, &gBox.s), kQbarmNoCond);
  }
  // x86_dec32: c and a read CF, l is ADD #1 then CMP #1, LT.
  at = setup(QIR_OCP_X86_DEC32, 0);
  EXPECT_EQ(qbarm_EvalLazyCondition(QIR_COND_C_X86, QIR_OCP_X86_DEC32, &gBox.s), kQbarmNoCond);
  EXPECT_EQ(qbarm_EvalLazyCondition(QIR_COND_A_X86, QIR_OCP_X86_DEC32, &gBox.s), kQbarmNoCond);
  EXPECT_EQ(qbarm_EvalLazyCondition(QIR_COND_L_X86, QIR_OCP_X86_DEC32, &gBox.s), kQbarmLt);
  const std::vector<uint32_t> dec = words(at);
  ASSERT_EQ(dec.size(), 2u);
  EXPECT_EQ(dec[0] & ~31u, qbarm_AddSubImmWord(0, 0, 0, 19, 1, 0));
  EXPECT_EQ(dec[1], qbarm_AddSubImmWord(0, 1, 1, dec[0] & 31, 1, 31));
  // Out of range: none.
  EXPECT_EQ(qbarm_EvalLazyCondition(30, QIR_OCP_CMP32, &gBox.s), kQbarmNoCond);
  EXPECT_EQ(qbarm_MapX86Condition(31, false), kQbarmNoCond);
}

TEST(QbarmFlags, CalcflagsAndConditionSequences) {
  gBox.Reset();
  qbarm_MapperState* s = &gBox.s;
  s->block_->liveOutFlags_ = kQirX86Flags;
  // setflag of ZF from a register: STRB to SP + 1058, materialised state.
  qir_Oper o{};
  o.opcode_ = QIR_CALCFLAGS;
  o.op1_ = qir_ArgS(QIR_OCP_SETFLAG);
  o.op2_ = qir_ArgS(2);
  o.op3_ = qir_ArgQG(QIR_QG_RBX);
  s->flags_.state_ = kQbarmFlagsMaterialized;
  uint32_t at = s->mainLength_;
  EXPECT_EQ(qbarm_MapQirCalcflags(&o, s), 1u);
  ASSERT_EQ(s->mainLength_, at + 4);
  uint32_t w;
  memcpy(&w, gBox.main + at, 4);
  EXPECT_EQ(w, 0x39000000u | 1058u << 10 | 0x3E0u | 27u);
  EXPECT_EQ(s->flags_.state_, int32_t(kQbarmFlagsMaterialized));
  // cmp32 pending, a: HI after the compare and no memory access.
  o.op1_ = qir_ArgS(QIR_OCP_CMP32);
  o.op2_ = qir_ArgQG(QIR_QG_RAX);
  o.op3_ = qir_ArgQG(QIR_QG_RCX);
  qbarm_MapQirCalcflags(&o, s);
  EXPECT_EQ(s->flags_.state_, int32_t(kQbarmFlagsPending));
  EXPECT_EQ(s->flags_.arg1Reg_, 21);
  EXPECT_EQ(s->flags_.arg2Reg_, 26);
  at = s->mainLength_;
  EXPECT_EQ(qbarm_EvalCondition(QIR_COND_A_X86, false, s), kQbarmHi);
  ASSERT_EQ(s->mainLength_, at + 4);
  memcpy(&w, gBox.main + at, 4);
  EXPECT_EQ(w, qbarm_AddSubRegWord(0, 1, 1, 21, 26, 0, 31));
  EXPECT_EQ(s->flags_.state_, int32_t(kQbarmFlagsMaterialized));  // not kept
  // The operands are let go: RAX and RCX no longer count as flag operands, so a later write
  // to either moves nothing out of the way.
  EXPECT_EQ(s->flags_.arg1Reg_, -1);
  EXPECT_EQ(s->flags_.arg2Reg_, -1);
  EXPECT_EQ(s->regs_.flagArgRegs_, 0u);
  // Materialised, g: three byte loads, EOR, CMN, EQ.
  at = s->mainLength_;
  EXPECT_EQ(qbarm_EvalCondition(QIR_COND_G_X86, false, s), kQbarmEq);
  EXPECT_EQ(s->mainLength_, at + 5 * 4);
  // An out-of-range condition: none.
  EXPECT_EQ(qbarm_EvalCondition(30, false, s), kQbarmNoCond);
  // In the guest state, c: the CF macrocall then CMP X0, #1, EQ; nc: NE.
  gBox.Reset();
  s->block_->liveOutFlags_ = kQirX86Flags;
  EXPECT_EQ(qbarm_EvalCondition(QIR_COND_C_X86, true, s), kQbarmEq);
  memcpy(&w, gBox.main + s->mainLength_ - 4, 4);
  EXPECT_EQ(w, 0xF100041Fu);
  EXPECT_EQ(qbarm_EvalCondition(QIR_COND_NC_X86, true, s), kQbarmNe);
}

// A shift by a register count may leave every flag as it was: the live flags of the pending
// operation are made real (a call of its flags routine) before the shift's calcflags
// replaces it; a constant count replaces them all and calls nothing.
TEST(QbarmFlags, ShiftByRegisterCountKeepsTheLiveFlagsFirst) {
  auto calls = [](uint32_t from) {
    int n = 0;
    for (uint32_t at = from; at < gBox.s.mainLength_; at += 4) {
      uint32_t w;
      memcpy(&w, gBox.main + at, 4);
      n += (w & 0xFFFFFC1Fu) == 0xD63F0000u;  // BLR
    }
    return n;
  };
  for (bool registerCount : {true, false}) {
    gBox.Reset();
    qbarm_MapperState* s = &gBox.s;
    s->block_->liveOutFlags_ = kQirX86Flags;
    qir_Oper o{};
    o.opcode_ = QIR_CALCFLAGS;
    o.op1_ = qir_ArgS(QIR_OCP_ADD32);
    o.op2_ = qir_ArgQG(QIR_QG_RAX);
    o.op3_ = qir_ArgQG(QIR_QG_RCX);
    qbarm_MapQirCalcflags(&o, s);
    const uint32_t at = s->mainLength_;
    o.op1_ = qir_ArgS(QIR_OCP_X86_SHL32);
    o.op2_ = qir_ArgQG(QIR_QG_RDX);
    o.op3_ = registerCount ? qir_ArgQG(QIR_QG_RCX) : qir_ArgS(3);
    o.flagsMask_ = uint8_t(kQirX86Flags);
    qbarm_MapQirCalcflags(&o, s);
    EXPECT_EQ(calls(at), registerCount ? 1 : 0);
    EXPECT_EQ(s->flags_.state_, int32_t(kQbarmFlagsPending));
    EXPECT_EQ(s->flags_.pendingOcp_, int32_t(QIR_OCP_X86_SHL32));
    EXPECT_EQ(s->flags_.arg1Reg_, 22);
    EXPECT_EQ(s->flags_.calcflagsOperand_, o.op3_);
  }
}

}  // namespace
