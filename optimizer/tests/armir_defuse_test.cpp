// Def-use links on small hand-built regions: straight-line code reading guest registers
// before writing them, a loop whose head reads what its body writes, definitions in two
// branches nobody reads afterwards, and the registers that are never linked.
#include "optimizer/armir_check.h"
#include "optimizer/armir_defuse.h"
#include "optimizer/passes/armopt_rename.h"
#include "optimizer/tests/zt_armir.h"

#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

class DefUseTest : public zt_ArmirGraphTest {
 protected:
  static uint32_t Phis(const armir_Node* n) {
    uint32_t k = 0;
    for (const armir_Oper* p = n->phis_; p; p = p->next_) ++k;
    return k;
  }
  // The entry definitions an entry node starts with.
  static armir_Oper* EntryDefs(const armir_Node* n) { return n->first_->next_; }
};

TEST_F(DefUseTest, StraightLineUsesLinkToTheEntryDefinitions) {
  armir_Node* a = NewNode();
  Edge(g().start_, a);
  Edge(a, g().stop_);
  armir_Oper* add = Op(a, ARMIR_OP_ADD, {QG(0), region_.makeLiteral(1)}, {V(5)});
  armir_Oper* mov = Op(a, ARMIR_OP_MOV, {V(5)}, {QG(0)});
  armir_Oper* undefined = Op(a, ARMIR_OP_MOV, {V(9)}, {QG(1)});
  armir_Oper* sp = Op(a, ARMIR_OP_ADD, {kArmirR31, region_.makeLiteral(8)}, {V(6)});
  armir_DefUse::build(&region_);
  EXPECT_EQ(region_.flags_ & 2, 2u);
  EXPECT_EQ(Phis(a), 0u);
  EXPECT_EQ(add->src1()->def_, EntryDefs(a));
  EXPECT_EQ(add->src2()->def_, nullptr);  // a literal
  EXPECT_EQ(mov->src1()->def_, add);
  // A V register nothing defines reads the START node's entry definition.
  EXPECT_EQ(undefined->src1()->def_, EntryDefs(g().start_));
  EXPECT_EQ(sp->src1()->def_, nullptr);
  armir_CheckReport report;
  EXPECT_EQ(region_.checkConsistency(&report), 0u) << report.first_;
}

// START -> E -> H <-> B, H -> STOP: H reads rax, B writes it.
TEST_F(DefUseTest, LoopHeadGetsAPhiWithOneSourcePerPredecessor) {
  const auto [e, h, b] = Loop();
  armir_Oper* read = Op(h, ARMIR_OP_ADD, {QG(0), region_.makeLiteral(1)}, {V(3)});
  armir_Oper* write = Op(b, ARMIR_OP_MOV, {V(3)}, {QG(0)});
  armir_DefUse::build(&region_);
  ASSERT_EQ(Phis(h), 1u);
  armir_Oper* phi = h->phis_;
  EXPECT_EQ(phi->dsts_->reg_, QG(0));
  EXPECT_EQ(read->src1()->def_, phi);
  uint32_t sources = 0;
  for (armir_Opnd* o = phi->srcs_; o; o = o->next_, ++sources) {
    ASSERT_NE(o->inEdge_, nullptr);
    EXPECT_EQ(o->def_, o->inEdge_->from_ == b ? write : EntryDefs(e));
  }
  EXPECT_EQ(sources, 2u);
  armir_CheckReport report;
  EXPECT_EQ(region_.checkConsistency(&report), 0u) << report.first_;
}

// rax written in both arms of a branch and never read after the join: the phi placed there
// goes again; an oper that reads and writes rcx makes rcx a name that gets phis.
TEST_F(DefUseTest, PhisNobodyReadsAreRemoved) {
  const auto [e, l, r, j] = Diamond();
  Op(e, ARMIR_OP_MOV, {QG(0)}, {V(1)});
  Op(l, ARMIR_OP_MOV, {region_.makeLiteral(1)}, {QG(0)});
  Op(r, ARMIR_OP_MOV, {region_.makeLiteral(2)}, {QG(0)});
  Op(l, ARMIR_OP_ADD, {QG(1), region_.makeLiteral(1)}, {QG(1)});
  armir_Oper* use = Op(j, ARMIR_OP_MOV, {QG(1)}, {V(2)});
  armir_DefUse::build(&region_);
  ASSERT_EQ(Phis(j), 1u);
  EXPECT_EQ(j->phis_->dsts_->reg_, QG(1));
  EXPECT_EQ(use->src1()->def_, j->phis_);
  armir_CheckReport report;
  EXPECT_EQ(region_.checkConsistency(&report), 0u) << report.first_;
  EXPECT_EQ(g().nodeAttrFree_, 0xFu);
  for (uint32_t s = 0; s < kArmirMarkerSlots; ++s) EXPECT_EQ(g().nodeMarkers_.free_[s], 1) << s;
}

// The definitions a use reads, through phis: the non-phi opers its link leads to.
void Resolve(armir_Oper* def, std::set<armir_Oper*>* out, std::set<armir_Oper*>* seen) {
  if (!def || !seen->insert(def).second) return;
  if (def->opcode_ != ARMIR_OP_PHI) {
    out->insert(def);
    return;
  }
  for (armir_Opnd* o = def->srcs_; o; o = o->next_) Resolve(o->def_, out, seen);
}

// Random graphs of moves between a few registers: every use reads, through its link and the
// phis behind it, exactly the definitions a plain reaching-definitions analysis finds.
TEST_F(DefUseTest, RandomGraphsLinkTheReachingDefinitions) {
  std::mt19937 rng(1215);
  const armir_Reg regs[] = {QG(0), QG(1), V(1), V(2), V(3)};
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    std::vector<armir_Node*> nodes = RandomChain(round, 200, rng, 7);
    for (size_t i = 1; i < nodes.size(); ++i) {
      for (uint32_t k = rng() % 3; k-- > 0;) Edge(nodes[i], nodes[1 + rng() % (nodes.size() - 1)]);
      if (rng() % 3 == 0) Edge(nodes[i], g().stop_);
    }
    for (size_t i = 1; i < nodes.size(); ++i)
      for (uint32_t k = rng() % 4; k-- > 0;) {
        const armir_Reg src = regs[rng() % 5], dst = regs[rng() % 5];
        Op(nodes[i], ARMIR_OP_MOV, {src}, {dst});
      }
    armir_DefUse::build(&region_);

    // Reaching definitions: per node, per register, the defining opers live at its end.
    using Defs = std::map<armir_Reg, std::set<armir_Oper*>>;
    armir_Oper* startDef = EntryDefs(g().start_);
    std::map<armir_Node*, Defs> out;
    auto transfer = [&](armir_Node* n, Defs in, const std::function<void(armir_Oper*, armir_Reg, const Defs&)>& use) {
      for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_) {
        if (use)
          for (armir_Opnd* u = o->srcs_; u; u = u->next_) use(o, u->reg_, in);
        for (armir_Def* d = o->dsts_; d; d = d->next_) in[d->reg_] = {o};
      }
      return in;
    };
    auto inOf = [&](armir_Node* n) {
      Defs in;
      if (n == g().start_) {
        for (armir_Reg r : regs) in[r] = {startDef};
        return in;
      }
      for (armir_Edge* p = n->preds_[ARMIR_EDGE_FLOW].head_; p; p = p->predNext_)
        for (const auto& [r, ds] : out[p->from_]) in[r].insert(ds.begin(), ds.end());
      return in;
    };
    for (bool changed = true; changed;) {
      changed = false;
      for (armir_Node* n = g().nodesHead_; n; n = n->next_) {
        Defs o = transfer(n, inOf(n), nullptr);
        if (o != out[n]) out[n] = o, changed = true;
      }
    }
    for (armir_Node* n : nodes)
      transfer(n, inOf(n), [&](armir_Oper* o, armir_Reg r, const Defs& in) {
        armir_Opnd* u = o->srcs_;
        std::set<armir_Oper*> got, seen;
        Resolve(u->def_, &got, &seen);
        const auto it = in.find(r);
        ASSERT_NE(it, in.end());
        EXPECT_EQ(got, it->second) << "oper " << o->ident_;
      });
    if (HasFatalFailure()) return;
  }
}

// Renaming after the links: on random graphs of moves between a few V registers, every web
// (definitions joined through phis, values flowing in included) ends with a register of its
// own, the same for all its
// definitions and uses, and no new register is V0.
TEST_F(DefUseTest, RenamingGivesEveryWebItsOwnRegister) {
  std::mt19937 rng(1216);
  const armir_Reg regs[] = {V(1), V(2), V(3)};
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    std::vector<armir_Node*> nodes = RandomChain(round, 200, rng, 6);
    for (size_t i = 1; i < nodes.size(); ++i) {
      if (rng() % 2) Edge(nodes[i], nodes[1 + rng() % (nodes.size() - 1)]);
      for (uint32_t k = 1 + rng() % 4; k-- > 0;) {
        const armir_Reg dst = regs[rng() % 3];
        // Every value ends in a guest register, so that nothing is dead.
        if (rng() % 3 == 0) Op(nodes[i], ARMIR_OP_MOV, {region_.makeLiteral(rng() % 100)}, {dst});
        else Op(nodes[i], ARMIR_OP_ADD, {regs[rng() % 3], region_.makeLiteral(1)}, {dst});
        Op(nodes[i], ARMIR_OP_MOV, {dst}, {QG(rng() % 4)});
      }
    }
    armir_DefUse::build(&region_);
    // The reference webs: definitions of one register joined through the phis that read
    // them. The START node's entry definition stands for every value that flows in, one per
    // register.
    using Key = std::pair<armir_Oper*, armir_Reg>;
    std::map<Key, Key> parent;
    std::function<Key(Key)> find = [&](Key k) {
      auto it = parent.find(k);
      if (it == parent.end() || it->second == k) return parent[k] = k;
      return it->second = find(it->second);
    };
    std::vector<armir_Oper*> defs;
    auto visit = [&](armir_Oper* o) {
      if (!o->dsts_ || armir_RegKindOf(o->dsts_->reg_) != ARMIR_REG_V) return;
      const armir_Reg r = o->dsts_->reg_;
      defs.push_back(o);
      find({o, r});
      if (o->opcode_ == ARMIR_OP_PHI)
        for (armir_Opnd* s = o->srcs_; s; s = s->next_)
          if (s->def_) parent[find({s->def_, r})] = find({o, r});
    };
    for (armir_Node* n : nodes) {
      for (armir_Oper* p = n->phis_; p; p = p->next_) visit(p);
      for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_) visit(o);
    }
    std::map<armir_Oper*, Key> webOf;
    for (armir_Oper* d : defs) webOf[d] = find({d, d->dsts_->reg_});
    armopt_RenameAllWebs(&region_);
    std::map<Key, armir_Reg> webReg;
    std::map<armir_Reg, Key> regWeb;
    for (armir_Oper* d : defs) {
      const armir_Reg r = d->dsts_->reg_;
      ASSERT_NE(armir_RegIndex(r), 0u);
      const Key web = webOf[d];
      auto [it, fresh] = webReg.emplace(web, r);
      EXPECT_EQ(it->second, r) << "one web, two registers";
      auto [jt, freshReg] = regWeb.emplace(r, web);
      EXPECT_EQ(jt->second, web) << "one register, two webs";
      for (armir_Opnd* u = d->firstUse(); u; u = d->nextUse(u)) EXPECT_EQ(u->reg_, r);
    }
    armir_CheckReport report;
    EXPECT_EQ(region_.checkConsistency(&report), 0u) << report.first_;
    if (HasFailure()) return;
  }
}

}  // namespace
