// Guest-register promotion ("qg2vreg") and sinking into exit code ("move_to_cc") on small
// regions with two exits that carry compensation code: what moves, what stays and why, and
// the statistics the sinking counts.
#include "ir/qir_tables.h"
#include "optimizer/armir_defuse.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/passes/armopt_movetocc.h"
#include "optimizer/tests/zt_armir.h"
#include "option/option.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace zt_armopt_movetocc_test {
namespace {

void SetTrueList(std::initializer_list<const char*> names) {
  option_ListEntry& l = gOptionLists[OPTION_ID_true_list];
  l.count = 0;
  for (const char* n : names) strcpy(l.element[l.count++], n);
}

class ExitStageTest : public zt_ArmirGraphTest {
 protected:
  void SetUp() override {
    zt_ArmirGraphTest::SetUp();
    SetTrueList({});
    // START -> a -> b -> c -> STOP; a and b may leave the region at their poll points.
    polls_ = 0;
    a_ = NewNode();
    b_ = NewNode();
    c_ = NewNode();
    Edge(g().start_, a_);
    Edge(a_, b_);
    Edge(b_, c_);
    Edge(c_, g().stop_);
  }
  void TearDown() override {
    SetTrueList({});
    zt_ArmirGraphTest::TearDown();
  }
  armir_Reg L(uint64_t v) { return region_.makeLiteral(v); }
  static armir_Reg Fl() { return armir_MakeReg(ARMIR_REG_FLAGS, 0); }
  // A poll point at the end of the node's code: it leaves the region through its
  // compensation code (which writes the guest pointer) without an edge of its own, so only
  // its carriers read the guest registers there.
  armir_Oper* Exit(armir_Node* n, uint64_t target) {
    armir_Oper* vpi = Op(n, ARMIR_OP_VPI, {}, {V(90 + polls_++)});
    vpi->guestAddr_ = target;
    armir_CompCode* cc = region_.attachCompCode(vpi);
    cc->qgWritten_ = uint64_t(1) << QIR_QG_EIP;
    return vpi;
  }
  // A load from guest memory, which stays where it is.
  armir_Oper* GuestLoad(armir_Node* n, armir_Reg dst) {
    armir_Oper* ldr = Op(n, ARMIR_OP_LDR, {QG(1), L(0)}, {dst});
    ldr->setAttrs(ldr->attrs() | ARMIR_ATTR_HAS_MEMSIZE | (armir_OperAttrs(3) << ARMIR_ATTR_MEMSIZE_SHIFT));
    return ldr;
  }
  // A live-out of the exit reading value, bound to guest register n.
  void Carry(armir_Oper* exit, armir_Reg value, uint32_t n) {
    region_.regs_.makePresent(value);
    region_.regs_.makePresent(QG(n));
    exit->compCode_->addLiveOut(value, QG(n));
  }
  std::vector<std::string> Names(const armir_Node* n) const {
    std::vector<std::string> v;
    for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_)
      if (o->opcode_ != ARMIR_OP_EDEF) v.push_back(kArmirOpInfo[o->opcode_].name_);
    return v;
  }
  static std::vector<std::string> CompCode(const armir_Oper* exit) {
    std::vector<std::string> v;
    for (armir_Oper* o = exit->compCode_->code_; o; o = o->next_) v.push_back(kArmirOpInfo[o->opcode_].name_);
    return v;
  }
  void Prepare() {
    region_.flags_ |= ARMIR_REGION_CONVERTED;
    armir_DefUse::build(&region_);
  }
  // The register the oper's first destination names.
  static armir_Reg Dst(const armir_Oper* o) { return o->dsts_->reg_; }

  armir_Node *a_, *b_, *c_;
  uint32_t polls_ = 0;
};

// ---- move_to_cc ---------------------------------------------------------------------------

// Each case a fresh region: the oper looked at, between two exits that write its value back
// into rbx, and whatever keeps it on the main path.
TEST_F(ExitStageTest, OpersOnlyExitsReadMoveIntoTheirCode) {
  struct SinkCase {
    const char* what;
    std::function<armir_Oper*(armir_Node* a, armir_Node* b)> build;
    bool sinks;
  };
  armir_Oper* e1 = nullptr;
  armir_Oper* e2 = nullptr;
  auto addForExits = [&](armir_Node* a, armir_Node* b) {
    armir_Oper* add = Op(a, ARMIR_OP_ADD, {QG(1), L(1)}, {V(1)});
    e1 = Exit(a, 0x401000);
    e2 = Exit(b, 0x402000);
    Carry(e1, V(1), 3);
    Carry(e2, V(1), 3);
    return add;
  };
  const std::vector<SinkCase> cases = {
      {"an add read only by two exits' carriers", addForExits, true},
      {"the same add with one ordinary use",
       [&](armir_Node* a, armir_Node* b) {
         armir_Oper* add = addForExits(a, b);
         Op(b, ARMIR_OP_STR, {QG(4), L(0), V(1)}, {});
         return add;
       },
       false},
      {"a source written again before the second exit",
       [&](armir_Node* a, armir_Node* b) {
         armir_Oper* add = Op(a, ARMIR_OP_ADD, {QG(1), L(1)}, {V(1)});
         e1 = Exit(a, 0x401000);
         Op(b, ARMIR_OP_MOV, {L(7)}, {QG(1)});
         e2 = Exit(b, 0x402000);
         Carry(e1, V(1), 3);
         Carry(e2, V(1), 3);
         return add;
       },
       false},
      {"a guest-memory load",
       [&](armir_Node* a, armir_Node* b) {
         armir_Oper* ldr = GuestLoad(a, V(1));
         e1 = Exit(a, 0x401000);
         e2 = Exit(b, 0x402000);
         Carry(e1, V(1), 3);
         Carry(e2, V(1), 3);
         return ldr;
       },
       false},
      {"a host-frame load",
       [&](armir_Node* a, armir_Node* b) {
         armir_Oper* ldr = region_.createHostLoad(kArmirFrameFlagBytes + 2, V(1), 1, a->last_);
         e1 = Exit(a, 0x401000);
         e2 = Exit(b, 0x402000);
         Carry(e1, V(1), 3);
         Carry(e2, V(1), 3);
         return ldr;
       },
       true},
      // The flag byte the load reads is written before the second exit: the copy there
      // would read the new byte.
      {"a host-frame load with a store to the frame before an exit",
       [&](armir_Node* a, armir_Node* b) {
         armir_Oper* ldr = region_.createHostLoad(kArmirFrameFlagBytes + 2, V(1), 1, a->last_);
         e1 = Exit(a, 0x401000);
         region_.createHostFlagStore(2, L(1), b->last_);
         e2 = Exit(b, 0x402000);
         Carry(e1, V(1), 3);
         Carry(e2, V(1), 3);
         return ldr;
       },
       false},
      // The second exit carries seven V values (the add's and six loaded ones); with the
      // add's own V source that is eight.
      {"more than seven pending scratch registers",
       [&](armir_Node* a, armir_Node* b) {
         GuestLoad(a, V(9));
         armir_Oper* add = Op(a, ARMIR_OP_ADD, {V(9), L(1)}, {V(1)});
         e1 = Exit(a, 0x401000);
         e2 = Exit(b, 0x402000);
         Carry(e1, V(1), 3);
         Carry(e2, V(1), 3);
         for (uint32_t i = 0; i < 6; ++i) {
           GuestLoad(a, V(10 + i));
           Carry(e2, V(10 + i), 40 + i);
         }
         return add;
       },
       false},
      {"seven pending scratch registers",
       [&](armir_Node* a, armir_Node* b) {
         GuestLoad(a, V(9));
         armir_Oper* add = Op(a, ARMIR_OP_ADD, {V(9), L(1)}, {V(1)});
         for (uint32_t i = 0; i < 5; ++i) GuestLoad(a, V(10 + i));
         e1 = Exit(a, 0x401000);
         e2 = Exit(b, 0x402000);
         Carry(e1, V(1), 3);
         Carry(e2, V(1), 3);
         for (uint32_t i = 0; i < 5; ++i) Carry(e2, V(10 + i), 40 + i);
         return add;
       },
       true},
  };
  for (const SinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    armir_Oper* oper = c.build(a_, b_);
    const uint32_t opcode = oper->opcode_;
    const uint32_t ident = oper->ident_;
    Prepare();
    const zor_OptStats before = gZorOptStats;
    armopt_MoveToCcStage(&region_);
    Check();
    bool stays = false;
    for (armir_Oper* o = a_->first_; o; o = o->next_) stays |= o->ident_ == ident;
    EXPECT_EQ(!stays, c.sinks);
    auto has = [&](const armir_Oper* exit) {
      for (armir_Oper* o = exit->compCode_->code_; o; o = o->next_)
        if (o->opcode_ == opcode) return true;
      return false;
    };
    EXPECT_EQ(has(e1), c.sinks);
    EXPECT_EQ(has(e2), c.sinks);
    EXPECT_EQ(gZorOptStats.movcc_sink_num - before.movcc_sink_num, c.sinks ? 2u : 0u);
    EXPECT_EQ(gZorOptStats.movcc_deleted_opers_num - before.movcc_deleted_opers_num, c.sinks ? 1u : 0u);
    EXPECT_GT(gZorOptStats.movcc_before_opers_num, before.movcc_before_opers_num);
  }
}

// An oper that feeds only a sunk oper follows it: the walk goes backwards, so the feeder's
// uses are carriers by the time it is looked at.
TEST_F(ExitStageTest, ChainsFollowIntoTheExitCode) {
  Op(a_, ARMIR_OP_LSL, {QG(1), L(2)}, {V(2)});
  Op(a_, ARMIR_OP_ADD, {V(2), L(1)}, {V(1)});
  armir_Oper* e1 = Exit(a_, 0x401000);
  armir_Oper* e2 = Exit(b_, 0x402000);
  Carry(e1, V(1), 3);
  Carry(e2, V(1), 3);
  Prepare();
  armopt_MoveToCcStage(&region_);
  Check();
  EXPECT_EQ(Names(a_), (std::vector<std::string>{"vpi"}));
  for (armir_Oper* e : {e1, e2}) {
    const std::vector<std::string> code = CompCode(e);
    EXPECT_NE(std::find(code.begin(), code.end(), "lsl"), code.end());
    EXPECT_NE(std::find(code.begin(), code.end(), "add"), code.end());
  }
}

// ---- qg2vreg ------------------------------------------------------------------------------

// rbx (QG3) is written in a, read by `uses` ordinary opers, carried by both exits, and
// written again in c before the region ends, so that only the exits need a's value.
struct PromoteShape {
  uint32_t reg;
  uint32_t uses;
  bool overwritten;
  bool mcallReads = false;  // a macrocall, which reads the guest register itself, is a reader
};

class Qg2VregTest : public ExitStageTest {
 protected:
  armir_Oper* Build(const PromoteShape& s) {
    armir_Oper* def = Op(a_, ARMIR_OP_ADD, {QG(1), L(1)}, {QG(s.reg)});
    for (uint32_t i = 0; i < s.uses; ++i) Op(a_, ARMIR_OP_ADD, {QG(s.reg), L(i)}, {V(10 + i)});
    if (s.mcallReads) Op(a_, ARMIR_OP_MCALL, {L(300), QG(s.reg)}, {});
    e1_ = Exit(a_, 0x401000);
    e2_ = Exit(b_, 0x402000);
    if (s.overwritten) Op(c_, ARMIR_OP_MOV, {L(0)}, {QG(s.reg)});
    Prepare();
    return def;
  }
  // The exits' carriers of guest register n: the registers they read.
  std::vector<uint32_t> CarrierKinds(const armir_Oper* exit, uint32_t n) const {
    std::vector<uint32_t> kinds;
    for (armir_Opnd* s = exit->srcs_; s; s = s->next_)
      if (s->ccUsage_ == armir_CcUsage(ARMIR_CC_QG, n)) kinds.push_back(armir_RegKindOf(s->reg_));
    return kinds;
  }
  armir_Oper *e1_ = nullptr, *e2_ = nullptr;
};

TEST_F(Qg2VregTest, FiveUsesAndTwoCarriersBecomeAVRegister) {
  SetTrueList({"qg2vreg"});
  armir_Oper* def = Build({3, 5, true});
  armopt_Qg2VregStage(&region_);
  Check();
  EXPECT_EQ(armir_RegKindOf(Dst(def)), uint32_t(ARMIR_REG_V));
  for (armir_Opnd* u = def->firstUse(); u; u = def->nextUse(u)) EXPECT_EQ(u->reg_, Dst(def));
  // Both exits write the value back into rbx.
  EXPECT_EQ(CarrierKinds(e1_, 3), std::vector<uint32_t>{ARMIR_REG_V});
  EXPECT_EQ(CarrierKinds(e2_, 3), std::vector<uint32_t>{ARMIR_REG_V});
}

TEST_F(Qg2VregTest, WhatStaysAGuestRegister) {
  SetTrueList({"qg2vreg"});
  const struct {
    const char* what;
    PromoteShape shape;
  } cases[] = {
      {"six ordinary uses", {3, 6, true}},
      {"read by STOP's exit use", {3, 1, false}},
      {"read by a macrocall", {3, 1, true, true}},
      {"the first lazy-flag operand", {QIR_QG_FLAGS_ARG1, 1, true}},
      {"the second lazy-flag operand", {QIR_QG_FLAGS_ARG2, 1, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    SetTrueList({"qg2vreg"});
    armir_Oper* def = Build(c.shape);
    armopt_Qg2VregStage(&region_);
    Check();
    EXPECT_EQ(Dst(def), QG(c.shape.reg));
    // No carrier is left behind for a value the guest register still holds, and the lazy
    // operands never get one.
    EXPECT_TRUE(CarrierKinds(e1_, c.shape.reg).empty());
    EXPECT_TRUE(CarrierKinds(e2_, c.shape.reg).empty());
  }
}

// Without the switch the stage changes nothing.
TEST_F(Qg2VregTest, OffWithoutTheSwitch) {
  armir_Oper* def = Build({3, 5, true});
  armopt_Qg2VregStage(&region_);
  Check();
  EXPECT_EQ(Dst(def), QG(3));
}

}  // namespace
}  // namespace zt_armopt_movetocc_test
