// Address folding. The front end computes the address of every memory operand with its
// own lea, so neighbouring accesses compute several full addresses; this pass lets a group
// of them share one value and leaves each member a displacement that the AArch64 load and
// store immediate forms take, while bounding the extra register pressure it creates.
#include "ir/qir_foldscan.h"
#include "ir/qir_opbytes.h"
#include "ir/qir_passes.h"
#include "qlog/qlog.h"

namespace {

constexpr int kLiveValues = 48;
constexpr int kMaxUsers = 7;
constexpr int kMaxOpenGroups = 6;
// Candidates looked at per region; later leas of a very long region are left alone.
constexpr int kMaxCandidates = 256;

enum UserKind : int { kUserMove = 0, kUserInt = 1, kUserFloat = 2, kUserPacked = 3 };

// Folding types, as the rewrite step knows them.
enum FoldType : int {
  kFoldNone = -1,
  kFoldLiteral = 0,          // literal addresses
  kFoldLiteralIndex = 1,     // literal + the same index
  kFoldSameBaseIndex = 3,    // the same base and index, small displacement difference
  kFoldSharedIndex = 4,      // different bases, the same scaled index and displacement
  kFoldSharedBase = 5,       // the same base and displacement, the index differs
};

struct Candidate {
  uint32_t lea_;      // oper index of the lea
  uint32_t users_[kMaxUsers];
  int userKind_;
  int shapeType_;     // 0 literal, 1 literal + index, 2 base + index + displacement
  uint32_t accessSize_;
  int userCount_;
  int pressure_;
  int group_;         // leader's candidate index, or -1
  int groupType_;     // folding type of the group (valid on the leader)
  int members_;       // members of the group (valid on the leader)
  bool done_;         // every use seen
  bool dropped_;
};

struct Region {
  qir_Block* b_;
  uint32_t first_;
  uint32_t last_;  // exclusive
  Candidate cands_[kMaxCandidates];
  int candCount_;
};

int ShapeType(const qir_Oper& o) { return qir_FoldShapeType(o); }

bool InRange(uint16_t op, uint16_t first, uint16_t last) { return op >= first && op <= last; }

// The user kind and access size of an oper that takes the address as op1; false when the
// oper is not an address user at all.
bool ClassifyUser(const qir_Oper& o, uint32_t addrSize, int* kind, uint32_t* size) {
  uint16_t op = o.opcode_;
  if (op == QIR_MOV32 || op == QIR_MOV64) {
    if ((op == QIR_MOV32) != (addrSize == 4)) return false;
    *kind = kUserMove;
    *size = addrSize;
    return true;
  }
  if (op == QIR_PLOAD || op == QIR_PSTORE) {
    *kind = kUserPacked;
    *size = 1u << ((o.extra_ >> 12) & 7);
    return true;
  }
  if (kQirOperDescs[op].operClass_ != QIR_CLASS_MEMORY) return false;
  static constexpr uint16_t kIntFamilies[] = {QIR_LOAD8, QIR_LOADCC8, QIR_LOAD8H, QIR_STORE8,
                                              QIR_STORECC8, QIR_STOREZ8, QIR_STORE8H};
  for (uint16_t f : kIntFamilies)
    if (InRange(op, f, uint16_t(f + 3))) {
      *kind = kUserInt;
      *size = 1u << (op - f);
      return true;
    }
  switch (op) {
    case QIR_FLOAD32: case QIR_FSTORE32: case QIR_FLOAD32H: case QIR_FSTORE32H:
      *kind = kUserFloat;
      *size = 4;
      return true;
    case QIR_FLOAD64: case QIR_FSTORE64: case QIR_FLOAD64H: case QIR_FSTORE64H:
      *kind = kUserFloat;
      *size = 8;
      return true;
    default:
      zor_Error("qir_addrfold", __LINE__, "AddrFold: Unknown lea user memory oper: %s.\n",
                kQirOperDescs[op].name_);
  }
}

// What the region scan needs of each opcode, one byte each, so that the scan over every
// oper of the block reads one table entry.
enum ScanKind : uint8_t { kScanOther = 0, kScanLea = 1, kScanEnds = 2 };
struct ScanKinds {
  uint8_t kind_[kQirOperCount];
};
constexpr ScanKinds MakeScanKinds() {
  ScanKinds k{};
  for (uint32_t op = 0; op < kQirOperCount; ++op)
    k.kind_[op] = op == QIR_DELETED                       ? kScanOther
                  : op == QIR_LEA32 || op == QIR_LEA64    ? kScanLea
                  : qir_EndsFoldRegion(uint16_t(op))              ? kScanEnds
                                                          : kScanOther;
  return k;
}
constexpr ScanKinds kScanKinds = MakeScanKinds();

// Whether the scan stops at an oper at all, so that the walk over the plain opers needs no
// range test (an opcode past the table may read another's byte: the stop looks at it again).
constexpr qir_OpcodeBytes kStopKinds =
    qir_MakeOpcodeBytes([](uint32_t op) { return kScanKinds.kind_[op] != kScanOther; });

// Guest registers 0-31 written by an oper.
uint32_t WrittenRegs(const qir_Oper& o) {
  uint32_t m = 0;
  if (qir_ArgKindOf(o.res_) == QIR_ARG_QG && qir_ArgNumber(o.res_) < 32)
    m |= 1u << qir_ArgNumber(o.res_);
  if (InRange(o.opcode_, QIR_LOADIA32, QIR_STOREDB64) && qir_ArgKindOf(o.op1_) == QIR_ARG_QG &&
      qir_ArgNumber(o.op1_) < 32)
    m |= 1u << qir_ArgNumber(o.op1_);
  return m;
}

// ---- Collect ----

// Values defined in the region and not yet used up, in at most kLiveValues slots; a use
// takes from the lowest slot that holds its value. The occupied slots are a bit mask and
// slotOf_ (kept by the caller across regions, stale entries and all) names each value's
// slot, so that neither a use nor a definition walks the slots. A value defined again while
// still live holds two slots, and a value the index has no entry for none: from then on
// the table searches its slots in order.
struct LiveTable {
  static_assert(kLiveValues <= 64);
  int32_t v_[kLiveValues];
  uint32_t uses_[kLiveValues];
  uint8_t* slotOf_;  // valid where the slot it names holds the value
  uint32_t slotOfCount_;  // entries of slotOf_ filled; a value beyond has no index entry
  uint64_t occupied_;
  int taken_;
  bool twice_;  // some value holds two slots

  void clear() {
    occupied_ = 0;
    taken_ = 0;
    twice_ = false;
  }
  // The lowest slot holding value n, or -1.
  int find(int32_t n) const {
    if (!twice_) {
      if (uint32_t(n) >= slotOfCount_) return -1;
      const uint32_t i = slotOf_[n];
      return i < uint32_t(kLiveValues) && ((occupied_ >> i) & 1) != 0 && v_[i] == n ? int(i) : -1;
    }
    for (uint64_t m = occupied_; m != 0; m &= m - 1) {
      const int i = __builtin_ctzll(m);
      if (v_[i] == n) return i;
    }
    return -1;
  }
  void use(qir_Arg a) {
    if (qir_ArgKindOf(a) != QIR_ARG_V) return;
    const uint32_t n = qir_ArgNumber(a);
    if (n >= kQirMaxVregs) return;
    const int i = find(int32_t(n));
    if (i < 0) return;
    if (--uses_[i] == 0) {
      occupied_ &= ~(uint64_t(1) << i);
      --taken_;
    }
  }
  void define(const qir_Block* b, qir_Arg res) {
    if (qir_ArgKindOf(res) != QIR_ARG_V) return;
    uint32_t n = qir_ArgNumber(res);
    if (n >= kQirMaxVregs || b->vUseCounts_[n] == 0) return;
    const uint64_t free = ~occupied_ & ((uint64_t(1) << kLiveValues) - 1);
    if (free == 0) return;
    // Without an index entry the value is found by searching the slots from now on.
    if (n >= slotOfCount_ || find(int32_t(n)) >= 0) twice_ = true;
    const int i = __builtin_ctzll(free);
    v_[i] = int32_t(n);
    uses_[i] = b->vUseCounts_[n];
    if (n < slotOfCount_) slotOf_[n] = uint8_t(i);
    occupied_ |= uint64_t(1) << i;
    ++taken_;
  }
};

// lastLea: the region's last lea that can become a candidate (qir_FoldLeaClass), where the
// caller's scan saw it; once the walk is past it with no candidate still open, nothing the
// rest of the region holds can change a candidate, and the walk ends.
__attribute__((noinline)) void Collect(Region& r, uint8_t* slotOf, uint32_t slotOfCount, uint32_t lastLea) {
  qir_Block* b = r.b_;
  LiveTable live;
  live.slotOf_ = slotOf;
  live.slotOfCount_ = slotOfCount;
  live.clear();
  r.candCount_ = 0;
  // Candidates still collecting users (neither done nor dropped), in candidate order: only
  // they can take users or pressure from later opers.
  uint16_t open[kMaxCandidates];
  int openCount = 0;
  for (uint32_t i = r.first_; i < r.last_; ++i) {
    if (i > lastLea && openCount == 0) break;
    qir_Oper& o = b->opers_[i];
    static_assert(QIR_DELETED == 0);
    if (uint32_t(o.opcode_) - 1u >= kQirOperCount - 1u) continue;
    int before = live.taken_;
    const qir_Arg op1 = o.op1_, op2 = o.op2_, op3 = o.op3_;
    // Users of open candidates.
    for (int k = 0; k < openCount; ++k) {
      Candidate& cd = r.cands_[open[k]];
      qir_Arg v = b->opers_[cd.lea_].res_;
      int uses = (op1 == v) + (op2 == v) + (op3 == v);
      if (uses == 0) continue;
      int kind;
      uint32_t size;
      uint32_t addrSize = b->opers_[cd.lea_].opcode_ == QIR_LEA64 ? 8 : 4;
      if (uses != 1 || op1 != v || cd.userCount_ == kMaxUsers ||
          !ClassifyUser(o, addrSize, &kind, &size)) {
        cd.dropped_ = true;
        continue;
      }
      if (cd.userCount_ > 0 && (kind != cd.userKind_ || size != cd.accessSize_)) {
        cd.dropped_ = true;
        continue;
      }
      cd.userKind_ = kind;
      cd.accessSize_ = size;
      cd.users_[cd.userCount_++] = i;
      if (uint32_t(cd.userCount_) == b->vUseCounts_[qir_ArgNumber(v)]) cd.done_ = true;
    }
    // Most operands are no V: one test passes all three.
    if (((qir_ArgKindOf(op1) == QIR_ARG_V) | (qir_ArgKindOf(op2) == QIR_ARG_V) | (qir_ArgKindOf(op3) == QIR_ARG_V)) != 0) {
      live.use(op1);
      live.use(op2);
      live.use(op3);
    }
    live.define(b, o.res_);
    int p = before > live.taken_ ? before : live.taken_;
    // The pressure at this oper counts for every open candidate and for those whose last
    // user it is; the others leave the open list.
    int kept = 0;
    for (int k = 0; k < openCount; ++k) {
      Candidate& cd = r.cands_[open[k]];
      if (cd.dropped_) continue;
      if (p > cd.pressure_) cd.pressure_ = p;
      if (!cd.done_) open[kept++] = open[k];
    }
    openCount = kept;
    if ((o.opcode_ == QIR_LEA32 || o.opcode_ == QIR_LEA64) && qir_ArgKindOf(o.res_) == QIR_ARG_V &&
        r.candCount_ < kMaxCandidates) {
      uint32_t uses = b->vUseCounts_[qir_ArgNumber(o.res_)];
      int type = ShapeType(o);
      if (uses >= 1 && uses <= 2 && type >= 0) {
        open[openCount++] = uint16_t(r.candCount_);
        Candidate& cd = r.cands_[r.candCount_++];
        cd = Candidate{};
        cd.lea_ = i;
        cd.shapeType_ = type;
        cd.pressure_ = p;
        cd.group_ = -1;
        cd.groupType_ = kFoldNone;
      }
    }
  }
  // Keep the complete candidates, in the order of their leas.
  int n = 0;
  for (int c = 0; c < r.candCount_; ++c)
    if (r.cands_[c].done_ && !r.cands_[c].dropped_) r.cands_[n++] = r.cands_[c];
  r.candCount_ = n;
}

// ---- Pair ----

int64_t Displacement(const qir_Block* b, const qir_Oper& lea, int shapeType) {
  return int64_t(qir_GetArgValue(b, shapeType == 2 ? lea.op3_ : lea.op1_));
}

bool Fits(int64_t d, uint32_t s) {
  if (d >= -256 && d <= 255) return true;
  return d > 0 && d % s == 0 && d < 4096 * int64_t(s);
}

bool SpareFree(const qir_Block* b, uint32_t lea) {
  return lea + 1 < b->operCount_ && b->opers_[lea + 1].opcode_ == QIR_DELETED;
}

// The guest registers written by the opers after a lea, accumulated as the scan for its
// partners moves on: each oper is looked at once per lea, not once per partner.
struct WrittenSince {
  const qir_Block* b_;
  uint32_t next_;  // first oper not yet in mask_
  uint32_t mask_;

  // The registers written strictly between the lea and the oper `to`.
  uint32_t upTo(uint32_t to) {
    for (; next_ < to; ++next_)
      if (b_->opers_[next_].opcode_ != QIR_DELETED) mask_ |= WrittenRegs(b_->opers_[next_]);
    return mask_;
  }
};

bool Written(uint32_t mask, qir_Arg reg) { return (mask >> qir_ArgNumber(reg)) & 1; }

// The folding type of B against A, or kFoldNone; *stop ends the scan for A.
int Decide(const qir_Block* b, const Candidate& A, const Candidate& B, WrittenSince* since,
           bool* stop) {
  const qir_Oper& a = b->opers_[A.lea_];
  const qir_Oper& o = b->opers_[B.lea_];
  *stop = false;
  if (A.shapeType_ != B.shapeType_) return kFoldNone;
  uint32_t written = since->upTo(B.lea_);
  int64_t d = int64_t(uint64_t(Displacement(b, o, B.shapeType_)) -
                      uint64_t(Displacement(b, a, A.shapeType_)));
  bool fits = Fits(d, B.accessSize_);
  switch (A.shapeType_) {
    case 0:
      return fits ? kFoldLiteral : kFoldNone;
    case 1:
      if (Written(written, a.op2_)) {
        *stop = true;
        return kFoldNone;
      }
      return a.op2_ == o.op2_ && a.extra_ == o.extra_ && fits ? kFoldLiteralIndex : kFoldNone;
    default:
      break;
  }
  bool sameIndex = a.op2_ == o.op2_ && a.extra_ == o.extra_;
  bool sameDisp = d == 0;
  bool spares = SpareFree(b, A.lea_) && SpareFree(b, B.lea_);
  if (sameIndex && a.op1_ == o.op1_) {
    if (fits && !Written(written, a.op1_) && !Written(written, a.op2_)) return kFoldSameBaseIndex;
    if (sameDisp && spares && !Written(written, a.op1_)) return kFoldSharedBase;
    *stop = true;
    return kFoldNone;
  }
  if (sameIndex) {
    if (Written(written, a.op2_)) {
      *stop = true;
      return kFoldNone;
    }
    return a.extra_ != 0 && sameDisp && spares ? kFoldSharedIndex : kFoldNone;
  }
  if (Written(written, a.op1_)) {
    *stop = true;
    return kFoldNone;
  }
  return a.op1_ == o.op1_ && sameDisp && spares ? kFoldSharedBase : kFoldNone;
}

// The largest access a user can make (a packed access of 1 << 7 bytes), for the widest
// displacement Fits can take.
constexpr int64_t kMaxUserAccess = 128;

// Candidate leas a region is checked for before it is collected; a region with more is
// collected whatever they hold.
constexpr uint32_t kPrecheckLeas = 32;

// Whether two of the region's leas (oper indexes, in order, each of a class address folding
// takes) could form a group: Decide's tests without those of the registers written between
// them, the spare slots and the users' access size, which can only turn a pair down. A
// region without such a pair keeps its opers whatever Collect finds, so it is not collected.
bool MayPair(const qir_Block* b, const uint32_t* leas, uint32_t n) {
  for (uint32_t x = 0; x < n; ++x) {
    const qir_Oper& a = b->opers_[leas[x]];
    const int type = ShapeType(a);
    for (uint32_t y = x + 1; y < n; ++y) {
      const qir_Oper& o = b->opers_[leas[y]];
      if (o.opcode_ != a.opcode_ || ShapeType(o) != type) continue;
      const int64_t d = int64_t(uint64_t(Displacement(b, o, type)) - uint64_t(Displacement(b, a, type)));
      const bool mayFit = d >= -256 && d < 4096 * kMaxUserAccess;
      const bool sameIndex = a.op2_ == o.op2_ && a.extra_ == o.extra_;
      switch (type) {
        case 0:
          if (mayFit) return true;
          break;
        case 1:
          if (sameIndex && mayFit) return true;
          break;
        default:
          if (sameIndex && a.op1_ == o.op1_ && mayFit) return true;
          if (sameIndex && a.extra_ != 0 && d == 0) return true;
          if (!sameIndex && a.op1_ == o.op1_ && d == 0) return true;
          break;
      }
    }
  }
  return false;
}

__attribute__((noinline)) void Pair(Region& r) {
  for (int ai = 0; ai < r.candCount_; ++ai) {
    Candidate& A = r.cands_[ai];
    if (A.group_ >= 0) continue;
    WrittenSince since{r.b_, A.lea_ + 1, 0};
    for (int bi = ai + 1; bi < r.candCount_; ++bi) {
      Candidate& B = r.cands_[bi];
      if (B.group_ >= 0) continue;
      if (r.b_->opers_[A.lea_].opcode_ != r.b_->opers_[B.lea_].opcode_) continue;
      bool stop = false;
      int t = Decide(r.b_, A, B, &since, &stop);
      if (t != kFoldNone && (A.groupType_ == kFoldNone || A.groupType_ == t)) {
        if (A.group_ < 0) {
          A.group_ = ai;
          A.groupType_ = t;
          A.members_ = 1;
        }
        B.group_ = ai;
        ++A.members_;
      }
      if (stop) break;
    }
  }
}

// ---- Select and rewrite ----

struct OpenGroup {
  int group_;   // the group's number (its first candidate)
  int leader_;  // candidate the open group's members are rewritten against
  bool split_;  // the leader has been split (types 4 and 5)
  qir_Arg shared_;
};

void SetLea(qir_Block* b, qir_Oper& o, qir_Arg op1, qir_Arg op2, qir_Arg op3, uint16_t shift) {
  qir_DecArgUse(b, o.op1_);
  qir_DecArgUse(b, o.op2_);
  qir_DecArgUse(b, o.op3_);
  o.op1_ = op1;
  o.op2_ = op2;
  o.op3_ = op3;
  o.extra_ = shift;
  qir_IncArgUse(b, op1);
  qir_IncArgUse(b, op2);
  qir_IncArgUse(b, op3);
}

// Types 4 and 5 split the leader once: it computes the shared part into a new V and its
// spare slot recombines that with the rest into the leader's old result.
bool SplitLeader(qir_Block* b, OpenGroup& g, const Candidate& L, int type) {
  if (g.split_) return true;
  qir_Oper& l = b->opers_[L.lea_];
  if (!SpareFree(b, L.lea_) || b->vregCount_ >= kQirMaxVregs) return false;
  qir_Arg nv = qir_NewVreg(b);
  qir_Oper& spare = b->opers_[L.lea_ + 1];
  qir_Arg base = l.op1_, index = l.op2_, disp = l.op3_;
  uint16_t shift = l.extra_;
  spare = l;
  spare.op1_ = spare.op2_ = spare.op3_ = 0;
  spare.flagsMask_ = 0;
  spare.extra_ = 0;
  qir_Arg oldRes = l.res_;
  if (type == kFoldSharedIndex) {
    SetLea(b, l, disp, index, 0, shift);
    SetLea(b, spare, nv, base, 0, 0);
  } else {
    SetLea(b, l, base, disp, 0, 0);
    SetLea(b, spare, nv, index, 0, shift);
  }
  l.res_ = nv;
  spare.res_ = oldRes;
  g.split_ = true;
  g.shared_ = nv;
  return true;
}

void Rewrite(Region& r, OpenGroup& g, int mi) {
  qir_Block* b = r.b_;
  const Candidate& L = r.cands_[g.leader_];
  const Candidate& M = r.cands_[mi];
  int type = r.cands_[g.group_].groupType_;
  qir_Oper& l = b->opers_[L.lea_];
  qir_Oper& m = b->opers_[M.lea_];
  switch (type) {
    case kFoldLiteral:
    case kFoldLiteralIndex:
    case kFoldSameBaseIndex: {
      uint64_t d = uint64_t(Displacement(b, m, M.shapeType_)) - uint64_t(Displacement(b, l, L.shapeType_));
      if (d > 0xFFFF && b->literalCount_ >= kQirMaxLiterals) return;
      qir_Arg lit = qir_MakeLiteral(b, d);
      SetLea(b, m, l.res_, lit, 0, 0);
      return;
    }
    case kFoldSharedIndex:
      if (!SplitLeader(b, g, L, type)) return;
      // The shared value already holds the scaled index, so the member adds it unscaled.
      SetLea(b, m, m.op1_, g.shared_, 0, 0);
      return;
    case kFoldSharedBase:
      if (!SplitLeader(b, g, L, type)) return;
      SetLea(b, m, g.shared_, m.op2_, 0, m.extra_);
      return;
    default:
      zor_Error("qir_addrfold", __LINE__, "Unknown folding type.\n");
  }
}

__attribute__((noinline)) void Select(Region& r) {
  OpenGroup open[kMaxOpenGroups];
  int n = 0;
  auto members = [&](int k) { return r.cands_[open[k].group_].members_; };
  auto fewest = [&]() {
    int best = 0;
    for (int k = 1; k < n; ++k)
      if (members(k) < members(best)) best = k;
    return best;
  };
  auto close = [&](int k) {
    for (int j = k; j + 1 < n; ++j) open[j] = open[j + 1];
    --n;
  };
  for (int ci = 0; ci < r.candCount_; ++ci) {
    Candidate& c = r.cands_[ci];
    int p = c.pressure_;
    if (p > 5) {
      n = 0;
      continue;
    }
    while (n > 0 && p + n > kMaxOpenGroups) close(fewest());
    if (c.group_ < 0) continue;
    int k = 0;
    while (k < n && open[k].group_ != c.group_) ++k;
    if (k < n) {
      Rewrite(r, open[k], ci);
      continue;
    }
    OpenGroup g{c.group_, ci, false, 0};
    if (p + n < kMaxOpenGroups) {
      open[n++] = g;
    } else {
      int f = fewest();
      if (members(f) < r.cands_[c.group_].members_) open[f] = g;
    }
  }
}

// Without an end, whether the last region, still open, holds a pair: it runs to the last
// oper.
bool OpenRegionHoldsPair(const qir_Block* b, uint32_t count) {
  return b->firstEnd_ >= count && b->foldOpenLeas_ >= kQirFoldPair;
}

// The pass over a block that may hold something to fold (its frame holds a region's
// candidates: the blocks that hold no recorded region do without it).
__attribute__((noinline)) void FoldBlock(qir_Block* b) {
  uint32_t count = b->operCount_ < kQirMaxOpers ? b->operCount_ : kQirMaxOpers;
  Region region;
  Region* r = &region;
  r->b_ = b;
  // The live tables' index of slots by value, shared by the regions: entries are filled
  // (naming no slot) for the values the block has before a region needs them; folding
  // adds values.
  uint8_t slotOf[kQirMaxVregs];
  uint32_t slotOfCount = 0;
  auto fold = [&](uint32_t first, uint32_t last, uint32_t lastLea) {
    const uint32_t values = b->vregCount_ < kQirMaxVregs ? b->vregCount_ : kQirMaxVregs;
    for (; slotOfCount < values; ++slotOfCount) slotOf[slotOfCount] = 0xFF;
    r->first_ = first;
    r->last_ = last;
    Collect(*r, slotOf, slotOfCount, lastLea);
    Pair(*r);
    Select(*r);
  };

  // Folding a region changes neither another region's leas nor their use counts, and no
  // pass in between removes an oper that ends a region, so the regions the builders
  // recorded hold every pairable region; each is checked again, as its leas may have gone
  // or their use counts changed since.
  const bool recorded = b->foldRecordOk_ != 0;
  b->foldRecordOk_ = 0;
  if (recorded) {
    const uint32_t closed = b->foldRegionCount_ < kQirMaxFoldRegions ? b->foldRegionCount_ : kQirMaxFoldRegions;
    const bool open = OpenRegionHoldsPair(b, count);
    for (uint32_t k = 0; k < closed + (open ? 1 : 0); ++k) {
      const uint32_t first = k < closed ? b->foldRegions_[k][0] : b->foldOpen_;
      const uint32_t last = k < closed ? b->foldRegions_[k][1] : count;
      if (first > last || last > count) continue;
      qir_FoldRegionScan scan;
      uint32_t lastLea = first;
      uint32_t leas[kPrecheckLeas];
      uint32_t leaCount = 0;
      for (uint32_t i = first; i < last; ++i) {
        const qir_Oper& o = b->opers_[i];
        if (o.opcode_ != QIR_LEA32 && o.opcode_ != QIR_LEA64) continue;
        const int cls = qir_FoldLeaClass(b, o);
        if (cls < 0) continue;
        scan.lea(cls);
        lastLea = i;
        if (leaCount < kPrecheckLeas) leas[leaCount] = i;
        ++leaCount;
      }
      if (scan.close() && (leaCount > kPrecheckLeas || MayPair(b, leas, leaCount))) fold(first, last, lastLea);
    }
    return;
  }

  uint32_t first = 0;
  // The region's leas that could become candidates, counted per opcode and shape: only two
  // of one class can be paired, so a region without such a pair (most regions of short
  // traces) is not collected at all.
  qir_FoldRegionScan scan;
  uint32_t lastLea = 0;
  uint32_t leas[kPrecheckLeas];
  uint32_t leaCount = 0;
  const qir_Oper* const opers = b->opers_;
  const qir_Oper* const past = opers + count;
  for (uint32_t i = 0;; ++i) {
    // Most opers neither end a region nor are leas (though one in three is: passing four at
    // a time would not pay). The end of the opers ends the last region.
    const qir_Oper* p = opers + i;
    while (p != past && kStopKinds[p->opcode_] == 0) ++p;
    i = uint32_t(p - opers);
    if (p != past) {
      const qir_Oper& o = *p;
      const uint16_t op = o.opcode_;
      const uint8_t kind = op < kQirOperCount ? kScanKinds.kind_[op] : uint8_t(kScanOther);
      if (kind == kScanOther) continue;
      if (kind == kScanLea) {
        const int cls = qir_FoldLeaClass(b, o);
        if (cls >= 0) {
          scan.lea(cls);
          lastLea = i;
          if (leaCount < kPrecheckLeas) leas[leaCount] = i;
          ++leaCount;
        }
        continue;
      }
    }
    if (scan.close() && (leaCount > kPrecheckLeas || MayPair(b, leas, leaCount))) fold(first, i, lastLea);
    if (p == past || p->opcode_ == QIR_END) break;
    first = i + 1;
    leaCount = 0;
  }
}

}  // namespace

void qir_AddrFold(qir_Block* b) {
  const uint32_t count = b->operCount_ < kQirMaxOpers ? b->operCount_ : kQirMaxOpers;
  // Most blocks: a record of no pairable region at all.
  if (b->foldRecordOk_ != 0 && b->foldRegionCount_ == 0 && !OpenRegionHoldsPair(b, count)) {
    b->foldRecordOk_ = 0;
    return;
  }
  FoldBlock(b);
}
