// Register webs through tied opers: a register an oper writes back (a written-back base, a
// string operation's pointers, bfi's destination once "expand" has run) never starts a
// move of its own; it moves with the web of the value that flows into the oper. The
// register of such a web is never index 0, which stays free here so that a rename taking
// the lowest absent index would take it.
#include "optimizer/armir_check.h"
#include "optimizer/armir_defuse.h"
#include "optimizer/passes/armopt_rename.h"
#include "optimizer/tests/zt_armir.h"

#include <vector>

namespace {

class RenameTest : public zt_ArmirGraphTest {};

TEST_F(RenameTest, TiedRegistersMoveOnlyWithTheValueFlowingIn) {
  struct Row {
    const char* what;
    uint32_t opcode;
    std::vector<armir_Reg> srcs;  // V1 is the value flowing in
    std::vector<armir_Reg> dsts;  // V1 is the register written back
    bool expanded;
    bool tied;
  };
  const armir_Reg v1 = V(1), v5 = V(5), v6 = V(6), v7 = V(7), v8 = V(8);
  auto lit = [&](uint64_t v) { return region_.makeLiteral(v); };
  const Row rows[] = {
      {"ldria", ARMIR_OP_LDRIA, {v1, lit(8)}, {v5, v1}, false, true},
      {"strdb", ARMIR_OP_STRDB, {v1, lit(8), v6}, {v1}, false, true},
      {"stpdb", ARMIR_OP_STPDB, {v1, lit(16), v6, v6}, {v1}, false, true},
      {"ldpia", ARMIR_OP_LDPIA, {v1, lit(16)}, {v5, v7, v1}, false, true},
      {"putrc2", ARMIR_OP_PUTRC2, {v6, lit(0), v1}, {v5, v7, v8, v1}, false, true},
      {"rep_movs first", ARMIR_OP_REP_MOVS, {v1, v6, v7, v8}, {v1, v6, v7, v8}, false, true},
      {"rep_movs third", ARMIR_OP_REP_MOVS, {v6, v7, v1, v8}, {v6, v7, v1, v8}, false, true},
      {"rep_movs fourth", ARMIR_OP_REP_MOVS, {v6, v7, v8, v1}, {v6, v7, v8, v1}, false, false},
      {"rep_stos second", ARMIR_OP_REP_STOS, {v6, v1, v7, v8}, {v6, v1, v7, v8}, false, true},
      {"bfi after expand", ARMIR_OP_BFI, {v6, lit(0x404), v1}, {v1}, true, true},
      {"bfi before expand", ARMIR_OP_BFI, {v6, lit(0x404), v1}, {v1}, false, false},
      {"ldria's loaded value", ARMIR_OP_LDRIA, {v6, lit(8)}, {v1, v6}, false, false},
      {"ldr", ARMIR_OP_LDR, {v1, lit(8)}, {v1}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TearDown();
    SetUp();
    armir_Node* a = NewNode();
    Edge(g().start_, a);
    Edge(a, g().stop_);
    // V1 flows into the oper from a mov, the oper writes V1, a mov reads that; then V1 is
    // used again for an unrelated value. The other registers each have one definition.
    armir_Oper* in = Op(a, ARMIR_OP_MOV, {lit(1)}, {v1});
    for (armir_Reg r : {v6, v7, v8}) Op(a, ARMIR_OP_MOV, {lit(2)}, {r});
    armir_Oper* t = Op(a, row.opcode, {}, {});
    region_.addSrcs(t, row.srcs.data(), uint32_t(row.srcs.size()));
    region_.addDsts(t, row.dsts.data(), uint32_t(row.dsts.size()));
    armir_Oper* out = Op(a, ARMIR_OP_MOV, {v1}, {QG(0)});
    armir_Oper* again = Op(a, ARMIR_OP_MOV, {lit(3)}, {v1});
    Op(a, ARMIR_OP_MOV, {v1}, {QG(1)});
    armir_DefUse::build(&region_);
    if (row.expanded) region_.flags_ |= ARMIR_REGION_EXPANDED;
    armir_Def* written = t->dsts_;
    armir_Opnd* flowing = t->srcs_;
    while (written->reg_ != v1) written = written->next_;
    while (flowing->reg_ != v1 && flowing->next_) flowing = flowing->next_;
    if (flowing->reg_ != v1) flowing = nullptr;
    EXPECT_EQ(armopt_IsTiedReg(&region_, t, v1), row.tied);

    // Started at the written-back register: a tied one stays, any other moves.
    armopt_RenameRegWebs(&region_, t, written);
    EXPECT_EQ(written->reg_ == v1, row.tied);
    EXPECT_EQ(out->src1()->reg_, written->reg_);
    armir_CheckReport report;
    EXPECT_EQ(region_.checkConsistency(&report), 0u) << report.first_;

    // The stage: a tied register shares the register of the value flowing in.
    armopt_RenameAllWebs(&region_);
    if (row.tied) {
      ASSERT_NE(flowing, nullptr);
      EXPECT_EQ(written->reg_, flowing->reg_);
      EXPECT_EQ(in->dsts_->reg_, flowing->reg_);
    }
    EXPECT_EQ(out->src1()->reg_, written->reg_);
    EXPECT_NE(again->dsts_->reg_, written->reg_);
    for (armir_Oper* o = a->first_->next_; o != a->last_; o = o->next_) {
      for (armir_Def* d = o->dsts_; d; d = d->next_)
        EXPECT_NE(d->reg_, V(0)) << o->ident_;
      for (armir_Opnd* s = o->srcs_; s; s = s->next_)
        EXPECT_NE(s->reg_, V(0)) << o->ident_;
    }
    EXPECT_EQ(region_.checkConsistency(&report), 0u) << report.first_;
  }
}

}  // namespace
