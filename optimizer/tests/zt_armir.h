#pragma once
// A fresh region on a fresh arena for each test, installed as the region being compiled.
#include "tests/support/zt_test.h"
#include <setjmp.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "optimizer/armir_check.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/mem_alloc.h"

// Runs a stage that may give the region up: the reason it gave, or null when it finished.
template <class Fn>
const char* zt_GiveUpReason(Fn&& stage) {
  static jmp_buf target;
  static const char* reason;
  reason = nullptr;
  armir_SetGiveUpHandler([](const char* why) {
    reason = why;
    longjmp(target, 1);
  });
  if (setjmp(target) == 0) stage();
  armir_SetGiveUpHandler(nullptr);
  return reason;
}

class zt_ArmirRegionTest : public zt::Test {
 protected:
  void SetUp() override {
    mem_ResetArena();
    region_.init(nullptr);
    gArmirCurrentRegion = &region_;
  }
  void TearDown() override {
    gArmirCurrentRegion = nullptr;
    region_.releasePools();
    mem_ResetArena();
  }

  // A node whose code is just its begin and end opers.
  armir_Node* NewNode() {
    armir_Node* n = region_.cfg_.createNode();
    armir_Oper* begin = region_.createOperN(ARMIR_OP_BEGIN, gArmirDefaultAttrs, nullptr, 0,
                                            nullptr, 0, nullptr);
    armir_Oper* end = region_.createOperN(ARMIR_OP_END, gArmirDefaultAttrs, nullptr, 0,
                                          nullptr, 0, nullptr);
    begin->next_ = end;
    end->prev_ = begin;
    begin->node_ = end->node_ = n;
    n->first_ = begin;
    n->last_ = end;
    return n;
  }

  armir_Region region_;
};

// A region with START and STOP, to which tests add nodes, edges and opers.
class zt_ArmirGraphTest : public zt_ArmirRegionTest {
 protected:
  void SetUp() override {
    zt_ArmirRegionTest::SetUp();
    g().start_ = NewNode();
    g().stop_ = NewNode();
  }
  armir_Cfg& g() { return region_.cfg_; }
  // An oper before the node's end; its registers are made present.
  armir_Oper* Op(armir_Node* n, uint32_t opcode, std::initializer_list<armir_Reg> srcs,
                 std::initializer_list<armir_Reg> dsts) {
    for (armir_Reg r : srcs)
      if (!armir_RegIn(r, kArmirLiteralKinds)) region_.regs_.makePresent(r);
    for (armir_Reg r : dsts) region_.regs_.makePresent(r);
    return region_.createOperN(opcode, gArmirDefaultAttrs, srcs.begin(), uint32_t(srcs.size()), dsts.begin(),
                               uint32_t(dsts.size()), n->last_);
  }
  void Edge(armir_Node* a, armir_Node* b) { g().createEdge(a, b, ARMIR_EDGE_FLOW); }
  // Links every register source of the node to the nearest earlier oper of it that writes
  // the register.
  static void LinkNode(armir_Node* n) {
    for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_)
      for (armir_Opnd* s = o->srcs_; s; s = s->next_) {
        if (armir_IsLiteral(s->reg_) || s->def_) continue;
        for (armir_Oper* d = o->prev_; d != n->first_; d = d->prev_) {
          bool writes = false;
          for (armir_Def* x = d->dsts_; x; x = x->next_) writes |= x->reg_ == s->reg_;
          if (writes) {
            armir_Region::linkUse(s, d);
            break;
          }
        }
      }
  }
  // A jump of the opcode from one node to another along a new edge, bound to it; with cond
  // >= 0, conditional on it.
  armir_Oper* Jump(armir_Node* from, armir_Node* to, uint32_t opcode = ARMIR_OP_BRANCH,
                   std::initializer_list<armir_Reg> srcs = {}, int32_t cond = -1) {
    armir_Edge* e = g().createEdge(from, to, ARMIR_EDGE_FLOW);
    armir_Oper* o = Op(from, opcode, srcs, {});
    if (cond >= 0) o->setAttrs(o->attrs() | ARMIR_ATTR_HAS_COND | (uint64_t(cond) << ARMIR_ATTR_COND_SHIFT));
    o->target_ = e;
    e->oper_ = o;
    return o;
  }
  // START -> e -> {l, r} -> j -> STOP.
  struct DiamondNodes {
    armir_Node *e, *l, *r, *j;
  };
  DiamondNodes Diamond() {
    DiamondNodes d{NewNode(), NewNode(), NewNode(), NewNode()};
    Edge(g().start_, d.e);
    Edge(d.e, d.l);
    Edge(d.e, d.r);
    Edge(d.l, d.j);
    Edge(d.r, d.j);
    Edge(d.j, g().stop_);
    return d;
  }
  // START -> e -> h <-> b, h -> STOP.
  struct LoopNodes {
    armir_Node *e, *h, *b;
  };
  LoopNodes Loop() {
    LoopNodes n{NewNode(), NewNode(), NewNode()};
    Edge(g().start_, n.e);
    Edge(n.e, n.h);
    Edge(n.h, n.b);
    Edge(n.b, n.h);
    Edge(n.h, g().stop_);
    return n;
  }
  // A new empty region for round `round` of a random sweep, the arena reset every
  // resetEvery rounds; then START, STOP and a chain of 1 + rng() % maxNodes further nodes
  // from START to STOP (so every node is reachable). The chain, its first node the entry.
  std::vector<armir_Node*> RandomChain(int round, int resetEvery, std::mt19937& rng, uint32_t maxNodes) {
    gArmirCurrentRegion = nullptr;
    region_.releasePools();
    if (round % resetEvery == 0) mem_ResetArena();
    region_.init(nullptr);
    gArmirCurrentRegion = &region_;
    g().start_ = NewNode();
    g().stop_ = NewNode();
    std::vector<armir_Node*> nodes = {NewNode()};
    Edge(g().start_, nodes[0]);
    for (uint32_t i = 0, count = 1 + rng() % maxNodes; i < count; ++i) {
      nodes.push_back(NewNode());
      Edge(nodes[nodes.size() - 2], nodes.back());
    }
    Edge(nodes.back(), g().stop_);
    return nodes;
  }
  // After a stage: the IR is consistent and the stage gave back every marker and attribute
  // slot it took.
  void Check() {
    armir_CheckReport report;
    EXPECT_EQ(region_.checkConsistency(&report), 0u) << report.first_;
    for (uint32_t s = 0; s < kArmirMarkerSlots; ++s) {
      EXPECT_EQ(region_.operMarkers_.free_[s], 1) << s;
      EXPECT_EQ(g().nodeMarkers_.free_[s], 1) << s;
    }
    EXPECT_EQ(g().nodeAttrFree_, 0xFu);
    EXPECT_EQ(region_.operAttrFree_, 0xFu);
  }
  static armir_Reg QG(uint32_t n) { return armir_MakeReg(ARMIR_REG_QG, n); }
  static armir_Reg V(uint32_t n) { return armir_MakeReg(ARMIR_REG_V, n); }

  // A register as kind and index, a literal in hexadecimal.
  std::string RegText(armir_Reg r) const {
    if (armir_IsLiteral(r)) {
      char b[32];
      snprintf(b, sizeof b, "#0x%llx", (unsigned long long)region_.literalOf(r));
      return b;
    }
    return std::string(kArmirRegKindNames[armir_RegKindOf(r)]) + std::to_string(armir_RegIndex(r));
  }
  // The stage tests' compact oper line: "name[.t][.cond][.mN][.shK] dsts <- srcs", conditions
  // by number (0 eq, 1 ne, 11 lt); with withExitQG the guest registers its compensation code
  // binds, as " { QGn=reg ... }".
  std::string OperLine(const armir_Oper* o, bool withExitQG = false) const {
    std::string s = kArmirOpInfo[o->opcode_].name_;
    const armir_OperAttrs a = o->attrs();
    if (a & ARMIR_ATTR_T32) s += ".t";
    if (a & ARMIR_ATTR_HAS_COND) s += "." + std::to_string(uint32_t(a >> ARMIR_ATTR_COND_SHIFT) & 15);
    if (a & ARMIR_ATTR_HAS_MEMSIZE) s += ".m" + std::to_string(1u << ((a >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7));
    if (a & ARMIR_ATTR_SHIFTED) s += ".sh" + std::to_string(uint32_t(a >> ARMIR_ATTR_SHIFT_SHIFT) & 3);
    for (armir_Def* d = o->dsts_; d; d = d->next_) s += " " + RegText(d->reg_);
    s += " <-";
    for (armir_Opnd* p = o->srcs_; p; p = p->next_) s += " " + RegText(p->reg_);
    if (withExitQG && o->compCode_) {
      s += " {";
      for (armir_Opnd* p = o->srcs_; p; p = p->next_)
        if (armir_CcUsageKind(p->ccUsage_) == ARMIR_CC_QG)
          s += " QG" + std::to_string(armir_CcUsageNumber(p->ccUsage_)) + "=" + RegText(p->reg_);
      s += " }";
    }
    return s;
  }
};

// The first oper of the region's nodes whose operands its format does not admit (their
// counts, or the kind at a position), as "ident. name: what"; empty when every oper fits.
// Literals where the format takes none are left to the legalising stage and not reported.
inline std::string zt_OperFormatProblem(const armir_Region& r) {
  for (const armir_Node* n = r.cfg_.nodesHead_; n; n = n->next_) {
    if (!n->first_) continue;
    for (const armir_Oper* o = n->first_; o; o = o->next_) {
      const uint32_t f = kArmirOpInfo[o->opcode_].format_;
      const std::string name = std::to_string(o->ident_) + ". " + kArmirOpInfo[o->opcode_].name_ + ": ";
      uint32_t srcs = 0, dsts = 0;
      for (const armir_Opnd* s = o->srcs_; s; s = s->next_, ++srcs)
        if (!armir_RegIn(s->reg_, kArmirLiteralKinds) && !armir_FormatAcceptsSrc(f, srcs, s->reg_))
          return name + "source " + std::to_string(srcs + 1) + " of a kind the format does not take";
      for (const armir_Def* d = o->dsts_; d; d = d->next_, ++dsts)
        if (!armir_FormatAcceptsDst(f, dsts, d->reg_))
          return name + "result " + std::to_string(dsts + 1) + " of a kind the format does not take";
      if (!armir_FormatAcceptsCounts(f, srcs, dsts))
        return name + std::to_string(srcs) + " sources and " + std::to_string(dsts) + " results";
      if (o == n->last_) break;
    }
  }
  return "";
}

// The first oper of the nodes' main code that still names a register allocation replaces
// (VQG, V, CV, SimdG, or a guest register with a host register of its own), as
// "ident. name"; empty when there is none.
inline std::string zt_UnallocatedOperand(const armir_Region& r) {
  auto unallocated = [](armir_Reg reg) {
    const uint32_t k = armir_RegKindOf(reg), i = armir_RegIndex(reg);
    if (k == ARMIR_REG_VQG || k == ARMIR_REG_V || k == ARMIR_REG_CV || k == ARMIR_REG_SIMDG) return true;
    return k == ARMIR_REG_QG && i < kQirGuestRegCount && gZorOptGuestHostRegs[i] >= 0;
  };
  for (const armir_Node* n = r.cfg_.nodesHead_; n; n = n->next_) {
    if (!n->first_ || n == r.cfg_.start_ || n == r.cfg_.stop_) continue;
    for (const armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
      bool bad = false;
      for (const armir_Opnd* s = o->srcs_; s; s = s->next_) bad |= unallocated(s->reg_);
      for (const armir_Def* d = o->dsts_; d; d = d->next_) bad |= unallocated(d->reg_);
      if (bad) return std::to_string(o->ident_) + ". " + kArmirOpInfo[o->opcode_].name_;
    }
  }
  return "";
}
