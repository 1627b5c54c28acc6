// Constant propagation on small hand-built regions, each case a listing before and after the
// stage: folding into one mov, constants kept where one mov cannot build them, compares and
// selects with known flags, literals placed where the instruction takes them, the cheaper
// forms of and/bic, add/sub, cmp/cmn and xor, and phis over forward and back edges.
#include "optimizer/armir_defuse.h"
#include "optimizer/passes/armopt_constprop.h"
#include "optimizer/tests/zt_armir.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

class ConstPropTest : public zt_ArmirGraphTest {
 protected:
  armir_Reg L(uint64_t v) { return region_.makeLiteral(v); }
  static armir_Reg Fl() { return armir_MakeReg(ARMIR_REG_FLAGS, 0); }
  armir_Oper* Cond(armir_Oper* o, uint32_t cond) {
    o->setAttrs(o->attrs() | ARMIR_ATTR_HAS_COND | armir_OperAttrs(cond) << ARMIR_ATTR_COND_SHIFT);
    return o;
  }
  static armir_Oper* T32(armir_Oper* o) {
    o->setAttrs(o->attrs() | ARMIR_ATTR_T32);
    return o;
  }

  std::string Line(const armir_Oper* o) const { return OperLine(o); }
  Lines Listing(const armir_Node* n) const {
    Lines out;
    for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_)
      if (o->opcode_ != ARMIR_OP_EDEF) out.push_back(Line(o));
    return out;
  }
  void Run() {
    region_.flags_ |= ARMIR_REGION_CONVERTED;
    armir_DefUse::build(&region_);
    armopt_ConstPropStage(&region_);
    Check();
  }
  // A one-node region START -> a -> STOP.
  armir_Node* Straight() {
    armir_Node* a = NewNode();
    Edge(g().start_, a);
    Edge(a, g().stop_);
    return a;
  }
};

// Each case one node START -> a -> STOP in a fresh region: what it holds, and its listing
// after the stage.
TEST_F(ConstPropTest, StraightLineRegions) {
  struct StraightCase {
    const char* what;
    std::function<void(armir_Node*)> build;
    Lines want;
  };
  const armir_Reg fl = Fl();
  const std::vector<StraightCase> cases = {
      {"mov 5 then add 3 is mov 8",
       [&](armir_Node* a) {
         Op(a, ARMIR_OP_MOV, {L(5)}, {V(1)});
         Op(a, ARMIR_OP_ADD, {V(1), L(3)}, {V(2)});
       },
       {"mov V1 <- #0x5", "mov V2 <- #0x8"}},
      {"a 32-bit sum wraps at 32 bits",
       [&](armir_Node* a) {
         Op(a, ARMIR_OP_MOV, {L(0xFFFFFFFF)}, {V(1)});
         T32(Op(a, ARMIR_OP_ADD, {V(1), L(1)}, {V(2)}));
         T32(Op(a, ARMIR_OP_SUB, {QG(1), V(1)}, {V(3)}));
       },
       {"mov V1 <- #0xffffffff", "mov V2 <- #0x0", "add.t V3 <- QG1 #0x1"}},
      // 0x10005 needs two mov-wide instructions: the add stays, but its value is known to
      // the sub after it.
      {"a sum that needs two instructions keeps its add",
       [&](armir_Node* a) {
         Op(a, ARMIR_OP_MOV, {L(0x10000)}, {V(1)});
         Op(a, ARMIR_OP_ADD, {V(1), L(5)}, {V(2)});
         Op(a, ARMIR_OP_SUB, {V(2), L(5)}, {V(3)});
       },
       {"mov V1 <- #0x10000", "add V2 <- V1 #0x5", "mov V3 <- #0x10000"}},
      {"sub and xor of a register with itself are 0",
       [&](armir_Node* a) {
         Op(a, ARMIR_OP_SUB, {QG(1), QG(1)}, {V(1)});
         T32(Op(a, ARMIR_OP_XOR, {QG(2), QG(2)}, {V(2)}));
         Op(a, ARMIR_OP_SUB, {QG(1), QG(2)}, {V(3)});
       },
       {"mov V1 <- #0x0", "mov V2 <- #0x0", "sub V3 <- QG1 QG2"}},
      // 3 < 5: lt holds, so the select picks its first source and the branch reads eq.
      {"a constant compare becomes cmp x, x; its readers eq or ne; the select resolved",
       [&](armir_Node* a) {
         Op(a, ARMIR_OP_MOV, {L(3)}, {V(1)});
         Op(a, ARMIR_OP_CMP, {V(1), L(5)}, {fl});
         Cond(Op(a, ARMIR_OP_CSEL, {QG(1), QG(2), fl}, {V(2)}), ARMIR_LT);
         Cond(Op(a, ARMIR_OP_CSEL, {QG(1), QG(2), fl}, {V(3)}), ARMIR_GE);
         Cond(Op(a, ARMIR_OP_LEAVE, {L(0x401000), fl}, {}), ARMIR_LT);
         Cond(Op(a, ARMIR_OP_LEAVE, {L(0x402000), fl}, {}), ARMIR_HI);
       },
       {"mov V1 <- #0x3", "cmp Flags0 <- V1 V1", "mov V2 <- QG1", "mov V3 <- QG2", "leave.0 <- #0x401000 Flags0",
        "leave.1 <- #0x402000 Flags0"}},
      // A reader that takes the flags whole would see cmp x, x's flags: the compare stays.
      {"a constant compare read whole stays",
       [&](armir_Node* a) {
         Op(a, ARMIR_OP_MOV, {L(3)}, {V(1)});
         Op(a, ARMIR_OP_CMP, {V(1), L(5)}, {fl});
         Op(a, ARMIR_OP_FLAGS2RR, {fl}, {V(2)});
       },
       {"mov V1 <- #0x3", "cmp Flags0 <- V1 #0x5", "flags2rr V2 <- Flags0"}},
      {"32-bit compare of known values",
       [&](armir_Node* a) {
         Op(a, ARMIR_OP_MOV, {L(0x1FFFFFFFF)}, {V(1)});
         T32(Op(a, ARMIR_OP_CMN, {V(1), L(1)}, {fl}));
         Cond(Op(a, ARMIR_OP_LEAVE, {L(0x401000), fl}, {}), ARMIR_EQ);
         Cond(Op(a, ARMIR_OP_LEAVE, {L(0x402000), fl}, {}), ARMIR_CS);
       },
       {"mov V1 <- #0x1ffffffff", "cmp.t Flags0 <- V1 V1", "leave.0 <- #0x401000 Flags0",
        "leave.0 <- #0x402000 Flags0"}},
      {"and with a bitmask immediate stays",
       [&](armir_Node* a) { Op(a, ARMIR_OP_AND, {QG(1), L(0xFFFFFFFFFFFF0000)}, {V(1)}); },
       {"and V1 <- QG1 #0xffffffffffff0000"}},
      {"and becomes bic when the complement is cheaper; equal cost stays",
       [&](armir_Node* a) {
         Op(a, ARMIR_OP_AND, {QG(1), L(0xFFFFFFFF0000EDCB)}, {V(1)});
         Op(a, ARMIR_OP_AND, {QG(1), L(0x12345)}, {V(2)});
         T32(Op(a, ARMIR_OP_AND, {QG(1), L(0xFFFFFFFFFFFF0000)}, {V(3)}));
       },
       {"bic V1 <- QG1 #0xffff1234", "and V2 <- QG1 #0x12345", "bic.t V3 <- QG1 #0xffff"}},
      {"add of -16 is sub of 16, cmp of -1 is cmn of 1, cmp of the 32-bit sign bit stays",
       [&](armir_Node* a) {
         Op(a, ARMIR_OP_ADD, {QG(1), L(uint64_t(-16))}, {V(1)});
         Op(a, ARMIR_OP_CMP, {QG(1), L(uint64_t(-1))}, {fl});
         Cond(Op(a, ARMIR_OP_LEAVE, {L(0x401000), fl}, {}), ARMIR_LT);
         T32(Op(a, ARMIR_OP_CMP, {QG(2), L(0x80000000)}, {fl}));
         Cond(Op(a, ARMIR_OP_LEAVE, {L(0x402000), fl}, {}), ARMIR_LT);
         T32(Op(a, ARMIR_OP_SUB, {QG(2), L(0xFFFFF000)}, {V(2)}));
       },
       {"sub V1 <- QG1 #0x10", "cmn Flags0 <- QG1 #0x1", "leave.11 <- #0x401000 Flags0",
        "cmp.t Flags0 <- QG2 #0x80000000", "leave.11 <- #0x402000 Flags0", "add.t V2 <- QG2 #0x1000"}},
      {"xor with all ones of the width is mvn",
       [&](armir_Node* a) {
         T32(Op(a, ARMIR_OP_XOR, {QG(1), L(0xFFFFFFFF)}, {V(1)}));
         Op(a, ARMIR_OP_XOR, {QG(1), L(0xFFFFFFFF)}, {V(2)});
         Op(a, ARMIR_OP_XOR, {QG(1), L(~uint64_t(0))}, {V(3)});
       },
       {"mvn.t V1 <- QG1", "xor V2 <- QG1 #0xffffffff", "mvn V3 <- QG1"}},
      // A register count is taken modulo the width, 64 as 0 and 68 as 4, as LSLV and ASRV do.
      {"shift counts of the width and above",
       [&](armir_Node* a) {
         Op(a, ARMIR_OP_MOV, {L(5)}, {V(1)});
         Op(a, ARMIR_OP_MOV, {L(64)}, {V(2)});
         Op(a, ARMIR_OP_LSL, {V(1), V(2)}, {V(3)});
         Op(a, ARMIR_OP_MOV, {L(uint64_t(-256))}, {V(4)});
         Op(a, ARMIR_OP_MOV, {L(68)}, {V(5)});
         Op(a, ARMIR_OP_ASR, {V(4), V(5)}, {V(6)});
         Op(a, ARMIR_OP_LSL, {QG(1), V(2)}, {V(7)});
         T32(Op(a, ARMIR_OP_ROR, {QG(1), V(5)}, {V(8)}));
       },
       {"mov V1 <- #0x5", "mov V2 <- #0x40", "mov V3 <- #0x5", "mov V4 <- #0xffffffffffffff00", "mov V5 <- #0x44",
        "mov V6 <- #0xfffffffffffffff0", "lsl V7 <- QG1 #0x0", "ror.t V8 <- QG1 #0x4"}},
      // Known values go where the format takes them: the swap puts the known one second; a
      // store takes the zero register; a mov any one-instruction constant.
      {"operand placement",
       [&](armir_Node* a) {
         Op(a, ARMIR_OP_MOV, {L(0xFF)}, {V(1)});
         Op(a, ARMIR_OP_MOV, {L(0)}, {V(2)});
         Op(a, ARMIR_OP_MOV, {L(0x12345)}, {V(3)});
         Op(a, ARMIR_OP_ADD, {V(1), QG(1)}, {V(4)});
         Op(a, ARMIR_OP_OR, {V(3), QG(1)}, {V(5)});
         armir_Oper* str = Op(a, ARMIR_OP_STR, {QG(2), L(8), V(2)}, {});
         str->setAttrs(str->attrs() | ARMIR_ATTR_HAS_MEMSIZE | (armir_OperAttrs(3) << ARMIR_ATTR_MEMSIZE_SHIFT));
         Op(a, ARMIR_OP_MOV, {V(1)}, {QG(3)});
         Op(a, ARMIR_OP_MOV, {V(3)}, {QG(4)});
       },
       {"mov V1 <- #0xff", "mov V2 <- #0x0", "mov V3 <- #0x12345", "add V4 <- QG1 #0xff", "or V5 <- QG1 V3",
        "str.m8 <- QG2 #0x8 #0x0", "mov QG3 <- #0xff", "mov QG4 <- V3"}},
      // A shifted operand whose value is known folds its shift into the literal.
      {"shifted operand",
       [&](armir_Node* a) {
         Op(a, ARMIR_OP_MOV, {L(3)}, {V(1)});
         armir_Oper* add = Op(a, ARMIR_OP_ADD, {QG(1), V(1), L(4)}, {V(2)});
         add->setAttrs(add->attrs() | ARMIR_ATTR_SHIFTED);
       },
       {"mov V1 <- #0x3", "add V2 <- QG1 #0x30"}},
  };
  for (const StraightCase& c : cases) {
    TearDown();
    SetUp();
    armir_Node* a = Straight();
    c.build(a);
    Run();
    EXPECT_EQ(Listing(a), c.want) << c.what;
  }
}

// A phi whose inputs are all 7 over forward edges is 7; at a loop head with a back-edge
// input it is not known.
TEST_F(ConstPropTest, PhiOverForwardEdgesOnly) {
  const DiamondNodes d = Diamond();
  Op(d.e, ARMIR_OP_MOV, {QG(0)}, {QG(0)});
  Op(d.l, ARMIR_OP_MOV, {L(7)}, {V(1)});
  Op(d.r, ARMIR_OP_MOV, {L(7)}, {V(1)});
  Op(d.j, ARMIR_OP_ADD, {V(1), L(1)}, {V(2)});
  Op(d.j, ARMIR_OP_MOV, {V(2)}, {QG(1)});
  Run();
  EXPECT_EQ(Listing(d.j), (Lines{"mov V2 <- #0x8", "mov QG1 <- #0x8"}));
}

TEST_F(ConstPropTest, PhiWithABackEdgeInputIsUnknown) {
  const LoopNodes n = Loop();
  Op(n.e, ARMIR_OP_MOV, {L(7)}, {V(1)});
  Op(n.h, ARMIR_OP_ADD, {V(1), L(1)}, {V(2)});
  Op(n.h, ARMIR_OP_MOV, {V(2)}, {QG(1)});
  Op(n.b, ARMIR_OP_MOV, {L(7)}, {V(1)});
  Run();
  EXPECT_EQ(Listing(n.h), (Lines{"add V2 <- V1 #0x1", "mov QG1 <- V2"}));
}

// A compare whose result a phi reads is not turned into cmp x, x.
TEST_F(ConstPropTest, CompareReadByAPhiStays) {
  const DiamondNodes d = Diamond();
  Op(d.e, ARMIR_OP_MOV, {L(3)}, {V(1)});
  Op(d.l, ARMIR_OP_CMP, {V(1), L(5)}, {Fl()});
  Op(d.r, ARMIR_OP_CMP, {V(1), L(2)}, {Fl()});
  Cond(Op(d.j, ARMIR_OP_CSEL, {QG(1), QG(2), Fl()}, {V(2)}), ARMIR_LT);
  Run();
  EXPECT_EQ(Listing(d.l), (Lines{"cmp Flags0 <- V1 #0x5"}));
  EXPECT_EQ(Listing(d.j), (Lines{"csel.11 V2 <- QG1 QG2 Flags0"}));
}

}  // namespace
