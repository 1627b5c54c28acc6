#include "mapper/qbarm_memory.h"

#include "defs/trap_orderedldst.h"
#include "frontend/rgnacq_trace.h"
#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_control.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_flags.h"
#include "mapper/qbarm_mapinsn.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_options.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/qbarm_state.h"
#include "qlog/qlog.h"

namespace {

constexpr uint32_t kDmbSy = 0xD5033FBFu;
constexpr uint32_t kDmbSt = 0xD5033EBFu;
constexpr uint32_t kZr = kQbarmZeroReg;

constexpr uint32_t Bit(uint32_t r) { return 1u << (r & 31); }
constexpr uint32_t Log2(uint32_t bytes) { return uint32_t(__builtin_ctz(bytes)); }

// ---- Access words ------------------------------------------------------------------------

// size, V and opc of an access; a 16-byte vector access is size 0 with opc bit 1.
constexpr uint32_t AccessBits(uint32_t bytes, uint32_t opc, uint32_t simd) {
  const bool q = bytes == 16;
  return (q ? 0u : Log2(bytes) & 3) << 30 | (simd & 1) << 26 | ((opc | (q ? 2u : 0u)) & 3) << 22;
}
// The imm9 forms: mode 0 unscaled (LDUR/STUR), 1 post-index, 3 pre-index.
constexpr uint32_t Imm9Word(uint32_t bytes, uint32_t opc, uint32_t simd, uint32_t mode, int32_t imm9,
                            uint32_t rn, uint32_t rt) {
  return 0x38000000u | AccessBits(bytes, opc, simd) | (uint32_t(imm9) & 0x1FF) << 12 |
         (mode & 3) << 10 | (rn & 31) << 5 | (rt & 31);
}
// [Xn, Xm{, LSL #log2 bytes}].
constexpr uint32_t RegOffsetWord(uint32_t bytes, uint32_t opc, uint32_t simd, uint32_t rn,
                                 uint32_t rm, bool scaled, uint32_t rt) {
  return 0x38200800u | AccessBits(bytes, opc, simd) | (rm & 31) << 16 | 0x6000u |
         uint32_t(scaled) << 12 | (rn & 31) << 5 | (rt & 31);
}
// LDAR*/STLR* Rt, [Xn].
constexpr uint32_t LoadAcquireWord(uint32_t bytes, uint32_t rn, uint32_t rt) {
  return 0x08C08000u | 0x7C00u | 31u << 16 | (Log2(bytes) & 3) << 30 | (rn & 31) << 5 | (rt & 31);
}
constexpr uint32_t StoreReleaseWord(uint32_t bytes, uint32_t rn, uint32_t rt) {
  return 0x08808000u | 0x7C00u | 31u << 16 | (Log2(bytes) & 3) << 30 | (rn & 31) << 5 | (rt & 31);
}
static_assert(LoadAcquireWord(4, 1, 2) == 0x88DFFC22u && StoreReleaseWord(1, 3, 4) == 0x089FFC64u);
static_assert(Imm9Word(8, 1, 0, 3, 16, 1, 2) == 0xF8410C22u);  // LDR X2, [X1, #16]!

// ---- Sign extensions merged into loads -----------------------------------------------------

struct SxtRow {
  uint16_t opcode_;
  uint8_t bytes_;  // the access size the load must have
  uint8_t opc_;    // 3 sign-extends to 32 bits, 2 to 64
};
constexpr SxtRow kSxtRows[] = {
    {QIR_SXT8_32, 1, 3}, {QIR_SXT8_64, 1, 2}, {QIR_SXT16_32, 2, 3}, {QIR_SXT16_64, 2, 2},
    {QIR_SXT32_64, 4, 2},
};
static_assert(sizeof(kSxtRows) / sizeof(kSxtRows[0]) == 5);
static_assert(QIR_SXT8_64 == QIR_SXT8_32 + 1 && QIR_SXT32_64 == QIR_SXT8_32 + 4,
              "the rows follow the opcode order");

const SxtRow* SxtRowOf(const qir_Oper* p) {
  if (!p || p->opcode_ < QIR_SXT8_32 || p->opcode_ > QIR_SXT32_64) return nullptr;
  return &kSxtRows[p->opcode_ - QIR_SXT8_32];
}

// ---- Operands ------------------------------------------------------------------------------

bool IsVreg(qir_Arg a) { return qir_ArgKindOf(a) == QIR_ARG_V; }
bool IsQg(qir_Arg a) { return qir_ArgKindOf(a) == QIR_ARG_QG; }
bool IsLiteral(qir_Arg a) {
  return qir_ArgKindOf(a) == QIR_ARG_S || qir_ArgKindOf(a) == QIR_ARG_L;
}
bool IsRegister(qir_Arg a) { return IsQg(a) || IsVreg(a); }
bool IsZeroLiteral(const qbarm_MapperState* s, qir_Arg a) {
  return IsLiteral(a) && qbarm_OperandValue(s, a) == 0;
}

uint32_t UseCount(const qbarm_MapperState* s, qir_Arg v) {
  const uint32_t n = qir_ArgNumber(v);
  return n < kQirMaxVregs ? s->block_->vUseCounts_[n] : 0;
}

uint32_t Src(qbarm_MapperState* s, qir_Arg a) { return uint32_t(qbarm_GetSourceRegInto(a, s, -1)) & 31; }
uint32_t Res(qbarm_MapperState* s, qir_Arg a) { return uint32_t(qbarm_GetResultReg(a, s)) & 31; }
uint32_t Temp(qbarm_MapperState* s) { return uint32_t(qbarm_AllocTempReg(s)) & 31; }
// A stored value: XZR for the literal 0.
uint32_t ValueReg(qbarm_MapperState* s, qir_Arg a) { return IsZeroLiteral(s, a) ? kZr : Src(s, a); }

void Mov64(qbarm_MapperState* s, uint32_t d, uint32_t n) {
  if (d != n) qbarm_EmitLogicalReg64(s, 1, 0, kZr, n, d);
}

// A displacement literal as the lea's width reads it.
int64_t Displacement(const qbarm_MapperState* s, qir_Arg a, bool is64) {
  if (!IsLiteral(a)) return 0;
  const uint64_t v = qbarm_OperandValue(s, a);
  return is64 ? int64_t(v) : int64_t(int32_t(uint32_t(v)));
}


// Rd = Rn + d at the given width, by an immediate or through a temporary.
void EmitAddDisplacement(qbarm_MapperState* s, bool sf, uint32_t rd, uint32_t rn, int64_t d) {
  const uint64_t m = d < 0 ? uint64_t(0) - uint64_t(d) : uint64_t(d);
  uint32_t imm;
  if (qbarm_EncodeAddSubImm(m, &imm)) {
    qbarm_EmitAddSubImm(s, sf, d < 0, 0, rn, imm, rd);
    return;
  }
  const uint32_t t = Temp(s);
  qbarm_EmitMovImm64(sf ? uint64_t(d) : uint64_t(d) & 0xFFFFFFFFu, t, s);
  qbarm_EmitAddSubReg(s, sf, 0, 0, rn, t, 0, rd);
}

// ---- Ordering ------------------------------------------------------------------------------

bool IsStrong(const qir_Oper* oper) { return (oper->extra_ & 1) != 0; }
bool OrderedMode(const qbarm_MapperState* s) { return s->memOrderMode_ == RGNACQ_ORDER_LOAD_STORE; }

void NoteAccessOffset(const qir_Oper* oper, uint32_t offset) {
  // The block belongs to the translation being mapped; the oper is read-only only by the
  // lowering signature.
  const_cast<qir_Oper*>(oper)->reserved32_ = offset;
}

// Whether the oper is one of the block's own (a lowering may be handed one that is not),
// so that the opers between two of them can be looked at.
bool InBlock(const qir_Oper* oper, const qbarm_MapperState* s) {
  const qir_Block* b = s->block_;
  if (b == nullptr) return false;
  const uintptr_t first = reinterpret_cast<uintptr_t>(b->opers_), at = reinterpret_cast<uintptr_t>(oper);
  return at >= first && at < first + sizeof(qir_Oper) * (b->operCount_ < kQirMaxOpers ? b->operCount_ : kQirMaxOpers);
}

// A plain access at [Xn] with Xn a guest register's home and a data register other than
// Xn, which a later add to that register may give its post-index.
void NoteIntAccess(const qir_Oper* oper, uint32_t at, uint32_t data, qbarm_MapperState* s) {
  if (!IsQg(oper->op1_) || !InBlock(oper, s)) return;
  uint32_t w;
  if (s->overflowed_ || uint64_t(at) + 4 > s->mainLength_) return;
  __builtin_memcpy(&w, s->mainCode_ + at, 4);
  if (((w >> 5) & 31) == data) return;
  s->intAccessOper_ = oper;
  s->intAccessOffset_ = at;
  s->intAccessEntries_ = s->compCodeCount_;
}

// An in-place add of an immediate to base (in host register b) as the last word of main
// code, which `lea`'s access may go ahead of, reading base before the add: the live opers
// between the two neither name base nor can stop (plain integer opers, vector opers that
// are not accesses), and no comp-code entry lies at or after the add's word, so no state
// between the add and the access is ever seen and the access's fault site is the only one
// at its offset. Returns the add's step, 0 when it may not.
int64_t OpenStepAdd(const qir_Oper* lea, qir_Arg base, uint32_t b, const qbarm_MapperState* s) {
  if (!IsQg(base) || !InBlock(lea, s) || s->overflowed_ || s->mainLength_ < 4 || qbarm_TraceEnabled() ||
      s->traceMem_)
    return 0;
  const qir_Oper* first = s->block_->opers_;
  const qir_Oper* add = lea - 1;
  for (; add >= first; --add) {
    if (add->opcode_ == QIR_DELETED) continue;
    if (add->op1_ == base || add->op2_ == base || add->op3_ == base || add->res_ == base) break;
    const bool vector = kQirOperDescs[add->opcode_].operClass_ == QIR_CLASS_SIMD && add->opcode_ != QIR_PLOAD &&
                        add->opcode_ != QIR_PSTORE && add->opcode_ != QIR_PLOADH && add->opcode_ != QIR_PSTOREH;
    if (!qbarm_IsPlainIntegerOper(add) && !vector) return 0;
  }
  const uint32_t at = s->mainLength_ - 4;
  const uint32_t n = s->compCodeCount_;
  if (add < first || (add->opcode_ != QIR_ADD64 && add->opcode_ != QIR_SUB64) || add->flagsMask_ != 0 ||
      add->op1_ != base || add->res_ != base || add->hostOffset_ != at ||
      (n != 0 && s->compCode_[n - 1].mainOffset_ >= at))
    return 0;
  uint32_t w;
  __builtin_memcpy(&w, s->mainCode_ + at, 4);
  // ADD/SUB Xb, Xb, #imm{, LSL #12}: 1 op 0 100010 sh imm12 Rn Rd.
  if ((w & 0xBF80001Fu) != (0x91000000u | b) || ((w >> 5) & 31) != b) return 0;
  const int64_t imm = int64_t((w >> 10) & 0xFFF) << ((w >> 22) & 1 ? 12 : 0);
  return (w >> 30) & 1 ? -imm : imm;
}

// The word of a vector access at [Xb, #d] when one word takes that address (0 when not).
uint32_t DirectAccessWord(uint32_t bytes, uint32_t opc, int64_t d, uint32_t b, uint32_t rt) {
  if (d == 0) return qbarm_LoadStoreWord(bytes, opc, 1, b, 0, rt);
  if (d >= -256 && d <= 255) return Imm9Word(bytes, opc, 1, 0, int32_t(d), b, rt);
  if (d > 0 && uint64_t(d) % bytes == 0 && uint64_t(d) < 4096ull * bytes)
    return qbarm_LoadStoreWord(bytes, opc, 1, b, uint32_t(d), rt);
  return 0;
}

// ---- Conditional accesses -------------------------------------------------------------------

struct Skip {
  uint32_t* placeholder_ = nullptr;
  uint32_t condition_ = 0;
};

// Evaluates op3's condition, records the branch site and leaves the placeholder of the branch
// over the access.
Skip BeginConditional(const qir_Oper* oper, uint64_t guestAddr, qbarm_MapperState* s) {
  Skip k;
  // The flags mask (set by dead-flags elimination) tells whether the flags live on.
  const bool keep = oper->flagsMask_ != 0;
  k.condition_ = uint32_t(qbarm_EvalCondition(uint32_t(qbarm_OperandValue(s, oper->op3_)), keep, s));
  qbarm_AddCompCodeEntry(s, guestAddr);
  k.placeholder_ = qbarm_EmitPlaceholder(s);
  return k;
}

void EndConditional(const Skip& k, qbarm_MapperState* s) {
  if (!k.placeholder_) return;
  // AL and NV both mean "always": there is nothing to skip over.
  if ((k.condition_ & 0xF) >= 14) {
    *k.placeholder_ = 0xD503201Fu;  // NOP
    return;
  }
  qbarm_PatchBCondHere(k.placeholder_, (k.condition_ ^ 1) & 0xF, s);
}

// The value a skipped conditional load leaves is op2's: it goes into the result register
// first. An address register that the result register shares is copied away before.
void PrepareConditionalResult(qbarm_MapperState* s, uint32_t keep, uint32_t r, uint32_t* a,
                              uint32_t* b) {
  if (keep == r) return;
  uint32_t* const parts[2] = {a, b};
  for (uint32_t* p : parts) {
    if (p && *p == r) {
      const uint32_t t = Temp(s);
      Mov64(s, t, *p);
      *p = t;
    }
  }
  Mov64(s, r, keep);
}

// ---- Access classes that a lea folds into ----------------------------------------------------

enum AccessKind : uint32_t { kIntAccess, kFpAccess, kPackedAccess };

struct AccessInfo {
  uint32_t bytes_;
  bool load_;
  bool cc_;
  AccessKind kind_;
  uint32_t vectorBytes_ = 0;  // packed accesses: the register size the format names
};

// pload/pstore: lane 0 (selector 0) of 1 to 16 bytes. A lane load that keeps the rest of its
// register folds only into a value of its own (a virtual register) or as a whole register,
// since the folded form clears the rest.
bool ClassifyPacked(const qir_Oper* p, AccessInfo* out) {
  const uint32_t fmt = p->extra_;
  const uint32_t size = (fmt >> 12) & 7;
  if (((fmt >> 8) & 0xF) != 0 || size > 4) return false;
  const bool load = p->opcode_ == QIR_PLOAD;
  const uint32_t bytes = 1u << size;
  if (load && !(fmt & 0x8000) && bytes != 16 && qir_ArgKindOf(p->res_) != QIR_ARG_V) return false;
  *out = {bytes, load, false, kPackedAccess, 1u << (fmt & 7)};
  return true;
}

bool ClassifyFoldable(const qir_Oper* p, AccessInfo* out) {
  if (!p) return false;
  const uint32_t op = p->opcode_;
  if (op >= QIR_LOAD8 && op <= QIR_LOAD64) *out = {1u << (op - QIR_LOAD8), true, false, kIntAccess};
  else if (op >= QIR_LOADCC8 && op <= QIR_LOADCC64) *out = {1u << (op - QIR_LOADCC8), true, true, kIntAccess};
  else if (op >= QIR_STORE8 && op <= QIR_STORE64) *out = {1u << (op - QIR_STORE8), false, false, kIntAccess};
  else if (op >= QIR_STORECC8 && op <= QIR_STORECC64) *out = {1u << (op - QIR_STORECC8), false, true, kIntAccess};
  else if (op == QIR_FLOAD32 || op == QIR_FSTORE32) *out = {4, op == QIR_FLOAD32, false, kFpAccess};
  else if (op == QIR_FLOAD64 || op == QIR_FSTORE64) *out = {8, op == QIR_FLOAD64, false, kFpAccess};
  else if (op == QIR_PLOAD || op == QIR_PSTORE) return ClassifyPacked(p, out);
  else return false;
  return true;
}
static_assert(QIR_LOAD64 == QIR_LOAD8 + 3 && QIR_LOADCC64 == QIR_LOADCC8 + 3 &&
              QIR_STORE64 == QIR_STORE8 + 3 && QIR_STORECC64 == QIR_STORECC8 + 3);

bool IsWritebackCopy(const qir_Oper* after, const qir_Oper* lea, const qir_Oper* acc,
                     const AccessInfo& info, bool is64) {
  if (!after) return false;
  const qir_Arg base = lea->op1_;
  if (after->op1_ != lea->res_ || after->res_ != base) return false;
  if (after->opcode_ == (is64 ? QIR_MOV64 : QIR_MOV32)) return true;
  // A conditional copy folds only into an access skipped on the same condition: the
  // writeback of the access is then just as conditional.
  return after->opcode_ == (is64 ? QIR_MERGECC64 : QIR_MERGECC32) && after->op2_ == base &&
         info.cc_ && after->op3_ == acc->op3_;
}

// lea folded into the access that follows it (acc, the next live oper, or null); 0 when the
// shapes do not allow it.
uint32_t TryFoldLea(const qir_Oper* lea, const qir_Oper* acc, bool is64, qbarm_MapperState* s) {
  const qir_Arg res = lea->res_;
  if (!IsVreg(res)) return 0;
  AccessInfo info;
  if (!ClassifyFoldable(acc, &info)) return 0;
  // An acquire/release access takes no offset: a strong access folds only where the plain
  // access plus barrier is used.
  // Packed accesses carry their format in the extra word, not an ordering mark.
  const bool ordered = OrderedMode(s) && info.kind_ != kPackedAccess && IsStrong(acc);
  if (ordered && !trap_IsOrderedLdStListed(acc->guestAddr_)) return 0;

  const qir_Arg base = lea->op1_;
  const bool hasIndex = IsRegister(lea->op2_);
  const uint32_t shift = hasIndex ? uint32_t(lea->extra_) : 0;
  if (shift != 0 && shift != Log2(info.bytes_)) return 0;
  const int64_t d = hasIndex ? Displacement(s, lea->op3_, is64) : Displacement(s, lea->op2_, is64);
  const uint32_t uses = UseCount(s, res);

  // Writeback: the access updates its base register as the copy after it would. The oper
  // after the access is looked for only by the shapes that read it, and once.
  enum { kNone, kPre, kPost } wb = kNone;
  const qir_Oper* after = nullptr;
  bool afterKnown = false;
  if (!hasIndex && IsQg(base) && d != 0 && d >= -255 && d <= 254) {
    after = qbarm_NextLiveOper(s, acc);
    afterKnown = true;
  }
  if (afterKnown && IsWritebackCopy(after, lea, acc, info, is64)) {
    if (acc->op1_ == res && uses == 2) wb = kPre;
    else if (acc->op1_ == base && uses == 1) wb = kPost;
    // A data register that is also the base has no defined writeback result.
    const qir_Arg data = info.load_ ? acc->res_ : acc->op2_;
    if (data == base) wb = kNone;
  }
  if (wb == kNone && (acc->op1_ != res || uses != 1)) return 0;

  const qir_Oper* ext = nullptr;
  const SxtRow* row = nullptr;
  if (wb == kNone && info.kind_ == kIntAccess && info.load_ && !info.cc_ && !ordered) {
    const qir_Oper* p = afterKnown ? after : qbarm_NextLiveOper(s, acc);
    row = SxtRowOf(p);
    if (row && row->bytes_ == info.bytes_ && p->op1_ == acc->res_ && IsVreg(acc->res_) &&
        UseCount(s, acc->res_) == 1)
      ext = p;
    else
      row = nullptr;
  }

  // Registers: address parts, then the data register.
  uint32_t b = IsLiteral(base) ? Src(s, base) : uint32_t(qbarm_GetSourceReg(base, s, true)) & 31;
  uint32_t idx = hasIndex ? Src(s, lea->op2_) : kZr;
  const uint32_t simd = info.kind_ == kIntAccess ? 0 : 1;
  uint32_t opc = info.load_ ? 1 : 0;
  uint32_t rt;
  Skip skip;
  if (info.kind_ == kPackedAccess) {
    rt = info.load_ ? qbarm_GetVectorResultReg(acc, info.vectorBytes_, s, false) & 31
                    : uint32_t(qbarm_GetVectorSourceReg(acc, 1, s)) & 31;
  } else if (info.kind_ == kFpAccess) {
    rt = info.load_ ? qbarm_GetVectorResultReg(acc, info.bytes_, s, false) & 31
                    : uint32_t(qbarm_GetVectorSourceReg(acc, 1, s)) & 31;
  } else if (info.load_) {
    if (ext) {
      opc = row->opc_;
      qbarm_DropVregUse(s->block_, acc->res_);
    }
    const uint32_t keep = info.cc_ ? Src(s, acc->op2_) : 0;
    rt = Res(s, ext ? ext->res_ : acc->res_);
    if (info.cc_) PrepareConditionalResult(s, keep, rt, &b, hasIndex ? &idx : nullptr);
  } else {
    rt = ValueReg(s, acc->op2_);
  }
  if (info.cc_) skip = BeginConditional(acc, lea->guestAddr_, s);

  uint32_t word;
  if (hasIndex) {
    uint32_t rn = b;
    if (d != 0) {
      rn = Temp(s);
      EmitAddDisplacement(s, true, rn, b, d);
    }
    word = RegOffsetWord(info.bytes_, opc, simd, rn, idx, shift != 0, rt);
  } else if (wb != kNone) {
    word = Imm9Word(info.bytes_, opc, simd, wb == kPre ? 3 : 1, int32_t(d), b, rt);
  } else if (d == 0) {
    word = qbarm_LoadStoreWord(info.bytes_, opc, simd, b, 0, rt);
  } else if (d >= -255 && d <= 254) {
    word = Imm9Word(info.bytes_, opc, simd, 0, int32_t(d), b, rt);
  } else if (d > 0 && uint64_t(d) % info.bytes_ == 0 && uint64_t(d) < 4096ull * info.bytes_ &&
             uint64_t(d) < (uint64_t(1) << 32)) {
    word = qbarm_LoadStoreWord(info.bytes_, opc, simd, b, uint32_t(d), rt);
  } else {
    // After `add Xb, Xb, #step` the guest often reaches back by the step (`add $880, %rax`
    // then `-880(%rax)`): the access goes ahead of the add and reads the old Xb.
    const int64_t step = info.kind_ != kIntAccess && !info.cc_ && !ordered ? OpenStepAdd(lea, base, b, s) : 0;
    const uint32_t ahead = step != 0 ? DirectAccessWord(info.bytes_, opc, d + step, b, rt) : 0;
    if (ahead != 0) {
      s->mainLength_ -= 4;
      uint32_t addWord;
      __builtin_memcpy(&addWord, s->mainCode_ + s->mainLength_, 4);
      qbarm_AddCompCodeStubAfterWord(s, lea->guestAddr_, addWord);
      const uint32_t at = s->mainLength_;
      qbarm_EmitWord(s, ahead);
      qbarm_EmitWord(s, addWord);
      NoteAccessOffset(acc, at);
      if (acc->op1_ == res) qbarm_DropVregUse(s->block_, res);
      return 2;
    }
    const uint32_t t = Temp(s);
    qbarm_EmitMovImm64(uint64_t(d), t, s);
    word = RegOffsetWord(info.bytes_, opc, simd, b, t, false, rt);
  }
  qbarm_EmitFaultSite(s, lea->guestAddr_);
  const uint32_t at = s->mainLength_;
  qbarm_EmitWord(s, word);
  if (ordered) qbarm_EmitWord(s, info.load_ ? kDmbSy : kDmbSt);
  EndConditional(skip, s);

  NoteAccessOffset(acc, at);
  if (ext) NoteAccessOffset(ext, at);
  // The uses of the lea's value that folding consumed: the access's and the copy's.
  if (acc->op1_ == res) qbarm_DropVregUse(s->block_, res);
  if (wb != kNone) qbarm_DropVregUse(s->block_, res);
  if (wb != kNone && IsQg(base)) s->regs_.dirty_ |= Bit(b);
  return 2 + (wb != kNone ? 1 : 0) + (ext ? 1 : 0);
}

// The plain lea into Rd; sources are taken before the caller binds Rd.
struct LeaSources {
  uint32_t base_;
  uint32_t index_;
  bool hasIndex_;
  bool literalOnly_;  // op1 a literal and nothing else: loaded straight into Rd
  uint64_t literal_;
};

LeaSources TakeLeaSources(const qir_Oper* oper, bool is64, qbarm_MapperState* s) {
  LeaSources l{kZr, kZr, IsRegister(oper->op2_), false, 0};
  const int64_t d = Displacement(s, oper->op2_, is64);
  if (IsLiteral(oper->op1_) && !l.hasIndex_ && d == 0) {
    l.literalOnly_ = true;
    l.literal_ = qbarm_OperandValue(s, oper->op1_);
    if (!is64) l.literal_ &= 0xFFFFFFFFu;
    return l;
  }
  l.base_ = IsLiteral(oper->op1_) ? Src(s, oper->op1_)
                                  : uint32_t(qbarm_GetSourceReg(oper->op1_, s, true)) & 31;
  if (l.hasIndex_) l.index_ = uint32_t(qbarm_GetSourceReg(oper->op2_, s, true)) & 31;
  return l;
}

void EmitLeaInto(const qir_Oper* oper, bool is64, const LeaSources& l, uint32_t rd,
                 qbarm_MapperState* s) {
  if (l.literalOnly_) {
    qbarm_EmitMovImm64(l.literal_, rd, s);
    return;
  }
  if (!l.hasIndex_) {
    const int64_t v = Displacement(s, oper->op2_, is64);
    if (v == 0) {
      // MOV (ORR) at the lea's width: a 32-bit lea leaves the upper half clear.
      qbarm_EmitLogicalReg(s, is64, 1, kZr, l.base_, 0, 0, rd);
      return;
    }
    EmitAddDisplacement(s, is64, rd, l.base_, v);
    return;
  }
  const uint32_t shift = uint32_t(oper->extra_) & 63;
  const int64_t d = Displacement(s, oper->op3_, is64);
  uint32_t rn = l.base_;
  if (d != 0) {
    rn = Temp(s);
    EmitAddDisplacement(s, is64, rn, l.base_, d);
  }
  qbarm_EmitAddSubReg(s, is64, 0, 0, rn, l.index_, shift, rd);
}

// A strong access whose acquire or release form faulted before (the fault handler listed
// it) becomes the plain access and a barrier: the plain forms take an offset, which the trap
// side can emulate.
void EmitOrdered(qbarm_MapperState* s, uint64_t guestAddr, uint32_t plainWord,
                 uint32_t orderedWord, uint32_t barrier) {
  if (trap_IsOrderedLdStListed(guestAddr)) {
    qbarm_EmitWord(s, plainWord);
    qbarm_EmitWord(s, barrier);
  } else {
    qbarm_EmitWord(s, orderedWord);
  }
}

}  // namespace

// ---- Shared helpers --------------------------------------------------------------------------

void qbarm_EmitFaultSite(qbarm_MapperState* s, uint64_t guestAddr) { qbarm_AddCompCodeStub(s, guestAddr); }

void qbarm_EmitThreadAreaAddress(uint64_t offset, uint32_t rd, qbarm_MapperState* s) {
  rd &= 31;
  uint32_t imm;
  if (qbarm_EncodeAddSubImm(offset, &imm)) {
    qbarm_EmitAddSubImm64(s, 0, 0, 31, imm, rd);
    return;
  }
  qbarm_EmitMovImm64(offset, rd, s);
  const uint32_t t = Temp(s);
  qbarm_EmitAddSubImm64(s, 0, 0, 31, 0, t);  // MOV Xt, SP
  qbarm_EmitAddSubReg(s, 1, 0, 0, rd, t, 0, rd);
}

void qbarm_EmitLea(const qir_Oper* oper, bool is64, qir_Arg result, qbarm_MapperState* s) {
  const LeaSources l = TakeLeaSources(oper, is64, s);
  EmitLeaInto(oper, is64, l, Res(s, result), s);
}

// ---- Loads and stores --------------------------------------------------------------------------

uint32_t qbarm_MapQirLoad(const qir_Oper* oper, uint32_t bytes, bool cc, qbarm_MapperState* s) {
  const bool host = oper->opcode_ >= QIR_LOAD16H && oper->opcode_ <= QIR_LOAD64H;
  const bool ordered = !host && OrderedMode(s) && IsStrong(oper);
  const qir_Oper* ext = nullptr;
  uint32_t opc = 1;
  if (!ordered && !cc && IsVreg(oper->res_) && UseCount(s, oper->res_) == 1) {
    const qir_Oper* p = qbarm_NextLiveOper(s, oper);
    const SxtRow* row = SxtRowOf(p);
    if (row && row->bytes_ == bytes && p->op1_ == oper->res_) {
      ext = p;
      opc = row->opc_;
      qbarm_DropVregUse(s->block_, oper->res_);
    }
  }
  uint32_t a = Src(s, oper->op1_);
  const uint32_t keep = cc ? Src(s, oper->op2_) : 0;
  const uint32_t r = Res(s, ext ? ext->res_ : oper->res_);
  Skip skip;
  if (cc) {
    PrepareConditionalResult(s, keep, r, &a, nullptr);
    skip = BeginConditional(oper, oper->guestAddr_, s);
  }
  if (!host) qbarm_EmitFaultSite(s, oper->guestAddr_);
  const uint32_t at = s->mainLength_;
  if (ordered) {
    EmitOrdered(s, oper->guestAddr_, qbarm_LoadStoreWord(bytes, 1, 0, a, 0, r),
                LoadAcquireWord(bytes, a, r), kDmbSy);
  } else {
    qbarm_EmitWord(s, qbarm_LoadStoreWord(bytes, opc, 0, a, 0, r));
    if (!cc && !host && opc == 1) NoteIntAccess(oper, at, r, s);
  }
  NoteAccessOffset(ext ? ext : oper, at);
  EndConditional(skip, s);
  return ext ? 2 : 1;
}

uint32_t qbarm_MapQirStore(const qir_Oper* oper, uint32_t bytes, bool cc, qbarm_MapperState* s) {
  const bool host = oper->opcode_ >= QIR_STORE16H && oper->opcode_ <= QIR_STORE64H;
  const bool ordered = !host && OrderedMode(s) && IsStrong(oper);
  const uint32_t a = Src(s, oper->op1_);
  const uint32_t v = ValueReg(s, oper->op2_);
  Skip skip;
  if (cc) skip = BeginConditional(oper, oper->guestAddr_, s);
  if (!host) qbarm_EmitFaultSite(s, oper->guestAddr_);
  const uint32_t at = s->mainLength_;
  if (ordered) {
    EmitOrdered(s, oper->guestAddr_, qbarm_LoadStoreWord(bytes, 0, 0, a, 0, v),
                StoreReleaseWord(bytes, a, v), kDmbSt);
  } else {
    qbarm_EmitWord(s, qbarm_LoadStoreWord(bytes, 0, 0, a, 0, v));
    if (!cc && !host) NoteIntAccess(oper, at, v, s);
  }
  NoteAccessOffset(oper, at);
  EndConditional(skip, s);
  return 1;
}

bool qbarm_FoldAddIntoIntAccess(const qir_Oper* oper, uint32_t n, uint32_t d, int64_t step,
                                qbarm_MapperState* s) {
  const qir_Oper* acc = s->intAccessOper_;
  if (acc == nullptr || acc >= oper || !InBlock(oper, s) || n != d || step == 0 || step < -256 || step > 255 ||
      oper->flagsMask_ != 0 || acc->op1_ != oper->op1_ || oper->res_ != oper->op1_ || !IsQg(oper->op1_) ||
      s->compCodeCount_ != s->intAccessEntries_ || s->overflowed_ || qbarm_TraceEnabled() ||
      uint64_t(s->intAccessOffset_) + 4 > s->mainLength_)
    return false;
  const qir_Arg base = oper->op1_;
  for (const qir_Oper* p = oper - 1; p > acc; --p) {
    if (p->opcode_ == QIR_DELETED) continue;
    if (!qbarm_IsPlainIntegerOper(p) || p->flagsMask_ != 0 || p->op1_ == base || p->op2_ == base ||
        p->op3_ == base || p->res_ == base)
      return false;
  }
  uint32_t w;
  __builtin_memcpy(&w, s->mainCode_ + s->intAccessOffset_, 4);
  // LDR/STR Rt, [Xn] (general register, unsigned offset 0, a plain load or a store), Xn the
  // add's register and not Rt: it becomes LDR/STR Rt, [Xn], #step.
  const uint32_t opc = (w >> 22) & 3;
  if ((w & 0x3F3FFC00u) != 0x39000000u || opc > 1 || ((w >> 5) & 31) != n || (w & 31) == n) return false;
  w = (w & 0xFEC003FFu) | (uint32_t(step) & 0x1FFu) << 12 | 1u << 10;
  __builtin_memcpy(s->mainCode_ + s->intAccessOffset_, &w, 4);
  s->intAccessOper_ = nullptr;
  return true;
}

uint32_t qbarm_MapQirStoreZ(const qir_Oper* oper, uint32_t bytes, qbarm_MapperState* s) {
  const uint32_t a = Src(s, oper->op1_);
  const uint32_t v = ValueReg(s, oper->op2_);
  const uint32_t test = Src(s, oper->op3_);
  qbarm_AddCompCodeEntry(s, oper->guestAddr_);
  uint32_t* skip = qbarm_EmitPlaceholder(s);
  qbarm_EmitFaultSite(s, oper->guestAddr_);
  const uint32_t at = s->mainLength_;
  qbarm_EmitWord(s, qbarm_LoadStoreWord(bytes, 0, 0, a, 0, v));
  NoteAccessOffset(oper, at);
  // CBNZ Xtest over the store: it happens only when the test value is zero.
  const intptr_t distance = reinterpret_cast<intptr_t>(qbarm_CurrentCodeAddress(s)) -
                            reinterpret_cast<intptr_t>(skip);
  *skip = 0xB5000000u | (uint32_t(distance / 4) & 0x7FFFF) << 5 | test;
  return 1;
}

uint32_t qbarm_MapQirStoreDb(const qir_Oper* oper, uint32_t bytes, qbarm_MapperState* s) {
  const uint32_t a = Src(s, oper->op1_);
  const uint32_t v = ValueReg(s, oper->op2_);
  if (IsQg(oper->op1_)) s->regs_.dirty_ |= Bit(a);
  qbarm_EmitFaultSite(s, oper->guestAddr_);
  const uint32_t at = s->mainLength_;
  if (v == a) {
    // A pre-indexed store of its own base register has no defined result: store, then
    // move the address.
    qbarm_EmitWord(s, Imm9Word(bytes, 0, 0, 0, -int32_t(bytes), a, v));
    qbarm_EmitSubImm(s, 1, 0, a, bytes, a);
  } else {
    qbarm_EmitWord(s, Imm9Word(bytes, 0, 0, 3, -int32_t(bytes), a, v));
  }
  NoteAccessOffset(oper, at);
  return 1;
}

uint32_t qbarm_MapQirLoadIa(const qir_Oper* oper, uint32_t bytes, qbarm_MapperState* s) {
  const uint32_t a = Src(s, oper->op1_);
  if (IsQg(oper->op1_)) s->regs_.dirty_ |= Bit(a);
  const uint32_t r = Res(s, oper->res_);
  qbarm_EmitFaultSite(s, oper->guestAddr_);
  const uint32_t at = s->mainLength_;
  if (r == a) {
    // Popping into the address register itself (pop rsp): the loaded value is the result,
    // and a post-indexed load into its own base has no defined result.
    qbarm_EmitWord(s, qbarm_LoadStoreWord(bytes, 1, 0, a, 0, r));
  } else {
    qbarm_EmitWord(s, Imm9Word(bytes, 1, 0, 1, int32_t(bytes), a, r));
  }
  NoteAccessOffset(oper, at);
  return 1;
}

// ---- Address computation --------------------------------------------------------------------

uint32_t qbarm_MapQirLea(const qir_Oper* oper, bool is64, qbarm_MapperState* s) {
  // The oper after the lea: the access a fold takes, or the copy the address goes to.
  const qir_Oper* next = qbarm_NextLiveOper(s, oper);
  if ((is64 || s->ldstAddrOptAllowed_) && !s->traceMem_) {
    const uint32_t n = TryFoldLea(oper, next, is64, s);
    if (n != 0) return n;
  }
  if (next && IsVreg(oper->res_) && UseCount(s, oper->res_) == 1 && next->op1_ == oper->res_ &&
      (next->opcode_ == QIR_MOV32 || next->opcode_ == QIR_MOV64)) {
    // A 32-bit copy keeps the low half only: compute the address at that width.
    const bool wide = is64 && next->opcode_ == QIR_MOV64;
    const LeaSources l = TakeLeaSources(oper, wide, s);
    EmitLeaInto(oper, wide, l, Res(s, next->res_), s);
    qbarm_DropVregUse(s->block_, oper->res_);
    return 2;
  }
  qbarm_EmitLea(oper, is64, oper->res_, s);
  return 1;
}

// ---- Atomics ------------------------------------------------------------------------------------

uint32_t qbarm_MapQirAtomic(const qir_Oper* oper, uint32_t bytes, bool wantsNew, qbarm_MapperState* s) {
  const uint32_t kind = oper->extra_;
  if (kind == 4 || kind > 7) zor_Error("qbarm_mapper_armv8", 2912, "Unknown atomic type.\n");
  const bool hasResult = qir_ArgKindOf(oper->res_) != QIR_ARG_NONE;
  if (wantsNew && hasResult && kind == 0) zor_Error("qbarm_mapper_armv8", 2939, "Unknown atomic type.\n");
  const uint32_t a = Src(s, oper->op1_);
  const uint32_t v = ValueReg(s, oper->op2_);
  const uint32_t expected = kind == 1 ? ValueReg(s, oper->op3_) : kZr;
  const uint32_t res = hasResult ? Res(s, oper->res_) : kZr;
  // The old value: straight into the result when that is what the oper returns, unless the
  // result register is one the sequence still reads.
  uint32_t r;
  if (!hasResult || wantsNew || res == a || (kind == 1 && (res == v || res == expected)))
    r = Temp(s);
  else
    r = res;
  const uint32_t size = Log2(bytes) << 30;
  uint32_t word;
  switch (kind) {
    case 0: word = 0x38E08000u | v << 16; break;                 // SWPAL
    case 1:                                                       // CASAL
      Mov64(s, r, expected);
      word = 0x08E08000u | 0x7C00u | r << 16 | a << 5 | v;
      break;
    case 2: word = 0x38E00000u | v << 16; break;                 // LDADDAL
    case 3: {                                                     // LDADDAL of -value
      const uint32_t u = Temp(s);
      qbarm_EmitAddSubReg(s, 1, 1, 0, kZr, v, 0, u);               // NEG
      word = 0x38E00000u | u << 16;
      break;
    }
    case 5: {                                                     // LDCLRAL of ~value
      const uint32_t u = Temp(s);
      qbarm_EmitLogicalReg64(s, 1, 1, kZr, v, u);                  // MVN
      word = 0x38E00000u | 1u << 12 | u << 16;
      break;
    }
    case 6: word = 0x38E00000u | 3u << 12 | v << 16; break;      // LDSETAL
    default: word = 0x38E00000u | 2u << 12 | v << 16; break;     // 7: LDEORAL
  }
  if (kind != 1) word |= a << 5 | r;
  qbarm_EmitFaultSite(s, oper->guestAddr_);
  const uint32_t at = s->mainLength_;
  qbarm_EmitWord(s, word | size);
  NoteAccessOffset(oper, at);
  if (!hasResult) return 1;
  if (!wantsNew || kind == 1) {
    Mov64(s, res, r);
    return 1;
  }
  switch (kind) {
    case 2: qbarm_EmitAddSubReg(s, 1, 0, 0, r, v, 0, res); break;
    case 3: qbarm_EmitAddSubReg(s, 1, 1, 0, r, v, 0, res); break;
    case 5: qbarm_EmitLogicalReg64(s, 0, 0, r, v, res); break;
    case 6: qbarm_EmitLogicalReg64(s, 1, 0, r, v, res); break;
    default: qbarm_EmitLogicalReg64(s, 2, 0, r, v, res); break;
  }
  return 1;
}
