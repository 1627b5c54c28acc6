// Def-use links rebuilt with the exits as users, and swept again: between the two, every
// place control leaves the region reads the guest registers the region writes; after the
// sweep the links and phis are those "du" made, however often the pair runs.
#include "optimizer/armir_check.h"
#include "optimizer/armir_defuse.h"
#include "optimizer/passes/armopt_exitlive.h"
#include "optimizer/tests/zt_armir.h"
#include "ir/qir_tables.h"
#include "optimizer/armir_worklist.h"

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

class ExitLiveTest : public zt_ArmirGraphTest {
 protected:
  // What every operand of node code and phis reads, by a description that survives the
  // rebuild: an entry definition is "entry", a phi its node and register, any other oper its
  // ident (the rebuild keeps the opers; it only relinks them).
  std::string DefName(const armir_Oper* d) const {
    if (!d) return "-";
    if (d->opcode_ == ARMIR_OP_EDEF) return "entry";
    if (d->opcode_ == ARMIR_OP_PHI)
      return "phi@" + std::to_string(d->node_->number_) + "/" + std::to_string(d->dsts_->reg_);
    return std::to_string(d->ident_);
  }
  std::map<std::string, std::multiset<std::string>> Links() {
    std::map<std::string, std::multiset<std::string>> links;
    for (armir_Node* n = g().nodesHead_; n; n = n->next_) {
      for (armir_Oper* p = n->phis_; p; p = p->next_)
        for (armir_Opnd* s = p->srcs_; s; s = s->next_)
          links["phi@" + std::to_string(n->number_) + "/" + std::to_string(p->dsts_->reg_)].insert(
              std::to_string(s->inEdge_ ? s->inEdge_->from_->number_ : 9999) + ":" + DefName(s->def_));
      if (!n->first_) continue;
      for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_) {
        if (o->opcode_ == ARMIR_OP_EDEF) continue;
        uint32_t i = 0;
        for (armir_Opnd* s = o->srcs_; s; s = s->next_, ++i) links[DefName(o)].insert(std::to_string(i) + ":" + DefName(s->def_));
      }
    }
    return links;
  }
  uint32_t Count(uint32_t opcode) {
    uint32_t k = 0;
    for (armir_Node* n = g().nodesHead_; n; n = n->next_)
      if (n->first_)
        for (armir_Oper* o = n->first_; o; o = o == n->last_ ? nullptr : o->next_) k += o->opcode_ == opcode;
    return k;
  }
};

// START -> E -> H <-> B, H -> X -> STOP, B -> STOP through a leave bound to no edge: the
// loop writes rax and a V register, X reads both and a register nothing writes; B leaves
// the region with its own exit.
TEST_F(ExitLiveTest, ExitsReadTheWrittenGuestRegistersUntilTheSweep) {
  armir_Node* e = NewNode();
  armir_Node* h = NewNode();
  armir_Node* b = NewNode();
  armir_Node* x = NewNode();
  Edge(g().start_, e);
  Edge(e, h);
  Edge(h, b);
  Edge(b, h);
  Edge(h, x);
  Edge(x, g().stop_);
  Edge(b, g().stop_);
  Op(e, ARMIR_OP_MOV, {region_.makeLiteral(0)}, {V(1)});
  Op(h, ARMIR_OP_ADD, {QG(0), V(1)}, {V(2)});
  Op(b, ARMIR_OP_MOV, {V(2)}, {QG(0)});
  Op(b, ARMIR_OP_ADD, {V(1), region_.makeLiteral(1)}, {V(1)});
  Op(b, ARMIR_OP_SUB, {QG(5), region_.makeLiteral(1)}, {QG(5)});
  Op(b, ARMIR_OP_MOV, {V(1)}, {QG(QIR_QG_FLAGS_ARG1)});
  armir_Oper* leave = Op(b, ARMIR_OP_LEAVE, {region_.makeLiteral(0x401000)}, {});
  // The leave's compensation code writes rax back already.
  armir_CompCode* cc = region_.attachCompCode(leave);
  cc->qgWritten_ = 1u << 0;
  Op(x, ARMIR_OP_STR, {QG(0), region_.makeLiteral(0), V(2)}, {});
  // A register nothing in the region writes reads START's entry definition.
  Op(x, ARMIR_OP_STR, {QG(0), region_.makeLiteral(8), V(9)}, {});
  armir_DefUse::build(&region_);
  const auto du = Links();
  const uint32_t phis = Count(ARMIR_OP_PHI);

  armopt_ExitLiveState state;
  state.init(&region_);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    armopt_RebuildDefUse(&state);
    EXPECT_TRUE(state.valid_);
    EXPECT_TRUE(state.built_);
    // rax, rbp (QG5) and the first lazy-flag operand are written: STOP's euse and the one
    // before the leave read them, and nothing else.
    armir_Oper* stopUse = g().stop_->last_->prev_;
    ASSERT_EQ(stopUse->opcode_, uint32_t(ARMIR_OP_EUSE));
    ASSERT_EQ(leave->prev_->opcode_, uint32_t(ARMIR_OP_EUSE));
    for (armir_Oper* u : {stopUse, leave->prev_}) {
      std::vector<armir_Reg> read;
      for (armir_Opnd* s = u->srcs_; s; s = s->next_) {
        read.push_back(s->reg_);
        EXPECT_NE(s->def_, nullptr);
      }
      EXPECT_EQ(read, std::vector<armir_Reg>({QG(QIR_QG_FLAGS_ARG1), QG(5), QG(0)}));
    }
    // The leave carries rbp bound to itself: not rax, which its code writes back, nor the
    // lazy-flag operand.
    std::vector<std::pair<armir_Reg, uint32_t>> carried;
    for (armir_Opnd* s = leave->srcs_; s; s = s->next_)
      if (s->ccUsage_) {
        carried.push_back({s->reg_, s->ccUsage_});
        EXPECT_NE(s->def_, nullptr);
      }
    EXPECT_EQ(carried, (std::vector<std::pair<armir_Reg, uint32_t>>{{QG(5), 2u | (5u << 16)}}));
    EXPECT_EQ(cc->qgWritten_, (1u << 0) | (1u << 5));
    EXPECT_EQ(state.exits_->payload_, leave);
    // rax reaches STOP through the loop head's phi.
    ASSERT_NE(stopUse->srcs_->next_->def_, nullptr);
    EXPECT_EQ(stopUse->srcs_->next_->def_->opcode_, uint32_t(ARMIR_OP_PHI));
    EXPECT_EQ(g().domValid_, 1u);
    Check();
    armopt_SweepDeadOpers(&state);
    EXPECT_FALSE(state.valid_);
    EXPECT_EQ(Count(ARMIR_OP_EUSE), 0u);
    EXPECT_EQ(Links(), du);
    EXPECT_EQ(Count(ARMIR_OP_PHI), phis);
    EXPECT_EQ(cc->qgWritten_, 1u << 0);
    Check();
  }
  state.freeLists();
}

// The rebuild keeps the entry definition "du" put at the start of each entry node, and the
// uses after it keep reading it. In an entry node where a stage has put an oper in front of
// it, that oper reads START's definition, as every value from outside the region does; no
// entry definition is added or lost.
TEST_F(ExitLiveTest, RebuildKeepsTheEntryDefinitionsOfTheEntryNodes) {
  armir_Node* e1 = NewNode();
  armir_Node* e2 = NewNode();
  armir_Node* h = NewNode();
  Edge(g().start_, e1);
  Edge(g().start_, e2);
  Edge(e1, h);
  Edge(e2, h);
  Edge(h, g().stop_);
  armir_Oper* use1 = Op(e1, ARMIR_OP_ADD, {QG(3), region_.makeLiteral(1)}, {V(1)});
  armir_Oper* use2 = Op(e2, ARMIR_OP_ADD, {QG(4), region_.makeLiteral(2)}, {V(1)});
  Op(h, ARMIR_OP_ADD, {V(1), QG(0)}, {QG(0)});
  armir_DefUse::build(&region_);
  armir_Oper* d1 = e1->first_->next_;
  armir_Oper* d2 = e2->first_->next_;
  ASSERT_EQ(d1->opcode_, uint32_t(ARMIR_OP_EDEF));
  ASSERT_EQ(d2->opcode_, uint32_t(ARMIR_OP_EDEF));
  ASSERT_EQ(use1->src1()->def_, d1);
  ASSERT_EQ(use2->src1()->def_, d2);
  // A stage's oper in front of e2's entry definition, not linked yet.
  armir_Oper* early = region_.createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, std::initializer_list<armir_Reg>{QG(5)}.begin(),
                                          1, std::initializer_list<armir_Reg>{V(2)}.begin(), 1, d2);
  Op(e2, ARMIR_OP_STR, {V(2), region_.makeLiteral(0), V(1)}, {});

  armopt_ExitLiveState state;
  state.init(&region_);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    armopt_RebuildDefUse(&state);
    armir_Oper* startDef = g().start_->first_->next_;
    ASSERT_EQ(startDef->opcode_, uint32_t(ARMIR_OP_EDEF));
    uint32_t dsts = 0;
    for (armir_Def* d = startDef->dsts_; d; d = d->next_) ++dsts;
    EXPECT_EQ(dsts, kArmirEntryDefRegs);
    EXPECT_EQ(e1->first_->next_, d1);
    EXPECT_EQ(e2->first_->next_, early);
    EXPECT_EQ(early->next_, d2);
    EXPECT_EQ(use1->src1()->def_, d1);
    EXPECT_EQ(use2->src1()->def_, d2);
    EXPECT_EQ(early->src1()->def_, startDef);
    EXPECT_EQ(Count(ARMIR_OP_EDEF), 3u);
    Check();
    armopt_SweepDeadOpers(&state);
    EXPECT_EQ(use1->src1()->def_, d1);
    EXPECT_EQ(early->src1()->def_, g().start_->first_->next_);
    Check();
  }
  state.freeLists();
}

// Random graphs of moves between guest and V registers, some nodes leaving the region
// through exits bound to no edge, some of them with compensation code: after each rebuild
// and sweep, the links and phis are those "du" made.
TEST_F(ExitLiveTest, RandomGraphsRebuildTheLinksDuMade) {
  std::mt19937 rng(1218);
  const armir_Reg regs[] = {QG(0), QG(5), QG(18), V(1), V(2)};
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE(round);
    std::vector<armir_Node*> nodes = RandomChain(round, 100, rng, 7);
    for (size_t i = 0; i < nodes.size(); ++i) {
      for (uint32_t k = rng() % 3; k-- > 0;) Edge(nodes[i], nodes[1 + rng() % (nodes.size() - 1)]);
      for (uint32_t k = rng() % 4; k-- > 0;) {
        const armir_Reg src = regs[rng() % 5], dst = regs[rng() % 5];
        if (rng() % 3 == 0) Op(nodes[i], ARMIR_OP_MOV, {region_.makeLiteral(rng() % 9)}, {dst});
        else Op(nodes[i], ARMIR_OP_ADD, {src, region_.makeLiteral(1)}, {dst});
      }
      if (rng() % 4 == 0) {
        armir_Oper* leave = Op(nodes[i], ARMIR_OP_LEAVE, {region_.makeLiteral(0x401000), regs[3 + rng() % 2]}, {});
        if (rng() % 2) region_.attachCompCode(leave);
      }
    }
    armir_DefUse::build(&region_);
    const auto du = Links();
    armopt_ExitLiveState state;
    state.init(&region_);
    for (int pass = 0; pass < 2; ++pass) {
      armopt_RebuildDefUse(&state);
      armopt_SweepDeadOpers(&state);
      ASSERT_EQ(Links(), du) << pass;
      EXPECT_EQ(Count(ARMIR_OP_EUSE), 0u);
    }
    state.freeLists();
    Check();
    if (HasFailure()) return;
  }
}

}  // namespace
