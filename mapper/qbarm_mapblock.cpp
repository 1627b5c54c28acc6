#include "mapper/qbarm_mapblock.h"


#include "defs/trap_ldstoverflow.h"
#include "mapper/qbarm_cgdump.h"
#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_control.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_enduses.h"
#include "mapper/qbarm_itrace.h"
#include "mapper/qbarm_macrocall.h"
#include "mapper/qbarm_mapinsn.h"
#include "mapper/qbarm_options.h"
#include "mapper/qbarm_packed.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_prolog.h"
#include "mapper/qbarm_state.h"
#include "qlog/qlog.h"

namespace {

constexpr uint32_t kDmbSy = 0xD5033FBFu;
constexpr uint32_t kDmbSt = 0xD5033EBFu;

// Where a barrier follows a plain access under the barriers memory-ordering mode: 1 load,
// 2 store, 0 neither (ordered, conditional, high-half and atomic forms bring their own).
constexpr uint32_t PlainAccessKindOf(uint32_t opcode) {
  switch (opcode) {
    case QIR_LOAD8: case QIR_LOAD16: case QIR_LOAD32: case QIR_LOAD64:
    case QIR_LOADIA32: case QIR_LOADIA64:
    case QIR_FLOAD32: case QIR_FLOAD64: case QIR_FLOAD80: case QIR_PLOAD:
      return 1;
    case QIR_STORE8: case QIR_STORE16: case QIR_STORE32: case QIR_STORE64:
    case QIR_STOREZ8: case QIR_STOREZ16: case QIR_STOREZ32: case QIR_STOREZ64:
    case QIR_STOREDB32: case QIR_STOREDB64:
    case QIR_FSTORE32: case QIR_FSTORE64: case QIR_FSTORE80: case QIR_PSTORE:
      return 2;
    default:
      return 0;
  }
}
// What the mapping loop asks about every oper, one byte per opcode: the use shape the end of
// its uses reads (bits 0-2), the barrier a plain access takes (bits 3-4), whether it is a
// control transfer (bit 5), whether that commits the lazy flags first (bit 6) and whether it
// is an `enter` or `ipbase`, which the loop handles itself (bit 7). An opcode past the table
// reads opcode 0's byte (deleted: nothing of these), as each of the questions answered on its
// own did.
constexpr uint32_t kLoopShapeMask = 7;
constexpr uint32_t kLoopAccessShift = 3;
constexpr uint32_t kLoopControl = 0x20;
constexpr uint32_t kLoopCommits = 0x40;
constexpr uint32_t kLoopUnmapped = 0x80;
struct LoopBits {
  uint8_t bits_[kQirOperCount];
};
constexpr LoopBits MakeLoopBits() {
  LoopBits t{};
  for (uint32_t op = 0; op < kQirOperCount; ++op) {
    const bool control = kQbarmControlOpers[op] != 0;
    t.bits_[op] = uint8_t(qbarm_detail::kUseShapes.shape_[op] | PlainAccessKindOf(op) << kLoopAccessShift |
                          (control ? kLoopControl : 0) | (control && !qbarm_ReadsOwnFlags(op) ? kLoopCommits : 0) |
                          (op == QIR_ENTER || op == QIR_IPBASE ? kLoopUnmapped : 0));
  }
  return t;
}
constexpr LoopBits kLoopBits = MakeLoopBits();
static_assert((qbarm_detail::kUseShapes.shape_[QIR_DELETED] & ~kLoopShapeMask) == 0 &&
              kLoopBits.bits_[QIR_DELETED] == qbarm_detail::kUseShapes.shape_[QIR_DELETED]);
uint32_t LoopBitsOf(uint32_t opcode) { return kLoopBits.bits_[opcode < kQirOperCount ? opcode : 0]; }

// qbarm_EnterControlInstruction for the loop, from the oper's loop bits: most transfers have
// no guest register to store (none dirty outside its fixed home), no lane to flush and no
// flags to commit, and those calls return at once there, so the loop asks first.
__attribute__((always_inline)) inline void EnterControl(uint32_t bits, qbarm_MapperState* s) {
  qbarm_RegCache& c = s->regs_;
  if ((c.dirty_ & ~kQbarmFixedMask) != 0) qbarm_WriteBackDirtyRegs(s);
  if (c.vec_.laneHolding_ != 0) qbarm_FlushVectorSlots(&c.vec_);
  if (bits & kLoopCommits) qbarm_CommitLazyFlags(s);
  c.releaseTemps();
}

// A word at a main-code site emitted earlier; nothing when the site never made it into the
// buffer (the block has overflowed and is dropped anyway).
void PatchMain(qbarm_MapperState* s, uint32_t site, uint32_t word) {
  if (site > s->mainLength_ || s->mainLength_ - site < 4) return;
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are stored as they stand");
  __builtin_memcpy(s->mainCode_ + site, &word, 4);
}

// Entry `from` copied for the count words at mainOffset that share it (an exit's or a call
// stub's); the block overflows when they do not fit.
bool CopyCompCodeEntries(qbarm_MapperState* s, uint32_t from, uint32_t mainOffset, uint32_t count) {
  if (s->compCodeCount_ + count > kQbarmMaxCompCodeEntries || from >= s->compCodeCount_) {
    s->overflowed_ = true;
    return false;
  }
  // Copied in place, then the offsets: a copy through a local goes by the stack.
  qbarm_CompCodeEntry* const to = &s->compCode_[s->compCodeCount_];
  s->compCodeCount_ += count;
  to[0] = s->compCode_[from];
  to[0].mainOffset_ = mainOffset;
  for (uint32_t i = 1; i < count; ++i) {
    to[i] = to[0];
    to[i].mainOffset_ = mainOffset + 4 * i;
  }
  return true;
}
bool CopyCompCodeEntryPair(qbarm_MapperState* s, uint32_t from, uint32_t mainOffset) {
  return CopyCompCodeEntries(s, from, mainOffset, 2);
}

// The words of a conditional exit's stub that commit the flags computation its branch left
// pending (qbarm_ExitRecord): the operands to X19 and X20, then the OCP through X30, which
// the stub's ADR overwrites next. None of them changes NZCV or a register the exit's
// entry reads, so a stop on any of them completes through that entry. Returns the count.
uint32_t FlagsCommitWords(const qbarm_ExitRecord& x, uint32_t* words) {
  constexpr uint32_t kOrrX = 0xAA0003E0u, kMovz = 0xD2800000u, kMovk = 0xF2800000u;
  uint32_t n = 0;
  if (x.commitOcp_ == 0) return 0;
  if (x.commitArg1_ >= 0) words[n++] = kOrrX | uint32_t(x.commitArg1_) << 16 | kQbarmFlagArg1Home;
  if (x.commitArg2Literal_) {
    words[n++] = kMovz | uint32_t(x.commitArg2Value_ & 0xFFFF) << 5 | kQbarmFlagArg2Home;
    for (uint32_t hw = 1; hw < 4; ++hw)
      if (const uint32_t part = uint32_t(x.commitArg2Value_ >> (16 * hw)) & 0xFFFF; part != 0)
        words[n++] = kMovk | hw << 21 | part << 5 | kQbarmFlagArg2Home;
  } else if (x.commitArg2_ >= 0) {
    words[n++] = kOrrX | uint32_t(x.commitArg2_) << 16 | kQbarmFlagArg2Home;
  }
  words[n++] = kMovz | (x.commitOcp_ - 1) << 5 | 30;
  words[n++] = qbarm_StoreOcpWord(30);
  return n;
}

// The sum taken in 64 bits cannot wrap.
bool PartFits(uint32_t offset, uint32_t bytes) {
  return (offset >= kRgnacqImageCodeOffset) & (uint64_t(offset) + bytes <= sizeof(rgnacq_CompiledRegion));
}

// The entries can be made where the image keeps them when its part holds as many as the
// mapper ever makes, aligned for their guest addresses and apart from every other part
// that mapping writes.
bool Apart(uint32_t a, uint32_t aBytes, uint32_t b, uint32_t bBytes) { return a + aBytes <= b || b + bBytes <= a; }
bool EntriesInPlace(const rgnacq_CompiledRegion* image, uint32_t capacity) {
  const uint32_t at = image->compCodeOffset_, bytes = image->compCodeBytes_;
  return capacity >= kQbarmMaxCompCodeEntries && at % alignof(qbarm_CompCodeEntry) == 0 &&
         Apart(at, bytes, image->mainOffset_, image->mainCapacity_) &&
         Apart(at, bytes, image->compOffset_, image->compCapacity_) &&
         Apart(at, bytes, image->geOffset_, image->geBytes_);
}

// With the option set, every block starts by calling the profiler's count macrocall.
void EmitProfilingPrologue(qbarm_MapperState* s) {
  qbarm_RegCache& c = s->regs_;
  qbarm_FlushCachedRegs(s);
  qbarm_FlushVectorSlots(&c.vec_);
  const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
  qbarm_EmitMacrocallAddress(291, t, s);
  qbarm_SaveFixedRegs(s);
  qbarm_StoreGuestXmm(&c.vec_);
  const uint32_t live = c.virtual_ & kQbarmAllocatableMask;
  qbarm_EmitRegListPushPop(s, live, t, true);
  qbarm_EmitWord(s, qbarm_BlrWord(t));
  qbarm_EmitRegListPushPop(s, live, t, false);
  s->pollPending_ = 1;
  qbarm_ReloadGuestXmm(&c.vec_);
  qbarm_ReloadFixedRegs(s);
  qbarm_ReleaseTempRegs(s);
  c.reserved_ = 0;
  if (c.vec_.heldReg_ >= 0) {
    c.vec_.free_ |= uint64_t(1) << (uint32_t(c.vec_.heldReg_) & 63);
    c.vec_.heldReg_ = kQbarmNoReg;
  }
}

// The record holding addr, searched forward from the current one (never back); the last
// record examined when none does.
uint32_t FindRange(const rgnacq_Trace* t, uint32_t current, uint64_t addr) {
  uint32_t last = current;
  for (uint32_t i = current + 1; i < t->blockCount_; ++i) {
    const rgnacq_TraceBlock& b = t->blocks_[i];
    if (b.flags_ & RGNACQ_BLOCK_SKIP) continue;
    last = i;
    if (b.start_ <= addr && addr <= b.last_) return i;
  }
  return last;
}

// Folded address computations are allowed in a guest range unless an access in it has
// faulted with an overflowed address (the trap side lists those) or the option forbids them.
uint8_t LdStAddrOptAllowed(const rgnacq_TraceBlock& range) {
  if (qbarm_LdStAddrOptDisabled()) return 0;
  return trap_LdStOverflowInRange(range.start_, range.last_) ? 0 : 1;
}

// Where the instruction trace stands: the address last recorded (each instruction's first
// oper records) and, with memory tracing, whether that instruction has no access record yet
// (a trace may hold one guest instruction twice, each copy recording its own). Out of the
// loop's way, as tracing is off nearly always.
struct TraceProgress {
  uint64_t recorded_ = ~uint64_t(0);
  bool accessPending_ = false;
};
__attribute__((noinline)) void TraceOper(TraceProgress* t, const qir_Oper* oper, bool mapped,
                                         qbarm_MapperState* s) {
  const uint64_t addr = oper->guestAddr_;
  if (addr != t->recorded_ && mapped) {
    qbarm_EmitTraceRecord(s, addr);
    t->recorded_ = addr;
    t->accessPending_ = s->traceMem_;
  }
  if (t->accessPending_ && addr == t->recorded_ && qbarm_EmitTraceAccess(s, oper)) t->accessPending_ = false;
}

bool IsPlainAccess(const qir_Oper* p) {
  const uint32_t op = p->opcode_;
  return (op >= QIR_LOAD8 && op <= QIR_LOAD64) || (op >= QIR_STORE8 && op <= QIR_STORE64) ||
         op == QIR_LOADIA32 || op == QIR_LOADIA64 || op == QIR_STOREDB32 || op == QIR_STOREDB64;
}

// A pop or a push: one access that moves its address register (a guest register) after it,
// besides a pop's result.
bool IsStackAccess(const qir_Oper* p) {
  const uint32_t op = p->opcode_;
  return op == QIR_LOADIA32 || op == QIR_LOADIA64 || op == QIR_STOREDB32 || op == QIR_STOREDB64;
}

// How far a 64-bit push or pop moves RSP (0 for any other oper): a stub can move it back
// by as much, without RSP's value on the way in stored.
int32_t RspMoveOf(const qir_Oper* p) {
  if (qir_ArgKindOf(p->op1_) != QIR_ARG_QG || qir_ArgNumber(p->op1_) != QIR_QG_RSP) return 0;
  return p->opcode_ == QIR_LOADIA64 ? 8 : p->opcode_ == QIR_STOREDB64 ? -8 : 0;
}

// Whether a return point's stubs may still call the callee's continuation after this oper:
// plain integer work, a division's checks and guest loads and stores, pushes and pops among
// them (none branches with a link), that write no flag, X19/X20 or a register past the
// sixteen guest ones but eip, nothing but their result and a push's or pop's address
// register. The continuation reads the callee's flag operands from guest registers or
// X19/X20: the return point keeps what the guest registers held on its way in where a stub
// may need it (SaveCalleeOperands). Traced accesses call the tracer.
bool IsFallback(const qir_Oper* p) { return p->opcode_ == QIR_MFALLBACKZ || p->opcode_ == QIR_MFALLBACKNZ; }
bool KeepsCalleeContinuation(const qir_Oper* p, bool traced) {
  if (p->flagsMask_ != 0) return false;
  // A macro fallback (a division's checks) leaves on its path into the runtime, which
  // calls the continuation first (qbarm_MapQirMFallback).
  if (IsFallback(p) || p->opcode_ == QIR_PUTARG) return true;
  // A compare into a register (a signed division's overflow check) sets NZCV, which the
  // continuation does not read: the return's own compare set it.
  const bool plain = qbarm_IsPlainIntegerOper(p) || p->opcode_ == QIR_BCMP32 || p->opcode_ == QIR_BCMP64;
  if (!plain && (!IsPlainAccess(p) || traced)) return false;
  if (IsStackAccess(p) && (qir_ArgKindOf(p->op1_) != QIR_ARG_QG || qir_ArgNumber(p->op1_) >= 16)) return false;
  if (qir_ArgKindOf(p->res_) != QIR_ARG_QG) return true;
  // The continuation reads no eip (a division's check sets it first).
  return qir_ArgNumber(p->res_) < 16 || qir_ArgNumber(p->res_) == QIR_QG_EIP;
}

// The host registers of the guest registers an oper in such code writes besides RSP moved
// by a 64-bit push or pop (a stub moves it back).
inline __attribute__((always_inline)) uint32_t WrittenHomes(const qir_Oper* p, const qbarm_MapperState* s) {
  uint32_t written = 0;
  auto write = [&](qir_Arg a) {
    if (qir_ArgKindOf(a) != QIR_ARG_QG || qir_ArgNumber(a) >= 16) return;
    const int32_t h = s->regs_.guestMap_[qir_ArgNumber(a)];
    if (h >= 0 && ((kQbarmFixedMask >> h) & 1)) written |= 1u << h;
  };
  write(p->res_);
  if (IsStackAccess(p) && RspMoveOf(p) == 0) write(p->op1_);
  return written;
}

// The guest registers a return point whose stubs call the callee's continuation writes
// before its last access that may fault while they may: each one's value on the way in
// goes to its slot in the context, where no translated code reads it while the register
// holds the guest's, so that a stub can put it back while the continuation commits the
// flags from it (qbarm_compcode.cpp). A mask of host registers. Storing what a pop wrote,
// or what was written before a push or pop, would cost every such return point (the
// epilogues behind calls): from the first such access on the code stores nothing more.
// The values on the way in of up to two registers it then overwrites before an oper other
// than a push or pop that may fault (a load or store, a division's check) go to
// kQbarmContinuationKeepRegs instead, a move each (continuationKept_); what it writes
// beyond those is lost to the stubs, which name it (continuationLost_).
uint32_t SaveCalleeOperands(const qir_Oper* enter, qbarm_MapperState* s) {
  uint32_t written = 0, saved = 0, popped = 0, beforeFault = 0;
  // The registers written, in order: a stub needs the first ones soonest.
  uint8_t order[32];
  uint32_t orderCount = 0;
  int32_t rspDelta = 0;
  bool storing = true, spare = true;
  const bool traced = qbarm_TraceEnabled();
  const qir_Oper* p = qbarm_NextLiveOper(s, enter);
  const qir_Oper* const first = p;
  // The first oper that does not keep it is mapped with the continuation still called.
  s->continuationEndBefore_ = false;
  for (; p != nullptr && KeepsCalleeContinuation(p, traced); p = qbarm_NextLiveOper(s, p)) {
    // A stub that would move RSP further than one immediate reaches stops calling the
    // continuation there.
    rspDelta += RspMoveOf(p);
    if (rspDelta <= -2048 || rspDelta >= 2048) {
      s->continuationEndBefore_ = true;
      break;
    }
    const bool faults = IsPlainAccess(p) || IsFallback(p);
    if ((IsStackAccess(p) && written != 0) || (faults && (written & popped) != 0)) storing = false;
    if (faults && storing) saved = written;
    // A push or pop faults only where the stack is bad: the epilogues behind calls pop
    // registers written before, and keep nothing for that.
    if (faults && !IsStackAccess(p)) beforeFault = written;
    const uint32_t w = WrittenHomes(p, s);
    if (IsStackAccess(p)) popped |= w & ~written;
    for (uint32_t fresh = w & ~written; fresh != 0; fresh &= fresh - 1) order[orderCount++] = uint8_t(__builtin_ctz(fresh));
    written |= w;
    constexpr qir_Arg kEip = qir_MakeArg(QIR_ARG_QG, QIR_QG_EIP);
    if (p->op1_ == kEip || p->op2_ == kEip || p->op3_ == kEip || p->res_ == kEip) spare = false;
  }
  // The first two registers written that the code overwrites before such an oper without
  // storing them, each kept by a move; the host registers that keep them go by their guest
  // numbers, as the stubs read them. (Most return points have none.)
  uint32_t kept = 0, keptHomes = 0;
  if (__builtin_expect((beforeFault & ~saved) != 0, 0)) {
    uint32_t firstTwo = 0;
    for (uint32_t i = 0; i < orderCount && __builtin_popcount(firstTwo) < 2; ++i)
      if (((beforeFault & ~saved) >> order[i]) & 1) firstTwo |= 1u << order[i];
    uint32_t keeping = 0;
    for (uint32_t qg = 0; qg < 16; ++qg) {
      const int32_t h = s->regs_.guestMap_[qg];
      if (h < 0 || ((firstTwo >> h) & 1) == 0) continue;
      kept |= 1u << qg;
      keptHomes |= 1u << h;
      qbarm_EmitLogicalReg64(s, 1, 0, kQbarmZeroReg, uint32_t(h), kQbarmContinuationKeepRegs[keeping++]);
    }
    s->regs_.pinned_ |= qbarm_ContinuationKeepMask(kept);
  }
  s->continuationKept_ = kept;
  s->continuationSpare_ = spare && !traced && p != first;
  s->continuationLosing_ = written & ~saved & ~keptHomes;
  s->continuationLoseAt_ = nullptr;
  if (s->continuationLosing_ != 0) {
    const qir_Oper* q = first;
    while (q != p && (WrittenHomes(q, s) & s->continuationLosing_) == 0) q = qbarm_NextLiveOper(s, q);
    s->continuationLoseAt_ = q;
  }
  if (p == nullptr) {
    const qir_Block* b = s->block_;
    p = s->operEnd_ != nullptr ? s->operEnd_ : b->opers_ + (b->operCount_ < kQirMaxOpers ? b->operCount_ : kQirMaxOpers);
  }
  s->continuationEnd_ = p;
  for (uint32_t qg = 0; qg < 16; ++qg) {
    const int32_t h = s->regs_.guestMap_[qg];
    if (h >= 0 && ((saved >> h) & 1)) qbarm_EmitLoadStoreGpr(s, 8, 0, 31, qbarm_GuestRegOffset(qg), uint32_t(h));
  }
  return saved;
}


// The bookkeeping of a return point's code whose stubs call the callee's continuation after
// the lowering of the opers from mapped up to cur: RSP moved, registers lost (from the first
// on, the stubs name every one the code loses, so that they stay one stub), the end.
inline void AfterContinuationOper(const qir_Oper* mapped, const qir_Oper* cur, qbarm_MapperState* s) {
  s->continuationRspDelta_ += RspMoveOf(mapped);
  const qir_Oper* lose = s->continuationLoseAt_;
  if (lose != nullptr && mapped <= lose && lose < cur) s->continuationLost_ |= s->continuationLosing_;
  if (cur < s->continuationEnd_) return;
  s->continuationSpare_ = false;
  if (cur > s->continuationEnd_ || s->continuationEndBefore_) qbarm_EndCalleeContinuation(s);
}

// fresh: nothing has been mapped or emitted since the state was initialised, so the caches
// are in their reset state already (a trace's first oper). head: the trace's first enter.
void MapEnter(const qir_Oper* oper, qbarm_MapperState* s, rgnacq_CompiledRegion* image,
              uint32_t geCapacity, bool fresh, bool head) {
  const uint32_t unpadded = s->mainLength_;
  // A return that misses the return-address stack commits its callee's flags and comes to
  // a translation of its own, whose first entry this is: where its code may stop before it
  // overwrites them, they stay as they came in, as a fault there shows them (its
  // compensation code would otherwise mark them dead). The entry still counts as one that
  // needs no flags: a jump that leaves its flags pending may come in without writing them.
  const bool keepIncoming = head && oper->flagsMask_ == 0 && qbarm_StopsBeforeFlagsWritten(oper, s);
  // The block a direct call returns to, right behind its BL: the return lands on the BL's
  // return address, so padding there would run on every return. Off the alignment an entry
  // needs, the block gets no entry: other ways in (a return that misses the stack) find a
  // translation of their own.
  // A return point whose stubs call the callee's continuation (CompleteReturnPoint) gets
  // its entry out of line (EmitOutlineEntries): a return through the stack comes in here,
  // with X30 at the continuation, and any other way in through the entry, which sets X30
  // to a RET first.
  const bool continuation = unpadded != 0 && unpadded == s->continuationReturn_;
  const bool returnOnly =
      continuation || (unpadded != 0 && unpadded == s->calleePushReturn_ && unpadded % 8 != 0);
  while (!returnOnly && s->mainLength_ % 8 != 0 && !s->overflowed_) qbarm_EmitWord(s, kQbarmNopWord);
  // A return that comes back here enters past the padding.
  for (uint32_t i = 0; i < s->returnPointCount_; ++i) {
    qbarm_ReturnPoint& r = s->returnPoints_[i];
    if (r.targetOffset_ == unpadded && unpadded != 0) r.targetOffset_ = s->mainLength_;
  }
  if (continuation) {
    if (s->outlineEntryCount_ < kQbarmMaxOutlineEntries)
      s->outlineEntries_[s->outlineEntryCount_++] = {oper->guestAddr_, s->mainLength_, oper->flagsMask_ == 0};
  } else if (returnOnly) {
  } else if (image->geCount_ >= geCapacity) {
    s->overflowed_ = true;
  } else {
    rgnacq_GeEntry* ge = reinterpret_cast<rgnacq_GeEntry*>(
        reinterpret_cast<uint8_t*>(image) + image->geOffset_ + 16 * image->geCount_);
    *ge = {oper->guestAddr_, s->mainLength_};
    // The flags analysis leaves on each enter the flags live there.
    if (oper->flagsMask_ == 0) image->flags_ |= rgnacq_FlagsDeadEntryBit(image->geCount_);
    image->geCount_ += 1;
  }
  if (!fresh) qbarm_ResetRegCache(s);
  s->pollPending_ = 0;
  s->lastCompCodeOffset_ = s->mainLength_;
  // Entering the flags state resets it first.
  s->incomingFlagsDead_ = keepIncoming;
  if (keepIncoming) qbarm_EnterIncomingFlags(s);
  else qbarm_EnterLazyFlags(oper->flagsMask_, s);
  // X30 stays the continuation while the stubs may call it.
  if (s->calleeContinuation_) qbarm_EndCalleeContinuation(s);
  s->calleeContinuation_ = continuation;
  s->continuationSaved_ = 0;
  s->continuationRspDelta_ = 0;
  s->continuationLost_ = 0;
  s->continuationLosing_ = 0;
  s->continuationLoseAt_ = nullptr;
  s->continuationSpare_ = false;
  s->continuationKept_ = 0;
  s->continuationEnd_ = nullptr;
  if (continuation) {
    s->regs_.pinned_ |= 1u << 30;
    s->continuationSaved_ = SaveCalleeOperands(oper, s);
  }
  s->ipBase_ = qbarm_OperandValue(s, oper->op1_);
}

// The entries of return points whose stubs call the callee's continuation, behind the
// trace's code: each an aligned ADR of X30 at its RET, then the branch to the return point.
void EmitOutlineEntries(qbarm_MapperState* s, rgnacq_CompiledRegion* image, uint32_t geCapacity) {
  constexpr uint32_t kAdrX30Plus8 = 0x1000005Eu, kRet = 0xD65F03C0u;
  for (uint32_t i = 0; i < s->outlineEntryCount_; ++i) {
    const qbarm_OutlineEntry& o = s->outlineEntries_[i];
    while (s->mainLength_ % 8 != 0 && !s->overflowed_) qbarm_EmitWord(s, kQbarmNopWord);
    if (image->geCount_ >= geCapacity) {
      s->overflowed_ = true;
      return;
    }
    rgnacq_GeEntry* ge = reinterpret_cast<rgnacq_GeEntry*>(
        reinterpret_cast<uint8_t*>(image) + image->geOffset_ + 16 * image->geCount_);
    *ge = {o.guestAddr_, s->mainLength_};
    if (o.flagsDead_) image->flags_ |= rgnacq_FlagsDeadEntryBit(image->geCount_);
    image->geCount_ += 1;
    // A stop at either word goes on at the return point's guest address.
    if (!qbarm_AddEntryPair(s, o.guestAddr_)) return;
    const uint32_t words[3] = {kAdrX30Plus8,
                               0x14000000u | (uint32_t((int32_t(o.target_) - int32_t(s->mainLength_ + 4)) / 4) & 0x3FFFFFF),
                               kRet};
    qbarm_EmitWords(s, words, 3);
  }
}

void ResolveExits(qbarm_MapperState* s) {
  for (uint32_t i = 0; i < s->exitCount_; ++i) {
    const qbarm_ExitRecord& x = s->exits_[i];
    const uint32_t stub = s->mainLength_;
    PatchMain(s, x.siteOffset_,
              0x54000000u | (((stub - x.siteOffset_) / 4) & 0x7FFFF) << 5 | (x.condition_ & 0xF));
    qbarm_AppendGaddrReloc(s, x.target_, x.branchAddr_, x.siteOffset_, stub, kQbarmPatchBCond);
    uint32_t commit[kQbarmMaxFlagsCommitWords];
    if (const uint32_t n = FlagsCommitWords(x, commit); n != 0) {
      CopyCompCodeEntries(s, x.compCodeIndex_, stub, n);
      qbarm_EmitWords(s, commit, n);
    }
    const uint32_t e = s->mainLength_;
    qbarm_AppendGaddrReloc(s, x.target_, x.branchAddr_, e, 0, kQbarmPatchLongJump);
    CopyCompCodeEntryPair(s, x.compCodeIndex_, e);
    const uint32_t words[2] = {0x1000003Eu, 0x14000000u};  // ADR X30, .+4; B (linked later)
    qbarm_EmitWords(s, words, 2);
  }
}

// Each direct call's stub: the push the callee's call entry would make, then a branch to
// the callee (linked) or to the dispatcher's linking entry; the BL reaches it while the
// call is unlinked or linked to code without a call entry. Both words stop an
// asynchronous exit as the BL does (a stop on the push loses it, which only costs the
// return a miss).
void ResolveCallStubs(qbarm_MapperState* s) {
  for (uint32_t i = 0; i < s->callStubCount_; ++i) {
    const qbarm_CallStub& c = s->callStubs_[i];
    const uint32_t e = s->mainLength_;
    if (c.indirect_) {
      qbarm_AppendGaddrReloc(s, 0, c.branchAddr_, e + 4, c.blOffset_, kQbarmPatchB);
    } else {
      PatchMain(s, c.blOffset_, 0x94000000u | (((e - c.blOffset_) / 4) & 0x3FFFFFF));
      qbarm_AppendGaddrReloc(s, c.target_, c.branchAddr_, c.blOffset_, e, kQbarmPatchCallBl);
      qbarm_AppendGaddrReloc(s, c.target_, c.branchAddr_, e + 4, 0, kQbarmPatchB);
    }
    CopyCompCodeEntryPair(s, c.compCodeIndex_, e);
    const uint32_t words[2] = {kQbarmCallEntryWord, 0x14000000u};
    qbarm_EmitWords(s, words, 2);
  }
}

void ResolveLiterals(qbarm_MapperState* s) {
  if (s->gaddrLiteralCount_ == 0 && s->constLiteralCount_ == 0 && s->callSiteCount_ == 0) return;
  if (s->mainLength_ % 8 != 0) qbarm_EmitWord(s, 0);
  for (uint32_t i = 0; i < s->constLiteralCount_; ++i) {
    const qbarm_ConstLiteral& c = s->constLiterals_[i];
    const uint32_t l = s->mainLength_;
    // LDR Xt, label or LDR Qt, label.
    const uint32_t load = c.vector_ ? 0x9C000000u : 0x58000000u;
    PatchMain(s, c.siteOffset_, load | (((l - c.siteOffset_) >> 2) & 0x7FFFF) << 5 | (c.reg_ & 31));
    for (uint32_t half = 0; half < (c.vector_ ? 2u : 1u); ++half) {
      qbarm_EmitWord(s, uint32_t(c.value_));
      qbarm_EmitWord(s, uint32_t(c.value_ >> 32));
    }
  }
  for (uint32_t i = 0; i < s->gaddrLiteralCount_; ++i) {
    const qbarm_GaddrLiteral& g = s->gaddrLiterals_[i];
    const uint32_t l = s->mainLength_;
    PatchMain(s, g.siteOffset_, 0x58000000u | (((l - g.siteOffset_) >> 2) & 0x7FFFF) << 5 | (g.reg_ & 31));
    qbarm_AppendGaddrReloc(s, g.value_, g.insnAddr_, l, 0, kQbarmPatchRaw64);
    qbarm_EmitWord(s, 0);
    qbarm_EmitWord(s, 0);
  }
  // Each call site's pair: no target yet, and the call-linking entry the installation
  // writes.
  for (uint32_t i = 0; i < s->callSiteCount_; ++i) {
    const qbarm_CallSiteLiteral& c = s->callSites_[i];
    const uint32_t l = s->mainLength_;
    PatchMain(s, c.siteOffset_, 0x58000000u | (((l - c.siteOffset_) >> 2) & 0x7FFFF) << 5 | (c.reg_ & 31));
    PatchMain(s, c.linkSiteOffset_,
              0x58000000u | (((l + 8 - c.linkSiteOffset_) >> 2) & 0x7FFFF) << 5 | (c.linkReg_ & 31));
    qbarm_AppendGaddrReloc(s, 0, c.insnAddr_, l, c.callOffset_, kQbarmPatchCallRecord);
    for (uint32_t w = 0; w < 4; ++w) qbarm_EmitWord(s, 0);
  }
}

void ResolveReturnPoints(qbarm_MapperState* s) {
  for (uint32_t i = 0; i < s->returnPointCount_; ++i) {
    const qbarm_ReturnPoint& r = s->returnPoints_[i];
    if (r.targetOffset_ == 0)
      zor_Error(__FILE__, __LINE__, "qbarm: return point of call %u has no call in the block\n",
                r.key_);
    const uint32_t d = r.targetOffset_ - r.siteOffset_;
    PatchMain(s, r.siteOffset_, 0x10000000u | (d & 3) << 29 | ((d >> 2) & 0x7FFFF) << 5 | (r.reg_ & 31));
  }
}

}  // namespace

qbarm_MapResult qbarm_MapBlock(qir_Block* block, rgnacq_CompiledRegion* image,
                               const rgnacq_Trace* trace) {
  image->mainLength_ = image->compLength_ = image->compCodeCount_ = image->geCount_ = 0;
  image->preferredAlignment_ = 0;
  image->flags_ &= ~(~0u << kRgnacqFlagsDeadEntryShift);
  if (!(PartFits(image->mainOffset_, image->mainCapacity_) & PartFits(image->compOffset_, image->compCapacity_) &
        PartFits(image->compCodeOffset_, image->compCodeBytes_) & PartFits(image->geOffset_, image->geBytes_))) {
    image->mcallRelocs_ = {};
    image->gaddrRelocs_ = {};
    return kQbarmMapBadImage;
  }
  uint8_t* const base = reinterpret_cast<uint8_t*>(image);
  qbarm_MapperState s;
  qbarm_InitCodeBuffers(&s, base + image->mainOffset_, image->mainCapacity_,
                        base + image->compOffset_, image->compCapacity_, &image->mcallRelocs_,
                        kRgnacqImageRelocCapacity, &image->gaddrRelocs_, kRgnacqImageRelocCapacity);
  qbarm_InitMapperState(&s, block, trace);
  const uint32_t compCodeCapacity = image->compCodeBytes_ / sizeof(qbarm_CompCodeEntry);
  qbarm_CompCodeEntry* const entries = reinterpret_cast<qbarm_CompCodeEntry*>(base + image->compCodeOffset_);
  if (EntriesInPlace(image, compCodeCapacity)) s.compCode_ = entries;
  const uint32_t geCapacity = image->geBytes_ / sizeof(rgnacq_GeEntry);

  const uint32_t count = block->operCount_ < kQirMaxOpers ? block->operCount_ : kQirMaxOpers;
  qir_Oper* const last = block->opers_ + count;
  s.operEnd_ = last;
  qir_Oper* cur = block->opers_;
  while (cur < last && cur->opcode_ == QIR_DELETED) ++cur;
  const qir_Oper* const first = cur;
  if (trace) s.memOrderMode_ = int32_t(trace->memoryOrder_);
  // A trace starts with its call entry, in the second word, so that its first entry keeps
  // the alignment every entry has.
  if (trace) {
    const uint32_t words[2] = {kQbarmNopWord, kQbarmCallEntryWord};
    qbarm_EmitWords(&s, words, 2);
  }
  const uint32_t prefix = s.mainLength_;
  if (qbarm_ProfileEnabled()) EmitProfilingPrologue(&s);
  // The guest range of the current instruction, its bounds kept at hand: the loop compares
  // every instruction's address with them.
  uint32_t range = 0;
  uint64_t rangeStart = 0, rangeLast = 0;
  if (trace && cur < last) {
    s.ipBase_ = qbarm_OperandValue(&s, cur->op1_);
    s.ldstAddrOptAllowed_ = LdStAddrOptAllowed(trace->blocks_[0]);
    rangeStart = trace->blocks_[0].start_;
    rangeLast = trace->blocks_[0].last_;
  }
  uint64_t previous = cur < last ? cur->guestAddr_ : 0;
  // Instruction traces, recorded as the loop goes.
  const bool tracing = trace != nullptr && qbarm_TraceEnabled();
  TraceProgress traced;
  s.traceMem_ = tracing && qbarm_TraceMemEnabled();
  // The ordering mode is the trace's, fixed for the whole loop: under the barriers mode the
  // access bits of an oper's loop bits name its barrier, otherwise none.
  const uint32_t barrierBits = s.memOrderMode_ == RGNACQ_ORDER_BARRIERS ? 3u << kLoopAccessShift : 0;

  while (cur < last && cur->opcode_ != QIR_END) {
    cur->hostOffset_ = s.mainLength_;
    const uint32_t opcode = cur->opcode_;
    const uint32_t bits = LoopBitsOf(opcode);
    const uint64_t addr = cur->guestAddr_;
    // A new guest instruction: most opers continue the one before, and skip all of this.
    if (addr != previous) {
      if (trace && (addr < rangeStart || addr > rangeLast || addr < previous)) {
        range = FindRange(trace, range, addr);
        const rgnacq_TraceBlock& r = trace->blocks_[range];
        s.ldstAddrOptAllowed_ = LdStAddrOptAllowed(r);
        rangeStart = r.start_;
        rangeLast = r.last_;
      }
      if (opcode != QIR_ENTER) {
        if (s.pollPending_) {
          qbarm_SettleFlagArg2(&s);
          qbarm_AddCompCodeEntry(&s, addr);
          qbarm_EmitWord(&s, kQbarmPollWord);
          s.pollPending_ = 0;
        }
        if (s.mainLength_ - s.lastCompCodeOffset_ > kQbarmCompCodeSpacing) {
          // A compare's constant held back for the jump this instruction makes goes home:
          // the entry's stub reads the operands from their registers.
          qbarm_SettleFlagArg2(&s);
          qbarm_AddCompCodeEntry(&s, addr);
        }
      }
      previous = addr;
    }
    if (__builtin_expect(tracing, 0)) TraceOper(&traced, cur, (bits & kLoopUnmapped) == 0, &s);
    if (bits & kLoopUnmapped) {
      if (opcode == QIR_ENTER) {
        // Code may come in here: the NZCV of a compare before it is not this entry's.
        s.lazyCmpEnd_ = 0;
        MapEnter(cur, &s, image, geCapacity, cur == first && s.mainLength_ == prefix, cur == first);
      }
      else s.ipBase_ = qbarm_OperandValue(&s, cur->op1_);
      qir_Oper* p = cur + 1;
      while (p < last && p->opcode_ == QIR_DELETED) ++p;
      cur = p;
      if (__builtin_expect(s.calleeContinuation_, 0) && cur == s.continuationEnd_) {
        s.continuationSpare_ = false;
        if (s.continuationEndBefore_) qbarm_EndCalleeContinuation(&s);
      }
      continue;
    }
    // The lowering, with every temporary free (the one before was closed): a control
    // transfer first brings the guest state home.
    if (bits & kLoopControl) {
      // A jump or call may come back to the code right after it.
      s.lazyCmpEnd_ = 0;
      EnterControl(bits, &s);
    }
    const uint32_t n = qbarm_MapReleasedInstruction(cur, &s);
    qbarm_CloseInstruction(&s);
    const qir_Oper* const mapped = cur;
    qir_Oper* p = cur + 1;
    uint32_t barrier = bits & barrierBits;
    if (n <= 1) {
      // Most lowerings consume their own oper only.
      qbarm_EndOperUsesOfShape(cur, bits & kLoopShapeMask, &s);
    } else {
      // The opers a lowering fused share its start offset and end their uses together. Under
      // the barriers ordering the first plain access among the first eight of them is
      // followed by its barrier.
      const uint32_t start = cur->hostOffset_;
      qbarm_EndOperUsesOfShape(cur, bits & kLoopShapeMask, &s);
      for (uint32_t i = 1; i < n; ++i) {
        while (p < last && p->opcode_ == QIR_DELETED) ++p;
        if (p >= last) break;
        const uint32_t pbits = LoopBitsOf(p->opcode_);
        p->hostOffset_ = start;
        qbarm_EndOperUsesOfShape(p, pbits & kLoopShapeMask, &s);
        if (barrier == 0 && i < 8) barrier = pbits & barrierBits;
        ++p;
      }
    }
    while (p < last && p->opcode_ == QIR_DELETED) ++p;
    if (barrier != 0) qbarm_EmitWord(&s, barrier == 1u << kLoopAccessShift ? kDmbSy : kDmbSt);
    cur = p;
    // A push or pop is a lowering of its own. The stubs stop calling the continuation past
    // the first oper that does not keep it, or before the access SaveCalleeOperands chose.
    if (__builtin_expect(s.calleeContinuation_, 0)) AfterContinuationOper(mapped, cur, &s);
  }

  qbarm_RegCache& c = s.regs_;
  if (c.vec_.heldReg_ >= 0) {
    c.vec_.free_ |= uint64_t(1) << (uint32_t(c.vec_.heldReg_) & 63);
    c.vec_.heldReg_ = kQbarmNoReg;
  }
  if (cur < last) cur->hostOffset_ = s.mainLength_;
  ResolveExits(&s);
  EmitOutlineEntries(&s, image, geCapacity);
  ResolveCallStubs(&s);
  ResolveLiterals(&s);
  ResolveReturnPoints(&s);

  if (s.compCodeCount_ > compCodeCapacity) s.overflowed_ = true;
  if (qbarm_Overflowed(&s)) {
    image->mainLength_ = image->compLength_ = image->compCodeCount_ = image->geCount_ = 0;
    image->preferredAlignment_ = 0;
    image->mcallRelocs_ = {};
    image->gaddrRelocs_ = {};
    return kQbarmMapOverflow;
  }
  if (s.compCode_ != entries)
    __builtin_memcpy(entries, s.compCode_, sizeof(qbarm_CompCodeEntry) * s.compCodeCount_);
  image->compCodeCount_ = s.compCodeCount_;
  image->mainLength_ = s.mainLength_;
  image->compLength_ = s.compLength_;
  image->preferredAlignment_ = s.preferredAlignment_;
  qbarm_DumpCompiledBlock(block, image);
  return kQbarmMapOk;
}
