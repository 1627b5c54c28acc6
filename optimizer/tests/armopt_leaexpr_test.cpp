// Address-expression regrouping and the scaled-index split, as listings of one node before
// and after the stage. P, Q, R and I stand for values loaded from guest memory (V1 to V4),
// so that nothing folds them; the opers under test read them.
#include "optimizer/armir_defuse.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/passes/armopt_leaexpr.h"
#include "optimizer/tests/zt_armir.h"
#include "option/option.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zt_armopt_leaexpr_test {
namespace {

void SetTrueList(std::initializer_list<const char*> names) {
  option_ListEntry& l = gOptionLists[OPTION_ID_true_list];
  l.count = 0;
  for (const char* n : names) strcpy(l.element[l.count++], n);
}

class LeaExprTest : public zt_ArmirGraphTest {
 protected:
  void SetUp() override {
    zt_ArmirGraphTest::SetUp();
    SetTrueList({});
    a_ = NewNode();
    Edge(g().start_, a_);
    Edge(a_, g().stop_);
  }
  void TearDown() override {
    SetTrueList({});
    zt_ArmirGraphTest::TearDown();
  }
  armir_Reg L(uint64_t v) { return region_.makeLiteral(v); }
  // An access of 1 << log2 bytes, its index scaled when scaled is set.
  armir_Oper* Access(uint32_t opcode, std::initializer_list<armir_Reg> srcs, std::initializer_list<armir_Reg> dsts,
                     uint32_t log2, bool scaled = false) {
    armir_Oper* o = Op(a_, opcode, srcs, dsts);
    o->setAttrs(o->attrs() | ARMIR_ATTR_HAS_MEMSIZE | (armir_OperAttrs(log2) << ARMIR_ATTR_MEMSIZE_SHIFT) |
                (scaled ? armir_OperAttrs(ARMIR_ATTR_SCALED) : 0));
    return o;
  }
  // V1 to V4: values from guest memory.
  void Values() {
    for (uint32_t i = 1; i <= 4; ++i) Access(ARMIR_OP_LDR, {QG(0), L(8 * i)}, {V(i)}, 3);
  }
  armir_Oper* AddShifted(armir_Reg d, armir_Reg a, armir_Reg b, uint32_t k) {
    armir_Oper* o = Op(a_, ARMIR_OP_ADD, {a, b, L(k)}, {d});
    o->setAttrs(o->attrs() | ARMIR_ATTR_SHIFTED);
    return o;
  }
  // The node's opers after V1 to V4, one line each, scaled accesses marked ".s".
  std::vector<std::string> Listing() const {
    std::vector<std::string> v;
    const armir_Oper* o = a_->first_->next_;
    while (o != a_->last_ && (o->opcode_ == ARMIR_OP_EDEF || (o->opcode_ == ARMIR_OP_LDR && o->src1()->reg_ == QG(0))))
      o = o->next_;
    for (; o != a_->last_; o = o->next_)
      v.push_back(OperLine(o) + ((o->attrs() & ARMIR_ATTR_SCALED) ? " .s" : ""));
    return v;
  }
  void Run() {
    region_.flags_ |= ARMIR_REGION_CONVERTED;
    armir_DefUse::build(&region_);
    armopt_LeaExprStage(&region_);
    Check();
  }
  armir_Node* a_;
};

struct Case {
  const char* what;
  std::function<void()> build;
  std::vector<std::string> after;  // empty: the listing stays as it was
};

TEST_F(LeaExprTest, RegroupsSumsThatOtherOpersShare) {
  const armir_Reg P = V(1), Q = V(2), R = V(3), I = V(4);
  const std::vector<Case> cases = {
      {"[P+Q, I] and [P+R, I] share P+I",
       [&] {
         Values();
         Op(a_, ARMIR_OP_ADD, {P, Q}, {V(5)});
         Op(a_, ARMIR_OP_ADD, {P, R}, {V(6)});
         Access(ARMIR_OP_LDR, {V(5), I}, {V(7)}, 3);
         Access(ARMIR_OP_STR, {V(6), I, V(7)}, {}, 3);
       },
       {"add V5 <- V1 V2", "add V6 <- V1 V3", "add V8 <- V1 V4", "ldr.m8 V7 <- V8 V2", "add V9 <- V1 V4",
        "str.m8 <- V9 V3 V7"}},
      {"[P+Q, I] alone: P+I is wanted once",
       [&] {
         Values();
         Op(a_, ARMIR_OP_ADD, {P, Q}, {V(5)});
         Access(ARMIR_OP_LDR, {V(5), I}, {V(7)}, 3);
       },
       {}},
      {"P+Q read again by a mov: not folded",
       [&] {
         Values();
         Op(a_, ARMIR_OP_ADD, {P, Q}, {V(5)});
         Op(a_, ARMIR_OP_ADD, {P, R}, {V(6)});
         Access(ARMIR_OP_LDR, {V(5), I}, {V(7)}, 3);
         Access(ARMIR_OP_LDR, {V(6), I}, {V(8)}, 3);
         Op(a_, ARMIR_OP_MOV, {V(5)}, {QG(3)});
       },
       {}},
      {"P+Q carried only to an exit: still folded",
       [&] {
         Values();
         armir_Oper* b = Op(a_, ARMIR_OP_ADD, {P, Q}, {V(5)});
         Op(a_, ARMIR_OP_ADD, {P, R}, {V(6)});
         Access(ARMIR_OP_LDR, {V(5), I}, {V(7)}, 3);
         Access(ARMIR_OP_LDR, {V(6), I}, {V(8)}, 3);
         armir_Oper* exit = Op(a_, ARMIR_OP_VPI, {}, {V(20)});
         region_.attachCompCode(exit)->addLiveOut(V(5), QG(3), b);
       },
       {"add V5 <- V1 V2", "add V6 <- V1 V3", "add V9 <- V1 V4", "ldr.m8 V7 <- V9 V2", "add V10 <- V1 V4",
        "ldr.m8 V8 <- V10 V3", "vpi V20 <- V5"}},
      {"P (a guest register) written between the sums and the accesses: not folded",
       [&] {
         Access(ARMIR_OP_LDR, {QG(0), L(0)}, {QG(5)}, 3);
         Values();
         Op(a_, ARMIR_OP_ADD, {QG(5), Q}, {V(5)});
         Op(a_, ARMIR_OP_ADD, {QG(5), R}, {V(6)});
         Op(a_, ARMIR_OP_MOV, {I}, {QG(5)});
         Access(ARMIR_OP_LDR, {V(5), I}, {V(7)}, 3);
         Access(ARMIR_OP_LDR, {V(6), I}, {V(8)}, 3);
       },
       {}},
      {"another guest register written in between: folded",
       [&] {
         Access(ARMIR_OP_LDR, {QG(0), L(0)}, {QG(5)}, 3);
         Values();
         Op(a_, ARMIR_OP_ADD, {QG(5), Q}, {V(5)});
         Op(a_, ARMIR_OP_ADD, {QG(5), R}, {V(6)});
         Op(a_, ARMIR_OP_MOV, {I}, {QG(6)});
         Access(ARMIR_OP_LDR, {V(5), I}, {V(7)}, 3);
         Access(ARMIR_OP_LDR, {V(6), I}, {V(8)}, 3);
       },
       {"add V5 <- QG5 V2", "add V6 <- QG5 V3", "mov QG6 <- V4", "add V9 <- QG5 V4", "ldr.m8 V7 <- V9 V2",
        "add V10 <- QG5 V4", "ldr.m8 V8 <- V10 V3"}},
      {"left over Q << 2 for an 8-byte access: refused",
       [&] {
         Values();
         AddShifted(V(5), P, Q, 2);
         AddShifted(V(6), P, R, 2);
         Access(ARMIR_OP_LDR, {V(5), I}, {V(7)}, 3);
         Access(ARMIR_OP_LDR, {V(6), I}, {V(8)}, 3);
       },
       {}},
      {"left over Q << 2 for a 4-byte access: a scaled index",
       [&] {
         Values();
         AddShifted(V(5), P, Q, 2);
         AddShifted(V(6), P, R, 2);
         Access(ARMIR_OP_LDR, {V(5), I}, {V(7)}, 2);
         Access(ARMIR_OP_LDR, {V(6), I}, {V(8)}, 2);
       },
       {"add.sh0 V5 <- V1 V2 #0x2", "add.sh0 V6 <- V1 V3 #0x2", "add V9 <- V1 V4", "ldr.m4 V7 <- V9 V2 .s",
        "add V10 <- V1 V4", "ldr.m4 V8 <- V10 V3 .s"}},
      {"two literal summands: one mov of their sum",
       [&] {
         Values();
         Op(a_, ARMIR_OP_ADD, {P, L(16)}, {V(5)});
         Op(a_, ARMIR_OP_ADD, {Q, L(16)}, {V(6)});
         Access(ARMIR_OP_LDR, {V(5), L(8)}, {V(7)}, 3);
         Access(ARMIR_OP_LDR, {V(6), L(8)}, {V(8)}, 3);
       },
       {"add V5 <- V1 #0x10", "add V6 <- V2 #0x10", "mov V9 <- #0x18", "ldr.m8 V7 <- V9 V1", "mov V10 <- #0x18",
        "ldr.m8 V8 <- V10 V2"}},
      {"a summand that is a mov of a literal counts as that literal",
       [&] {
         Values();
         Op(a_, ARMIR_OP_MOV, {L(0x40)}, {V(11)});
         Op(a_, ARMIR_OP_ADD, {P, V(11)}, {V(5)});
         Op(a_, ARMIR_OP_ADD, {Q, L(0x40)}, {V(6)});
         Access(ARMIR_OP_LDR, {V(5), L(8)}, {V(7)}, 3);
         Access(ARMIR_OP_LDR, {V(6), L(8)}, {V(8)}, 3);
       },
       {"mov V11 <- #0x40", "add V5 <- V1 V11", "add V6 <- V2 #0x40", "mov V9 <- #0x48", "ldr.m8 V7 <- V9 V1",
        "mov V10 <- #0x48", "ldr.m8 V8 <- V10 V2"}},
      {"a 32-bit add is no address sum",
       [&] {
         Values();
         Op(a_, ARMIR_OP_ADD, {P, Q}, {V(5)})->setAttrs(ARMIR_ATTR_T32);
         Op(a_, ARMIR_OP_ADD, {P, R}, {V(6)})->setAttrs(ARMIR_ATTR_T32);
         Access(ARMIR_OP_LDR, {V(5), I}, {V(7)}, 3);
         Access(ARMIR_OP_LDR, {V(6), I}, {V(8)}, 3);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.build();
    const std::vector<std::string> before = Listing();
    Run();
    EXPECT_EQ(Listing(), c.after.empty() ? before : c.after);
  }
}

TEST_F(LeaExprTest, SplitsAnIndexScaledTheSameWayForSeveralAccesses) {
  const armir_Reg P = V(1), Q = V(2), R = V(3), I = V(4);
  const uint32_t groups = gZorOptStats.leaexpr_sc2lsl_num, opers = gZorOptStats.leaexpr_sc2lsl_opers;
  Values();
  Access(ARMIR_OP_LDR, {P, I}, {V(5)}, 3, true);
  Access(ARMIR_OP_LDR, {Q, I}, {V(6)}, 3, true);
  Access(ARMIR_OP_STR, {R, I, V(5)}, {}, 3, true);
  // Alone in its group (another shift), and a host-frame access (R31 cannot be an index).
  Access(ARMIR_OP_LDR, {P, I}, {V(7)}, 2, true);
  Access(ARMIR_OP_LDR, {kArmirR31, I}, {V(8)}, 3, true)->setAttrs(
      ARMIR_ATTR_HAS_MEMSIZE | (armir_OperAttrs(3) << ARMIR_ATTR_MEMSIZE_SHIFT) | ARMIR_ATTR_SCALED | ARMIR_ATTR_HOST);
  Run();
  EXPECT_EQ(Listing(), (std::vector<std::string>{"lsl V9 <- V4 #0x3", "ldr.m8 V5 <- V9 V1", "lsl V10 <- V4 #0x3",
                                                 "ldr.m8 V6 <- V10 V2", "lsl V11 <- V4 #0x3", "str.m8 <- V11 V3 V5",
                                                 "ldr.m4 V7 <- V1 V4 .s", "ldr.m8 V8 <- R31 V4 .s"}));
  EXPECT_EQ(gZorOptStats.leaexpr_sc2lsl_num - groups, 1u);
  EXPECT_EQ(gZorOptStats.leaexpr_sc2lsl_opers - opers, 3u);
}

// One base for every access of the group, directly or computed alike (an interpreter's
// handler loading and storing one slot of its stack, each access with its own copy of
// rsp - 88): the scaled forms stay, an lsl would be a word more.
TEST_F(LeaExprTest, LeavesTheScalingOfAccessesFromOneBase) {
  const armir_Reg P = V(1), I = V(4);
  const uint32_t groups = gZorOptStats.leaexpr_sc2lsl_num;
  Values();
  Op(a_, ARMIR_OP_SUB, {P, L(0x58)}, {V(5)});
  Access(ARMIR_OP_LDR, {V(5), I}, {V(6)}, 2, true);
  Op(a_, ARMIR_OP_SUB, {P, L(0x58)}, {V(7)});
  Access(ARMIR_OP_STR, {V(7), I, V(6)}, {}, 2, true);
  Access(ARMIR_OP_LDR, {P, I}, {V(8)}, 3, true);
  Access(ARMIR_OP_STR, {P, I, V(8)}, {}, 3, true);
  const std::vector<std::string> before = Listing();
  Run();
  EXPECT_EQ(Listing(), before);
  EXPECT_EQ(gZorOptStats.leaexpr_sc2lsl_num, groups);
}

TEST_F(LeaExprTest, SwitchedOffByLeaexprD) {
  const armir_Reg P = V(1), Q = V(2), R = V(3), I = V(4);
  Values();
  Op(a_, ARMIR_OP_ADD, {P, Q}, {V(5)});
  Op(a_, ARMIR_OP_ADD, {P, R}, {V(6)});
  Access(ARMIR_OP_LDR, {V(5), I}, {V(7)}, 3);
  Access(ARMIR_OP_LDR, {V(6), I}, {V(8)}, 3, true);
  Access(ARMIR_OP_LDR, {V(5), I}, {V(9)}, 3, true);
  const std::vector<std::string> before = Listing();
  SetTrueList({"leaexpr_d"});
  Run();
  EXPECT_EQ(Listing(), before);
}

}  // namespace
}  // namespace zt_armopt_leaexpr_test
