// Dead-code elimination after the def-use links, on small hand-built regions: dead chains go
// whole, chains that end in an effect stay whole, phis only phis read go, and an exit's
// carrier operands keep what they read.
#include "optimizer/armir_check.h"
#include "optimizer/armir_defuse.h"
#include "optimizer/passes/armopt_dce.h"
#include "optimizer/tests/zt_armir.h"

#include <string>

namespace {

class DceTest : public zt_ArmirGraphTest {
 protected:
  // The node's opers but its entry definitions, by name.
  static std::string Listing(const armir_Node* n) {
    std::string s;
    for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_)
      if (o->opcode_ != ARMIR_OP_EDEF) s += std::string(kArmirOpInfo[o->opcode_].name_) + " ";
    return s;
  }
  void Run() {
    armir_DefUse::build(&region_);
    armopt_EliminateDeadCode(&region_);
    armir_CheckReport report;
    EXPECT_EQ(region_.checkConsistency(&report), 0u) << report.first_;
    for (uint32_t s = 0; s < kArmirMarkerSlots; ++s) EXPECT_EQ(region_.operMarkers_.free_[s], 1) << s;
  }
};

TEST_F(DceTest, DeadChainsGoAndChainsEndingInAnEffectStay) {
  armir_Node* a = NewNode();
  Edge(g().start_, a);
  Edge(a, g().stop_);
  // Dead: a mov read only by an add nobody reads.
  Op(a, ARMIR_OP_MOV, {QG(1)}, {V(1)});
  Op(a, ARMIR_OP_ADD, {V(1), region_.makeLiteral(2)}, {V(2)});
  // Live: a chain ending in a store, and one ending in a guest register.
  Op(a, ARMIR_OP_MOV, {QG(2)}, {V(3)});
  Op(a, ARMIR_OP_LSL, {V(3), region_.makeLiteral(3)}, {V(4)});
  armir_Oper* str = Op(a, ARMIR_OP_STR, {QG(3), region_.makeLiteral(0), V(4)}, {});
  str->setAttrs(str->attrs() | ARMIR_ATTR_HAS_MEMSIZE | (armir_OperAttrs(3) << ARMIR_ATTR_MEMSIZE_SHIFT));
  Op(a, ARMIR_OP_SUB, {QG(4), region_.makeLiteral(1)}, {V(5)});
  Op(a, ARMIR_OP_MOV, {V(5)}, {QG(4)});
  // A host-frame load nobody reads has no effect; a guest-memory one may fault.
  armir_Oper* hostLoad = region_.createHostLoad(1062, V(6), 1, a->last_);
  (void)hostLoad;
  Op(a, ARMIR_OP_LDR, {QG(5), region_.makeLiteral(0)}, {V(7)});
  Run();
  EXPECT_EQ(Listing(a), "mov lsl str sub mov ldr ");
}

// An FP operation that can raise an exception flag stays though nobody reads its result
// (the guest reads the flag back), with what it reads; a sign change, which raises none, goes.
TEST_F(DceTest, FpOperationsThatRaiseFlagsStay) {
  armir_Node* a = NewNode();
  Edge(g().start_, a);
  Edge(a, g().stop_);
  const armir_Reg simd0 = armir_MakeReg(ARMIR_REG_SIMDG, 0);
  auto cv = [](uint32_t n) { return armir_MakeReg(ARMIR_REG_CV, n); };
  Op(a, ARMIR_OP_FMOV, {simd0}, {cv(1)});
  Op(a, ARMIR_OP_FDIV, {cv(1), cv(1)}, {cv(2)});
  Op(a, ARMIR_OP_FSQRT, {cv(1)}, {cv(3)});
  Op(a, ARMIR_OP_FNEG, {cv(1)}, {cv(4)});
  Op(a, ARMIR_OP_FABS, {cv(4)}, {cv(5)});
  Run();
  EXPECT_EQ(Listing(a), "fmov fdiv fsqrt ");
}

// A value used only by an exit's operands stays with the exit.
TEST_F(DceTest, ExitOperandsKeepWhatTheyRead) {
  armir_Node* a = NewNode();
  Edge(g().start_, a);
  Edge(a, g().stop_);
  Op(a, ARMIR_OP_ADD, {QG(0), region_.makeLiteral(1)}, {V(1)});
  Op(a, ARMIR_OP_LEAVE, {region_.makeLiteral(0x401000), V(1)}, {});
  Run();
  EXPECT_EQ(Listing(a), "add leave ");
}

// START -> E -> H <-> B -> H, H -> STOP, B writes V9 that only H's phi reads, H's phi for V9
// read only by B's phi chain: nothing real reads them, so they go with their definitions.
TEST_F(DceTest, PhisOnlyPhisReadGo) {
  const auto [e, h, b] = Loop();
  // rax is read at the head and written in the body: a phi that stays.
  Op(h, ARMIR_OP_ADD, {QG(0), region_.makeLiteral(1)}, {V(2)});
  Op(b, ARMIR_OP_MOV, {V(2)}, {QG(0)});
  // V9 is read and written in the body only: its phi at the head is read only by the body's
  // add, which nothing reads.
  Op(b, ARMIR_OP_ADD, {V(9), region_.makeLiteral(1)}, {V(9)});
  Run();
  uint32_t phis = 0;
  for (armir_Oper* p = h->phis_; p; p = p->next_) {
    ++phis;
    EXPECT_EQ(p->dsts_->reg_, QG(0));
  }
  EXPECT_EQ(phis, 1u);
  EXPECT_EQ(Listing(b), "mov ");
}

}  // namespace
