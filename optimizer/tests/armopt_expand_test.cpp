// Legalisation on hand-built regions: which literals go into registers (the boundaries of
// every immediate class), the operands an instruction overwrites, calls through a register,
// the lazy loads of guest registers against a placement worked out from the dominators the
// test computes itself, and what "simple_ral" leaves alone.
#include "ir/msem_macrocall_desc.h"
#include "optimizer/armir_check.h"
#include "optimizer/armir_defuse.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/passes/armopt_expand.h"
#include "optimizer/tests/zt_armir.h"
#include "option/option.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zt_armopt_expand_test {
namespace {

void SetTrueList(std::initializer_list<const char*> names) {
  option_ListEntry& l = gOptionLists[OPTION_ID_true_list];
  l.count = 0;
  for (const char* n : names) strcpy(l.element[l.count++], n);
}

// The guest registers the loads are for: those without a host register of their own.
std::vector<uint32_t> UnpinnedGuestRegs() {
  std::vector<uint32_t> v;
  for (uint32_t n = 0; n < kQirGuestRegCount; ++n)
    if (gZorOptGuestHostRegs[n] == -1) v.push_back(n);
  return v;
}

class ExpandTest : public zt_ArmirGraphTest {
 protected:
  void SetUp() override {
    zt_ArmirGraphTest::SetUp();
    SetTrueList({});
  }
  void TearDown() override {
    SetTrueList({});
    zt_ArmirGraphTest::TearDown();
  }
  armir_Reg L(uint64_t v) { return region_.makeLiteral(v); }
  static armir_OperAttrs MemSize(uint32_t log2) {
    return ARMIR_ATTR_HAS_MEMSIZE | (armir_OperAttrs(log2) << ARMIR_ATTR_MEMSIZE_SHIFT);
  }
  // One node between START and STOP.
  armir_Node* Line() {
    armir_Node* a = NewNode();
    Edge(g().start_, a);
    Edge(a, g().stop_);
    return a;
  }
  static std::string Names(const armir_Node* n) {
    std::string s;
    for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_)
      if (o->opcode_ != ARMIR_OP_EDEF) s += std::string(kArmirOpInfo[o->opcode_].name_) + " ";
    return s;
  }
};

// Every immediate class at its boundaries: the literal stays exactly where the instruction
// field takes it, and otherwise a mov of it into a fresh V register comes right before the
// oper, which then reads that register through a def-use link.
TEST_F(ExpandTest, LiteralsTheInstructionCannotHoldGoIntoRegisters) {
  struct Case {
    const char* what;
    uint32_t opcode;
    armir_OperAttrs attrs;
    std::vector<int64_t> srcs;  // >= 0x10000000000: V register (value - that); else literal
    std::vector<bool> moved;    // per source
  };
  constexpr int64_t kV = 0x10000000000;
  const armir_OperAttrs t32 = ARMIR_ATTR_T32;
  const Case cases[] = {
      {"add 4095", ARMIR_OP_ADD, 0, {kV + 1, 4095}, {false, false}},
      {"add 4096", ARMIR_OP_ADD, 0, {kV + 1, 4096}, {false, false}},
      {"add 4097", ARMIR_OP_ADD, 0, {kV + 1, 4097}, {false, true}},
      {"add 0xFFF000", ARMIR_OP_ADD, 0, {kV + 1, 0xFFF000}, {false, false}},
      {"add 1 << 24", ARMIR_OP_ADD, 0, {kV + 1, 1 << 24}, {false, true}},
      {"sub -1", ARMIR_OP_SUB, 0, {kV + 1, -1}, {false, true}},
      {"cmp 4096", ARMIR_OP_CMP, 0, {kV + 1, 4096}, {false, false}},
      {"cmn 0x1001", ARMIR_OP_CMN, 0, {kV + 1, 0x1001}, {false, true}},
      {"and 0xFF", ARMIR_OP_AND, 0, {kV + 1, 0xFF}, {false, false}},
      {"and 0x1234", ARMIR_OP_AND, 0, {kV + 1, 0x1234}, {false, true}},
      {"or 0xFFFFFFFF00000000", ARMIR_OP_OR, 0, {kV + 1, int64_t(0xFFFFFFFF00000000)}, {false, false}},
      {"or.t 0xFFFFFFFF00000000", ARMIR_OP_OR, t32, {kV + 1, int64_t(0xFFFFFFFF00000000)}, {false, true}},
      {"xor.t 0xFFFF0000", ARMIR_OP_XOR, t32, {kV + 1, 0xFFFF0000}, {false, false}},
      {"tst all ones", ARMIR_OP_TST, 0, {kV + 1, -1}, {false, true}},
      {"ldr 8 at 32760", ARMIR_OP_LDR, MemSize(3), {kV + 1, 32760}, {false, false}},
      {"ldr 8 at 32768", ARMIR_OP_LDR, MemSize(3), {kV + 1, 32768}, {false, true}},
      {"ldr 8 at -256", ARMIR_OP_LDR, MemSize(3), {kV + 1, -256}, {false, false}},
      {"ldr 8 at -257", ARMIR_OP_LDR, MemSize(3), {kV + 1, -257}, {false, true}},
      {"ldr 8 at 260", ARMIR_OP_LDR, MemSize(3), {kV + 1, 260}, {false, true}},
      {"ldrb at 4095", ARMIR_OP_LDR, MemSize(0), {kV + 1, 4095}, {false, false}},
      {"ldrb at 4096", ARMIR_OP_LDR, MemSize(0), {kV + 1, 4096}, {false, true}},
      {"ldp 8 at 504", ARMIR_OP_LDP, MemSize(3), {kV + 1, 504}, {false, false}},
      {"ldp 8 at 512", ARMIR_OP_LDP, MemSize(3), {kV + 1, 512}, {false, true}},
      {"str zero at 8", ARMIR_OP_STR, MemSize(3), {kV + 1, 8, 0}, {false, false, false}},
      {"str 5 at 8", ARMIR_OP_STR, MemSize(3), {kV + 1, 8, 5}, {false, false, true}},
      {"ccmp 31", ARMIR_OP_CCMP, 0, {kV + 1, 31, 0, kV + 2}, {false, false, false, false}},
      {"ccmp 32", ARMIR_OP_CCMP, 0, {kV + 1, 32, 0, kV + 2}, {false, true, false, false}},
      {"csel 1 0 (cset)", ARMIR_OP_CSEL, 0, {1, 0, kV + 2}, {false, false, false}},
      {"csel 2 0", ARMIR_OP_CSEL, 0, {2, 0, kV + 2}, {true, false, false}},
      {"csel 0 1", ARMIR_OP_CSEL, 0, {0, 1, kV + 2}, {false, true, false}},
      {"csel 1 v", ARMIR_OP_CSEL, 0, {1, kV + 3, kV + 2}, {true, false, false}},
      {"lsl 63 (no rule here)", ARMIR_OP_LSL, 0, {kV + 1, 63}, {false, false}},
      {"mov any (the generator's sequence)", ARMIR_OP_MOV, 0, {0x123456789}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    armir_Node* a = Line();
    std::vector<armir_Reg> srcs;
    for (int64_t s : c.srcs) {
      if (s >= kV) {
        // Flags at the condition positions of ccmp and csel, V registers elsewhere.
        const bool flags = (c.opcode == ARMIR_OP_CCMP && srcs.size() == 3) || (c.opcode == ARMIR_OP_CSEL && srcs.size() == 2);
        const armir_Reg r = flags ? armir_MakeReg(ARMIR_REG_FLAGS, 0) : V(uint32_t(s - kV));
        srcs.push_back(r);
        Op(a, flags ? ARMIR_OP_CMP : ARMIR_OP_MOV, flags ? std::initializer_list<armir_Reg>{V(9), V(9)}
                                                        : std::initializer_list<armir_Reg>{L(7)},
           {r});
      } else {
        srcs.push_back(L(uint64_t(s)));
      }
    }
    const bool hasDst = c.opcode != ARMIR_OP_STR && c.opcode != ARMIR_OP_CMP && c.opcode != ARMIR_OP_CMN &&
                        c.opcode != ARMIR_OP_TST && c.opcode != ARMIR_OP_CCMP;
    const armir_Reg dst = V(20);
    region_.regs_.makePresent(dst);
    armir_Oper* o = region_.createOperN(c.opcode, c.attrs, srcs.data(), uint32_t(srcs.size()), &dst, hasDst ? 1 : 0,
                                        a->last_);
    o->guestAddr_ = 0x401234;
    Op(a, ARMIR_OP_STR, {V(1), L(0), hasDst ? dst : V(1)}, {});  // keeps the result used
    armir_DefUse::build(&region_);
    armopt_Expand(&region_);
    size_t i = 0;
    armir_Oper* before = o->prev_;
    for (armir_Opnd* s = o->srcs_; s; s = s->next_, ++i) {
      SCOPED_TRACE(i);
      ASSERT_LT(i, c.moved.size());
      if (!c.moved[i]) {
        EXPECT_EQ(s->reg_, srcs[i]);
        continue;
      }
      // The movs come in source order, each right before the oper.
      EXPECT_EQ(armir_RegKindOf(s->reg_), uint32_t(ARMIR_REG_V));
      EXPECT_NE(armir_RegIndex(s->reg_), 0u);
      ASSERT_NE(s->def_, nullptr);
      EXPECT_EQ(s->def_->opcode_, uint32_t(ARMIR_OP_MOV));
      EXPECT_EQ(s->def_->src1()->reg_, srcs[i]);
      EXPECT_EQ(s->def_->dsts_->reg_, s->reg_);
      EXPECT_EQ(s->def_->guestAddr_, 0x401234u);
      EXPECT_EQ(s->def_->node_, a);
      bool inFront = false;
      for (armir_Oper* p = before; p && p != a->first_ && p->opcode_ == ARMIR_OP_MOV; p = p->prev_) inFront |= p == s->def_;
      EXPECT_TRUE(inFront);
    }
    EXPECT_EQ(i, c.moved.size());
    EXPECT_TRUE(region_.flags_ & ARMIR_REGION_EXPANDED);
    Check();
  }
}

// A literal in compensation code goes into a new N register of that compensation code, by a
// mov in its list right before the oper (the new head when the oper was the head), without
// links. Plain N-to-N moves are folded first, so the N register one frees is the one taken.
TEST_F(ExpandTest, CompensationCodeLiteralsGoIntoItsOwnTemporaries) {
  armir_Node* a = Line();
  armir_Oper* exit = Op(a, ARMIR_OP_LEAVE, {L(0x401000)}, {});
  armir_CompCode* cc = region_.attachCompCode(exit);
  const armir_Reg n0 = armir_MakeReg(ARMIR_REG_N, 0), n1 = armir_MakeReg(ARMIR_REG_N, 1),
                  n2 = armir_MakeReg(ARMIR_REG_N, 2);
  cc->nRegs_ = 0x7;
  // In list order: mov N1, N0 (plain, folded away); add N2, N1, #4097; str N2 into a guest
  // register slot at an offset the instruction holds.
  const armir_Reg movSrcs[1] = {n0};
  armir_Oper* mov = region_.createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, movSrcs, 1, &n1, 1, nullptr);
  const armir_Reg addSrcs[2] = {n1, L(4097)};
  armir_Oper* add = region_.createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, addSrcs, 2, &n2, 1, nullptr);
  armir_Oper* str = region_.createHostStore(32 + 8 * QIR_QG_FPSR_TOP, n2, nullptr);
  mov->next_ = add;
  add->prev_ = mov;
  add->next_ = str;
  str->prev_ = add;
  cc->code_ = mov;
  armir_DefUse::build(&region_);
  armopt_Expand(&region_);
  // The fold freed N1; the literal's mov takes it and becomes the list's head.
  ASSERT_EQ(cc->code_->opcode_, uint32_t(ARMIR_OP_MOV));
  armir_Oper* lit = cc->code_;
  EXPECT_EQ(lit->next_, add);
  EXPECT_EQ(add->prev_, lit);
  EXPECT_EQ(lit->prev_, nullptr);
  EXPECT_EQ(lit->dsts_->reg_, n1);
  EXPECT_EQ(region_.literalOf(lit->src1()->reg_), 4097u);
  EXPECT_EQ(lit->src1()->def_, nullptr);
  EXPECT_EQ(lit->guestAddr_, ~uint64_t(0));
  EXPECT_EQ(add->src1()->reg_, n0);
  EXPECT_EQ(add->src2()->reg_, n1);
  EXPECT_EQ(add->src2()->def_, nullptr);
  EXPECT_EQ(cc->nRegs_, 0x7u);
  EXPECT_TRUE(armir_IsLiteral(str->src2()->reg_));
  Check();
}

// bfi inserts into its destination in place: the value inserted into is copied into the
// destination first, and a first source that is the destination is a copy of it.
TEST_F(ExpandTest, BitFieldInsertWritesItsDestinationInPlace) {
  armir_Node* a = Line();
  armir_Oper* defA = Op(a, ARMIR_OP_MOV, {L(3)}, {V(1)});
  armir_Oper* defB = Op(a, ARMIR_OP_MOV, {L(0xF0)}, {V(2)});
  armir_Oper* bfi = Op(a, ARMIR_OP_BFI, {V(1), L(0x404), V(2)}, {V(3)});
  Op(a, ARMIR_OP_MOV, {V(3)}, {QG(0)});
  armir_Oper* defD = Op(a, ARMIR_OP_MOV, {L(5)}, {V(4)});
  armir_Oper* self = Op(a, ARMIR_OP_BFI, {V(4), L(0x404), V(4)}, {V(4)});
  Op(a, ARMIR_OP_MOV, {V(4)}, {QG(1)});
  armir_DefUse::build(&region_);
  armopt_Expand(&region_);
  // bfi V3, V1, field, V2: mov V3, V2 in front; the third source reads it.
  armir_Oper* mov = bfi->prev_;
  ASSERT_EQ(mov->opcode_, uint32_t(ARMIR_OP_MOV));
  EXPECT_EQ(mov->dsts_->reg_, V(3));
  EXPECT_EQ(mov->src1()->reg_, V(2));
  EXPECT_EQ(mov->src1()->def_, defB);
  EXPECT_EQ(bfi->src3()->reg_, V(3));
  EXPECT_EQ(bfi->src3()->def_, mov);
  EXPECT_EQ(bfi->src1()->def_, defA);
  // bfi V4, V4, field, V4: the first source becomes a copy; the third already is the destination.
  armir_Oper* copy = self->prev_;
  ASSERT_EQ(copy->opcode_, uint32_t(ARMIR_OP_MOV));
  EXPECT_NE(self->src1()->reg_, V(4));
  EXPECT_EQ(copy->dsts_->reg_, self->src1()->reg_);
  EXPECT_EQ(copy->src1()->def_, defD);
  EXPECT_EQ(self->src3()->reg_, V(4));
  EXPECT_EQ(self->src3()->def_, defD);
  EXPECT_EQ(copy->prev_, defD);
  Check();
}

// The first macrocall number whose category has all of `with` and none of `without`.
uint32_t McallWith(uint8_t with, uint8_t without) {
  for (uint32_t n = 0; n < uint32_t(kMsemMacrocallCount); ++n) {
    const uint8_t c = kMacrocallDescs[n].category_;
    if (kMacrocallDescs[n].name_ && (c & with) == with && !(c & without)) return n;
  }
  ADD_FAILURE() << "no macrocall with category " << int(with);
  return 0;
}

// A call that writes the guest state: what read its guest-register results reads what the
// call read; no guest register stays on the call; it calls through mctp's register. A call
// that touches no guest state keeps its operands. mexit goes through mctp as well.
TEST_F(ExpandTest, MacrocallsGoThroughARegisterWithoutGuestOperands) {
  const uint32_t writes = McallWith(kMcallWritesState, kMcallExits);
  const uint32_t plain = McallWith(0, 0x17);
  armir_Node* a = Line();
  armir_Oper* rax = Op(a, ARMIR_OP_MOV, {L(1)}, {QG(QIR_QG_RAX)});
  armir_Oper* call = region_.createMcall(writes, a->last_);
  for (uint32_t n = 0; n < kQirGuestRegCount; ++n) region_.appendSrc(call, QG(n));
  for (uint32_t n = 0; n < kQirGuestRegCount; ++n) region_.appendDef(call, QG(n));
  armir_Oper* readRax = Op(a, ARMIR_OP_ADD, {QG(QIR_QG_RAX), L(1)}, {V(1)});
  armir_Oper* readRcx = Op(a, ARMIR_OP_ADD, {QG(QIR_QG_RCX), L(1)}, {V(2)});
  armir_Oper* readD = Op(a, ARMIR_OP_ADD, {QG(QIR_QG_EFLAGS_D), readRcx->dsts_->reg_}, {V(3)});
  Op(a, ARMIR_OP_STR, {V(1), L(0), V(3)}, {});
  armir_Oper* other = region_.createMcall(plain, a->last_);
  armir_Oper* exit = Op(a, ARMIR_OP_MEXIT, {L(3)}, {});
  armir_DefUse::build(&region_);
  ASSERT_EQ(readRcx->src1()->def_, call);
  ASSERT_EQ(readD->src1()->def_, call);
  armopt_Expand(&region_);
  // rax was written before the call; rcx, pinned, flows in; the direction flag, held in the
  // guest state, is loaded where it is read, after the call that may have written it.
  EXPECT_EQ(readRax->src1()->def_, rax);
  EXPECT_EQ(readRcx->src1()->def_, g().start_->first_->next_);
  ASSERT_NE(readD->src1()->def_, nullptr);
  EXPECT_EQ(readD->src1()->def_->opcode_, uint32_t(ARMIR_OP_LDR));
  EXPECT_EQ(readD->src1()->def_->next_, readD);
  for (armir_Opnd* s = call->srcs_; s; s = s->next_) EXPECT_NE(armir_RegKindOf(s->reg_), uint32_t(ARMIR_REG_QG));
  for (armir_Def* d = call->dsts_; d; d = d->next_) EXPECT_NE(armir_RegKindOf(d->reg_), uint32_t(ARMIR_REG_QG));
  for (armir_Oper* o : {call, other, exit}) {
    SCOPED_TRACE(kArmirOpInfo[o->opcode_].name_);
    armir_Oper* mctp = o->src1()->def_;
    ASSERT_NE(mctp, nullptr);
    EXPECT_EQ(mctp->opcode_, uint32_t(ARMIR_OP_MCTP));
    EXPECT_EQ(mctp->next_, o);
    EXPECT_EQ(mctp->dsts_->reg_, o->src1()->reg_);
    EXPECT_EQ(armir_RegKindOf(o->src1()->reg_), uint32_t(ARMIR_REG_V));
    EXPECT_TRUE(armir_IsLiteral(mctp->src1()->reg_));
  }
  EXPECT_EQ(region_.literalOf(call->src1()->def_->src1()->reg_), writes);
  EXPECT_EQ(region_.literalOf(exit->src1()->def_->src1()->reg_), 3u);
  Check();
}

// Accumulating vector forms: a source that is the destination is copied first, with the
// oper's operand size; a string operation's compensation-code operand it overwrites too.
TEST_F(ExpandTest, OverwrittenOperandsAreCopies) {
  armir_Node* a = Line();
  const armir_Reg cv1 = armir_MakeReg(ARMIR_REG_CV, 1), cv2 = armir_MakeReg(ARMIR_REG_CV, 2);
  Op(a, ARMIR_OP_VMOVIMM, {L(0)}, {cv1});
  Op(a, ARMIR_OP_VMOVIMM, {L(0)}, {cv2});
  armir_Oper* mla = Op(a, ARMIR_OP_VMLA, {cv1, cv2, cv1}, {cv1});
  mla->setAttrs(armir_OperAttrs(3) << ARMIR_ATTR_OPSIZE_SHIFT);
  armir_Oper* fmla = Op(a, ARMIR_OP_FMLA, {cv2, cv1, cv1}, {cv1});
  armir_Oper* ins = Op(a, ARMIR_OP_VINS, {cv1, cv2}, {cv1});
  armir_Oper* keep = Op(a, ARMIR_OP_VSETEL, {cv2, cv1}, {cv1});
  Op(a, ARMIR_OP_VSTR, {V(1), L(0), cv1}, {});
  armir_DefUse::build(&region_);
  armopt_Expand(&region_);
  EXPECT_EQ(Names(a), "vmovimm vmovimm vmov vmla vmov fmla vmov vins vsetel vstr ");
  EXPECT_NE(mla->src1()->reg_, cv1);
  EXPECT_EQ(mla->src1()->def_->opcode_, uint32_t(ARMIR_OP_VMOV));
  EXPECT_EQ((mla->src1()->def_->attrs() >> ARMIR_ATTR_OPSIZE_SHIFT) & 7, 3u);
  EXPECT_EQ(mla->src3()->reg_, cv1);  // only the first two sources are tied to the result
  EXPECT_NE(fmla->src2()->reg_, cv1);
  EXPECT_EQ(fmla->src1()->reg_, cv2);
  EXPECT_NE(ins->src1()->reg_, cv1);
  EXPECT_EQ(ins->src2()->reg_, cv2);
  EXPECT_EQ(keep->src1()->reg_, cv2);
  Check();
}

TEST_F(ExpandTest, StringOperationsCopyTheCompensationOperandsTheyOverwrite) {
  armir_Node* a = Line();
  const armir_Reg rdi = QG(QIR_QG_RDI), rsi = QG(QIR_QG_RSI), rcx = QG(QIR_QG_RCX);
  armir_Oper* rep = Op(a, ARMIR_OP_REP_MOVS, {rdi, rsi, rcx, QG(0)}, {rdi, rsi, rcx, QG(0)});
  region_.attachCompCode(rep);
  armir_Opnd* carrier = region_.appendSrc(rep, rsi);
  carrier->ccUsage_ = 3;  // available as N0
  armir_Opnd* plain = region_.appendSrc(rep, QG(9));
  plain->ccUsage_ = 3 | (1u << 16);
  armir_DefUse::build(&region_);
  armopt_Expand(&region_);
  EXPECT_EQ(armir_RegKindOf(carrier->reg_), uint32_t(ARMIR_REG_V));
  EXPECT_EQ(carrier->ccUsage_, 3u);
  ASSERT_EQ(carrier->def_, rep->prev_);
  EXPECT_EQ(carrier->def_->src1()->reg_, rsi);
  EXPECT_NE(carrier->def_->src1()->def_, nullptr);
  EXPECT_EQ(plain->reg_, QG(9));
  EXPECT_EQ(rep->src2()->reg_, rsi);
  Check();
}

// START -> E -> {L, R} -> J -> STOP: a guest register without a host register read in both
// arms is loaded once, at the end of E before its branch; one read only in J after a write
// in L reads the write or the load through J's phi, the load then at the end of R.
TEST_F(ExpandTest, DiamondLoadsOnceBeforeTheBranch) {
  const std::vector<uint32_t> lazy = UnpinnedGuestRegs();
  ASSERT_GE(lazy.size(), 2u);
  const armir_Reg x = QG(lazy[0]), y = QG(lazy[1]);
  const auto [e, l, r, j] = Diamond();
  Op(e, ARMIR_OP_MOV, {L(1)}, {V(1)});
  armir_Oper* branch = Op(e, ARMIR_OP_CBRANCH, {V(1)}, {});
  armir_Oper* readL = Op(l, ARMIR_OP_ADD, {x, L(1)}, {V(2)});
  Op(l, ARMIR_OP_MOV, {V(2)}, {y});
  armir_Oper* readR = Op(r, ARMIR_OP_ADD, {x, L(2)}, {V(3)});
  armir_Oper* readJ = Op(j, ARMIR_OP_ADD, {y, L(3)}, {V(4)});
  Op(j, ARMIR_OP_STR, {V(2), L(0), V(4)}, {});
  Op(j, ARMIR_OP_STR, {V(3), L(0), V(4)}, {});
  armir_DefUse::build(&region_);
  armopt_Expand(&region_);
  armir_Oper* loadX = readL->src1()->def_;
  ASSERT_NE(loadX, nullptr);
  EXPECT_EQ(readR->src1()->def_, loadX);
  EXPECT_EQ(loadX->opcode_, uint32_t(ARMIR_OP_LDR));
  EXPECT_EQ(loadX->next_, branch);
  EXPECT_EQ(loadX->dsts_->reg_, x);
  EXPECT_EQ(region_.literalOf(loadX->src2()->reg_), 32 + 8 * lazy[0]);
  EXPECT_EQ(loadX->src1()->reg_, kArmirR31);
  EXPECT_TRUE(loadX->attrs_ & ARMIR_ATTR_HOST);
  EXPECT_EQ((loadX->attrs_ >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7, 3u);
  // y: J's phi reads the write from L and the load at the end of R.
  armir_Oper* phi = readJ->src1()->def_;
  ASSERT_EQ(phi->opcode_, uint32_t(ARMIR_OP_PHI));
  for (armir_Opnd* s = phi->srcs_; s; s = s->next_) {
    if (s->inEdge_->from_ == l) continue;
    ASSERT_NE(s->def_, nullptr);
    EXPECT_EQ(s->def_->opcode_, uint32_t(ARMIR_OP_LDR));
    EXPECT_EQ(s->def_->node_, r);
    EXPECT_EQ(s->def_->prev_, readR);
  }
  // The entry definitions are START's alone again.
  EXPECT_EQ(e->first_->next_->opcode_, uint32_t(ARMIR_OP_MOV));
  EXPECT_EQ(g().start_->first_->next_->opcode_, uint32_t(ARMIR_OP_EDEF));
  Check();
}

// "simple_ral": the guest registers stay with the entry definitions and a phi that became
// dead since "du" stays; without it, both change.
TEST_F(ExpandTest, SimpleRalLeavesEntryDefinitionsAndDeadPhis) {
  const uint32_t x = UnpinnedGuestRegs()[0];
  for (bool simple : {true, false}) {
    SCOPED_TRACE(simple);
    TearDown();
    SetUp();
    if (simple) SetTrueList({"qg2vreg", "simple_ral"});
    const auto [e, l, r, j] = Diamond();
    armir_Oper* read = Op(e, ARMIR_OP_ADD, {QG(x), L(1)}, {V(1)});
    Op(e, ARMIR_OP_STR, {V(1), L(0), V(1)}, {});
    Op(l, ARMIR_OP_MOV, {L(1)}, {V(2)});
    Op(r, ARMIR_OP_MOV, {L(2)}, {V(2)});
    armir_Oper* joinUse = Op(j, ARMIR_OP_STR, {V(1), L(0), V(2)}, {});
    armir_DefUse::build(&region_);
    ASSERT_NE(j->phis_, nullptr);
    region_.deleteOper(joinUse);  // the phi is dead from here on
    armopt_Expand(&region_);
    EXPECT_EQ(j->phis_ != nullptr, simple);
    ASSERT_NE(read->src1()->def_, nullptr);
    EXPECT_EQ(read->src1()->def_->opcode_, simple ? uint32_t(ARMIR_OP_EDEF) : uint32_t(ARMIR_OP_LDR));
    if (simple) {
      EXPECT_EQ(read->src1()->def_, g().start_->first_->next_);
    }
    Check();
  }
}

// ---- Lazy loads on random graphs, against a reference placement -----------------------

// Dominator sets by the plain iterative definition, over the control-flow edges from START.
std::map<armir_Node*, std::set<armir_Node*>> Dominators(armir_Cfg& g) {
  std::vector<armir_Node*> all;
  std::set<armir_Node*> reach = {g.start_};
  for (bool grew = true; grew;) {
    grew = false;
    for (armir_Node* n : std::vector<armir_Node*>(reach.begin(), reach.end()))
      for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) grew |= reach.insert(e->to_).second;
  }
  std::map<armir_Node*, std::set<armir_Node*>> dom;
  for (armir_Node* n : reach) dom[n] = n == g.start_ ? std::set<armir_Node*>{n} : reach;
  for (bool changed = true; changed;) {
    changed = false;
    for (armir_Node* n : reach) {
      if (n == g.start_) continue;
      std::set<armir_Node*> d;
      bool first = true;
      for (armir_Edge* e = n->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
        if (!reach.count(e->from_)) continue;
        if (first) d = dom[e->from_];
        else {
          std::set<armir_Node*> both;
          for (armir_Node* x : d)
            if (dom[e->from_].count(x)) both.insert(x);
          d = both;
        }
        first = false;
      }
      d.insert(n);
      if (d != dom[n]) dom[n] = d, changed = true;
    }
  }
  return dom;
}

bool IsJump(uint32_t op) {
  return op == ARMIR_OP_MEXIT || op == ARMIR_OP_BRANCH || op == ARMIR_OP_CBRANCH || op == ARMIR_OP_LEAVE ||
         op == ARMIR_OP_CLEAVE;
}

// On random graphs reading and writing a few guest registers, each unpinned register that
// flows in gets exactly one load, in the deepest node that dominates every place its entry
// value is needed: before the first such place in that node, or when it holds none, after
// all but the jumps it ends with. Every such use reads the load.
TEST_F(ExpandTest, RandomGraphsLoadWhereTheDominatorsSay) {
  std::mt19937 rng(1217);
  const std::vector<uint32_t> lazy = UnpinnedGuestRegs();
  const armir_Reg regs[] = {QG(lazy[0]), QG(lazy[1]), QG(lazy[2]), QG(0), V(1)};
  uint32_t loadsChecked = 0;
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    std::vector<armir_Node*> nodes = RandomChain(round, 200, rng, 7);
    for (size_t i = 0; i < nodes.size(); ++i) {
      for (uint32_t k = rng() % 3; k-- > 0;) Edge(nodes[i], nodes[1 + rng() % (nodes.size() - 1)]);
      if (rng() % 4 == 0) Edge(nodes[i], g().stop_);
    }
    for (armir_Node* n : nodes) {
      for (uint32_t k = rng() % 4; k-- > 0;) {
        const armir_Reg src = regs[rng() % 5], dst = regs[rng() % 5];
        if (rng() % 3 == 0) Op(n, ARMIR_OP_MOV, {L(rng() % 9)}, {dst});
        else Op(n, ARMIR_OP_ADD, {src, L(1)}, {dst});
      }
      if (n->succs_[ARMIR_EDGE_FLOW].head_ != n->succs_[ARMIR_EDGE_FLOW].tail_) Op(n, ARMIR_OP_CBRANCH, {V(1)}, {});
    }
    armir_DefUse::build(&region_);
    // Where each unpinned register's entry value is needed, from the links "du" made.
    armir_Oper* entry = nodes[0]->first_->next_;
    ASSERT_EQ(entry->opcode_, uint32_t(ARMIR_OP_EDEF));
    std::map<armir_Reg, std::vector<armir_Opnd*>> uses;
    std::map<armir_Reg, std::vector<std::pair<armir_Node*, armir_Oper*>>> places;  // (node, oper or null: end)
    for (armir_Opnd* u = entry->firstUse(); u; u = entry->nextUse(u)) {
      if (armir_RegKindOf(u->reg_) != ARMIR_REG_QG || gZorOptGuestHostRegs[armir_RegIndex(u->reg_)] != -1) continue;
      uses[u->reg_].push_back(u);
      if (u->user_->opcode_ == ARMIR_OP_PHI) places[u->reg_].push_back({u->inEdge_->from_, nullptr});
      else places[u->reg_].push_back({u->user_->node_, u->user_});
    }
    // Earlier stages move uses between opers, which reorders use lists: shuffle the entry
    // definition's, so that the first place met in a node is not always its earliest.
    std::vector<armir_Opnd*> order;
    for (armir_Opnd* u = entry->firstUse(); u; u = entry->nextUse(u)) order.push_back(u);
    std::shuffle(order.begin(), order.end(), rng);
    for (armir_Opnd* u : order) armir_Region::linkUse(u, entry);
    auto dom = Dominators(g());
    armopt_Expand(&region_);
    for (auto& [reg, list] : places) {
      SCOPED_TRACE(armir_RegIndex(reg));
      // The deepest node that dominates every place.
      std::set<armir_Node*> common = dom[list[0].first];
      for (auto& p : list) {
        std::set<armir_Node*> both;
        for (armir_Node* x : common)
          if (dom[p.first].count(x)) both.insert(x);
        common = both;
      }
      armir_Node* at = nullptr;
      for (armir_Node* c : common)
        if (!at || dom[c].size() > dom[at].size()) at = c;
      // Before the first place in that node, else before its closing jumps.
      armir_Oper* expected = nullptr;
      for (armir_Oper* o = at->first_->next_; o && !expected; o = o->next_)
        for (auto& p : list)
          if (p.first == at && p.second == o) expected = o;
      if (!expected) {
        expected = at->last_;
        while (expected->prev_ != at->first_ && IsJump(expected->prev_->opcode_)) expected = expected->prev_;
      }
      armir_Oper* load = uses[reg][0]->def_;
      ASSERT_NE(load, nullptr);
      EXPECT_EQ(load->opcode_, uint32_t(ARMIR_OP_LDR));
      EXPECT_EQ(load->dsts_->reg_, reg);
      EXPECT_EQ(load->node_, at);
      // Loads for several registers share the point, highest register first.
      armir_Oper* next = load->next_;
      while (next->opcode_ == ARMIR_OP_LDR && next != expected && (next->attrs_ & ARMIR_ATTR_HOST)) next = next->next_;
      EXPECT_EQ(next, expected);
      for (armir_Opnd* u : uses[reg]) EXPECT_EQ(u->def_, load);
      uint32_t loads = 0;
      for (armir_Node* n : nodes)
        for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_)
          loads += o->opcode_ == ARMIR_OP_LDR && o->dsts_->reg_ == reg;
      EXPECT_EQ(loads, 1u);
      ++loadsChecked;
    }
    armir_CheckReport report;
    EXPECT_EQ(region_.checkConsistency(&report), 0u) << report.first_;
    if (HasFailure()) return;
  }
  EXPECT_GT(loadsChecked, 500u);
}

}  // namespace
}  // namespace zt_armopt_expand_test
