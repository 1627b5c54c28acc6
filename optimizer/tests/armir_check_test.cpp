// The consistency check: silent on a sound region, and naming what is wrong in a table of
// regions broken on purpose.
#include "tests/support/zt_test.h"

#include <functional>
#include <string>
#include <vector>

#include "ir/msem_macrocall_desc.h"
#include "optimizer/armir_check.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/tests/zt_armir.h"

namespace {


// START -> A -> B -> A, B -> STOP; A holds a phi, B an add reading it and an exit with
// compensation code.
struct Sample {
  armir_Node *start, *a, *b, *stop;
  armir_Oper *phi, *add, *exit, *ccMove;
  armir_Edge* ab;
  armir_Reg v, w;
};

class CheckFixture : public zt_ArmirRegionTest {
 protected:
  Sample Build() {
    Sample s{};
    armir_Cfg& g = region_.cfg_;
    s.start = g.start_ = NewNode();
    s.a = NewNode();
    s.b = NewNode();
    s.stop = g.stop_ = NewNode();
    g.createEdge(s.start, s.a, ARMIR_EDGE_FLOW);
    s.ab = g.createEdge(s.a, s.b, ARMIR_EDGE_FLOW);
    g.createEdge(s.b, s.a, ARMIR_EDGE_FLOW);
    g.createEdge(s.b, s.stop, ARMIR_EDGE_FLOW);
    s.v = region_.newVReg();
    s.w = region_.newVReg();
    armir_Oper* def = region_.createOperSrcsDst(ARMIR_OP_MOV, gArmirDefaultAttrs, &s.w, 0, s.v, s.a->last_);
    s.phi = region_.createPhi(s.a, s.v, 2);
    armir_Region::linkUse(s.phi->src1(), def);
    s.add = armir_CreateOper2Dst1(ARMIR_OP_ADD, gArmirDefaultAttrs, s.v, region_.makeLiteral(1), s.w, s.b->last_);
    armir_Region::linkUse(s.add->src1(), s.phi);
    s.exit = region_.createMcall(1, s.b->last_);
    armir_CompCode* cc = region_.attachCompCode(s.exit);
    s.ccMove = region_.createOperSrcsDst(ARMIR_OP_MOV, gArmirDefaultAttrs, &s.w, 1,
                                         armir_MakeReg(ARMIR_REG_QG, 3), nullptr);
    armir_Region::linkUse(s.ccMove->src1(), s.add);
    cc->code_ = s.ccMove;
    g.numberNodes();
    g.computeDominators();
    g.numberPreorder(true);
    g.buildLoopTree();
    return s;
  }
};

TEST_F(CheckFixture, ASoundRegionPasses) {
  Build();
  armir_CheckReport report;
  EXPECT_EQ(region_.checkConsistency(&report), 0u) << report.first_;
  // Only the marker generations moved.
  EXPECT_TRUE(region_.operMarkers_.free_[0] && region_.cfg_.nodeMarkers_.free_[0]);
}

TEST_F(CheckFixture, BrokenRegionsAreNamed) {
  struct Case {
    const char* what;
    std::function<void(armir_Region&, Sample&)> breakIt;
    const char* message;  // a part of the first problem's text
  };
  const Case cases[] = {
      {"dangling use",
       [](armir_Region& r, Sample& s) {
         armir_Reg one = r.makeLiteral(1);
         armir_Oper* loose = r.createOperSrcsDst(ARMIR_OP_MOV, gArmirDefaultAttrs, &one, 1, s.w, nullptr);
         armir_Region::linkUse(s.add->src2(), loose);
         r.freeDsts(loose);  // keeps the counts of the region's opers right
       },
       "reads a definition that is not in the region"},
      {"wrong count", [](armir_Region& r, Sample& s) { ++r.regs_.use(s.v).uses_; },
       "V1 has 4 uses and 2 definitions recorded, 3 and 2 counted"},
      {"edge in the wrong slot", [](armir_Region&, Sample& s) { s.ab->slot_ = ARMIR_EDGE_LOOP; },
       "is in the slot 0 successors of node"},
      {"oper in the wrong node", [](armir_Region&, Sample& s) { s.add->node_ = s.a; },
       "is in the code of node"},
      {"operand missing from its use list",
       [](armir_Region&, Sample& s) {
         armir_Opnd* u = s.add->src1();
         u->prevUse_->nextUse_ = u->nextUse_;
         u->nextUse_->prevUse_ = u->prevUse_;
       },
       "but is not in its use list"},
      {"node without its dominator",
       [](armir_Region& r, Sample& s) { r.cfg_.removeEdge(s.b->preds_[ARMIR_EDGE_DOM].head_); },
       "does not have exactly one immediate dominator"},
      {"unlinked code",
       [](armir_Region&, Sample& s) { s.add->next_->prev_ = s.add->prev_; },
       "is not linked both ways"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Sample s = Build();
    ASSERT_EQ(region_.checkConsistency(), 0u);
    c.breakIt(region_, s);
    armir_CheckReport report;
    EXPECT_GE(region_.checkConsistency(&report), 1u);
    EXPECT_NE(std::string(report.first_).find(c.message), std::string::npos) << report.first_;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Oper classification

namespace {

uint32_t FindMacrocall(uint8_t set, uint8_t clear) {
  for (uint32_t n = 0; n < uint32_t(kMsemMacrocallCount); ++n)
    if (kMacrocallDescs[n].name_ && (kMacrocallDescs[n].category_ & set) == set &&
        !(kMacrocallDescs[n].category_ & clear))
      return n;
  return 0;
}

TEST_F(CheckFixture, OperClassification) {
  armir_Node* node = NewNode();
  armir_Oper* end = node->last_;
  armir_Reg v = region_.newVReg(), w = region_.newVReg();
  armir_Reg q3 = armir_MakeReg(ARMIR_REG_QG, 3), n2 = armir_MakeReg(ARMIR_REG_N, 2);
  auto op = [&](uint32_t opcode, armir_OperAttrs attrs, std::vector<armir_Reg> srcs, std::vector<armir_Reg> dsts) {
    return region_.createOperN(opcode, attrs, srcs.data(), uint32_t(srcs.size()), dsts.data(),
                               uint32_t(dsts.size()), end);
  };
  armir_Reg off = region_.makeLiteral(32 + 8 * 5);
  uint32_t sideEffects = FindMacrocall(0x10, 0x01), exits = FindMacrocall(0x01, 0x10), plain = FindMacrocall(0, 0x11);
  struct Case {
    const char* what;
    armir_Oper* oper;
    bool unremovable, sideEffects, exit, load;
  };
  const Case cases[] = {
      {"add into V", op(ARMIR_OP_ADD, 0, {v, w}, {v}), false, false, false, false},
      {"add into QG", op(ARMIR_OP_ADD, 0, {v, w}, {q3}), true, false, false, false},
      {"mov into N", op(ARMIR_OP_MOV, 0, {v}, {n2}), true, false, false, false},
      {"mov into R31", op(ARMIR_OP_MOV, 0, {v}, {kArmirR31}), true, false, false, false},
      {"host load", op(ARMIR_OP_LDR, ARMIR_ATTR_HOST, {kArmirR31, off}, {v}), false, false, false, true},
      {"guest load", op(ARMIR_OP_LDR, 0, {v, off}, {w}), true, true, false, true},
      {"host store", op(ARMIR_OP_STR, ARMIR_ATTR_HOST, {kArmirR31, off, v}, {}), true, false, false, false},
      {"vmsr", op(ARMIR_OP_VMSR, 0, {v}, {}), true, false, false, false},
      {"putrc2", op(ARMIR_OP_PUTRC2, 0, {v, off, v}, {v, w, q3}), true, true, false, false},
      {"mexit", op(ARMIR_OP_MEXIT, 0, {off}, {}), true, false, true, false},
      {"getdcc", op(ARMIR_OP_GETDCC, 0, {v}, {v, w, q3}), true, false, true, false},
      {"mcall with side effects", region_.createMcall(sideEffects, end), true, true, false, false},
      {"mcall that exits", region_.createMcall(exits, end), true, false, true, false},
      {"plain mcall", region_.createMcall(plain, end), true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(armir_IsUnremovable(c.oper), c.unremovable);
    EXPECT_EQ(armir_HasSideEffects(&region_, c.oper), c.sideEffects);
    EXPECT_EQ(armir_IsExit(&region_, c.oper), c.exit);
    EXPECT_EQ(armir_IsLoad(c.oper), c.load);
  }
  bool isLoad = false;
  uint32_t slot = 0;
  EXPECT_TRUE(armir_IsSpillAccess(&region_, cases[6].oper, &isLoad, &slot));
  EXPECT_EQ(slot, 5u);
  EXPECT_FALSE(isLoad);
  EXPECT_TRUE(armir_IsSpillAccess(&region_, cases[4].oper, &isLoad, &slot));
  EXPECT_TRUE(isLoad);
  EXPECT_FALSE(armir_IsSpillAccess(&region_, cases[5].oper, &isLoad, &slot));  // not ".host"
  EXPECT_FALSE(armir_IsSpillAccess(&region_, region_.createFpSlotStore(0, v, 8, 0, end), &isLoad, &slot));

  armir_Oper* call = region_.createMcall(288, end);
  armir_Oper* clobbering = region_.createMcall(plain, end);
  struct Def {
    armir_Oper* oper;
    armir_Reg reg;
    bool defines;
  };
  const Def defs[] = {
      {clobbering, armir_MakeReg(ARMIR_REG_R, 0), true},   {clobbering, armir_MakeReg(ARMIR_REG_R, 18), true},
      {clobbering, armir_MakeReg(ARMIR_REG_R, 30), true},  {clobbering, armir_MakeReg(ARMIR_REG_R, 19), false},
      {clobbering, armir_MakeReg(ARMIR_REG_FLAGS, 0), true},  {clobbering, armir_MakeReg(ARMIR_REG_CV, 4), true},
      {call, armir_MakeReg(ARMIR_REG_CV, 4), false},       {clobbering, q3, false},
      {cases[0].oper, v, true},                            {cases[0].oper, armir_MakeReg(ARMIR_REG_R, 0), false},
  };
  for (const Def& d : defs) EXPECT_EQ(armir_DefinesReg(&region_, d.oper, d.reg), d.defines) << std::hex << d.reg;

  armir_Oper* sel = op(ARMIR_OP_CSEL, 0, {region_.makeLiteral(1), region_.makeLiteral(0), armir_MakeReg(ARMIR_REG_FLAGS, 0)}, {v});
  EXPECT_TRUE(armir_IsZeroOneSelect(&region_, sel));
  EXPECT_FALSE(armir_IsZeroOneSelect(&region_, cases[0].oper));
}

TEST(ArmirQuery, AccessSizes) {
  armir_OperAttrs a = (armir_OperAttrs(3) << ARMIR_ATTR_OPSIZE_SHIFT) | (armir_OperAttrs(1) << ARMIR_ATTR_ELSIZE_SHIFT) |
                      (armir_OperAttrs(2) << ARMIR_ATTR_MEMSIZE_SHIFT);  // operand 8, element 2, memory 4
  struct Case {
    uint32_t opcode;
    uint32_t dst, src0, src1;
  };
  const Case cases[] = {
      {ARMIR_OP_FLDR, 4, 8, 8},     {ARMIR_OP_FSTR, 1, 4, 4},      {ARMIR_OP_FMOV32_TOFP, 4, 8, 8},
      {ARMIR_OP_FMOV32_TOGP, 1, 4, 4}, {ARMIR_OP_VGETEL, 2, 8, 8},  {ARMIR_OP_VSETEL, 8, 8, 2},
      {ARMIR_OP_VMULL, 16, 8, 8},   {ARMIR_OP_FCVTN, 4, 8, 8},     {ARMIR_OP_VDD2Q, 16, 8, 8},
      {ARMIR_OP_VQ2DD, 8, 16, 16},  {ARMIR_OP_VMOVIMM, 8, 8, 8},   {ARMIR_OP_VADD, 8, 8, 8},
      {ARMIR_OP_FNMADD, 1, 8, 8},   {ARMIR_OP_ADD, 1, 8, 8},       {ARMIR_OP_VMAXV, 8, 8, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(armir_DstAccessSize(c.opcode, a), c.dst) << kArmirOpInfo[c.opcode].name_;
    EXPECT_EQ(armir_SrcAccessSize(c.opcode, a, 0), c.src0) << kArmirOpInfo[c.opcode].name_;
    EXPECT_EQ(armir_SrcAccessSize(c.opcode, a, 1), c.src1) << kArmirOpInfo[c.opcode].name_;
  }
}

TEST_F(CheckFixture, MaterialisingCountsMoveWideCost) {
  armir_Node* node = NewNode();
  armir_Reg v = region_.newVReg();
  armir_Reg big = region_.makeLiteral(0x1234567812345679);
  region_.createOperSrcsDst(ARMIR_OP_MOV, 0, &big, 1, v, node->last_);
  armir_CreateOper2Dst1(ARMIR_OP_ADD, 0, v, v, v, node->last_);
  EXPECT_EQ(armir_CountMaterialiseInsns(&region_, node), 5u);
}

}  // namespace
