// Def-use construction: dominance frontiers, phis for the registers read before they are
// written in some node, then one depth-first walk over the control flow that keeps the
// current definition of every register on a stack and links each use to the top.
#include "optimizer/armir_defuse.h"

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/mem_alloc.h"
#include "qlibc/qlibc_string.h"

namespace {

constexpr uint32_t kKinds = kArmirCountedKindSlots;

bool Tracked(armir_Reg r) { return armir_RegKindOf(r) < kKinds && armir_IsTrackedReg(r); }

// One of the registers an all-register entry definition defines.
bool IsEntryReg(armir_Reg r) {
  const uint32_t k = armir_RegKindOf(r), i = armir_RegIndex(r);
  return (k == ARMIR_REG_SIMDG && i < 16) || (k == ARMIR_REG_QG && i < 62);
}

// One entry of a register's stack of current definitions.
struct StackCell {
  armir_Oper* def;
  armir_Node* node;
  StackCell* next;
};

struct Bits {
  uint64_t* words;
  bool test(int32_t i) const { return (words[i >> 6] >> (i & 63)) & 1; }
  void set(int32_t i) { words[i >> 6] |= uint64_t(1) << (i & 63); }
};

struct armir_DefUseState {
  armir_Region* region;
  armir_Cfg* graph;
  uint32_t frontierAttr;
  uint32_t marker;
  int32_t nodes;       // numbered nodes
  uint32_t words;      // 64-bit words of a node bitset
  uint32_t count[kKinds];
  uint64_t* defBlocks[kKinds];  // count[k] node bitsets of `words` words each
  StackCell** stacks[kKinds];
  uint64_t* named[kKinds];      // registers already among the global names
  armir_Reg* names;
  uint32_t nameCount;
  armir_Oper* entryDef;
  // The bottom of the stack of every register some oper reads, holding the entry definition.
  // Only such registers are ever looked up, so the stack of any other stays empty: its
  // definitions are not recorded.
  StackCell readBase;
  // The numbered nodes whose code starts with an entry definition of every guest register
  // (those of the entry nodes): such a definition's registers count as defined in its node
  // without a bit of their own, and only those some oper reads, listed in readEntry in the
  // definition's order, go on their stacks.
  uint64_t* entryNodes;
  armir_Reg readEntry[kArmirEntryDefRegs];
  uint32_t readEntryCount;
  StackCell* freeCells;
  void* cellBlocks;             // chain of cell blocks, each starting with its link

  int32_t number(const armir_Node* n) const { return graph->numberIfReached(n); }
  Bits defBlock(armir_Reg r) {
    return {defBlocks[armir_RegKindOf(r)] + size_t(armir_RegIndex(r)) * words};
  }
  StackCell*& top(armir_Reg r) { return stacks[armir_RegKindOf(r)][armir_RegIndex(r)]; }
  armir_Bitset* frontier(const armir_Node* n) const {
    return reinterpret_cast<armir_Bitset*>(uintptr_t(n->tmpAttrs_[frontierAttr]));
  }
  armir_Oper* current(armir_Reg r) {
    StackCell* c = top(r);
    return c ? c->def : entryDef;
  }
  // Whether oper o of node n (numbered b) is such an entry definition.
  bool isNodeEntryDef(const armir_Node* n, int32_t b, const armir_Oper* o) const {
    return b >= 0 && o == n->first_->next_ && ((entryNodes[b >> 6] >> (b & 63)) & 1);
  }
  void noteRead(armir_Reg r) {
    StackCell*& t = top(r);
    if (!t) t = &readBase;
  }
  StackCell* newCell() {
    if (!freeCells) {
      constexpr uint32_t kPerBlock = 64;
      auto* block = static_cast<uint8_t*>(mem_Alloc(sizeof(void*) + kPerBlock * sizeof(StackCell)));
      *reinterpret_cast<void**>(block) = cellBlocks;
      cellBlocks = block;
      auto* cells = reinterpret_cast<StackCell*>(block + sizeof(void*));
      for (uint32_t i = 0; i < kPerBlock; ++i) {
        cells[i].next = freeCells;
        freeCells = &cells[i];
      }
    }
    StackCell* c = freeCells;
    freeCells = c->next;
    return c;
  }
};

uint64_t* ZeroedWords(size_t n) {
  auto* p = static_cast<uint64_t*>(mem_Alloc(uint32_t((n ? n : 1) * 8)));
  qlibc_memset(p, 0, (n ? n : 1) * 8);
  return p;
}

armir_Node* Idom(const armir_Node* n) {
  const armir_Edge* e = n->preds_[ARMIR_EDGE_DOM].head_;
  return e ? e->from_ : nullptr;
}

void Link(armir_Opnd* o, armir_Oper* def) { armir_Region::linkUse(o, def); }

// The current definition of reg becomes n's: one stack entry per register and node.
void Push(armir_DefUseState& s, armir_Reg reg, armir_Oper* def, armir_Node* n, armir_Reg* pushed,
          uint32_t* pushedCount) {
  StackCell*& t = s.top(reg);
  if (!t) return;
  if (t->node == n) {
    t->def = def;
    return;
  }
  StackCell* c = s.newCell();
  *c = {def, n, t};
  t = c;
  pushed[(*pushedCount)++] = reg;
}

uint32_t MaxPushes(const armir_Node* n) {
  uint32_t k = 0;
  for (const armir_Oper* p = n->phis_; p; p = p->next_) ++k;
  for (const armir_Oper* o = n->first_ ? n->first_->next_ : nullptr; o && o != n->last_; o = o->next_)
    for (const armir_Def* d = o->dsts_; d; d = d->next_) ++k;
  return k;
}

void LinkWalk(armir_DefUseState& s, armir_Node* n, armir_Edge* via) {
  if (via) armir_Cfg::mark(via->markers_, s.marker);
  for (armir_Oper* phi = n->phis_; phi; phi = phi->next_) {
    for (armir_Opnd* o = phi->srcs_; o; o = o->next_) {
      if (o->def_) continue;
      Link(o, s.current(phi->dsts_->reg_));
      o->inEdge_ = via;
      break;
    }
  }
  if (armir_Cfg::isMarked(n->markers_, s.marker)) return;
  armir_Cfg::mark(n->markers_, s.marker);
  if (!n->first_) return;

  const uint32_t most = MaxPushes(n);
  auto* pushed = static_cast<armir_Reg*>(mem_Alloc(uint32_t((most ? most : 1) * sizeof(armir_Reg))));
  uint32_t pushedCount = 0;
  for (armir_Oper* phi = n->phis_; phi; phi = phi->next_) Push(s, phi->dsts_->reg_, phi, n, pushed, &pushedCount);
  const int32_t b = s.number(n);
  for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
    if (s.isNodeEntryDef(n, b, o)) {
      for (uint32_t i = 0; i < s.readEntryCount; ++i) Push(s, s.readEntry[i], o, n, pushed, &pushedCount);
      continue;
    }
    for (armir_Opnd* u = o->srcs_; u; u = u->next_)
      if (Tracked(u->reg_)) Link(u, s.current(u->reg_));
    for (armir_Def* d = o->dsts_; d; d = d->next_)
      if (Tracked(d->reg_)) Push(s, d->reg_, o, n, pushed, &pushedCount);
  }
  for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) LinkWalk(s, e->to_, e);
  for (uint32_t i = 0; i < pushedCount; ++i) {
    StackCell*& t = s.top(pushed[i]);
    StackCell* c = t;
    t = c->next;
    c->next = s.freeCells;
    s.freeCells = c;
  }
  mem_Free(pushed);
}

void Frontiers(armir_DefUseState& s) {
  armir_Cfg* g = s.graph;
  s.frontierAttr = g->allocNodeSetAttr();
  for (armir_Node* n = g->nodesHead_; n; n = n->next_) {
    if (n == g->start_ || s.number(n) < 0) continue;
    armir_Node* idom = Idom(n);
    for (armir_Edge* e = n->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
      if (s.number(e->from_) < 0) continue;
      for (armir_Node* r = e->from_; r && r != idom; r = Idom(r)) {
        s.frontier(r)->set(s.number(n));
        if (r == g->start_) break;
      }
    }
  }
}

void GlobalNames(armir_DefUseState& s) {
  armir_Cfg* g = s.graph;
  s.names = nullptr;
  uint32_t cap = 0;
  for (armir_Node* n = g->nodesHead_; n; n = n->next_) {
    const int32_t b = s.number(n);
    if (b < 0 || !n->first_) continue;
    const bool entry = (s.entryNodes[b >> 6] >> (b & 63)) & 1;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
      if (entry && o == n->first_->next_) continue;  // reads nothing; defines what IsEntryReg says
      for (armir_Opnd* u = o->srcs_; u; u = u->next_) {
        const armir_Reg r = u->reg_;
        if (!Tracked(r) || armir_RegIndex(r) >= s.count[armir_RegKindOf(r)]) continue;
        s.noteRead(r);
        if (s.defBlock(r).test(b) || (entry && IsEntryReg(r))) continue;
        uint64_t* seen = s.named[armir_RegKindOf(r)];
        const uint32_t i = armir_RegIndex(r);
        if ((seen[i >> 6] >> (i & 63)) & 1) continue;
        seen[i >> 6] |= uint64_t(1) << (i & 63);
        if (s.nameCount == cap) {
          cap = cap ? cap * 2 : 64;
          auto* grown = static_cast<armir_Reg*>(mem_Alloc(cap * sizeof(armir_Reg)));
          if (s.names) {
            qlibc_memcpy(grown, s.names, s.nameCount * sizeof(armir_Reg));
            mem_Free(s.names);
          }
          s.names = grown;
        }
        s.names[s.nameCount++] = r;
      }
      for (armir_Def* d = o->dsts_; d; d = d->next_)
        if (Tracked(d->reg_) && armir_RegIndex(d->reg_) < s.count[armir_RegKindOf(d->reg_)]) s.defBlock(d->reg_).set(b);
    }
  }
}

void PlacePhis(armir_DefUseState& s) {
  armir_Cfg* g = s.graph;
  uint64_t* hasPhi = ZeroedWords(s.words);
  uint64_t* queued = ZeroedWords(s.words);
  auto* work = static_cast<int32_t*>(mem_Alloc(uint32_t((s.nodes ? s.nodes : 1) * 2 * sizeof(int32_t))));
  for (uint32_t k = 0; k < s.nameCount; ++k) {
    const armir_Reg x = s.names[k];
    qlibc_memset(hasPhi, 0, s.words * 8);
    qlibc_memset(queued, 0, s.words * 8);
    Bits has{hasPhi}, q{queued};
    int32_t head = 0, tail = 0;
    const Bits defs = s.defBlock(x);
    const uint64_t* entryDefs = IsEntryReg(x) ? s.entryNodes : nullptr;
    // The sets are walked a word at a time, their bits in rising order.
    for (uint32_t w = 0; w < s.words; ++w)
      for (uint64_t bits = defs.words[w] | (entryDefs ? entryDefs[w] : 0); bits; bits &= bits - 1)
        work[tail++] = int32_t(w * 64 + __builtin_ctzll(bits));
    while (head < tail) {
      const armir_Bitset* frontier = s.frontier(g->order_[work[head++]]);
      for (uint32_t w = 0; w < s.words; ++w)
        for (uint64_t bits = frontier->bits_[w] & ~hasPhi[w]; bits; bits &= bits - 1) {
          const int32_t d = int32_t(w * 64 + __builtin_ctzll(bits));
          if (d >= s.nodes) break;
          armir_Node* node = g->order_[d];
          uint32_t preds = 0;
          for (armir_Edge* e = node->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) ++preds;
          s.region->createPhi(node, x, preds);
          has.set(d);
          if (!q.test(d)) {
            q.set(d);
            work[tail++] = d;
          }
        }
    }
  }
  mem_Free(work);
  mem_Free(queued);
  mem_Free(hasPhi);
}

// Whether the node's code starts with an entry definition of every guest register, in the
// order armir_Region::createEntryDefs gives them.
bool StartsWithAllEntryDefs(const armir_Node* n) {
  const armir_Oper* o = n->first_->next_;
  if (!o || o->opcode_ != ARMIR_OP_EDEF) return false;
  const armir_Def* d = o->dsts_;
  for (uint32_t i = 0; i < kArmirEntryDefRegs; ++i, d = d->next_) {
    const armir_Reg want = i < 16 ? armir_MakeReg(ARMIR_REG_SIMDG, i) : armir_MakeReg(ARMIR_REG_QG, i - 16);
    if (!d || d->reg_ != want) return false;
  }
  return d == nullptr;
}

}  // namespace

void armir_DefUse::build(armir_Region* region, bool keepEntryDefs) {
  armir_Cfg* g = &region->cfg_;
  armir_DefUseState s{};
  s.region = region;
  s.graph = g;
  g->numberNodes();
  g->computeDominators();
  s.nodes = g->orderCount_;
  s.words = uint32_t((s.nodes + 63) / 64);
  if (s.words == 0) s.words = 1;
  Frontiers(s);
  s.marker = armir_Cfg::allocMarker(&g->nodeMarkers_);
  for (uint32_t k = 0; k < kKinds; ++k) {
    s.count[k] = (kArmirCountedKinds >> k) & 1 ? region->regs_.count(k) : 0;
    s.defBlocks[k] = ZeroedWords(size_t(s.count[k]) * s.words);
    s.stacks[k] = reinterpret_cast<StackCell**>(ZeroedWords(s.count[k]));
    s.named[k] = ZeroedWords((s.count[k] + 63) / 64);
  }

  // Every use no definition reaches is the START node's entry definition; every entry node
  // starts by defining all guest registers.
  s.entryDef = region->createOperN(ARMIR_OP_EDEF, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, g->start_->first_->next_);
  s.entryNodes = ZeroedWords(s.words);
  for (armir_Edge* e = g->start_->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
    if (!e->to_->first_) continue;
    if (!(keepEntryDefs && StartsWithAllEntryDefs(e->to_))) region->createEntryDefs(e->to_, true);
    // Either way the node's code starts with an all-register entry definition now.
    if (const int32_t b = s.number(e->to_); b >= 0) s.entryNodes[b >> 6] |= uint64_t(1) << (b & 63);
  }

  s.readBase = {s.entryDef, nullptr, nullptr};
  GlobalNames(s);
  for (uint32_t i = 0; i < kArmirEntryDefRegs; ++i) {
    const armir_Reg r = i < 16 ? armir_MakeReg(ARMIR_REG_SIMDG, i) : armir_MakeReg(ARMIR_REG_QG, i - 16);
    if (armir_RegIndex(r) < s.count[armir_RegKindOf(r)] && s.top(r)) s.readEntry[s.readEntryCount++] = r;
  }
  PlacePhis(s);
  LinkWalk(s, g->start_, nullptr);
  region->removeDeadPhis();
  region->flags_ |= ARMIR_REGION_DEFUSE;

  // Only the phis and the links stay.
  for (void* b = s.cellBlocks; b;) {
    void* next = *static_cast<void**>(b);
    mem_Free(b);
    b = next;
  }
  for (uint32_t k = 0; k < kKinds; ++k) {
    mem_Free(s.defBlocks[k]);
    mem_Free(s.stacks[k]);
    mem_Free(s.named[k]);
  }
  if (s.names) mem_Free(s.names);
  mem_Free(s.entryNodes);
  g->nodeAttrFree_ |= 1u << s.frontierAttr;
  g->releaseNodeMarker(s.marker);
  g->releaseNumbering();
}
