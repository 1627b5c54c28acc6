#include "optimizer/passes/armopt_flagsopt.h"

#include "defs/msem_macrocall.h"
#include "ir/msem_macrocall_desc.h"
#include "ir/qir_tables.h"
#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/mem_alloc.h"
#include "optimizer/passes/armopt_flagsexpand.h"
#include "option/option.h"
#include "qlibc/qlibc_string.h"

namespace {

constexpr uint32_t kAllX86 = kQirX86Flags;
constexpr uint32_t kAnyFlag = 0x7F;
constexpr uint32_t kChunk = 32;

armir_Reg QG(uint32_t n) { return armir_MakeReg(ARMIR_REG_QG, n); }
armir_Reg R(uint32_t n) { return armir_MakeReg(ARMIR_REG_R, n); }

bool IsShiftKind(uint32_t kind) { return kind >= QIR_OCP_X86_SAR8 && kind <= QIR_OCP_X86_SHD64; }
bool IsCmpKind(uint32_t kind) { return kind >= QIR_OCP_CMP8 && kind <= QIR_OCP_CMP64; }
// Kinds whose lazy computation phase 8 may choose although a reader needs CF from the bytes.
bool IsLateLazyKind(uint32_t kind) {
  return (kind >= QIR_OCP_LOGIC8 && kind <= QIR_OCP_LOGIC64) || (kind >= QIR_OCP_TEST8 && kind <= QIR_OCP_TEST64) ||
         (kind >= QIR_OCP_X86_INC8 && kind <= QIR_OCP_X86_DEC64);
}

template <typename T>
struct Vec {
  T* data_ = nullptr;
  uint32_t n_ = 0, cap_ = 0;
  void push(T v) {
    if (n_ == cap_) {
      T* d = static_cast<T*>(mem_Alloc(uint32_t((cap_ + kChunk) * sizeof(T))));
      if (n_) qlibc_memcpy(d, data_, n_ * sizeof(T));
      if (data_) mem_Free(data_);
      data_ = d;
      cap_ += kChunk;
    }
    data_[n_++] = v;
  }
  T pop() { return data_[--n_]; }
  void release() {
    if (data_) mem_Free(data_);
    data_ = nullptr;
    n_ = cap_ = 0;
  }
};

struct armopt_FlagRecord;

struct FlagItem {
  armopt_FlagRecord* rec_;
  FlagItem* next_;
};

// One per oper that touches guest flags, and one per begin oper where flags from several
// places meet (merge_): a node with two or more predecessors, none, or a guest entry.
struct armopt_FlagRecord {
  armir_Oper* oper_;
  uint32_t live_;     // flags live just before the oper
  uint32_t defined_;
  uint32_t read_;
  uint8_t exitOnly_;  // only exits need the flags this record provides
  uint8_t needsBytes_;
  uint8_t partial_;   // the definition may leave flags unchanged
  uint8_t merge_;
  uint8_t exit_;
  uint8_t entry_;     // a merge whose flags may come from outside the region
  armopt_FlagRecord* reachingDef_;  // a definition or a merge
  FlagItem* users_;
  FlagItem* incoming_;  // merges: what reaches the end of each predecessor
  armopt_FlagRecord* nextAll_;
};

// Records and list items come from chunks of 32 that all go back when the stage ends.
template <typename T>
struct ChunkPool {
  struct Chunk {
    Chunk* next_;
    T items_[kChunk];
  };
  Chunk* chunks_ = nullptr;
  uint32_t used_ = kChunk;
  T* alloc() {
    if (used_ == kChunk) {
      Chunk* c = static_cast<Chunk*>(mem_Alloc(sizeof(Chunk)));
      c->next_ = chunks_;
      chunks_ = c;
      used_ = 0;
    }
    T* t = &chunks_->items_[used_++];
    __builtin_memset(t, 0, sizeof *t);
    return t;
  }
  void release() {
    while (chunks_) {
      Chunk* next = chunks_->next_;
      mem_Free(chunks_);
      chunks_ = next;
    }
    used_ = kChunk;
  }
};

using Rec = armopt_FlagRecord;

struct FlagsOpt {
  armir_Region* r_;
  armir_Cfg* cfg_;
  ChunkPool<Rec> recs_;
  ChunkPool<FlagItem> items_;
  Rec* allHead_ = nullptr;
  Rec* allTail_ = nullptr;
  Vec<Rec*> merges_;
  Vec<armir_Edge*> work_;
  Vec<armir_Node*> chain_;
  uint32_t operMark_ = 0, operAttr_ = 0, nodeMark_ = 0, nodeAttr_ = 0;

  // ---- Records

  Rec* RecOf(const armir_Oper* o) const {
    return armir_Cfg::isMarked(o->markers_, operMark_) ? reinterpret_cast<Rec*>(o->tmpAttrs_[operAttr_]) : nullptr;
  }
  Rec* NewRec(armir_Oper* o) {
    Rec* rec = recs_.alloc();
    rec->oper_ = o;
    rec->exitOnly_ = 1;
    armir_Cfg::mark(o->markers_, operMark_);
    o->tmpAttrs_[operAttr_] = reinterpret_cast<uint64_t>(rec);
    return rec;
  }
  void AddItem(FlagItem** list, Rec* rec) {
    FlagItem* it = items_.alloc();
    it->rec_ = rec;
    it->next_ = *list;
    *list = it;
  }

  bool Literal(const armir_Opnd* p, uint64_t* v) const {
    if (!p || !armir_IsLiteral(p->reg_)) return false;
    *v = r_->literalOf(p->reg_);
    return true;
  }

  // The masks of an oper that touches guest flags; false for the transparent ones.
  bool Classify(const armir_Oper* o, Rec* out) const {
    uint64_t v = 0;
    switch (o->opcode_) {
      case ARMIR_OP_CALCGF: {
        out->needsBytes_ = 1;
        if (!Literal(o->src1(), &v) || v >= kQirOcpCount) {
          // Not one this stage understands: it reads every flag and may keep any.
          out->read_ = kAnyFlag;
          return true;
        }
        const uint32_t kind = uint32_t(v);
        const qir_OcpDesc& d = kQirOcpDescs[kind];
        out->defined_ = uint32_t(d.defined_);
        out->read_ = d.taken_;
        if (IsShiftKind(kind)) {
          // A count in a register may be 0 at run time: the flags then pass unchanged.
          if (Literal(o->src3(), &v)) {
            out->read_ = 0;
          } else {
            out->partial_ = 1;
          }
        } else if (kind == QIR_OCP_SETFLAG) {
          if (Literal(o->src2(), &v) && v < kQirFlagBitCount) {
            out->defined_ = 1u << v;
          } else {
            out->defined_ = kAllX86;
            out->read_ = kAnyFlag;
            out->partial_ = 1;
          }
        }
        return true;
      }
      case ARMIR_OP_GF2ZF:
        out->read_ = Literal(o->src1(), &v) && v < kQirCondCount ? kQirConds[v].reads_ : kAnyFlag;
        return true;
      case ARMIR_OP_MCALL: {
        if (!Literal(o->src1(), &v) || v >= uint64_t(kMsemMacrocallCount)) {
          out->exit_ = 1;
          out->read_ = kAllX86;
          return true;
        }
        const msem_MacrocallDesc& d = kMacrocallDescs[v];
        if (d.category_ & 1) {
          out->exit_ = 1;
          out->read_ = r_->flagsLiveAtExit(o);
          return true;
        }
        out->defined_ = d.flagsWritten_;
        out->read_ = d.flagsRead_;
        out->needsBytes_ = 1;
        out->partial_ = (d.category_ >> 3) & 1;
        return out->defined_ != 0 || out->read_ != 0;
      }
      case ARMIR_OP_MEXIT: case ARMIR_OP_LEAVE: case ARMIR_OP_CLEAVE: case ARMIR_OP_CALL: case ARMIR_OP_DCALL:
      case ARMIR_OP_GETRC: case ARMIR_OP_GETRC_RET: case ARMIR_OP_GETDJC: case ARMIR_OP_GETDCC:
        out->exit_ = 1;
        out->read_ = r_->flagsLiveAtExit(o);
        return true;
      case ARMIR_OP_MFALLBACK:
        out->read_ = Literal(o->src3(), &v) && v < uint64_t(kMsemMacrocallCount) ? kMacrocallDescs[v].flagsRead_ : kAnyFlag;
        return true;
      case ARMIR_OP_LDR: {
        bool isLoad = false;
        int64_t off = 0;
        if (!(o->attrs() & ARMIR_ATTR_HOST) || !armir_IsHostFrameAccess(r_, o, &isLoad, &off) || !isLoad) return false;
        if (off < int64_t(kArmirFrameFlagBytes) || off >= int64_t(kArmirFrameFlagBytes + kQirFlagBitCount)) return false;
        out->read_ = 1u << (off - kArmirFrameFlagBytes);
        out->needsBytes_ = 1;
        return true;
      }
      default:
        return false;
    }
  }

  // ---- Scanning

  // The definition becomes the reaching definition of every pending oper and one of the
  // incoming definitions of every pending merge. Without one (a cycle no path enters) the
  // pending merges take their flags from outside.
  void armopt_FlagsLinkPending(Rec* def, Vec<Rec*>* pending) {
    for (uint32_t i = 0; i < pending->n_; ++i) {
      Rec* p = pending->data_[i];
      if (!def) {
        if (p->merge_) p->entry_ = 1;
        continue;
      }
      if (p->merge_) AddItem(&p->incoming_, def);
      else p->reachingDef_ = def;
      AddItem(&def->users_, p);
    }
    pending->n_ = 0;
  }

  Rec* NodeResult(const armir_Node* n) const { return reinterpret_cast<Rec*>(n->tmpAttrs_[nodeAttr_]); }
  void SetNodeResult(armir_Node* n, Rec* rec) { n->tmpAttrs_[nodeAttr_] = reinterpret_cast<uint64_t>(rec); }

  static uint32_t PredCount(const armir_Node* n, armir_Node** only) {
    uint32_t c = 0;
    for (armir_Edge* e = n->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
      *only = e->from_;
      ++c;
    }
    return c;
  }

  // Walks the node backwards, and on through single predecessors, creating the records and
  // linking each reader to what reaches it; every node walked remembers the definition (or
  // merge) whose flags reach its end.
  void armopt_FlagsScanNode(armir_Node* p, Vec<Rec*>* pending) {
    const uint32_t chainStart = chain_.n_;
    Rec* tail = nullptr;
    for (armir_Node* cur = p;;) {
      if (armir_Cfg::isMarked(cur->markers_, nodeMark_)) {
        tail = NodeResult(cur);
        armopt_FlagsLinkPending(tail, pending);
        break;
      }
      armir_Cfg::mark(cur->markers_, nodeMark_);
      chain_.push(cur);
      Rec* met = nullptr;
      if (cur->first_ && cur->last_) {
        for (armir_Oper* o = cur->last_; o && o != cur->first_; o = o->prev_) {
          Rec tmp;
          __builtin_memset(&tmp, 0, sizeof tmp);
          if (!Classify(o, &tmp)) continue;
          Rec* rec = NewRec(o);
          rec->live_ = 0;
          rec->defined_ = tmp.defined_;
          rec->read_ = tmp.read_;
          rec->needsBytes_ = tmp.needsBytes_;
          rec->partial_ = tmp.partial_;
          rec->exit_ = tmp.exit_;
          if (allTail_) allTail_->nextAll_ = rec;
          else allHead_ = rec;
          allTail_ = rec;
          if (rec->defined_ != 0) {
            armopt_FlagsLinkPending(rec, pending);
            if (!met) met = rec;
            if (rec->read_ == 0 && !rec->partial_ && (rec->defined_ & kAllX86) == kAllX86) continue;
            pending->push(rec);
          } else if (rec->read_ != 0) {
            pending->push(rec);
          }
        }
      }
      SetNodeResult(cur, met);
      armir_Node* only = nullptr;
      const uint32_t preds = PredCount(cur, &only);
      if (preds != 1 || cur->guestEntry_ || !cur->first_) {
        Rec* m = cur->first_ ? NewRec(cur->first_) : recs_.alloc();
        m->merge_ = 1;
        m->exitOnly_ = 1;
        m->entry_ = cur->guestEntry_ || preds == 0;
        merges_.push(m);
        armopt_FlagsLinkPending(m, pending);
        for (armir_Edge* e = cur->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) work_.push(e);
        tail = m;
        break;
      }
      cur = only;
    }
    // From the top of the chain down: a node's own last definition, else what reaches it.
    for (uint32_t i = chain_.n_; i > chainStart; --i) {
      armir_Node* n = chain_.data_[i - 1];
      if (Rec* met = NodeResult(n)) tail = met;
      SetNodeResult(n, tail);
    }
    chain_.n_ = chainStart;
  }

  void StartingPoints() {
    const uint32_t m = armir_Cfg::allocMarker(&cfg_->nodeMarkers_);
    armir_Node* stop = cfg_->stop_;
    for (armir_Edge* e = stop->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) armir_MarkReachingNodes(e->from_, m);
    for (armir_Edge* e = stop->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) work_.push(e);
    for (armir_Node* n = cfg_->nodesHead_; n; n = n->next_) {
      if (n == stop || armir_Cfg::isMarked(n->markers_, m) || !n->succs_[ARMIR_EDGE_FLOW].head_) continue;
      work_.push(n->succs_[ARMIR_EDGE_FLOW].head_);
      armir_MarkReachingNodes(n, m);
    }
    cfg_->releaseNodeMarker(m);
  }

  void Scan() {
    Vec<Rec*> pending;
    for (uint32_t i = 0; i < work_.n_; ++i) {
      armir_Edge* e = work_.data_[i];
      pending.n_ = 0;
      if (e->to_->first_)
        if (Rec* m = RecOf(e->to_->first_); m && m->merge_) pending.push(m);
      armopt_FlagsScanNode(e->from_, &pending);
    }
    pending.release();
  }

  // ---- Liveness

  void armopt_FlagsPropagateLive(Rec* start) {
    struct Step {
      Rec* rec;
      uint32_t incoming;
    };
    Vec<Step> stack;
    stack.push({start, 0});
    while (stack.n_) {
      const Step s = stack.pop();
      Rec* x = s.rec;
      if (x->merge_) {
        if ((s.incoming & ~x->live_) == 0) continue;
        x->live_ |= s.incoming;
        for (FlagItem* it = x->incoming_; it; it = it->next_) stack.push({it->rec_, x->live_});
        continue;
      }
      const uint32_t m = x->partial_ ? s.incoming : x->read_ | (s.incoming & ~x->defined_);
      if ((m & ~x->live_) == 0) continue;
      x->live_ |= m;
      if (x->reachingDef_) stack.push({x->reachingDef_, x->live_});
    }
    stack.release();
  }

  void armopt_FlagsClearExitOnly(Rec* def) {
    Vec<Rec*> stack;
    stack.push(def);
    while (stack.n_) {
      Rec* x = stack.pop();
      if (!x->merge_) {
        x->exitOnly_ = 0;
        continue;
      }
      if (!x->exitOnly_) continue;
      x->exitOnly_ = 0;
      for (FlagItem* it = x->incoming_; it; it = it->next_) stack.push(it->rec_);
    }
    stack.release();
  }

  // ---- Region entry

  armir_Oper* Mov(armir_Reg src, armir_Reg dst, armir_Oper* before) {
    if (armir_IsCounted(dst)) r_->regs_.makePresent(dst);
    if (armir_IsCounted(src)) r_->regs_.makePresent(src);
    armir_Oper* o = r_->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &src, 1, &dst, 1, before);
    o->guestAddr_ = ~uint64_t(0);
    return o;
  }

  // The runtime's lazy flags, needed inside: materialise the live ones at the node's start,
  // with a poll point after the macrocall that resumes at the node.
  void MaterialiseAtEntry(armir_Node* n, uint32_t live) {
    armir_Oper* at = n->first_->next_;
    for (uint32_t i = 0; i < 3; ++i) r_->regs_.makePresent(R(i));
    Mov(QG(QIR_QG_FLAGS_ARG1), R(0), at);
    Mov(QG(QIR_QG_FLAGS_ARG2), R(1), at);
    Mov(r_->makeLiteral(live), R(2), at);
    armir_Oper* call = r_->createMcall(kMsemCalcFlagsOcp, at);
    call->guestAddr_ = ~uint64_t(0);
    Mov(r_->makeLiteral(0), QG(QIR_QG_FLAGS_OPCODE), at);
    const armir_Reg v = r_->newVReg();
    armir_Oper* vpi = r_->createOperDsts(ARMIR_OP_VPI, gArmirDefaultAttrs, &v, 1, at);
    vpi->guestAddr_ = ~uint64_t(0);
    armir_CompCode* cc = r_->attachCompCode(vpi);
    cc->guestAddrKind_ = 1;
    cc->qgWritten_ |= uint64_t(1) << QIR_QG_EIP;
    cc->guestAddr1_ = n->guestAddr_;
  }

  void RegionEntry() {
    for (armir_Edge* e = cfg_->start_->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
      armir_Node* n = e->to_;
      if (!n->first_ || !n->last_) continue;
      Rec* m = RecOf(n->first_);
      if (!m || !m->merge_ || m->exitOnly_ || (m->live_ & kAnyFlag) == 0) continue;
      MaterialiseAtEntry(n, m->live_ & kAnyFlag);
    }
  }

  // ---- Lazy webs

  struct Web {
    Vec<Rec*> defs;
    Vec<Rec*> uses;
    Vec<Rec*> merges;        // the merges inside the web
    Vec<Rec*> exitOnlyMerges;  // the exit-only merges its flags reach
    bool entry = false;
    bool exitOnly = false;
    void release() {
      defs.release();
      uses.release();
      merges.release();
      exitOnlyMerges.release();
    }
  };

  void armopt_FlagsCollectWeb(Rec* start, Web* w, uint32_t marker) {
    struct Item {
      Rec* rec;
      bool asUser;
    };
    Vec<Item> stack;
    stack.push({start, false});
    while (stack.n_) {
      const Item it = stack.pop();
      Rec* x = it.rec;
      if (x->merge_) {
        if (x->live_ == 0) continue;
        if (x->exitOnly_) {
          w->exitOnly = true;
          bool seen = false;
          for (uint32_t i = 0; i < w->exitOnlyMerges.n_ && !seen; ++i) seen = w->exitOnlyMerges.data_[i] == x;
          if (!seen) w->exitOnlyMerges.push(x);
          continue;
        }
        if (!x->oper_ || armir_Cfg::isMarked(x->oper_->markers_, marker)) {
          if (!x->oper_) w->entry = true;
          continue;
        }
        armir_Cfg::mark(x->oper_->markers_, marker);
        w->merges.push(x);
        if (x->entry_) w->entry = true;
        for (FlagItem* i = x->incoming_; i; i = i->next_) stack.push({i->rec_, false});
        for (FlagItem* i = x->users_; i; i = i->next_) stack.push({i->rec_, true});
        continue;
      }
      if (it.asUser) {
        if (x->live_ != 0) w->uses.push(x);
        continue;
      }
      if (armir_Cfg::isMarked(x->oper_->markers_, marker)) continue;
      armir_Cfg::mark(x->oper_->markers_, marker);
      w->defs.push(x);
      for (FlagItem* i = x->users_; i; i = i->next_) stack.push({i->rec_, true});
    }
    stack.release();
  }

  uint32_t KindOf(const armir_Oper* o) const { return uint32_t(r_->literalOf(o->src1()->reg_)); }
  int64_t CountOf(const armir_Oper* o, uint32_t kind) const {
    uint64_t v;
    return IsShiftKind(kind) && Literal(o->src3(), &v) ? int64_t(v) : -1;
  }
  static void SetGfState(armir_Oper* o, uint32_t state) {
    armir_OperAttrs a = o->attrs() & ~(armir_OperAttrs(3) << ARMIR_ATTR_GFSTATE_SHIFT);
    o->setAttrs(a | armir_OperAttrs(state) << ARMIR_ATTR_GFSTATE_SHIFT);
  }
  uint32_t HostCondFor(const armir_Oper* gf2zf, uint32_t kind, int64_t count) {
    uint64_t cond;
    if (!Literal(gf2zf->src1(), &cond)) return kArmoptNoHostCond;
    const armir_Reg none[2] = {r_->makeLiteral(0), r_->makeLiteral(0)};
    return armopt_ChooseHostCondition(uint32_t(cond), kind, count, false, none, r_, nullptr);
  }

  // Whether the record's oper is a calcgf that can take part in a lazy web.
  bool LazyCapableDef(const Rec* d) const {
    uint64_t v;
    return d->oper_->opcode_ == ARMIR_OP_CALCGF && !d->partial_ && Literal(d->oper_->src1(), &v) &&
           v < kQirOcpCount && d->oper_->src2() && d->oper_->src3() && d->oper_->src3()->next_;
  }

  void LazyWeb(Rec* start, uint32_t marker) {
    Web w;
    armopt_FlagsCollectWeb(start, &w, marker);
    if (!w.entry && (w.uses.n_ != 0 || w.exitOnly)) DecideWeb(&w);
    w.release();
  }

  void DecideWeb(Web* w) {
    // One kind and one shift count; compares of different widths compare as the widest.
    uint32_t kind = 0;
    int64_t count = -1;
    bool mixed = false;
    for (uint32_t i = 0; i < w->defs.n_; ++i) {
      Rec* d = w->defs.data_[i];
      if (!LazyCapableDef(d)) return;
      const uint32_t k = KindOf(d->oper_);
      const int64_t c = CountOf(d->oper_, k);
      if (i == 0) {
        kind = k;
        count = c;
        continue;
      }
      if (k == kind && c == count) continue;
      if (!IsCmpKind(k) || !IsCmpKind(kind)) return;
      mixed = true;
      kind = k == QIR_OCP_CMP64 || kind == QIR_OCP_CMP64 ? QIR_OCP_CMP64 : QIR_OCP_CMP32;
    }
    if (w->defs.n_ == 0) return;
    const uint32_t defined = w->defs.data_[0]->defined_;
    uint32_t widen = w->exitOnly ? 3 : 7;
    // Where only exits read the flags after a merge, the state goes onto the edges this
    // web's flags take into the merge, when each can hold it.
    Vec<armir_Edge*> edges;
    const bool onEdges = w->exitOnly && MergeEdges(w, &edges);
    uint32_t state = w->exitOnly && !onEdges ? ARMOPT_GF_LAZY_STATE : ARMOPT_GF_LAZY_REGS;
    if (!DecideUses(w, kind, count, mixed, defined, &widen, &state)) {
      edges.release();
      return;
    }
    if (state == ARMOPT_GF_LAZY_REGS) {
      for (uint32_t i = 0; i < edges.n_; ++i) edges.data_[i] = EdgeForState(edges.data_[i]);
    } else {
      edges.n_ = 0;
    }
    SetWeb(w, kind, count, mixed, widen, state, &edges);
    edges.release();
  }

  bool InWeb(const Web* w, const Rec* r) const {
    for (uint32_t i = 0; i < w->defs.n_; ++i)
      if (w->defs.data_[i] == r) return true;
    for (uint32_t i = 0; i < w->merges.n_; ++i)
      if (w->merges.data_[i] == r) return true;
    return false;
  }

  // The predecessor edges of the web's exit-only merges whose end the web's flags reach; false
  // when one of them cannot take the state: it leaves from outside the graph's code, or
  // carries no branch of its own although its node has other successors, or would need a
  // node of its own inside a loop.
  bool MergeEdges(const Web* w, Vec<armir_Edge*>* edges) const {
    for (uint32_t i = 0; i < w->exitOnlyMerges.n_; ++i) {
      const Rec* m = w->exitOnlyMerges.data_[i];
      if (!m->oper_ || !m->oper_->node_) return false;
      armir_Node* n = m->oper_->node_;
      for (armir_Edge* e = n->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
        armir_Node* p = e->from_;
        if (!InWeb(w, NodeResult(p))) continue;
        if (!p->first_ || !p->last_) return false;
        const bool alone = p->succs_[ARMIR_EDGE_FLOW].head_ == p->succs_[ARMIR_EDGE_FLOW].tail_;
        const bool branch = e->oper_ && (e->oper_->opcode_ == ARMIR_OP_BRANCH || e->oper_->opcode_ == ARMIR_OP_CBRANCH);
        if (!alone && (!branch || n->loop_ || n->guestEntry_)) return false;
        edges->push(e);
      }
    }
    return true;
  }

  // The edge itself when its node has no other successor, else a new node on it (a branch
  // to the merge's node) whose edge in replaces it.
  armir_Edge* EdgeForState(armir_Edge* e) {
    armir_Node* p = e->from_;
    if (p->succs_[ARMIR_EDGE_FLOW].head_ == p->succs_[ARMIR_EDGE_FLOW].tail_) return e;
    armir_Node* n = e->to_;
    armir_Oper* b = e->oper_;
    armir_Node* x = cfg_->createNode();
    const uint64_t at = n->first_ ? n->first_->guestAddr_ : n->guestAddr_;
    armir_Oper* end = r_->createOperN(ARMIR_OP_END, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, nullptr);
    end->node_ = x;
    x->last_ = end;
    armir_Oper* begin = r_->createOperN(ARMIR_OP_BEGIN, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, end);
    begin->guestAddr_ = at;
    x->first_ = begin;
    x->guestAddr_ = n->guestAddr_;
    armir_Oper* br = r_->createOperN(ARMIR_OP_BRANCH, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, end);
    br->guestAddr_ = b->guestAddr_;
    armir_CompCode* cc = r_->attachCompCode(br);
    cc->guestAddrKind_ = 1;
    cc->qgWritten_ |= uint64_t(1) << QIR_QG_EIP;
    cc->guestAddr1_ = n->guestAddr_;
    armir_Edge* out = cfg_->createEdge(x, n, ARMIR_EDGE_FLOW);
    out->oper_ = br;
    br->target_ = out;
    armir_Edge* in = cfg_->createEdge(p, x, ARMIR_EDGE_FLOW);
    in->oper_ = b;
    in->kind_ = e->kind_;
    b->target_ = in;
    cfg_->removeEdge(e);
    // Outside every loop, as the merge's node: the same parent in the loop tree.
    if (armir_Edge* parent = n->preds_[ARMIR_EDGE_LOOP].head_) cfg_->createLoopEdge(parent->from_, x);
    cfg_->domValid_ = 0;
    SetNodeResult(x, NodeResult(p));
    return out;
  }

  bool DecideUses(Web* w, uint32_t kind, int64_t count, bool mixed, uint32_t defined, uint32_t* widenOut,
                  uint32_t* stateOut) {
    uint32_t widen = *widenOut;
    const uint32_t state = *stateOut;
    bool exitReads = w->exitOnly;
    for (uint32_t i = 0; i < w->uses.n_; ++i) {
      Rec* u = w->uses.data_[i];
      if (u->needsBytes_) return false;
      // An exit takes the lazy state from the guest registers: the web keeps its operands in
      // the lazy-operand registers all the same and writes the state just before each exit
      // (armopt_FlagsSaveLazyState), so that a loop whose closing compare only the code after the loop
      // reads holds no lazy state in its body. Into an exit-only merge, where other webs'
      // flags may meet this one's, the state goes onto this web's edges (MergeEdges), or,
      // where one cannot take it, the definitions write it themselves.
      if (u->exit_) {
        widen &= ~4u;
        exitReads = true;
        continue;
      }
      // A fallback macrocall reads the host flags of its own compare and the guest flags
      // from their bytes: its web stays materialised.
      if (u->oper_->opcode_ != ARMIR_OP_GF2ZF) return false;
      if ((u->read_ & ~defined) != 0) return false;
      if (HostCondFor(u->oper_, kind, count) == kArmoptNoHostCond) return false;
      if (mixed) {
        uint64_t x = 0;
        Literal(u->oper_->src1(), &x);
        if (x >= 14) widen = 0;
        else if (x >= 10) widen &= 6;
        else if (x >= 6) widen &= 5;
        else if (x >= 2) widen &= 4;
      }
    }
    // A widened compare gives only the conditions its readers test; an exit reading the
    // lazy state would take every flag of the widened compare for the narrow one's.
    if (mixed && (widen == 0 || exitReads)) return false;
    *widenOut = widen;
    *stateOut = state;
    return true;
  }

  void SetWeb(Web* w, uint32_t kind, int64_t count, bool mixed, uint32_t widen, uint32_t state,
              const Vec<armir_Edge*>* edges) {
    const bool is64 = kind == QIR_OCP_CMP64;
    const uint32_t widenOp = (widen & 1) ? ARMIR_OP_UXT : (widen & 2) ? ARMIR_OP_SXT : ARMIR_OP_LSL;
    for (uint32_t i = 0; i < w->defs.n_; ++i) {
      armir_Oper* g = w->defs.data_[i]->oper_;
      SetGfState(g, state);
      const uint32_t own = KindOf(g);
      if (!mixed || own == kind) continue;
      const uint32_t width = 1u << (own - QIR_OCP_CMP8);
      armir_Opnd* ops[2] = {g->src2(), g->src3()};
      for (armir_Opnd* op : ops) {
        const armir_Reg v = r_->newVReg();
        armopt_FlagsWidenOperand(r_, widenOp, is64, op->reg_, width, v, g);
        r_->replaceSrcReg(op, v);
      }
      r_->replaceSrcReg(g->src1(), r_->makeLiteral(kind));
    }
    for (uint32_t i = 0; i < w->uses.n_; ++i) {
      armir_Oper* u = w->uses.data_[i]->oper_;
      if (w->uses.data_[i]->exit_) continue;
      SetGfState(u, state);
      r_->appendSrc(u, r_->makeLiteral(kind));
      if (IsShiftKind(kind)) r_->appendSrc(u, r_->makeLiteral(uint64_t(count)));
    }
    armopt_FlagsSaveLazyState(&w->defs, &w->uses, state, kind, edges);
  }

  // ---- Lazy state at compensation code

  static bool EndsGuestInstruction(const armir_Oper* n) {
    switch (n->opcode_) {
      case ARMIR_OP_VPI: case ARMIR_OP_BRANCH: case ARMIR_OP_CBRANCH: case ARMIR_OP_LEAVE: case ARMIR_OP_CLEAVE:
        return true;
      default:
        return n->compCode_ && n->compCode_->guestAddrKind_ == 0;
    }
  }

  void AddLazyStateMoves(armir_CompCode* cc, uint32_t state, uint32_t kind) {
    armir_Reg regs[2];
    const uint32_t n = armopt_LazyFlagOperandRegs(r_, state, kind, regs);
    const armir_Reg arg1 = QG(QIR_QG_FLAGS_ARG1), arg2 = QG(QIR_QG_FLAGS_ARG2), op = QG(QIR_QG_FLAGS_OPCODE);
    r_->regs_.makePresent(arg1);
    r_->regs_.makePresent(arg2);
    r_->regs_.makePresent(op);
    cc->addOper(ARMIR_OP_MOV, gArmirDefaultAttrs, &regs[0], nullptr, 1, &arg1, 1);
    if (n == 2) cc->addOper(ARMIR_OP_MOV, gArmirDefaultAttrs, &regs[1], nullptr, 1, &arg2, 1);
    if (state == ARMOPT_GF_LAZY_REGS) {
      const armir_Reg k = r_->makeLiteral(kind);
      cc->addOper(ARMIR_OP_MOV, gArmirDefaultAttrs, &k, nullptr, 1, &op, 1);
    }
  }

  // Writes the lazy state from the lazy-operand registers into the guest registers before
  // `at`: what an exit of a web kept in those registers reads.
  // Returns the first oper written; the opers take the guest address of `at`.
  armir_Oper* LazyStateBefore(armir_Oper* at, uint32_t kind) {
    armir_Reg regs[2];
    const uint32_t n = armopt_LazyFlagOperandRegs(r_, ARMOPT_GF_LAZY_REGS, kind, regs);
    armir_Oper* first = Mov(regs[0], QG(QIR_QG_FLAGS_ARG1), at);
    if (n == 2) Mov(regs[1], QG(QIR_QG_FLAGS_ARG2), at);
    Mov(r_->makeLiteral(kind), QG(QIR_QG_FLAGS_OPCODE), at);
    for (armir_Oper* o = first; o != at; o = o->next_) o->guestAddr_ = at->guestAddr_;
    return first;
  }

  // A leave inside a loop: the state would cost the loop's body its moves on every pass.
  // Outside loops too, a leave behind a branch of its own instruction (a conditional jump
  // whose one way leaves) would take the state onto the other way as well, since the state
  // goes before the instruction's first oper: a switch's range check before its indirect
  // jump pays it on every dispatch. The leave becomes a branch (conditional when it was; its
  // compensation code, if any, stays) to a node of its own outside the loop that leaves;
  // returns that node's leave.
  armir_Oper* LeaveOnItsOwn(armir_Oper* leave) {
    armir_Node* p = leave->node_;
    armir_Edge* e = leave->target_;
    armir_Opnd* target = leave->src1();
    if (!p || !e || e->to_ != cfg_->stop_ || !target || !armir_IsLiteral(target->reg_)) return nullptr;
    if (!p->loop_ && !BranchesBefore(leave)) return nullptr;
    armir_Edge* parent = cfg_->stop_->preds_[ARMIR_EDGE_LOOP].head_;
    if (!parent) return nullptr;
    armir_Node* x = cfg_->createNode();
    armir_Oper* end = r_->createOperN(ARMIR_OP_END, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, nullptr);
    end->node_ = x;
    x->last_ = end;
    armir_Oper* begin = r_->createOperN(ARMIR_OP_BEGIN, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, end);
    begin->guestAddr_ = leave->guestAddr_;
    x->first_ = begin;
    x->guestAddr_ = leave->guestAddr_;
    const armir_Reg t = target->reg_;
    armir_Oper* out = r_->createOperSrcs(ARMIR_OP_LEAVE, gArmirDefaultAttrs, &t, 1, end);
    out->guestAddr_ = leave->guestAddr_;
    // The new leave is a jump of its own, with the compensation code of one: it writes the
    // target as the guest's instruction pointer.
    armir_CompCode* cc = r_->attachCompCode(out);
    cc->guestAddrKind_ = 1;
    cc->qgWritten_ |= uint64_t(1) << QIR_QG_EIP;
    cc->guestAddr1_ = r_->literalOf(t);
    armir_Edge* toStop = cfg_->createEdge(x, cfg_->stop_, ARMIR_EDGE_FLOW);
    toStop->oper_ = out;
    out->target_ = toStop;
    armir_Edge* in = cfg_->createEdge(p, x, ARMIR_EDGE_FLOW);
    in->oper_ = leave;
    r_->removeSrc(leave, target);
    leave->opcode_ = ARMIR_OP_BRANCH;
    leave->target_ = in;
    cfg_->removeEdge(e);
    cfg_->createLoopEdge(parent->from_, x);
    cfg_->domValid_ = 0;
    SetNodeResult(x, NodeResult(p));
    return out;
  }

  // An indirect jump whose state was just written before `first`: a probe of the jump cache
  // for code that reads no flag goes before the state, as the block translator's jump with
  // flags pending does, so that the state costs only a jump to code that needs it. A stop in
  // the probe runs the jump again with the state written (the walk of armopt_FlagsSaveLazyState gives
  // its compensation code the moves).
  armir_Oper* ProbeBeforeState(armir_Oper* first) {
    armir_Oper* get = first;
    while (get && get->opcode_ != ARMIR_OP_END && get->opcode_ != ARMIR_OP_GETDJC) get = get->next_;
    if (!get || get->opcode_ != ARMIR_OP_GETDJC || !get->next_ || get->next_->opcode_ != ARMIR_OP_MEXIT) return nullptr;
    armir_Opnd* target = get->src1();
    if (!target || target->next_ || armir_IsLiteral(target->reg_) || (get->attrs() & ARMIR_ATTR_FLAGS_PENDING))
      return nullptr;
    // Between them only the state, the instruction's poll point and the move of the target
    // into eip, whose source the probe reads.
    armir_Reg src = target->reg_;
    for (armir_Oper* o = get->prev_; o != first->prev_; o = o->prev_) {
      if (!o || o->guestAddr_ != get->guestAddr_ || (o->compCode_ && o->opcode_ != ARMIR_OP_VPI)) return nullptr;
      for (const armir_Def* d = o->dsts_; d; d = d->next_) {
        if (d->reg_ != src) continue;
        if (o->opcode_ != ARMIR_OP_MOV || !o->src1() || armir_IsLiteral(o->src1()->reg_) || o->dsts_->next_) return nullptr;
        src = o->src1()->reg_;
      }
    }
    armir_Reg scratch[3];
    for (armir_Reg& v : scratch) v = r_->newVReg();
    armir_Oper* probe = r_->createOperN(ARMIR_OP_GETDJC, gArmirDefaultAttrs | ARMIR_ATTR_FLAGS_PENDING, &src, 1,
                                        scratch, 3, first);
    probe->guestAddr_ = get->guestAddr_;
    armir_CompCode* cc = r_->attachCompCode(probe);
    cc->guestAddrKind_ = 1;
    cc->qgWritten_ |= uint64_t(1) << QIR_QG_EIP;
    cc->guestAddr1_ = get->guestAddr_;
    return probe;
  }

  // Whether an oper of the leave's guest instruction before it branches elsewhere.
  static bool BranchesBefore(const armir_Oper* leave) {
    const armir_Oper* begin = leave->node_->first_;
    for (const armir_Oper* o = leave->prev_; o && o != begin && o->guestAddr_ == leave->guestAddr_; o = o->prev_)
      if (o->target_ && (o->opcode_ == ARMIR_OP_BRANCH || o->opcode_ == ARMIR_OP_CBRANCH)) return true;
    return false;
  }

  // The first oper of the exit's guest instruction, not before a definition of the web
  // (marked): the exits of one instruction (a return's lookups and its dispatch) and the
  // arguments of an exiting macrocall follow the state written there.
  static armir_Oper* ExitInstructionStart(armir_Oper* exit, uint32_t marker) {
    armir_Oper* o = exit;
    const armir_Oper* begin = o->node_ ? o->node_->first_ : nullptr;
    while (o->prev_ && o->prev_ != begin && o->prev_->guestAddr_ == exit->guestAddr_ &&
           !armir_Cfg::isMarked(o->prev_->markers_, marker))
      o = o->prev_;
    return o;
  }

  void armopt_FlagsSaveLazyState(const Vec<Rec*>* defs, const Vec<Rec*>* uses, uint32_t state, uint32_t kind,
                     const Vec<armir_Edge*>* edges = nullptr) {
    const uint32_t m = armir_Cfg::allocMarker(&r_->operMarkers_);
    for (uint32_t i = 0; i < defs->n_; ++i) armir_Cfg::mark(defs->data_[i]->oper_->markers_, m);
    Vec<armir_Oper*> stack;
    Vec<armir_Oper*> saved;
    // The edges into exit-only merges: the state before the branch that takes each.
    for (uint32_t i = 0; edges && i < edges->n_; ++i) {
      armir_Edge* e = edges->data_[i];
      armir_Oper* first = LazyStateBefore(ExitInstructionStart(e->oper_ ? e->oper_ : e->from_->last_, m), kind);
      stack.push(first->prev_);
    }
    for (uint32_t i = 0; i < uses->n_; ++i) {
      const Rec* u = uses->data_[i];
      if (u->exit_) {
        if (state != ARMOPT_GF_LAZY_REGS) continue;
        armir_Oper* exit = u->oper_;
        if (exit->opcode_ == ARMIR_OP_LEAVE)
          if (armir_Oper* own = LeaveOnItsOwn(exit)) exit = own;
        armir_Oper* at = ExitInstructionStart(exit, m);
        bool done = false;
        for (uint32_t j = 0; j < saved.n_ && !done; ++j) done = saved.data_[j] == at;
        if (done) continue;
        // A later exit of the instruction finds the state's first move as its start. The
        // exit's own compensation code runs after the moves: only the code before them
        // needs the state in its compensation code.
        armir_Oper* first = LazyStateBefore(at, kind);
        saved.push(first);
        // The jump's later exits find the probe as their instruction's start.
        if (armir_Oper* probe = ProbeBeforeState(first)) saved.push(probe);
        stack.push(first->prev_);
        continue;
      }
      armir_Oper* o = u->oper_;
      const armir_Oper* last = o->node_ ? o->node_->last_ : nullptr;
      while (o->next_ && o->next_ != last && !EndsGuestInstruction(o->next_) && o->next_->guestAddr_ == o->guestAddr_)
        o = o->next_;
      stack.push(o);
    }
    while (stack.n_) {
      for (armir_Oper* o = stack.pop(); o; o = o->prev_) {
        if (armir_Cfg::isMarked(o->markers_, m)) break;
        armir_Cfg::mark(o->markers_, m);
        if (o->compCode_) AddLazyStateMoves(o->compCode_, state, kind);
        if (o->node_ && o == o->node_->first_) {
          for (armir_Edge* e = o->node_->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_)
            if (e->from_->last_) stack.push(e->from_->last_);
          break;
        }
      }
    }
    stack.release();
    saved.release();
    armir_Cfg::releaseMarker(r_, m);
  }

  // ---- Late lazy definitions

  void LateLazy(Rec* d) {
    armir_Oper* g = d->oper_;
    if (armopt_GfStateOf(g->attrs()) != ARMOPT_GF_MATERIALISED || !LazyCapableDef(d)) return;
    const uint32_t kind = KindOf(g);
    if (!IsLateLazyKind(kind)) return;
    uint32_t needed = 0;
    for (FlagItem* i = d->users_; i; i = i->next_) needed |= i->rec_->live_;
    if (!(needed & QIR_FLAG_XC) || needed == QIR_FLAG_XC) return;
    Vec<Rec*> uses;
    bool ok = true;
    for (FlagItem* i = d->users_; i && ok; i = i->next_) {
      Rec* u = i->rec_;
      if (u->live_ == 0) continue;
      if (u->merge_) {
        ok = u->exitOnly_ || u->live_ == QIR_FLAG_XC;
      } else if (u->exit_) {
        ok = true;
      } else if (u->oper_->opcode_ == ARMIR_OP_GF2ZF) {
        ok = (u->read_ & ~d->defined_) == 0 && HostCondFor(u->oper_, kind, -1) != kArmoptNoHostCond;
        if (ok) uses.push(u);
      } else {
        ok = u->defined_ != 0 && u->live_ == QIR_FLAG_XC;
      }
    }
    if (ok) {
      if (kind < QIR_OCP_X86_INC8) {
        // x86 logical operations clear CF; its readers that need the byte find 0 there.
        const armir_Reg t = r_->newVReg();
        armir_Oper* mv = Mov(r_->makeLiteral(0), t, g);
        mv->guestAddr_ = g->guestAddr_;
        r_->regs_.makePresent(kArmirR31);
        r_->createHostFlagStore(0, t, g)->guestAddr_ = g->guestAddr_;
      }
      SetGfState(g, ARMOPT_GF_LAZY_STATE);
      for (uint32_t i = 0; i < uses.n_; ++i) {
        SetGfState(uses.data_[i]->oper_, ARMOPT_GF_LAZY_STATE);
        r_->appendSrc(uses.data_[i]->oper_, r_->makeLiteral(kind));
      }
      Vec<Rec*> defs;
      defs.push(d);
      armopt_FlagsSaveLazyState(&defs, &uses, ARMOPT_GF_LAZY_STATE, kind);
      defs.release();
    }
    uses.release();
  }

  // ---- Pending flags at stops

  // A fault stub where no reader follows the flags of the region's own last flag
  // computation (a loop's compare seen from the next pass's body) shows the guest what the
  // context holds, which is what the region came in with: no code keeps that computation's
  // state there, and none should in the main path. The compensation code of such a stop
  // writes the state from the computation's operands instead (the code generator binds
  // them, armopt_ccral), where they are guest registers the code since has not written or
  // short literals: their values at the stop are the ones the computation read, and the
  // stop writes its guest registers back anyway, so the main path keeps nothing more.

  // Whether the oper is a guest access, whose fault stops the guest where it stands. Poll
  // points and async stops keep what they showed: with their compensation code binding the
  // state the same way, a timer's signal in a compiled loop (tests/guest/
  // libc_loopflags_signal) now and then saw the flags of the pass before at the loop's head.
  bool IsStop(const armir_Oper* o) const {
    const armir_CompCode* cc = o->compCode_;
    if (!cc || cc->exit_ != o || RecOf(o)) return false;
    return armir_OpInfoOf(o->opcode_).group_ == ARMIR_GROUP_MEMORY && !(o->attrs() & ARMIR_ATTR_HOST);
  }

  // A flag computation whose state the stop can rebuild: a whole-flags kind of two plain
  // operands that takes nothing from the flags before it.
  bool RebuildableDef(const Rec* d) const {
    if (!d || d->merge_ || !d->oper_ || !LazyCapableDef(d)) return false;
    const uint32_t kind = KindOf(d->oper_);
    if (kind < QIR_OCP_ADD8 || kind > QIR_OCP_TEST64 || kQirOcpDescs[kind].taken_ != 0) return false;
    const armir_Opnd* operands[2] = {d->oper_->src2(), d->oper_->src3()};
    for (const armir_Opnd* p : operands) {
      const armir_Reg r = p->reg_;
      // A literal the stop makes with one move: a long one would share the main code's
      // literal table entry, whose placement the main code's words follow.
      if (armir_IsLiteral(r)) {
        const int64_t v = int64_t(r_->literalOf(r));
        if (v < -32768 || v > 32767) return false;
        continue;
      }
      if (armir_RegKindOf(r) != ARMIR_REG_QG || armir_RegIndex(r) == QIR_QG_FLAGS_ARG1 ||
          armir_RegIndex(r) == QIR_QG_FLAGS_ARG2 || armir_RegIndex(r) == QIR_QG_FLAGS_OPCODE)
        return false;
    }
    // A materialised computation that keeps every flag byte leaves the context right.
    if (armopt_GfStateOf(d->oper_->attrs()) == ARMOPT_GF_MATERIALISED) {
      uint32_t needed = 0;
      for (FlagItem* i = d->users_; i; i = i->next_) needed |= i->rec_->live_;
      uint64_t mask = 0;
      if (Literal(d->oper_->src3()->next_, &mask) && (mask & d->defined_ & needed & kAllX86) == kAllX86) return false;
    } else if (armopt_GfStateOf(d->oper_->attrs()) != ARMOPT_GF_LAZY_REGS) {
      return false;
    }
    return true;
  }

  // The definitions (and merges) whose flags reach the start of n.
  Rec* ReachingStart(const armir_Node* n) const {
    if (Rec* m = n->first_ ? RecOf(n->first_) : nullptr; m && m->merge_) return m;
    armir_Node* only = nullptr;
    return PredCount(n, &only) == 1 && only ? NodeResult(only) : nullptr;
  }

  // Whether n lies in the loop whose head is h (the loop tree's parents lead from n to h).
  static bool InLoopOf(const armir_Node* n, const armir_Node* h) {
    for (uint32_t depth = 0; n && depth < 256; ++depth) {
      if (n == h) return true;
      const armir_Edge* up = n->preds_[ARMIR_EDGE_LOOP].head_;
      n = up ? up->from_ : nullptr;
    }
    return false;
  }

  // The one computation whose flags reach o, or null when there are several forms, one the
  // stop cannot rebuild, or none of the region's own. Where o lies in a loop, flags that
  // come from outside it (the region's own before the loop, or those it came in with) reach
  // o only before the loop's computation has run once: that pass shows the loop's flags on
  // the values there instead.
  Rec* ReachingDef(armir_Oper* o) {
    Rec* start = nullptr;
    for (armir_Oper* p = o->prev_; p && p != o->node_->first_ && !start; p = p->prev_)
      if (Rec* r = RecOf(p); r && r->defined_ != 0) start = r;
    if (!start) start = ReachingStart(o->node_);
    const armir_Node* head = o->node_->loop_ ? o->node_->loop_->head_ : nullptr;
    Rec* def = nullptr;
    Vec<Rec*> stack;
    Vec<Rec*> seen;
    stack.push(start);
    bool ok = true, outside = false;
    while (stack.n_ && ok) {
      Rec* x = stack.pop();
      if (!x) {
        ok = false;
        break;
      }
      if (!x->merge_) {
        if (head && !(x->oper_->node_ && InLoopOf(x->oper_->node_, head))) outside = true;
        else if (!def) def = x;
        else if (!SameForm(def, x)) ok = false;
        continue;
      }
      bool done = false;
      for (uint32_t i = 0; i < seen.n_ && !done; ++i) done = seen.data_[i] == x;
      if (done) continue;
      seen.push(x);
      if (x->entry_ || !x->oper_) outside = true;
      for (FlagItem* i = x->incoming_; i; i = i->next_) stack.push(i->rec_);
    }
    stack.release();
    seen.release();
    if (!ok || !def || (outside && !head)) return nullptr;
    return def;
  }

  bool SameForm(const Rec* a, const Rec* b) const {
    if (!RebuildableDef(a) || !RebuildableDef(b) || KindOf(a->oper_) != KindOf(b->oper_)) return false;
    return a->oper_->src2()->reg_ == b->oper_->src2()->reg_ && a->oper_->src3()->reg_ == b->oper_->src3()->reg_;
  }

  static bool MayWriteGuestRegs(const armir_Oper* o) {
    if (o->opcode_ == ARMIR_OP_MCALL || o->opcode_ == ARMIR_OP_MFALLBACK || o->opcode_ == ARMIR_OP_CALL ||
        o->opcode_ == ARMIR_OP_DCALL)
      return true;
    return armir_OpInfoOf(o->opcode_).group_ == ARMIR_GROUP_STRING;
  }

  // Whether every way back from o to a computation of def's form (or the region's start,
  // or within o's loop to its way in) leaves its register operands unwritten, and o is not
  // inside the computation's own instruction (a stop there shows the flags before it).
  bool OperandsKept(armir_Oper* o, const Rec* def) {
    const armir_Node* head = o->node_->loop_ ? o->node_->loop_->head_ : nullptr;
    const armir_Reg regs[2] = {def->oper_->src2()->reg_, def->oper_->src3()->reg_};
    bool ok = true;
    auto isDef = [&](const armir_Oper* p) {
      const Rec* r = RecOf(p);
      return r && !r->merge_ && r->defined_ != 0;
    };
    // Scans back from p (inclusive) to the node's start; true when a computation ended it.
    auto scan = [&](const armir_Oper* p, const armir_Node* n) {
      for (; p && p != n->first_ && ok; p = p->prev_) {
        if (isDef(p)) {
          if (p->guestAddr_ == o->guestAddr_ && p->node_ == o->node_) ok = false;
          return true;
        }
        if (MayWriteGuestRegs(p)) ok = false;
        for (const armir_Def* d = p->dsts_; d && ok; d = d->next_)
          if (d->reg_ == regs[0] || d->reg_ == regs[1]) ok = false;
      }
      return false;
    };
    if (scan(o->prev_, o->node_) || !ok) return ok;
    const uint32_t m = armir_Cfg::allocMarker(&cfg_->nodeMarkers_);
    Vec<armir_Node*> stack;
    auto preds = [&](const armir_Node* n) {
      for (armir_Edge* e = n->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
        armir_Node* p = e->from_;
        if (armir_Cfg::isMarked(p->markers_, m) || (head && !InLoopOf(p, head))) continue;
        armir_Cfg::mark(p->markers_, m);
        stack.push(p);
      }
    };
    preds(o->node_);
    while (stack.n_ && ok) {
      armir_Node* n = stack.pop();
      if (!n->first_ || !n->last_) continue;  // the region's start
      if (!scan(n->last_->prev_, n) && ok) preds(n);
    }
    stack.release();
    cfg_->releaseNodeMarker(m);
    return ok;
  }

  void StateAtStops() {
    for (armir_Node* n = cfg_->nodesHead_; n; n = n->next_) {
      if (!n->first_ || !n->last_) continue;
      for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
        if (!IsStop(o)) continue;
        armir_CompCode* cc = o->compCode_;
        constexpr uint64_t kStateBits = uint64_t(1) << QIR_QG_FLAGS_ARG1 | uint64_t(1) << QIR_QG_FLAGS_ARG2 |
                                        uint64_t(1) << QIR_QG_FLAGS_OPCODE;
        if (cc->qgWritten_ & kStateBits) continue;
        const Rec* def = ReachingDef(o);
        if (!def || !RebuildableDef(def) || !OperandsKept(o, def)) continue;
        cc->stopFlagsKind_ = KindOf(def->oper_);
        const armir_Reg operands[2] = {def->oper_->src2()->reg_, def->oper_->src3()->reg_};
        for (uint32_t i = 0; i < 2; ++i) {
          const bool literal = armir_IsLiteral(operands[i]);
          cc->stopFlagsGuest_[i] = literal ? -1 : int32_t(armir_RegIndex(operands[i]));
          cc->stopFlagsLiteral_[i] = literal ? r_->literalOf(operands[i]) : 0;
        }
      }
    }
  }

  // ---- Masks

  void NarrowMask(Rec* d) {
    armir_Oper* g = d->oper_;
    armir_Opnd* maskOp = g->src3() ? g->src3()->next_ : nullptr;
    uint64_t old;
    if (!Literal(maskOp, &old)) return;
    uint32_t needed = 0;
    for (FlagItem* i = d->users_; i; i = i->next_) needed |= i->rec_->live_;
    const uint64_t mask = old & d->defined_ & needed;
    if (mask == 0) {
      // A lazy computation keeps its operands for its readers whatever its mask says.
      if (armopt_GfStateOf(g->attrs()) != ARMOPT_GF_MATERIALISED) return;
      if (g->compCode_) r_->deleteCompCode(g);
      r_->deleteOper(g);
      return;
    }
    if (mask != old) r_->replaceSrcReg(maskOp, r_->makeLiteral(mask));
  }

  void Run() {
    cfg_ = &r_->cfg_;
    operMark_ = armir_Cfg::allocMarker(&r_->operMarkers_);
    operAttr_ = armir_Cfg::allocTmpAttr(&r_->operAttrFree_);
    nodeMark_ = armir_Cfg::allocMarker(&cfg_->nodeMarkers_);
    nodeAttr_ = armir_Cfg::allocTmpAttr(&cfg_->nodeAttrFree_);

    StartingPoints();
    Scan();
    for (Rec* x = allHead_; x; x = x->nextAll_)
      if (!x->partial_ && x->oper_->opcode_ != ARMIR_OP_CALCGF) armopt_FlagsPropagateLive(x);
    for (Rec* x = allHead_; x; x = x->nextAll_)
      if (x->live_ != 0 && !x->exit_ && x->reachingDef_) armopt_FlagsClearExitOnly(x->reachingDef_);
    RegionEntry();

    const uint32_t web = armir_Cfg::allocMarker(&r_->operMarkers_);
    for (Rec* x = allHead_; x; x = x->nextAll_)
      if (x->oper_->opcode_ == ARMIR_OP_CALCGF && !armir_Cfg::isMarked(x->oper_->markers_, web)) LazyWeb(x, web);
    armir_Cfg::releaseMarker(r_, web);

    for (Rec* x = allHead_; x; x = x->nextAll_)
      if (x->oper_->opcode_ == ARMIR_OP_CALCGF) LateLazy(x);
    if (!option_IsInTrueList("no_stop_flags")) StateAtStops();
    for (Rec* x = allHead_; x; x = x->nextAll_)
      if (x->oper_->opcode_ == ARMIR_OP_CALCGF) NarrowMask(x);

    work_.release();
    chain_.release();
    merges_.release();
    recs_.release();
    items_.release();
    cfg_->nodeAttrFree_ |= 1u << nodeAttr_;
    cfg_->releaseNodeMarker(nodeMark_);
    r_->operAttrFree_ |= 1u << operAttr_;
    armir_Cfg::releaseMarker(r_, operMark_);
  }
};

}  // namespace

armir_Oper* armopt_FlagsWidenOperand(armir_Region* region, uint32_t opcode, bool is64, armir_Reg operand,
                                     uint32_t width, armir_Reg dst, armir_Oper* before) {
  const armir_OperAttrs size = is64 ? gArmirDefaultAttrs : gArmirDefaultAttrs | ARMIR_ATTR_T32;
  region->regs_.makePresent(dst);
  if (!armir_IsLiteral(operand)) region->regs_.makePresent(operand);
  armir_Oper* o;
  if (armir_IsLiteral(operand)) {
    const uint64_t v = region->literalOf(operand);
    const uint32_t bits = 8 * width;
    const uint64_t low = bits >= 64 ? v : v & ((uint64_t(1) << bits) - 1);
    uint64_t folded;
    if (opcode == ARMIR_OP_LSL) {
      const uint32_t shift = (is64 ? 64 : 32) - bits;
      folded = shift >= 64 ? 0 : v << shift;
    } else if (opcode == ARMIR_OP_SXT && bits < 64 && (low >> (bits - 1)) & 1) {
      folded = low | ~((uint64_t(1) << bits) - 1);
    } else {
      folded = low;
    }
    if (!is64) folded &= 0xFFFFFFFFu;
    const armir_Reg lit = region->makeLiteral(folded);
    o = region->createOperN(ARMIR_OP_MOV, gArmirDefaultAttrs, &lit, 1, &dst, 1, before);
  } else if (opcode == ARMIR_OP_LSL) {
    const armir_Reg s[2] = {operand, region->makeLiteral((is64 ? 64 : 32) - 8 * width)};
    o = region->createOperN(ARMIR_OP_LSL, size, s, 2, &dst, 1, before);
  } else {
    const uint32_t log2 = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
    const armir_OperAttrs a =
        size | ARMIR_ATTR_HAS_MEMSIZE | (armir_OperAttrs(log2) << ARMIR_ATTR_MEMSIZE_SHIFT);
    o = region->createOperN(opcode, a, &operand, 1, &dst, 1, before);
  }
  o->guestAddr_ = before ? before->guestAddr_ : ~uint64_t(0);
  return o;
}

void armopt_FlagsOpt(armir_Region* region) {
  FlagsOpt s{region, &region->cfg_};
  s.Run();
}
