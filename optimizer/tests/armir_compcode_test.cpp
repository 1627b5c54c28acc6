// Compensation code of exits: live-out bindings, copies and sinks of opers into the list,
// moves, N and CN temporaries and the coalescing that reclaims N registers. Every edit is
// followed by the consistency check, so use and definition counts stay exact throughout.
#include "tests/support/zt_test.h"
#include <setjmp.h>

#include <functional>
#include <string>
#include <vector>

#include "optimizer/armir_ccinfo.h"
#include "optimizer/armir_check.h"
#include "optimizer/armir_print.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/tests/zt_armir.h"
#include "optimizer/tests/zt_capture.h"
#include "qlibc/qlibc_stdio.h"

namespace zt_armir_compcode_test {
namespace {

constexpr armir_Reg R(uint32_t n) { return armir_MakeReg(ARMIR_REG_R, n); }
constexpr armir_Reg N(uint32_t n) { return armir_MakeReg(ARMIR_REG_N, n); }
constexpr armir_Reg CN(uint32_t n) { return armir_MakeReg(ARMIR_REG_CN, n); }
constexpr armir_Reg CV(uint32_t n) { return armir_MakeReg(ARMIR_REG_CV, n); }
constexpr armir_Reg SimdG(uint32_t n) { return armir_MakeReg(ARMIR_REG_SIMDG, n); }
constexpr armir_Reg kFlags = armir_MakeReg(ARMIR_REG_FLAGS, 0);

struct LiveOut {
  armir_Reg reg;
  uint32_t usage;
  armir_Oper* def;
  bool operator==(const LiveOut& o) const { return reg == o.reg && usage == o.usage && def == o.def; }
};

std::ostream& operator<<(std::ostream& os, const LiveOut& l) {
  return os << "{reg 0x" << std::hex << l.reg << " usage 0x" << l.usage << std::dec << " def "
            << (l.def ? int(l.def->ident_) : 0) << "}";
}

class CompCodeTest : public zt_ArmirGraphTest {
 protected:
  void SetUp() override {
    zt_ArmirGraphTest::SetUp();
    node_ = NewNode();
    Edge(g().start_, node_);
    Edge(node_, g().stop_);
    exit_ = Op(node_, ARMIR_OP_MEXIT, {}, {});
    cc_ = region_.attachCompCode(exit_);
  }

  // The check after every edit: counts, use lists and the list itself.
  void Check(const char* what) {
    armir_CheckReport report{};
    EXPECT_EQ(region_.checkConsistency(&report), 0u) << what << ": " << report.first_;
    const armir_CompCode* cc = exit_->compCode_;
    if (!cc) return;
    if (cc->code_) {
      EXPECT_EQ(cc->code_->prev_, nullptr) << what;
    }
    for (armir_Oper* c = cc->code_; c; c = c->next_) {
      if (c->next_) {
        EXPECT_EQ(c->next_->prev_, c) << what;
      }
    }
  }

  std::vector<LiveOut> LiveOuts() const {
    std::vector<LiveOut> v;
    for (armir_Opnd* o = exit_->srcs_; o; o = o->next_) v.push_back({o->reg_, o->ccUsage_, o->def_});
    return v;
  }
  std::vector<armir_Oper*> List() const {
    std::vector<armir_Oper*> v;
    for (armir_Oper* c = cc_->code_; c; c = c->next_) v.push_back(c);
    return v;
  }
  std::string Listing() {
    return zt_Capture([&](qlibc_FILE* f) { region_.printOper(f, exit_, false); });
  }
  // The oper's sources and destinations as register words.
  static std::vector<armir_Reg> Srcs(const armir_Oper* o) {
    std::vector<armir_Reg> v;
    for (armir_Opnd* s = o->srcs_; s; s = s->next_) v.push_back(s->reg_);
    return v;
  }
  static std::vector<armir_Reg> Dsts(const armir_Oper* o) {
    std::vector<armir_Reg> v;
    for (armir_Def* d = o->dsts_; d; d = d->next_) v.push_back(d->reg_);
    return v;
  }
  uint32_t Uses(armir_Reg r) { return region_.regs_.use(r).uses_; }
  uint32_t Defs(armir_Reg r) { return region_.regs_.use(r).defs_; }

  armir_Node* node_ = nullptr;
  armir_Oper* exit_ = nullptr;
  armir_CompCode* cc_ = nullptr;
};

TEST_F(CompCodeTest, FullWidthMoveIntoAGuestRegisterIsOnlyABinding) {
  armir_Oper* def = Op(node_, ARMIR_OP_MOV, {region_.makeLiteral(9)}, {V(4)});
  const armir_Reg src[1] = {V(4)}, dst[1] = {QG(5)};
  armir_Oper* const defs[1] = {def};
  EXPECT_EQ(cc_->addOper(ARMIR_OP_MOV, gArmirDefaultAttrs, src, defs, 1, dst, 1), nullptr);
  Check("mov into QG5");
  EXPECT_EQ(cc_->code_, nullptr);
  EXPECT_EQ(LiveOuts(), (std::vector<LiveOut>{{V(4), armir_CcUsage(ARMIR_CC_QG, 5), def}}));
  EXPECT_EQ(cc_->qgWritten_, uint64_t(1) << 5);
  EXPECT_EQ(Uses(V(4)), 1u);
  EXPECT_EQ(Defs(QG(5)), 0u) << "a binding is no definition";

  // A 32-bit move is an instruction of its own; a 32-bit move of a literal is not.
  armir_Oper* mov32 = cc_->addOper(ARMIR_OP_MOV, ARMIR_ATTR_T32, src, defs, 1, dst, 1);
  ASSERT_NE(mov32, nullptr);
  EXPECT_EQ(Srcs(mov32), (std::vector<armir_Reg>{N(0)}));
  const armir_Reg lit[1] = {region_.makeLiteral(0x123456789)};
  const armir_Reg toN[1] = {N(9)};
  EXPECT_EQ(cc_->addOper(ARMIR_OP_MOV, ARMIR_ATTR_T32, lit, nullptr, 1, toN, 1), nullptr);
  Check("32-bit movs");
  EXPECT_EQ(LiveOuts().back(), (LiveOut{lit[0], armir_CcUsage(ARMIR_CC_N, 9), nullptr}));
  EXPECT_EQ(List(), std::vector<armir_Oper*>{mov32});
}

TEST_F(CompCodeTest, AddOfTwoVirtualRegistersReadsTwoNewNRegisters) {
  armir_Oper* a = Op(node_, ARMIR_OP_MOV, {region_.makeLiteral(1)}, {V(1)});
  armir_Oper* b = Op(node_, ARMIR_OP_MOV, {region_.makeLiteral(2)}, {V(2)});
  const armir_Reg srcs[2] = {V(1), V(2)}, dst[1] = {QG(30)};
  armir_Oper* const defs[2] = {a, b};
  armir_Oper* add = cc_->addOper(ARMIR_OP_ADD, gArmirDefaultAttrs, srcs, defs, 2, dst, 1);
  Check("add");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(Srcs(add), (std::vector<armir_Reg>{N(0), N(1)}));
  EXPECT_EQ(Dsts(add), (std::vector<armir_Reg>{QG(30)}));
  EXPECT_EQ(LiveOuts(), (std::vector<LiveOut>{{V(1), armir_CcUsage(ARMIR_CC_N, 0), a},
                                              {V(2), armir_CcUsage(ARMIR_CC_N, 1), b}}));
  EXPECT_EQ(cc_->nRegs_, 3u);
  EXPECT_EQ(cc_->qgWritten_, uint64_t(1) << 30);
  EXPECT_EQ(Uses(V(1)), 1u);
  EXPECT_EQ(Defs(QG(30)), 1u);
  EXPECT_EQ(add->node_, nullptr) << "compensation code belongs to no node";
  EXPECT_EQ(Listing(),
            "   7. mexit(0)         V1(N0)      V2(N1)                                     "
            "         (0xffffffffffffffff)  P: 8. 9.  S: \n"
            "      cc:   10. add              N0  N1  ->  QG30  \n");
}

// How each kind of source is translated, and that equal sources share one translation.
TEST_F(CompCodeTest, SourceTranslationTable) {
  const armir_Reg slit = region_.makeLiteral(7), llit = region_.makeLiteral(0x1234567890);
  struct Case {
    armir_Reg src;
    armir_Reg want;          // the compensation code's source
    uint32_t usage;          // the live-out operand's usage, 0: none
  } cases[] = {
      {V(3), N(0), armir_CcUsage(ARMIR_CC_N, 0)},
      {QG(7), N(1), armir_CcUsage(ARMIR_CC_N, 1)},
      {R(21), N(2), armir_CcUsage(ARMIR_CC_N, 2)},
      {kArmirR31, kArmirR31, 0},
      {slit, slit, 0},
      {llit, llit, 0},
      {kFlags, kFlags, armir_CcUsage(ARMIR_CC_OWN, 0)},
      {CV(2), CN(0), armir_CcUsage(ARMIR_CC_CN, 0)},
      {SimdG(3), CN(1), armir_CcUsage(ARMIR_CC_CN, 1)},
      {armir_MakeReg(ARMIR_REG_CR, 20), CN(2), armir_CcUsage(ARMIR_CC_CN, 2)},
      {N(40), N(40), 0},
      {armir_MakeReg(ARMIR_REG_VQG, 3), armir_MakeReg(ARMIR_REG_VQG, 3), 0},
  };
  std::vector<armir_Reg> srcs;
  for (const Case& c : cases) {
    if (armir_IsCounted(c.src)) region_.regs_.makePresent(c.src);
    srcs.push_back(c.src);
  }
  srcs.push_back(V(3));  // again: the same N0
  srcs.push_back(CV(2)); // again: the same CN0
  armir_Oper* o = cc_->addOper(ARMIR_OP_MCALL, gArmirDefaultAttrs, srcs.data(), nullptr,
                               uint32_t(srcs.size()), nullptr, 0);
  Check("translation");
  std::vector<armir_Reg> got = Srcs(o);
  ASSERT_EQ(got.size(), srcs.size());
  std::vector<LiveOut> want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i], cases[i].want) << "case " << i;
    if (cases[i].usage) want.push_back({cases[i].src, cases[i].usage, nullptr});
  }
  EXPECT_EQ(got[std::size(cases)], N(0));
  EXPECT_EQ(got[std::size(cases) + 1], CN(0));
  EXPECT_EQ(LiveOuts(), want);
  EXPECT_EQ(cc_->nRegs_, 7u);
  EXPECT_EQ(cc_->cnRegs_, 7u);
  EXPECT_EQ(Uses(V(3)), 1u) << "one live-out for both reads";
  EXPECT_EQ(Uses(kFlags), 2u) << "the live-out and the compensation oper";
}

TEST_F(CompCodeTest, DestinationsAndHomeSlotStoresMarkWrittenGuestRegisters) {
  const armir_Reg dsts[2] = {QG(40), SimdG(6)};
  cc_->addOper(ARMIR_OP_LDP, gArmirDefaultAttrs, nullptr, nullptr, 0, dsts, 2);
  // A host store into guest register 25's home slot (32 + 8 * 25) writes QG25 back; one
  // past the last home slot writes nothing.
  for (uint32_t offset : {32u + 8 * 25, 528u}) {
    const armir_Reg s[3] = {kArmirR31, region_.makeLiteral(offset), N(3)};
    cc_->addOper(ARMIR_OP_STR, gArmirDefaultAttrs | ARMIR_ATTR_HOST | ARMIR_ATTR_HAS_MEMSIZE |
                                   (3u << ARMIR_ATTR_MEMSIZE_SHIFT),
                 s, nullptr, 3, nullptr, 0);
  }
  Check("stores");
  EXPECT_EQ(cc_->qgWritten_, (uint64_t(1) << 40) | (uint64_t(1) << 25));
  EXPECT_EQ(cc_->simdWritten_, uint64_t(1) << 6);
  EXPECT_EQ(Defs(SimdG(6)), 1u);
  EXPECT_EQ(List().size(), 3u);
  EXPECT_EQ(List()[0]->opcode_, ARMIR_OP_STR) << "the last added runs first";
}

TEST_F(CompCodeTest, LiveOutBindingsAndTheirRegisters) {
  armir_Oper* def = Op(node_, ARMIR_OP_MOV, {region_.makeLiteral(1)}, {V(8)});
  struct Case {
    armir_Reg binding;
    uint32_t usage;  // 0: no operand
    uint64_t qg, simd;
  } cases[] = {
      {QG(61), armir_CcUsage(ARMIR_CC_QG, 61), uint64_t(1) << 61, 0},
      {SimdG(15), armir_CcUsage(ARMIR_CC_SIMDG, 15), 0, uint64_t(1) << 15},
      {N(63), armir_CcUsage(ARMIR_CC_N, 63), 0, 0},
      {CN(2), 0, 0, 0},
      {V(9), 0, 0, 0},
      {kFlags, 0, 0, 0},
  };
  for (const Case& c : cases) {
    cc_->qgWritten_ = cc_->simdWritten_ = 0;
    armir_Opnd* o = cc_->addLiveOut(V(8), c.binding, def);
    Check("addLiveOut");
    if (!c.usage) {
      EXPECT_EQ(o, nullptr) << std::hex << c.binding;
      continue;
    }
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->ccUsage_, c.usage);
    EXPECT_EQ(o->def_, def);
    EXPECT_EQ(cc_->regForUsage(o), c.binding);
    EXPECT_EQ(cc_->qgWritten_, c.qg);
    EXPECT_EQ(cc_->simdWritten_, c.simd);
  }
  EXPECT_EQ(Uses(V(8)), 3u);
  armir_Opnd* own = region_.appendSrc(exit_, kFlags);
  own->ccUsage_ = armir_CcUsage(ARMIR_CC_OWN, 0);
  EXPECT_EQ(cc_->regForUsage(own), kFlags);
  own->ccUsage_ = armir_CcUsage(ARMIR_CC_CN, 12);
  EXPECT_EQ(cc_->regForUsage(own), CN(12));
}

TEST_F(CompCodeTest, PrependMoveChoosesTheMoveByClass) {
  armir_Oper* m1 = cc_->prependMove(N(2), QG(3));
  armir_Oper* m2 = cc_->prependMove(CN(1), SimdG(4));
  armir_Oper* m3 = cc_->prependMove(CN(1), CN(5));
  Check("moves");
  EXPECT_EQ(List(), (std::vector<armir_Oper*>{m3, m2, m1}));
  EXPECT_EQ(m1->opcode_, ARMIR_OP_MOV);
  EXPECT_EQ(m1->attrs(), gArmirDefaultAttrs);
  for (armir_Oper* m : {m2, m3}) {
    EXPECT_EQ(m->opcode_, ARMIR_OP_VMOV);
    EXPECT_EQ(m->attrs(), gArmirDefaultAttrs | (uint64_t(4) << ARMIR_ATTR_OPSIZE_SHIFT));
  }
  EXPECT_EQ(cc_->qgWritten_, uint64_t(1) << 3);
  EXPECT_EQ(cc_->simdWritten_, uint64_t(1) << 4);
  EXPECT_EQ(Defs(QG(3)), 1u);
  EXPECT_EQ(Defs(SimdG(4)), 1u);
}

TEST_F(CompCodeTest, SinkingAResultBoundTwiceGivesOneTemporaryAndTwoMoves) {
  armir_Oper* a = Op(node_, ARMIR_OP_MOV, {region_.makeLiteral(1)}, {V(1)});
  armir_Oper* add = Op(node_, ARMIR_OP_ADD, {V(1), region_.makeLiteral(4)}, {V(2)});
  armir_Region::linkUse(add->src1(), a);
  // An earlier N binding occupies N0, so the temporary is visibly a new register.
  cc_->newNReg();
  cc_->addLiveOut(V(2), QG(40), add);
  cc_->addLiveOut(V(2), QG(41), add);
  Check("bindings");
  EXPECT_EQ(Uses(V(2)), 2u);

  armir_Oper* sunk = cc_->sinkTree(add);
  Check("sinkTree");
  ASSERT_NE(sunk, nullptr);
  std::vector<armir_Oper*> list = List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], sunk) << "the oper runs before the moves";
  EXPECT_EQ(Dsts(sunk), (std::vector<armir_Reg>{N(1)}));
  EXPECT_EQ(Srcs(sunk), (std::vector<armir_Reg>{N(2), region_.makeLiteral(4)}));
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(list[i]->opcode_, ARMIR_OP_MOV);
    EXPECT_EQ(Srcs(list[i]), std::vector<armir_Reg>{N(1)});
  }
  EXPECT_EQ(Dsts(list[1]), std::vector<armir_Reg>{QG(41)});
  EXPECT_EQ(Dsts(list[2]), std::vector<armir_Reg>{QG(40)});
  EXPECT_EQ(cc_->qgWritten_, (uint64_t(3) << 40));
  // The bindings of V2 are gone; V1 is bound to the add's N source instead.
  EXPECT_EQ(LiveOuts(), (std::vector<LiveOut>{{V(1), armir_CcUsage(ARMIR_CC_N, 2), a}}));
  EXPECT_EQ(Uses(V(2)), 0u);
  EXPECT_FALSE(add->hasUses());
  EXPECT_EQ(Uses(V(1)), 2u) << "the main-path add and the live-out";
  const std::string listing = Listing();
  EXPECT_NE(listing.find("V1(N2)"), std::string::npos) << listing;
}

TEST_F(CompCodeTest, SinkTreeBindingsBecomeDestinations) {
  // One result bound once to N5 and a guest-register destination the exit does not write
  // back yet; the unbound second result becomes a temporary.
  armir_Oper* pair = Op(node_, ARMIR_OP_LDP, {V(1), region_.makeLiteral(0)}, {V(2), QG(44)});
  cc_->nRegs_ |= uint64_t(1) << 5;
  cc_->addLiveOut(V(2), N(5), pair);
  armir_Oper* sunk = cc_->sinkTree(pair);
  Check("sinkTree");
  EXPECT_EQ(Dsts(sunk), (std::vector<armir_Reg>{N(5), QG(44)}));
  EXPECT_EQ(List(), std::vector<armir_Oper*>{sunk});
  EXPECT_EQ(cc_->qgWritten_, uint64_t(1) << 44);
  EXPECT_EQ(LiveOuts(), (std::vector<LiveOut>{{V(1), armir_CcUsage(ARMIR_CC_N, 0), nullptr}}));

  // A flags result nothing reads stays the flags; an unbound vector result becomes CN.
  armir_Oper* cmp = Op(node_, ARMIR_OP_FADD, {CV(1), CV(2)}, {CV(3), kFlags});
  armir_Oper* s2 = cc_->sinkTree(cmp);
  Check("sinkTree vector");
  EXPECT_EQ(Dsts(s2), (std::vector<armir_Reg>{CN(0), kFlags}));
  EXPECT_EQ(Srcs(s2), (std::vector<armir_Reg>{CN(1), CN(2)}));
  EXPECT_EQ(List(), (std::vector<armir_Oper*>{s2, sunk}));
}

TEST_F(CompCodeTest, CoalescingFreesN7AndLaterReadsReadN3) {
  cc_->nRegs_ = ~uint64_t(0);
  // List order: mov N7 <- N3; add N8 <- N7, N7; str N7.
  const armir_Reg s2[2] = {N(7), N(7)}, d8[1] = {N(8)};
  const armir_Reg st[3] = {kArmirR31, region_.makeLiteral(2000), N(7)};
  cc_->addOper(ARMIR_OP_STR, gArmirDefaultAttrs | ARMIR_ATTR_HOST, st, nullptr, 3, nullptr, 0);
  cc_->addOper(ARMIR_OP_ADD, gArmirDefaultAttrs, s2, nullptr, 2, d8, 1);
  armir_Oper* mov = cc_->prependMove(N(3), N(7));
  // A literal move and a move with attributes stay.
  cc_->prependMove(region_.makeLiteral(5), N(9));
  armir_Oper* ext = cc_->prependMove(N(4), N(10));
  ext->setAttrs(ARMIR_ATTR_T32);
  Check("before");
  const size_t before = List().size();

  EXPECT_EQ(cc_->newNReg(), N(7));
  Check("after");
  std::vector<armir_Oper*> list = List();
  ASSERT_EQ(list.size(), before - 1);
  for (armir_Oper* c : list) EXPECT_NE(c, mov);
  EXPECT_EQ(Srcs(list[2]), (std::vector<armir_Reg>{N(3), N(3)}));
  EXPECT_EQ(Srcs(list[3])[2], N(3));
  EXPECT_EQ(Dsts(list[0]), std::vector<armir_Reg>{N(10)});
  EXPECT_EQ(Dsts(list[1]), std::vector<armir_Reg>{N(9)});
  EXPECT_EQ(cc_->nRegs_, ~uint64_t(0)) << "N7 freed and taken again";
}

// Moves that must stay: replacing the later reads would change what they read.
TEST_F(CompCodeTest, CoalescingKeepsMovesWhoseReplacementWouldBeWrong) {
  struct Case {
    const char* what;
    std::function<void(armir_CompCode*)> build;  // the list after the head mov N7 <- N3
    bool removed;
  } cases[] = {
      {"source written later", [](armir_CompCode* cc) {
         cc->prependMove(N(7), QG(40));
         cc->prependMove(N(20), N(3));
       }, false},
      {"destination written later", [](armir_CompCode* cc) {
         cc->prependMove(N(7), QG(40));
         cc->prependMove(N(21), N(7));
       }, false},
      {"destination bound by the exit", [this](armir_CompCode* cc) {
         armir_Oper* def = Op(node_, ARMIR_OP_MOV, {region_.makeLiteral(2)}, {V(6)});
         cc->addLiveOut(V(6), N(7), def);
         cc->prependMove(N(7), QG(40));
       }, false},
      {"chain through a removed move", [](armir_CompCode* cc) {
         cc->prependMove(N(7), QG(40));
         cc->prependMove(N(7), N(11));
       }, true},
  };
  for (const Case& c : cases) {
    region_.deleteCompCode(exit_);
    region_.freeSrcs(exit_);
    cc_ = region_.attachCompCode(exit_);
    c.build(cc_);
    armir_Oper* head = cc_->prependMove(N(3), N(7));
    cc_->nRegs_ = ~uint64_t(0);
    Check(c.what);
    cc_->coalesceMoves();
    Check(c.what);
    bool present = false;
    for (armir_Oper* o : List()) present |= o == head;
    EXPECT_EQ(!present, c.removed) << c.what;
  }
  // The chain N11 <- N7 <- N3 leaves the move into QG40 reading N3.
  std::vector<armir_Oper*> list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Srcs(list[0]), std::vector<armir_Reg>{N(3)});
  EXPECT_EQ(cc_->nRegs_, ~((uint64_t(1) << 7) | (uint64_t(1) << 11)));
}

TEST_F(CompCodeTest, InsertBeforeFirstUse) {
  armir_Oper* st = cc_->prependMove(N(5), QG(40));
  armir_Oper* other = cc_->prependMove(N(6), QG(41));
  armir_Reg n5 = N(5);
  armir_Oper* load = region_.createHostLoad(1368, n5, 8, nullptr);
  cc_->insertBeforeFirstUse(load);
  EXPECT_EQ(List(), (std::vector<armir_Oper*>{other, load, st}));
  armir_Oper* load6 = region_.createHostLoad(1368, N(6), 8, nullptr);
  cc_->insertBeforeFirstUse(load6);
  EXPECT_EQ(List(), (std::vector<armir_Oper*>{load6, other, load, st}));
  armir_Oper* unread = region_.createHostLoad(1368, N(9), 8, nullptr);
  cc_->insertBeforeFirstUse(unread);
  EXPECT_EQ(List().size(), 4u);
  EXPECT_EQ(unread->prev_, nullptr);
  EXPECT_EQ(unread->next_, nullptr);
  region_.deleteOper(unread);
  Check("inserted");
}

TEST_F(CompCodeTest, DeleteCompCodeFreesItsOpersAndKeepsTheLiveOuts) {
  armir_Oper* a = Op(node_, ARMIR_OP_MOV, {region_.makeLiteral(1)}, {V(1)});
  const armir_Reg srcs[2] = {V(1), QG(3)}, dst[1] = {QG(50)};
  armir_Oper* const defs[2] = {a, nullptr};
  cc_->addOper(ARMIR_OP_ADD, gArmirDefaultAttrs, srcs, defs, 2, dst, 1);
  cc_->prependMove(N(0), SimdG(2));
  EXPECT_EQ(Defs(QG(50)), 1u);
  region_.deleteCompCode(exit_);
  Check("deleted");
  EXPECT_EQ(exit_->compCode_, nullptr);
  EXPECT_EQ(Defs(QG(50)), 0u);
  EXPECT_EQ(Defs(SimdG(2)), 0u);
  EXPECT_EQ(LiveOuts().size(), 2u);
  region_.deleteCompCode(exit_);  // nothing left: no effect
  Check("again");
}

// The list as "opcode srcs -> dsts" lines, literals in the printer's form.
std::string Describe(const armir_Region& region, const armir_Oper* list) {
  std::string text;
  char buf[kArmirTextSize];
  for (const armir_Oper* c = list; c; c = c->next_) {
    text += kArmirOpInfo[c->opcode_].name_;
    for (const armir_Opnd* s = c->srcs_; s; s = s->next_) {
      armir_PrintLiteral(&region, buf, s->reg_);
      text += std::string(" ") + buf;
    }
    text += " ->";
    for (const armir_Def* d = c->dsts_; d; d = d->next_) {
      armir_PrintLiteral(&region, buf, d->reg_);
      text += std::string(" ") + buf;
    }
    text += ";";
  }
  return text;
}

// Every binding kind in every host-register situation the code generator meets.
TEST_F(CompCodeTest, BindUsageTable) {
  constexpr uint32_t kX21 = 1u << 21;  // guest register 0's host register
  const armir_Reg lit = region_.makeLiteral(0x77);
  struct Case {
    const char* what;
    armir_Reg value;
    uint32_t usage;
    uint32_t busy;        // host registers the exit's operands hold
    bool reader;          // the list reads N3 (mov N3 -> QG40) before the binding
    const char* code;     // the list afterwards
    uint64_t reload;      // guest registers to reload at the end
    int32_t countedHost;  // host register whose pending reads grew, -1: none
    uint32_t count;
    uint32_t nMap3;       // where N3 lives afterwards
  } cases[] = {
      {"QG from x30", R(30), armir_CcUsage(ARMIR_CC_QG, 40), 0, false,
       "ldr R31 S0x558 -> QG40;", 0, -1, 0, kArmirCcNoReg},
      {"QG from a literal", lit, armir_CcUsage(ARMIR_CC_QG, 0), kX21, false,
       "mov S0x77 -> QG0;", 0, -1, 0, kArmirCcNoReg},
      {"QG without a host register", R(5), armir_CcUsage(ARMIR_CC_QG, 40), 0, false,
       "str R31 S0x160 R5 ->;", 0, 5, 1, kArmirCcNoReg},
      {"QG whose host register is free", R(5), armir_CcUsage(ARMIR_CC_QG, 0), 0, false,
       "mov R5 -> QG0;", 0, 5, 1, kArmirCcNoReg},
      {"QG whose host register is busy", R(5), armir_CcUsage(ARMIR_CC_QG, 0), kX21, false,
       "str R31 S0x20 R5 ->;", 1, 5, 1, kArmirCcNoReg},
      {"QG already in its host register", R(21), armir_CcUsage(ARMIR_CC_QG, 0), kX21, false,
       "", 0, 21, 1, kArmirCcNoReg},
      {"N in a host register", R(6), armir_CcUsage(ARMIR_CC_N, 3), 0, true,
       "mov N3 -> QG40;", 0, 6, 2, 6},
      {"N from x30", R(30), armir_CcUsage(ARMIR_CC_N, 3), 0, true,
       "ldr R31 S0x558 -> N3;mov N3 -> QG40;", 0, -1, 0, kArmirCcNoReg},
      {"N from a literal", lit, armir_CcUsage(ARMIR_CC_N, 3), 0, true,
       "mov S0x77 -> N3;mov N3 -> QG40;", 0, -1, 0, kArmirCcNoReg},
      {"N from a literal nothing reads", lit, armir_CcUsage(ARMIR_CC_N, 3), 0, false,
       "", 0, -1, 0, kArmirCcNoReg},
  };
  for (const Case& c : cases) {
    region_.deleteCompCode(exit_);
    region_.freeSrcs(exit_);
    cc_ = region_.attachCompCode(exit_);
    if (c.reader) cc_->prependMove(N(3), QG(40));
    armir_Opnd* o = region_.appendSrc(exit_, c.value);
    o->ccUsage_ = c.usage;
    armir_RegClassSet state;
    state.reset(0x7FF, 0xFFFF);
    state.nUses_[3] = 2;
    cc_->bindUsage(o, &state, c.busy);
    Check(c.what);
    EXPECT_EQ(Describe(region_, cc_->code_), std::string(c.code)) << c.what;
    EXPECT_EQ(state.reloadGuests_, c.reload) << c.what;
    for (uint32_t h = 0; h < 32; ++h) {
      const uint32_t want = int32_t(h) == c.countedHost ? c.count : 0;
      EXPECT_EQ(state.intCounts_[h], want) << c.what << " x" << h;
      EXPECT_EQ((state.intBusy_ >> h) & 1, want ? 1u : 0u) << c.what << " x" << h;
    }
    EXPECT_EQ(state.nMap_[3], c.nMap3) << c.what;
  }

  // A vector temporary records its register and takes all its reads at once.
  armir_Opnd* v = region_.appendSrc(exit_, armir_MakeReg(ARMIR_REG_CR, 3));
  v->ccUsage_ = armir_CcUsage(ARMIR_CC_CN, 9);
  armir_RegClassSet state;
  state.reset(0x7FF, 0xFFFF);
  state.cnUses_[9] = 3;
  cc_->bindUsage(v, &state, 0);
  EXPECT_EQ(state.cnMap_[9], 3u);
  EXPECT_EQ(state.vecCounts_[3], 3u);
  EXPECT_EQ(state.vecBusy_, 1u << 3);
  EXPECT_EQ(state.nMap_[9], kArmirCcNoReg);
}

// Running out of CN registers (never reclaimed) or of N registers that coalescing cannot
// free gives the region up instead of handing out a 65th register.
jmp_buf gGiveUpTarget;
const char* gGiveUpReason = nullptr;

TEST_F(CompCodeTest, ExhaustedTemporariesGiveTheRegionUp) {
  armir_SetGiveUpHandler([](const char* reason) {
    gGiveUpReason = reason;
    longjmp(gGiveUpTarget, 1);
  });
  for (int i = 0; i < 64; ++i) EXPECT_EQ(cc_->newCNReg(), CN(uint32_t(i)));
  gGiveUpReason = nullptr;
  if (setjmp(gGiveUpTarget) == 0) cc_->newCNReg();
  EXPECT_STREQ(gGiveUpReason, "compensation code: CN registers exhausted");

  cc_->nRegs_ = ~uint64_t(0);
  cc_->prependMove(region_.makeLiteral(1), N(4));  // not removable
  gGiveUpReason = nullptr;
  if (setjmp(gGiveUpTarget) == 0) cc_->newNReg();
  EXPECT_STREQ(gGiveUpReason, "compensation code: N registers exhausted");
  armir_SetGiveUpHandler(nullptr);
  Check("given up");
}

}  // namespace
}  // namespace zt_armir_compcode_test
