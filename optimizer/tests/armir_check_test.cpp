// The consistency check: silent on a sound region, and naming what is wrong in a table of
// regions broken on purpose.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "optimizer/armir_check.h"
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
