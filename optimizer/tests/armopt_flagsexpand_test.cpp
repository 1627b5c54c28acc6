// Flag expansion's listings for the cases that show its rules: flag computations written
// into the flag bytes by host instructions or by the kind's macrocall, condition reads from
// the bytes (with the select shortcut), lazy operands moved where their readers find them,
// the lazy kind reset after flag-writing macrocalls, and the refusal of a condition no
// computation defines. What the emitted code computes is checked by running it
// (armopt_flagsexpand_exec_test).
#include "tests/support/zt_test.h"
#include <stdio.h>

#include <string>
#include <vector>

#include "ir/qir_tables.h"
#include "optimizer/armir_check.h"
#include "optimizer/passes/armopt_flagsexpand.h"
#include "optimizer/tests/zt_armir.h"

namespace {

class FlagsExpandTest : public zt_ArmirGraphTest {
 protected:
  void SetUp() override {
    zt_ArmirGraphTest::SetUp();
    node_ = NewNode();
    Edge(g().start_, node_);
    Edge(node_, g().stop_);
    fl_ = armir_MakeReg(ARMIR_REG_FLAGS, 0);
  }
  armir_Reg L(uint64_t v) { return region_.makeLiteral(v); }
  armir_Oper* Calcgf(uint32_t kind, armir_Reg a, armir_Reg b, uint64_t mask, uint32_t state = 0) {
    armir_Oper* o = Op(node_, ARMIR_OP_CALCGF, {L(kind), a, b, L(mask)}, {});
    o->setAttrs(o->attrs() | armir_OperAttrs(state) << ARMIR_ATTR_GFSTATE_SHIFT);
    return o;
  }
  armir_Oper* Gf2zf(std::initializer_list<armir_Reg> srcs, uint32_t state = 0) {
    armir_Oper* o = Op(node_, ARMIR_OP_GF2ZF, srcs, {fl_});
    o->setAttrs(o->attrs() | armir_OperAttrs(state) << ARMIR_ATTR_GFSTATE_SHIFT);
    return o;
  }
  armir_Oper* Csel(uint64_t yes, uint64_t no, armir_Reg dst) {
    armir_Oper* o = Op(node_, ARMIR_OP_CSEL, {L(yes), L(no), fl_}, {dst});
    o->setAttrs(o->attrs() | ARMIR_ATTR_HAS_COND);
    return o;
  }

  std::string Line(const armir_Oper* o) const { return OperLine(o); }
  std::vector<std::string> Listing() const {
    std::vector<std::string> out;
    for (armir_Oper* o = node_->first_->next_; o != node_->last_; o = o->next_) out.push_back(Line(o));
    return out;
  }
  // Runs the stage: the reason it gave the region up for, or null.
  const char* Expand() {
    return zt_GiveUpReason([this] { armopt_FlagsExpand(&region_); });
  }

  armir_Node* node_ = nullptr;
  armir_Reg fl_ = 0;
};

using Lines = std::vector<std::string>;

// The literal 0 goes into the CF byte: a logical operation clears CF.
TEST_F(FlagsExpandTest, TestWithOnlyCarryStoresZero) {
  Calcgf(QIR_OCP_TEST32, V(1), V(2), QIR_FLAG_XC);
  ASSERT_EQ(Expand(), nullptr);
  EXPECT_EQ(Listing(), (Lines{"mov V3 <- #0x0", "str.m1 <- R31 #0x420 V3", "mov QG22 <- #0x0"}));
}

// ZF then CF, each from a host compare of the recovered addend and a select.
TEST_F(FlagsExpandTest, AddWithZeroAndCarryGivesTwoSelects) {
  Calcgf(QIR_OCP_ADD64, V(1), V(2), QIR_FLAG_XC | QIR_FLAG_Z);
  ASSERT_EQ(Expand(), nullptr);
  const Lines l = Listing();
  std::vector<std::string> selects, stores;
  for (const std::string& s : l) {
    if (s.rfind("csel", 0) == 0) selects.push_back(s);
    if (s.rfind("str", 0) == 0) stores.push_back(s);
    EXPECT_NE(s.rfind("mcall", 0), 0u) << s;
  }
  ASSERT_EQ(selects.size(), 2u);
  EXPECT_EQ(selects[0].substr(0, 7), "csel.0 ");  // ZF: eq after the result test
  EXPECT_EQ(selects[1].substr(0, 7), "csel.2 ");  // CF: hs after cmn
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_NE(stores[0].find("#0x422"), std::string::npos);
  EXPECT_NE(stores[1].find("#0x420"), std::string::npos);
  EXPECT_EQ(l.back(), "mov QG22 <- #0x0");
}

// All flags: the kind's materialising macrocall with the operands and the mask.
TEST_F(FlagsExpandTest, AllFlagsCallTheKindsMaterialiser) {
  Calcgf(QIR_OCP_ADD64, V(1), V(2), kQirX86Flags);
  ASSERT_EQ(Expand(), nullptr);
  EXPECT_EQ(Listing(), (Lines{"mov R0 <- V1", "mov R1 <- V2", "mov R2 <- #0x7d", "mcall <- #0x12d R0 R1 R2",
                              "mov QG22 <- #0x0"}));
}

// A carry flag stored by setflag goes into its byte.
TEST_F(FlagsExpandTest, SetflagStoresItsByte) {
  Calcgf(QIR_OCP_SETFLAG, L(0), V(1), QIR_FLAG_XC);
  ASSERT_EQ(Expand(), nullptr);
  EXPECT_EQ(Listing(), (Lines{"mov V2 <- V1", "str.m1 <- R31 #0x420 V2", "mov QG22 <- #0x0"}));
}

// Condition reads from the bytes: the next oper's condition, and which bytes are read.
TEST_F(FlagsExpandTest, ConditionsReadTheirBytes) {
  struct Row {
    uint32_t cond;
    Lines code;
    uint32_t nextCond;
  };
  const Row rows[] = {
      {QIR_COND_A_X86, {"ldr.m1 V2 <- R31 #0x420", "ldr.m1 V3 <- R31 #0x422", "cmn Flags0 <- V2 V3"}, ARMIR_EQ},
      {QIR_COND_NA_X86, {"ldr.m1 V2 <- R31 #0x420", "ldr.m1 V3 <- R31 #0x422", "cmn Flags0 <- V2 V3"}, ARMIR_NE},
      {QIR_COND_NC_X86, {"ldr.m1 V2 <- R31 #0x420", "cmp Flags0 <- V2 #0x1"}, ARMIR_NE},
      {QIR_COND_LT_ARM, {"ldr.m1 V2 <- R31 #0x423", "ldr.m1 V3 <- R31 #0x424", "cmp Flags0 <- V2 V3"}, ARMIR_NE},
      {QIR_COND_CS_ARM, {"ldr.m1 V2 <- R31 #0x421", "cmp Flags0 <- V2 #0x1"}, ARMIR_EQ},
      // hi and ls: the AArch64 carry byte above the Z byte.
      {QIR_COND_HI_ARM, {"ldr.m1 V2 <- R31 #0x421", "ldr.m1 V3 <- R31 #0x422", "cmp Flags0 <- V2 V3"}, ARMIR_HI},
      {QIR_COND_LS_ARM, {"ldr.m1 V2 <- R31 #0x421", "ldr.m1 V3 <- R31 #0x422", "cmp Flags0 <- V2 V3"}, ARMIR_LS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(kQirConds[row.cond].name_);
    TearDown();
    SetUp();
    Gf2zf({L(row.cond)});
    Csel(5, 7, V(1));
    ASSERT_EQ(Expand(), nullptr);
    Lines want = row.code;
    want.push_back("csel." + std::to_string(row.nextCond) + " V1 <- #0x5 #0x7 Flags0");
    EXPECT_EQ(Listing(), want);
  }
}

// A select of 1 and 0 on a condition one byte holds is that byte; ns has no such byte.
TEST_F(FlagsExpandTest, SelectOfOneAndZeroLoadsTheByte) {
  Gf2zf({L(QIR_COND_S_X86)});
  Csel(1, 0, V(1));
  Gf2zf({L(QIR_COND_NS_X86)});
  Csel(1, 0, V(2));
  ASSERT_EQ(Expand(), nullptr);
  EXPECT_EQ(Listing(), (Lines{"ldr.m1 V3 <- R31 #0x423", "mov V1 <- V3", "ldr.m1 V4 <- R31 #0x423",
                              "cmp Flags0 <- V4 #0x1", "csel.1 V2 <- #0x1 #0x0 Flags0"}));
}

// Lazy reads: a compare recomputed from QG20 and QG21.
TEST_F(FlagsExpandTest, LazyReadsCompareTheLazyOperands) {
  Gf2zf({L(QIR_COND_C_X86), L(QIR_OCP_SUB32)}, ARMOPT_GF_LAZY_STATE);
  Csel(1, 0, V(1));
  Gf2zf({L(QIR_COND_C_X86), L(QIR_OCP_X86_SHL32), L(5)}, ARMOPT_GF_LAZY_STATE);
  Csel(1, 0, V(2));
  ASSERT_EQ(Expand(), nullptr);
  EXPECT_EQ(Listing(), (Lines{"add.t V3 <- QG20 QG21", "cmp.t Flags0 <- V3 QG21", "csel.3 V1 <- #0x1 #0x0 Flags0",
                              "tst.t Flags0 <- QG20 #0x8000000", "csel.1 V2 <- #0x1 #0x0 Flags0"}));
}

// Lazy definitions: ".l" writes the lazy state, ".ll" only the region's two lazy-operand
// registers, the same ones every time.
TEST_F(FlagsExpandTest, LazyDefinitionsMoveTheirOperands) {
  Calcgf(QIR_OCP_CMP32, V(1), V(2), kQirX86Flags, ARMOPT_GF_LAZY_STATE);
  Calcgf(QIR_OCP_CMP32, V(1), V(2), kQirX86Flags, ARMOPT_GF_LAZY_REGS);
  Calcgf(QIR_OCP_LOGIC64, V(1), L(0), kQirX86Flags, ARMOPT_GF_LAZY_REGS);
  Calcgf(QIR_OCP_CMP8, V(2), V(1), kQirX86Flags, ARMOPT_GF_LAZY_REGS);
  ASSERT_EQ(Expand(), nullptr);
  EXPECT_EQ(Listing(), (Lines{"mov QG20 <- V1", "mov QG21 <- V2", "mov QG22 <- #0xf", "mov V3 <- V1", "mov V4 <- V2",
                              "mov V3 <- V1", "mov V3 <- V2", "mov V4 <- V1"}));
}

// A macrocall that writes flags leaves them in their bytes: the lazy kind is reset after it.
TEST_F(FlagsExpandTest, FlagWritingMacrocallResetsTheLazyKind) {
  Op(node_, ARMIR_OP_MCALL, {L(29)}, {});   // Sahf: writes flags
  Op(node_, ARMIR_OP_MCALL, {L(291)}, {});  // Mcount: writes none
  ASSERT_EQ(Expand(), nullptr);
  EXPECT_EQ(Listing(), (Lines{"mcall <- #0x1d", "mov QG22 <- #0x0", "mcall <- #0x123"}));
}

// Records on a pool's free list.
uint32_t FreeRecords(const armir_Pool& pool) { return pool.freeCount(); }

// A signal-poll point stays only after a macrocall that may not leave the region (category
// bit 0 clear) asked for it, once; the others go with their compensation code.
TEST_F(FlagsExpandTest, PollPointsStayOnlyWhereAMacrocallAskedForThem) {
  auto vpi = [&](uint32_t v) {
    armir_Oper* o = Op(node_, ARMIR_OP_VPI, {}, {V(v)});
    region_.attachCompCode(o)->prependMove(L(0x401000), QG(QIR_QG_EIP));
    return o;
  };
  vpi(1);                                  // nothing asked: goes
  Op(node_, ARMIR_OP_MCALL, {L(22)}, {});  // Cpuid: category 0x04, stays in the region
  vpi(2);                                  // stays
  vpi(3);                                  // asked once only: goes
  Op(node_, ARMIR_OP_MCALL, {L(5)}, {});   // Syscall: may leave, asks for nothing
  vpi(4);                                  // goes
  const uint32_t ccFree = FreeRecords(region_.compCodePool_), operFree = FreeRecords(region_.operPool_);
  ASSERT_EQ(Expand(), nullptr);
  EXPECT_EQ(Listing(), (Lines{"mcall <- #0x16", "vpi V2 <-", "mcall <- #0x5"}));
  // Three records and their moves back to their pools, with the three poll points.
  EXPECT_EQ(FreeRecords(region_.compCodePool_), ccFree + 3);
  EXPECT_EQ(FreeRecords(region_.operPool_), operFree + 6);
  armir_CheckReport report;
  EXPECT_EQ(region_.checkConsistency(&report), 0u) << report.first_;
}

// What no code can be emitted for gives the region up: a condition above the last AArch64
// one, a lazy read without a host condition (c after logic32), a flag kind the runtime has no
// routine for, a flag oper whose condition is not a literal.
TEST_F(FlagsExpandTest, WhatCannotBeEmittedRefusesTheRegion) {
  Gf2zf({L(30)});
  Csel(1, 0, V(1));
  EXPECT_STREQ(Expand(), "flags_expand: condition out of range");
  TearDown();
  SetUp();
  Gf2zf({L(QIR_COND_C_X86), L(QIR_OCP_LOGIC32)}, ARMOPT_GF_LAZY_REGS);
  Csel(1, 0, V(1));
  EXPECT_STREQ(Expand(), "flags_expand: lazy condition without a host condition");
  TearDown();
  SetUp();
  Calcgf(QIR_OCP_MUL64, V(1), V(2), kQirX86Flags);
  EXPECT_STREQ(Expand(), "flags_expand: flag kind without a routine");
  TearDown();
  SetUp();
  Gf2zf({V(2)});
  EXPECT_STREQ(Expand(), "flags_expand: flag oper without its literal operands");
}

}  // namespace
