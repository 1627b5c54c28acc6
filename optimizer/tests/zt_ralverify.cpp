#include "optimizer/tests/zt_ralverify.h"

#include <algorithm>
#include <set>

#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/driver/zor_opt_tables.h"

namespace {

constexpr uint32_t kGuestRegs = 62;
constexpr uint32_t kSimdRegs = 16;
constexpr uint32_t kHostVectorBase = 16;
constexpr int64_t kHomeBase = 32, kOverflow = 1080, kSpillBase = 1088;
constexpr int64_t kFpStackOffset = 0x590;
constexpr uint32_t kFpStackGuest = 23;
constexpr uint32_t kFlagsArg1Guest = 20, kFlagsArg2Guest = 21;
// x0-x10 and x30: what a macrocall destroys of the registers a value may be given (x11-x18
// hold guest registers the macrocall's entry saves into the guest state and restores).
constexpr uint32_t kMcallLost = 0x400007FF;
// Host registers that are names of their own before allocation (x0-x10, x19, x20, x30).
constexpr uint32_t kAllocatable = 0x401807FF;

int32_t FixedHost(uint32_t g) { return g < kGuestRegs ? gZorOptGuestHostRegs[g] : -1; }

std::string Ident(const armir_Oper* o) {
  return std::to_string(o->ident_) + ". " + kArmirOpInfo[o->opcode_].name_;
}

std::string RegText(armir_Reg r) {
  const uint32_t k = armir_RegKindOf(r);
  if (k < kArmirNamedKinds) return std::string(kArmirRegKindNames[k]) + std::to_string(armir_RegIndex(r));
  return "literal";
}

// A host-frame ldr or str: R31 plus a literal offset. Size in bytes of the access.
bool HostAccess(const armir_Region* region, const armir_Oper* o, bool* isLoad, int64_t* offset, uint32_t* size) {
  if ((o->opcode_ != ARMIR_OP_LDR && o->opcode_ != ARMIR_OP_STR) || !(o->attrs_ & ARMIR_ATTR_HOST)) return false;
  if (!armir_IsHostFrameAccess(region, o, isLoad, offset)) return false;
  *size = (o->attrs_ & ARMIR_ATTR_HAS_MEMSIZE) ? 1u << ((o->attrs_ >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7) : 8;
  return true;
}

bool IsPlainMove(const armir_Oper* o) {
  return o->opcode_ == ARMIR_OP_MOV && o->attrs() == gArmirDefaultAttrs && o->srcs_ && !o->srcs_->next_ &&
         !armir_IsLiteral(o->srcs_->reg_) && o->dsts_ && !o->dsts_->next_;
}

// A jump table's address (jtaddr) is as much a constant: every copy of it makes the same.
bool IsLiteralMove(const armir_Oper* o) {
  return (o->opcode_ == ARMIR_OP_MOV || o->opcode_ == ARMIR_OP_MVN || o->opcode_ == ARMIR_OP_JTADDR) && o->srcs_ &&
         armir_IsLiteral(o->srcs_->reg_) && o->dsts_ && !o->dsts_->next_;
}

std::string ConstKey(const armir_Region* region, const armir_Oper* o) {
  return std::to_string(o->opcode_) + " " + std::to_string(o->attrs()) + " " +
         std::to_string(region->literalOf(o->srcs_->reg_));
}

// Flow-graph nodes reachable from START in reverse post-order.
std::vector<const armir_Node*> ReversePostOrder(const armir_Cfg& cfg) {
  std::vector<const armir_Node*> post;
  std::set<const armir_Node*> seen{cfg.start_};
  std::vector<std::pair<const armir_Node*, const armir_Edge*>> stack{{cfg.start_, cfg.start_->succs_[ARMIR_EDGE_FLOW].head_}};
  while (!stack.empty()) {
    auto& [n, e] = stack.back();
    if (!e) {
      post.push_back(n);
      stack.pop_back();
      continue;
    }
    const armir_Node* to = e->to_;
    e = e->succNext_;
    if (seen.insert(to).second) stack.push_back({to, to->succs_[ARMIR_EDGE_FLOW].head_});
  }
  std::reverse(post.begin(), post.end());
  return post;
}

// A forward problem over the graph: walk(node, state, out) runs a node from its entry
// state and leaves the state of each outgoing edge in out; edge(e, state) is what happens
// on the edge itself; meet(into, from) joins states. Iterates until no entry state changes.
template <class S, class Walk, class EdgeFn, class Meet>
void Solve(const armir_Cfg& cfg, const S& initial, Walk walk, EdgeFn edge, Meet meet) {
  const std::vector<const armir_Node*> order = ReversePostOrder(cfg);
  std::map<const armir_Node*, S> in;
  std::map<const armir_Edge*, S> out;
  for (bool changed = true; changed;) {
    changed = false;
    for (const armir_Node* n : order) {
      if (n == cfg.stop_) continue;
      S entry;
      bool have = false;
      if (n == cfg.start_) {
        entry = initial;
        have = true;
      } else {
        for (const armir_Edge* e = n->preds_[ARMIR_EDGE_FLOW].head_; e; e = e->predNext_) {
          auto it = out.find(e);
          if (it == out.end()) continue;
          S t = it->second;
          edge(e, &t);
          if (!have) entry = std::move(t);
          else meet(&entry, t);
          have = true;
        }
      }
      if (!have) continue;
      auto it = in.find(n);
      if (it != in.end() && it->second == entry) continue;
      in[n] = entry;
      changed = true;
      walk(n, &entry, &out);
    }
  }
}

// The edges a node leaves by, each with the oper whose state it carries: a branch in the
// middle of the node carries the state there, the others the state at the node's end.
bool IsEdgeOper(const armir_Node* n, const armir_Oper* o) {
  return o->target_ && o->target_->from_ == n && o->target_->slot_ == ARMIR_EDGE_FLOW;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// State of the walk: per place, a bit set over the names.

struct zt_RalVerifier::State {
  uint32_t words = 0;
  std::vector<uint64_t> bits;
  // Names some path here has defined (or that held a value at entry). On a path where a
  // name has no definition its value is arbitrary: every place holds it as far as a meet
  // is concerned, so a register defined on one side of a join only stays where it is.
  std::vector<uint64_t> defined;

  void Init(uint32_t names) {
    words = (names + 63) / 64;
    bits.assign(size_t(words) * kLocCount, 0);
    defined.assign(words, 0);
  }
  bool operator==(const State& o) const { return bits == o.bits && defined == o.defined; }
  uint64_t* At(int32_t loc) { return &bits[size_t(loc) * words]; }
  const uint64_t* At(int32_t loc) const { return &bits[size_t(loc) * words]; }
  bool Has(int32_t loc, int32_t name) const { return (At(loc)[name >> 6] >> (name & 63)) & 1; }
  bool Defined(int32_t name) const { return (defined[name >> 6] >> (name & 63)) & 1; }
  void Add(int32_t loc, int32_t name) { At(loc)[name >> 6] |= uint64_t(1) << (name & 63); }
  void Clear(int32_t loc) { std::fill(At(loc), At(loc) + words, 0); }
  // The name gets a new value: no place holds it until the caller says which does.
  void Kill(int32_t name) {
    for (int32_t l = 0; l < kLocCount; ++l) At(l)[name >> 6] &= ~(uint64_t(1) << (name & 63));
    defined[name >> 6] |= uint64_t(1) << (name & 63);
  }
  void Undefine(int32_t name) {
    Kill(name);
    defined[name >> 6] &= ~(uint64_t(1) << (name & 63));
  }
  std::vector<uint64_t> Get(int32_t loc) const { return std::vector<uint64_t>(At(loc), At(loc) + words); }
  void Put(int32_t loc, const std::vector<uint64_t>& v) { std::copy(v.begin(), v.end(), At(loc)); }
  void Meet(const State& o) {
    for (size_t i = 0, w = 0; i < bits.size(); ++i, w = w + 1 == words ? 0 : w + 1)
      bits[i] = (bits[i] | ~defined[w]) & (o.bits[i] | ~o.defined[w]) & (defined[w] | o.defined[w]);
    for (uint32_t w = 0; w < words; ++w) defined[w] |= o.defined[w];
  }
};

namespace {

using NameSet = std::vector<uint64_t>;

bool SetHas(const NameSet& s, int32_t name) { return name >= 0 && size_t(name >> 6) < s.size() && ((s[name >> 6] >> (name & 63)) & 1); }

}  // namespace

int32_t zt_RalVerifier::SlotLoc(int64_t offset) {
  if (offset >= kHomeBase && offset < kHomeBase + 8 * int64_t(kGuestRegs) && offset % 8 == 0)
    return kLocHome + int32_t((offset - kHomeBase) / 8);
  if (offset == kOverflow) return kLocOverflow;
  if (offset >= kSpillBase && offset < kSpillBase + 8 * 32 && offset % 8 == 0) return kLocSpill + int32_t((offset - kSpillBase) / 8);
  return kNoLoc;
}

std::string zt_RalVerifier::LocName(int32_t loc) {
  if (loc < kLocV) return "x" + std::to_string(loc);
  if (loc < kLocHome) return "v" + std::to_string(loc - kLocV);
  if (loc < kLocOverflow) return "home slot of QG" + std::to_string(loc - kLocHome) + " (x31+" + std::to_string(kHomeBase + 8 * (loc - kLocHome)) + ")";
  if (loc == kLocOverflow) return "overflow word (x31+1080)";
  return "spill slot " + std::to_string(loc - kLocSpill) + " (x31+" + std::to_string(kSpillBase + 8 * (loc - kLocSpill)) + ")";
}

namespace {

// The place an operand names after the allocation.
int32_t PostLoc(armir_Reg r) {
  const uint32_t k = armir_RegKindOf(r), i = armir_RegIndex(r);
  switch (k) {
    case ARMIR_REG_R: return i < 31 ? zt_RalVerifier::kLocX + int32_t(i) : zt_RalVerifier::kNoLoc;
    case ARMIR_REG_CR: return i < 32 ? zt_RalVerifier::kLocV + int32_t(i) : zt_RalVerifier::kBadLoc;
    case ARMIR_REG_SIMDG: return i < kSimdRegs ? zt_RalVerifier::kLocV + int32_t(kHostVectorBase + i) : zt_RalVerifier::kBadLoc;
    case ARMIR_REG_QG: {
      // A guest register left as it was: its fixed host register, or the guest state.
      const int32_t h = FixedHost(i);
      if (h >= 0) return zt_RalVerifier::kLocX + h;
      return i < kGuestRegs ? zt_RalVerifier::kLocHome + int32_t(i) : zt_RalVerifier::kBadLoc;
    }
    case ARMIR_REG_FLAGS: case ARMIR_REG_SLIT: case ARMIR_REG_LLIT: return zt_RalVerifier::kNoLoc;
    default: return zt_RalVerifier::kBadLoc;
  }
}

}  // namespace

int32_t zt_RalVerifier::NameOf(armir_Reg r) {
  const uint32_t k = armir_RegKindOf(r);
  switch (k) {
    case ARMIR_REG_QG: case ARMIR_REG_VQG: case ARMIR_REG_V: case ARMIR_REG_SIMDG: case ARMIR_REG_CV: case ARMIR_REG_CR:
      break;
    case ARMIR_REG_R:
      if (armir_RegIndex(r) >= 31) return -1;
      break;
    default:
      return -1;
  }
  auto it = nameIndex_.find(r);
  if (it != nameIndex_.end()) return it->second;
  const int32_t n = int32_t(nameText_.size());
  nameIndex_[r] = n;
  nameText_.push_back(RegText(r));
  return n;
}

int32_t zt_RalVerifier::PseudoName(uint64_t key, const std::string& text) {
  auto it = nameIndex_.find(key);
  if (it != nameIndex_.end()) return it->second;
  const int32_t n = int32_t(nameText_.size());
  nameIndex_[key] = n;
  nameText_.push_back(text);
  return n;
}

namespace {
uint64_t CcKey(uint32_t ident, uint32_t j) { return (uint64_t(1) << 40) | (uint64_t(ident) << 8) | j; }
}  // namespace

void zt_RalVerifier::Record(const armir_Region* region) {
  nameIndex_.clear();
  nameText_.clear();
  opers_.clear();
  phis_.clear();
  compCode_.clear();
  constNames_.clear();
  defText_.clear();
  // The guest registers and the host registers that may carry values in, first: the exits
  // and the region's entry name them whether or not an oper does.
  for (uint32_t g = 0; g < kGuestRegs; ++g) NameOf(armir_MakeReg(ARMIR_REG_QG, g));
  for (uint32_t k = 0; k < kSimdRegs; ++k) NameOf(armir_MakeReg(ARMIR_REG_SIMDG, k));
  for (uint32_t n = 0; n < 31; ++n)
    if ((kAllocatable >> n) & 1) NameOf(armir_MakeReg(ARMIR_REG_R, n));

  std::map<int32_t, uint32_t> defCount;
  const armir_Cfg& cfg = region->cfg_;
  for (const armir_Node* n = cfg.nodesHead_; n; n = n->next_) {
    if (!n->first_) continue;
    for (const armir_Oper* p = n->phis_; p; p = p->next_) {
      PhiRec rec{p->ident_, p->dsts_ ? NameOf(p->dsts_->reg_) : -1, {}};
      defText_[p->ident_] = Ident(p);
      for (const armir_Opnd* s = p->srcs_; s; s = s->next_) rec.srcs.push_back({s->inEdge_, NameOf(s->reg_)});
      if (rec.dst >= 0) ++defCount[rec.dst];
      phis_[n].push_back(rec);
    }
    for (const armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
      OperRec rec{o->opcode_, n, {}, {}, {}, {}, false, Ident(o)};
      defText_[o->ident_] = rec.text;
      for (const armir_Opnd* s = o->srcs_; s; s = s->next_) {
        rec.srcs.push_back(NameOf(s->reg_));
        rec.usages.push_back(s->ccUsage_);
      }
      for (const armir_Def* d = o->dsts_; d; d = d->next_) {
        rec.dsts.push_back(NameOf(d->reg_));
        if (rec.dsts.back() >= 0) ++defCount[rec.dsts.back()];
      }
      rec.reach.resize(rec.srcs.size());
      opers_[o->ident_] = rec;
      if (o->compCode_) {
        std::vector<CcOper>& code = compCode_[o->ident_];
        for (const armir_Oper* c = o->compCode_->code_; c; c = c->next_) {
          CcOper cc{c->ident_, c->opcode_, c->attrs(), {}, {}, -1};
          for (const armir_Opnd* s = c->srcs_; s; s = s->next_) cc.srcs.push_back(s->reg_);
          uint32_t j = 0;
          for (const armir_Def* d = c->dsts_; d; d = d->next_, ++j) {
            cc.dsts.push_back(d->reg_);
            PseudoName(CcKey(c->ident_, j), "compensation-code result " + std::to_string(c->ident_) + "." + std::to_string(j));
          }
          bool isLoad;
          int64_t off;
          uint32_t size;
          if (HostAccess(region, c, &isLoad, &off, &size) && !isLoad && size == 8) cc.hostOffset = off;
          code.push_back(cc);
        }
      }
    }
  }
  // A virtual register whose one definition is a mov or mvn of a literal holds that
  // constant wherever it is live: a copy of the mov is its value.
  for (const armir_Node* n = cfg.nodesHead_; n; n = n->next_) {
    if (!n->first_) continue;
    for (const armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
      if (!IsLiteralMove(o) || armir_RegKindOf(o->dsts_->reg_) != ARMIR_REG_V) continue;
      const int32_t name = NameOf(o->dsts_->reg_);
      // The jtaddrs of one table are made on every way into the region, each alike.
      if (defCount[name] != 1 && o->opcode_ != ARMIR_OP_JTADDR) continue;
      opers_[o->ident_].constDef = true;
      constNames_[ConstKey(region, o)].push_back(name);
    }
  }
  RecordReachingDefs(region);
}

// The definitions that reach every use, for the report: per name, the idents of the opers
// and phis whose value it may hold (0: the value it had when the region was entered).
void zt_RalVerifier::RecordReachingDefs(const armir_Region* region) {
  using Reach = std::vector<std::set<uint32_t>>;
  const size_t names = nameText_.size();
  Reach initial(names, std::set<uint32_t>{0});
  const armir_Cfg& cfg = region->cfg_;
  auto walk = [&](const armir_Node* n, Reach* s, std::map<const armir_Edge*, Reach>* out) {
    auto pit = phis_.find(n);
    if (pit != phis_.end())
      for (const PhiRec& p : pit->second)
        if (p.dst >= 0) (*s)[p.dst] = {p.ident};
    std::set<const armir_Edge*> done;
    if (n->first_) {
      for (const armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
        auto it = opers_.find(o->ident_);
        if (it != opers_.end()) {
          OperRec& rec = it->second;
          for (size_t i = 0; i < rec.srcs.size(); ++i) {
            if (rec.srcs[i] < 0) continue;
            std::string t;
            for (uint32_t d : (*s)[rec.srcs[i]]) {
              if (!t.empty()) t += ", ";
              t += d == 0 ? std::string("its value at entry") : defText_[d];
            }
            rec.reach[i] = t;
          }
          for (int32_t d : rec.dsts)
            if (d >= 0) (*s)[d] = {o->ident_};
          if (o->opcode_ == ARMIR_OP_MCALL)
            for (uint32_t r = 0; r < 31; ++r) {
              auto ni = nameIndex_.find(armir_MakeReg(ARMIR_REG_R, r));
              if (((kMcallLost >> r) & 1) && ni != nameIndex_.end()) (*s)[ni->second] = {o->ident_};
            }
        }
        if (IsEdgeOper(n, o)) {
          (*out)[o->target_] = *s;
          done.insert(o->target_);
        }
      }
    }
    for (const armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
      if (!done.count(e)) (*out)[e] = *s;
  };
  Solve(cfg, initial, walk, [](const armir_Edge*, Reach*) {},
        [](Reach* into, const Reach& from) {
          for (size_t i = 0; i < into->size(); ++i) (*into)[i].insert(from[i].begin(), from[i].end());
        });
}

void zt_RalVerifier::Fail(const std::string& line) {
  if (failures_.size() < maxFailures_) failures_.push_back(line);
}

std::string zt_RalVerifier::Names(const State& s, int32_t loc) const {
  std::string t = "{";
  for (size_t n = 0; n < nameText_.size(); ++n)
    if (s.Has(loc, int32_t(n))) t += (t.size() > 1 ? ", " : "") + nameText_[n];
  t += "}";
  auto it = lastWriter_.find(loc);
  if (it != lastWriter_.end()) t += " (" + it->second + ")";
  return t;
}

std::vector<int32_t> zt_RalVerifier::ConstNames(const armir_Region* region, const armir_Oper* o) const {
  auto it = constNames_.find(ConstKey(region, o));
  return it == constNames_.end() ? std::vector<int32_t>{} : it->second;
}

// Phis copy on each incoming edge: the places that hold a phi's source on that edge hold
// its result after it (all phis of the node at once).
void zt_RalVerifier::EdgeTransfer(const armir_Edge* e, State* s) const {
  auto it = phis_.find(e->to_);
  if (it == phis_.end()) return;
  struct Copy {
    int32_t dst;
    bool defined;  // the source has a value on this edge
    std::vector<int32_t> locs;
  };
  std::vector<Copy> copies;
  for (const PhiRec& p : it->second) {
    if (p.dst < 0) continue;
    int32_t src = -1;
    for (const auto& [edge, name] : p.srcs)
      if (edge == e) src = name;
    Copy c{p.dst, src >= 0 && s->Defined(src), {}};
    if (c.defined)
      for (int32_t l = 0; l < kLocCount; ++l)
        if (s->Has(l, src)) c.locs.push_back(l);
    copies.push_back(c);
  }
  for (const Copy& c : copies) {
    if (c.defined) s->Kill(c.dst);
    else s->Undefine(c.dst);
  }
  for (const Copy& c : copies)
    for (int32_t l : c.locs) s->Add(l, c.dst);
}

void zt_RalVerifier::Walk(const armir_Region* region, const armir_Node* n, State* s, bool check,
                          std::map<const armir_Edge*, State>* out) {
  const std::string where = " (node " + std::to_string(n->number_) + ")";
  if (check) lastWriter_.clear();
  auto wrote = [&](int32_t loc, const armir_Oper* o, const char* how) {
    if (check) lastWriter_[loc] = std::string(how) + " by " + Ident(o);
  };
  std::set<const armir_Edge*> done;
  for (const armir_Oper* o = n->first_ ? n->first_->next_ : nullptr; o && o != n->last_; o = o->next_) {
    if (o->opcode_ == ARMIR_OP_EDEF || o->opcode_ == ARMIR_OP_EUSE) continue;
    auto it = opers_.find(o->ident_);
    const OperRec* rec = it != opers_.end() && it->second.opcode == o->opcode_ ? &it->second : nullptr;
    bool isLoad = false;
    int64_t offset = 0;
    uint32_t size = 0;
    const bool host = HostAccess(region, o, &isLoad, &offset, &size);
    const int32_t slot = host && size == 8 ? SlotLoc(offset) : kNoLoc;

    // Every register an oper names must be a host register now.
    uint32_t i = 0;
    for (const armir_Opnd* src = o->srcs_; src; src = src->next_, ++i) {
      const int32_t loc = PostLoc(src->reg_);
      if (loc == kBadLoc) {
        if (check) Fail(Ident(o) + where + ": source " + std::to_string(i + 1) + " is still " + RegText(src->reg_));
        continue;
      }
      if (!rec) continue;
      if (i >= rec->srcs.size()) {
        if (check && !src->ccUsage_) Fail(Ident(o) + where + ": the allocation added source " + std::to_string(i + 1));
        continue;
      }
      const int32_t name = rec->srcs[i];
      if (name < 0 || !check) continue;
      ++usesChecked_;
      if (loc == kNoLoc) {
        Fail(Ident(o) + where + ": source " + std::to_string(i + 1) + " reads " + nameText_[name] +
             " but now names " + RegText(src->reg_));
      } else if (s->Defined(name) && !s->Has(loc, name)) {
        Fail(Ident(o) + where + ": source " + std::to_string(i + 1) + " expects " + nameText_[name] + " (defined by " +
             rec->reach[i] + ") in " + LocName(loc) + ", which holds " + Names(*s, loc));
      }
    }
    uint32_t j = 0;
    for (const armir_Def* d = o->dsts_; d; d = d->next_, ++j)
      if (PostLoc(d->reg_) == kBadLoc && check) Fail(Ident(o) + where + ": result " + std::to_string(j + 1) + " is still " + RegText(d->reg_));
    if (rec && j != rec->dsts.size() && check) Fail(Ident(o) + where + ": the allocation changed the number of results");
    if (rec && i < rec->srcs.size() && check) Fail(Ident(o) + where + ": the allocation removed sources");

    if (rec && check && (o->compCode_ || armir_IsExit(region, o))) CheckExit(region, o, *s);

    if (rec) {
      // What the oper copies, read before its results are written.
      NameSet copied;
      bool copy = false;
      if (host && isLoad && slot != kNoLoc) {
        copied = s->Get(slot);
        copy = true;
      } else if (IsPlainMove(o) && PostLoc(o->srcs_->reg_) >= 0) {
        copied = s->Get(PostLoc(o->srcs_->reg_));
        copy = true;
      }
      if (o->opcode_ == ARMIR_OP_MCALL) {
        for (uint32_t r = 0; r < 31; ++r) {
          if (!((kMcallLost >> r) & 1)) continue;
          s->Clear(kLocX + int32_t(r));
          auto ni = nameIndex_.find(armir_MakeReg(ARMIR_REG_R, r));
          if (ni != nameIndex_.end()) {
            s->Kill(ni->second);
            s->Add(kLocX + int32_t(r), ni->second);
          }
          wrote(kLocX + int32_t(r), o, "clobbered");
        }
        if (armir_DefinesReg(region, o, armir_MakeReg(ARMIR_REG_CV, 0)))
          for (uint32_t v = 0; v < kHostVectorBase; ++v) {
            s->Clear(kLocV + int32_t(v));
            wrote(kLocV + int32_t(v), o, "clobbered");
          }
      }
      if (host && !isLoad) {
        // A store into a slot the allocator keeps: the slot holds the stored value now.
        const int32_t at = SlotLoc(offset);
        if (at != kNoLoc) {
          const int32_t v = o->src3() ? PostLoc(o->src3()->reg_) : kNoLoc;
          NameSet val = v >= 0 && size == 8 ? s->Get(v) : NameSet(s->words, 0);
          s->Put(at, val);
          wrote(at, o, "stored");
        }
      }
      for (int32_t d : rec->dsts)
        if (d >= 0) s->Kill(d);
      j = 0;
      for (const armir_Def* d = o->dsts_; d; d = d->next_, ++j) {
        const int32_t loc = PostLoc(d->reg_);
        if (loc < 0) continue;
        if (copy && j == 0) s->Put(loc, copied);
        else s->Clear(loc);
        if (j < rec->dsts.size() && rec->dsts[j] >= 0) {
          s->Add(loc, rec->dsts[j]);
          // A load from a slot leaves the slot holding the loaded register's value too.
          if (copy && slot != kNoLoc) s->Add(slot, rec->dsts[j]);
        }
        wrote(loc, o, "written");
      }
    } else if (host && isLoad && slot != kNoLoc && o->dsts_ && PostLoc(o->dsts_->reg_) >= 0) {
      fills_ += check;
      const int32_t loc = PostLoc(o->dsts_->reg_);
      s->Put(loc, s->Get(slot));
      wrote(loc, o, "filled");
    } else if (host && !isLoad && slot != kNoLoc && o->src3() && PostLoc(o->src3()->reg_) >= 0) {
      spills_ += check;
      s->Put(slot, s->Get(PostLoc(o->src3()->reg_)));
      wrote(slot, o, "spilled");
    } else if (o->opcode_ == ARMIR_OP_ADD && o->srcs_ && o->srcs_->reg_ == kArmirR31 && o->src2() &&
               armir_IsLiteral(o->src2()->reg_) && int64_t(region->literalOf(o->src2()->reg_)) == kFpStackOffset &&
               !o->src3() && o->dsts_ && PostLoc(o->dsts_->reg_) >= 0) {
      fills_ += check;
      const int32_t loc = PostLoc(o->dsts_->reg_);
      s->Clear(loc);
      s->Add(loc, nameIndex_.at(armir_MakeReg(ARMIR_REG_QG, kFpStackGuest)));
      wrote(loc, o, "recomputed");
    } else if (IsLiteralMove(o) && PostLoc(o->dsts_->reg_) >= 0) {
      fills_ += check;
      const int32_t loc = PostLoc(o->dsts_->reg_);
      s->Clear(loc);
      for (int32_t name : ConstNames(region, o)) s->Add(loc, name);
      wrote(loc, o, "rematerialised");
    } else if (IsPlainMove(o) && PostLoc(o->srcs_->reg_) >= 0 && PostLoc(o->dsts_->reg_) >= 0) {
      const int32_t loc = PostLoc(o->dsts_->reg_);
      s->Put(loc, s->Get(PostLoc(o->srcs_->reg_)));
      wrote(loc, o, "moved");
    } else {
      if (check) Fail(Ident(o) + where + ": an oper the allocation should not make (not a fill, spill or move)");
      for (const armir_Def* d = o->dsts_; d; d = d->next_)
        if (PostLoc(d->reg_) >= 0) s->Clear(PostLoc(d->reg_));
      if (host && !isLoad && SlotLoc(offset) != kNoLoc) s->Clear(SlotLoc(offset));
    }
    if (IsEdgeOper(n, o)) {
      (*out)[o->target_] = *s;
      done.insert(o->target_);
    }
  }
  for (const armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_)
    if (!done.count(e)) (*out)[e] = *s;
}

// At an exit: the guest state the runtime finds once the exit's compensation code has run,
// guest register by guest register, against what the region before allocation left there.
void zt_RalVerifier::CheckExit(const armir_Region* region, const armir_Oper* o, const State& s) {
  ++exitsChecked_;
  const OperRec& rec = opers_.at(o->ident_);
  const size_t words = s.words;
  constexpr uint32_t kSimdBase = 64;  // guest map key of SimdG k
  using Guest = std::map<uint32_t, NameSet>;
  auto single = [&](int32_t name) {
    NameSet v(words, 0);
    if (name >= 0) v[name >> 6] |= uint64_t(1) << (name & 63);
    return v;
  };
  // Runs a compensation code over a guest map, its N and CN registers bound first.
  auto run = [&](Guest* guest, const std::vector<std::pair<uint32_t, NameSet>>& liveOuts,
                 const std::vector<CcOper>& code) {
    std::map<uint32_t, NameSet> nRegs, cnRegs;
    for (const auto& [usage, val] : liveOuts) {
      const uint32_t k = armir_CcUsageNumber(usage);
      switch (armir_CcUsageKind(usage)) {
        case ARMIR_CC_QG: (*guest)[k] = val; break;
        case ARMIR_CC_N: nRegs[k] = val; break;
        case ARMIR_CC_CN: cnRegs[k] = val; break;
        case ARMIR_CC_SIMDG: (*guest)[kSimdBase + k] = val; break;
        default: break;
      }
    }
    auto val = [&](armir_Reg r) -> NameSet {
      const uint32_t k = armir_RegIndex(r);
      switch (armir_RegKindOf(r)) {
        case ARMIR_REG_N: return nRegs.count(k) ? nRegs[k] : NameSet(words, 0);
        case ARMIR_REG_CN: return cnRegs.count(k) ? cnRegs[k] : NameSet(words, 0);
        case ARMIR_REG_QG: return guest->count(k) ? (*guest)[k] : NameSet(words, 0);
        case ARMIR_REG_SIMDG: return guest->count(kSimdBase + k) ? (*guest)[kSimdBase + k] : NameSet(words, 0);
        default: return NameSet(words, 0);
      }
    };
    auto put = [&](armir_Reg r, const NameSet& v) {
      const uint32_t k = armir_RegIndex(r);
      switch (armir_RegKindOf(r)) {
        case ARMIR_REG_N: nRegs[k] = v; break;
        case ARMIR_REG_CN: cnRegs[k] = v; break;
        case ARMIR_REG_QG: (*guest)[k] = v; break;
        case ARMIR_REG_SIMDG: (*guest)[kSimdBase + k] = v; break;
        default: break;
      }
    };
    for (const CcOper& c : code) {
      const bool move = (c.opcode == ARMIR_OP_MOV && c.attrs == gArmirDefaultAttrs) || c.opcode == ARMIR_OP_VMOV;
      if (move && c.srcs.size() == 1 && c.dsts.size() == 1 && !armir_IsLiteral(c.srcs[0])) {
        put(c.dsts[0], val(c.srcs[0]));
      } else if (c.hostOffset >= 0 && c.srcs.size() == 3) {
        const int32_t at = SlotLoc(c.hostOffset);
        if (at >= kLocHome && at < kLocOverflow) (*guest)[uint32_t(at - kLocHome)] = val(c.srcs[2]);
      } else {
        for (uint32_t j = 0; j < c.dsts.size(); ++j) {
          auto it = nameIndex_.find(CcKey(c.ident, j));
          put(c.dsts[j], single(it == nameIndex_.end() ? -1 : it->second));
        }
      }
    }
  };
  auto ccOpers = [&](const armir_Oper* exit) {
    std::vector<CcOper> code;
    if (!exit->compCode_) return code;
    for (const armir_Oper* c = exit->compCode_->code_; c; c = c->next_) {
      CcOper cc{c->ident_, c->opcode_, c->attrs(), {}, {}, -1};
      for (const armir_Opnd* x = c->srcs_; x; x = x->next_) cc.srcs.push_back(x->reg_);
      for (const armir_Def* d = c->dsts_; d; d = d->next_) cc.dsts.push_back(d->reg_);
      bool isLoad;
      int64_t off;
      uint32_t size;
      if (HostAccess(region, c, &isLoad, &off, &size) && !isLoad && size == 8) cc.hostOffset = off;
      code.push_back(cc);
    }
    return code;
  };

  // Before: every guest register is its own register, unless the compensation code writes
  // it back.
  Guest before, after;
  std::vector<std::pair<uint32_t, NameSet>> liveBefore, liveAfter;
  for (uint32_t g = 0; g < kGuestRegs; ++g) before[g] = single(nameIndex_.at(armir_MakeReg(ARMIR_REG_QG, g)));
  for (uint32_t k = 0; k < kSimdRegs; ++k) before[kSimdBase + k] = single(nameIndex_.at(armir_MakeReg(ARMIR_REG_SIMDG, k)));
  for (size_t i = 0; i < rec.srcs.size(); ++i)
    if (rec.usages[i]) liveBefore.push_back({rec.usages[i], single(rec.srcs[i])});
  auto cit = compCode_.find(o->ident_);
  run(&before, liveBefore, cit == compCode_.end() ? std::vector<CcOper>{} : cit->second);

  // After: where the allocation keeps each guest register, then the compensation code as
  // it is now (the home-slot clean-up adds stores to it).
  for (uint32_t g = 0; g < kGuestRegs; ++g) {
    const int32_t h = FixedHost(g);
    after[g] = s.Get(h >= 0 ? kLocX + h : kLocHome + int32_t(g));
  }
  for (uint32_t k = 0; k < kSimdRegs; ++k) after[kSimdBase + k] = s.Get(kLocV + int32_t(kHostVectorBase + k));
  for (const armir_Opnd* x = o->srcs_; x; x = x->next_) {
    if (!x->ccUsage_) continue;
    const int32_t loc = PostLoc(x->reg_);
    liveAfter.push_back({x->ccUsage_, loc >= 0 ? s.Get(loc) : NameSet(words, 0)});
  }
  std::vector<CcOper> codeAfter = ccOpers(o);
  run(&after, liveAfter, codeAfter);

  // A leave right behind a call stands for the call.
  const armir_Oper* flagsExit = o;
  if (o->opcode_ == ARMIR_OP_LEAVE && o->prev_ && (o->prev_->opcode_ == ARMIR_OP_CALL || o->prev_->opcode_ == ARMIR_OP_DCALL))
    flagsExit = o->prev_;
  // x19 and x20 carry the lazy flag operands out of the exits that leave to guest code (not
  // a poll point's compensation code).
  const bool flagsLive = armir_IsExit(region, o) && region->flagsLiveAtExit(flagsExit) != 0;
  const std::string head = Ident(o) + " (node " + std::to_string(o->node_->number_) + "), exit: ";
  for (const auto& [key, expect] : before) {
    const bool simd = key >= kSimdBase;
    const uint32_t g = simd ? key - kSimdBase : key;
    if (!simd) {
      const int32_t h = FixedHost(g);
      if ((g == kFlagsArg1Guest || g == kFlagsArg2Guest) && !flagsLive) continue;
      if (h < 0 && ((exemptGuests_ >> g) & 1)) continue;
    }
    int32_t name = -1, count = 0;
    for (size_t n = 0; n < nameText_.size(); ++n)
      if (SetHas(expect, int32_t(n))) name = int32_t(n), ++count;
    if (count != 1) continue;  // computed in the compensation code from nothing tracked
    if (SetHas(after.at(key), name)) continue;
    std::string place;
    const int32_t h = simd ? -1 : FixedHost(g);
    if (simd) place = LocName(kLocV + int32_t(kHostVectorBase + g));
    else place = LocName(h >= 0 ? kLocX + h : kLocHome + int32_t(g));
    std::string found = "{";
    for (size_t n = 0; n < nameText_.size(); ++n)
      if (SetHas(after.at(key), int32_t(n))) found += (found.size() > 1 ? ", " : "") + nameText_[n];
    found += "}";
    Fail(head + (simd ? "SimdG" : "QG") + std::to_string(g) +
         (simd ? std::string() : " (" + std::string(kQirGuestRegNames[g]) + ")") + " must hold " + nameText_[name] +
         " in " + place + " or be written back by the compensation code; the guest finds " + found);
  }
}

std::vector<std::string> zt_RalVerifier::Verify(const armir_Region* region) {
  failures_.clear();
  usesChecked_ = exitsChecked_ = fills_ = spills_ = 0;
  const armir_Cfg& cfg = region->cfg_;
  State initial;
  initial.Init(uint32_t(nameText_.size()));
  // Guest registers and host registers hold values at entry; virtual registers do not.
  for (const auto& [key, name] : nameIndex_) {
    const uint32_t k = armir_RegKindOf(armir_Reg(key));
    if (key < (uint64_t(1) << 32) && (k == ARMIR_REG_QG || k == ARMIR_REG_SIMDG || k == ARMIR_REG_R || k == ARMIR_REG_CR))
      initial.defined[name >> 6] |= uint64_t(1) << (name & 63);
  }
  // At the region's entry every guest register is in its fixed host register or its home
  // slot, guest vector registers in v16-v31, and x0-x10, x30 hold themselves.
  for (uint32_t g = 0; g < kGuestRegs; ++g) {
    const int32_t h = FixedHost(g);
    initial.Add(h >= 0 ? kLocX + h : kLocHome + int32_t(g), nameIndex_.at(armir_MakeReg(ARMIR_REG_QG, g)));
  }
  for (uint32_t k = 0; k < kSimdRegs; ++k)
    initial.Add(kLocV + int32_t(kHostVectorBase + k), nameIndex_.at(armir_MakeReg(ARMIR_REG_SIMDG, k)));
  for (uint32_t n = 0; n < 31; ++n)
    if (((kAllocatable >> n) & 1) && n != 19 && n != 20)
      initial.Add(kLocX + int32_t(n), nameIndex_.at(armir_MakeReg(ARMIR_REG_R, n)));

  std::map<const armir_Node*, State> in;
  Solve(cfg, initial,
        [&](const armir_Node* n, State* s, std::map<const armir_Edge*, State>* out) {
          in[n] = *s;
          Walk(region, n, s, false, out);
        },
        [&](const armir_Edge* e, State* s) { EdgeTransfer(e, s); }, [](State* into, const State& from) { into->Meet(from); });
  // The checking walk, once per node from its final entry state.
  std::map<const armir_Edge*, State> ignored;
  for (auto& [n, s] : in) {
    State t = s;
    Walk(region, n, &t, true, &ignored);
  }
  // Opers of the region before allocation that are gone: only a constant's mov, whose
  // value every use now recomputes, may go.
  std::set<uint32_t> present;
  for (const armir_Node* n = cfg.nodesHead_; n; n = n->next_)
    for (const armir_Oper* o = n->first_ ? n->first_->next_ : nullptr; o && o != n->last_; o = o->next_) present.insert(o->ident_);
  for (const auto& [ident, rec] : opers_)
    if (!present.count(ident) && !rec.constDef && in.count(rec.node)) Fail(rec.text + ": removed by the allocation");
  return failures_;
}

bool zt_NaiveAllocate(armir_Region* region) {
  // Scratch registers: x3-x10 and x30 that no oper names as a host register.
  uint32_t named = 0;
  const armir_Cfg& cfg = region->cfg_;
  for (const armir_Node* n = cfg.nodesHead_; n; n = n->next_)
    for (const armir_Oper* o = n->first_; o; o = o == n->last_ ? nullptr : o->next_) {
      for (const armir_Opnd* s = o->srcs_; s; s = s->next_)
        if (armir_RegKindOf(s->reg_) == ARMIR_REG_R) named |= 1u << (armir_RegIndex(s->reg_) & 31);
      for (const armir_Def* d = o->dsts_; d; d = d->next_)
        if (armir_RegKindOf(d->reg_) == ARMIR_REG_R) named |= 1u << (armir_RegIndex(d->reg_) & 31);
    }
  const uint32_t scratchMask = 0x400007F8 & ~named;
  std::map<armir_Reg, int64_t> slots;  // V register -> its spill slot's offset
  auto slotOf = [&](armir_Reg r) -> int64_t {
    if (armir_RegKindOf(r) == ARMIR_REG_QG) return kHomeBase + 8 * int64_t(armir_RegIndex(r));
    auto it = slots.find(r);
    if (it != slots.end()) return it->second;
    if (slots.size() == 32) return -1;
    const int64_t off = kSpillBase + 8 * int64_t(slots.size());
    slots[r] = off;
    return off;
  };
  auto host = [&](uint32_t n) {
    const armir_Reg r = armir_MakeReg(ARMIR_REG_R, n);
    region->regs_.makePresent(r);
    return r;
  };
  for (armir_Node* n = cfg.nodesHead_; n; n = n->next_) {
    if (n == cfg.start_ || n == cfg.stop_ || !n->first_) continue;
    std::vector<armir_Oper*> opers;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_)
      if (o->opcode_ != ARMIR_OP_EDEF && o->opcode_ != ARMIR_OP_EUSE) opers.push_back(o);
    for (armir_Oper* o : opers) {
      const bool mcall = o->opcode_ == ARMIR_OP_MCALL;
      uint32_t free = scratchMask;
      std::map<armir_Reg, armir_Reg> given;  // this oper's register -> its scratch register
      auto take = [&](armir_Reg r) -> armir_Reg {
        auto it = given.find(r);
        if (it != given.end()) return it->second;
        if (!free) return 0;
        const uint32_t x = uint32_t(__builtin_ctz(free));
        free &= free - 1;
        return given[r] = host(x);
      };
      // Whether the oper's register lives in a slot, and which host register it is now.
      auto place = [&](armir_Reg r, bool* inSlot) -> armir_Reg {
        *inSlot = false;
        const uint32_t k = armir_RegKindOf(r), i = armir_RegIndex(r);
        if (k == ARMIR_REG_SIMDG) return armir_MakeReg(ARMIR_REG_CR, i + kHostVectorBase);
        if (k == ARMIR_REG_QG) {
          if (FixedHost(i) >= 0) return host(uint32_t(FixedHost(i)));
          if (mcall || i == kFpStackGuest) return r;
        } else if (k != ARMIR_REG_V && k != ARMIR_REG_VQG) {
          return r;
        }
        *inSlot = true;
        return take(r);
      };
      for (armir_Opnd* s = o->srcs_; s; s = s->next_) {
        if (armir_RegKindOf(s->reg_) == ARMIR_REG_CV) return false;
        const armir_Reg was = s->reg_;
        const bool fresh = !given.count(was);
        bool inSlot;
        const armir_Reg now = place(was, &inSlot);
        if (now == 0) return false;
        if (inSlot && fresh) {
          const int64_t off = slotOf(was);
          if (off < 0) return false;
          region->createHostLoad(uint32_t(off), now, 8, o);
        }
        if (now != was) region->replaceSrcReg(s, now);
      }
      armir_Oper* after = o->next_;
      for (armir_Def* d = o->dsts_; d; d = d->next_) {
        if (armir_RegKindOf(d->reg_) == ARMIR_REG_CV) return false;
        const armir_Reg was = d->reg_;
        bool inSlot;
        const armir_Reg now = place(was, &inSlot);
        if (now == 0) return false;
        if (inSlot) {
          const int64_t off = slotOf(was);
          if (off < 0) return false;
          region->createHostStore(uint32_t(off), now, after);
        }
        if (now != was) region->replaceDefReg(d, now);
      }
    }
  }
  return true;
}
