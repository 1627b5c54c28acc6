#include "mapper/qbarm_control.h"

#include "defs/msem_context_offsets.h"
#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_compstub.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_flags.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_mapblock.h"
#include "mapper/qbarm_mapinsn.h"
#include "mapper/qbarm_mcallseq.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_options.h"
#include "mapper/qbarm_packed.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_state.h"
#include "qlog/qlog.h"

static_assert(kQbarmRasRingBytes == MSEM_RAS_RING_BYTES && kQbarmRasPointerOffset == MSEM_CTX_RAS_TOP);
static_assert(kQbarmCallEntryWord == (0xA9BF0000u | kQbarmCallValueReg << 10 | kQbarmRasReg << 5 | 30u) &&
              kQbarmTraceEntryOffset == kQbarmCallEntryOffset + 4 && kQbarmTraceEntryOffset % 8 == 0);
// A push from the ring's lowest slot stores into the poll page, whose fault wraps the top.
static_assert(MSEM_BLK_POLL_PAGE + 0x1000 == MSEM_BLK_RAS_AREA &&
              MSEM_BLK_RAS_BASE == MSEM_BLK_RAS_END && MSEM_RAS_RING_BYTES % 16 == 0);

namespace {

constexpr uint32_t Bit(uint32_t r) { return 1u << (r & 31); }
constexpr uint32_t kAdrX30Next = 0x1000003Eu;  // ADR X30, .+4
constexpr uint32_t kBPlaceholder = 0x14000000u;
constexpr uint32_t kBlPlaceholder = 0x94000000u;
constexpr uint32_t kCondEq = 0, kCondNe = 1;
constexpr uint32_t kRetWord = 0xD65F03C0u;  // RET (X30)

void ReleaseTemp(qbarm_MapperState* s, uint32_t r) {
  s->regs_.temps_ &= ~Bit(r);
  s->regs_.free_ |= Bit(r);
}

bool HasProvFlags(const qir_Oper* oper) { return (oper->extra_ & 1) != 0; }

uint32_t Temp(qbarm_MapperState* s) { return uint32_t(qbarm_AllocTempReg(s)); }

// Xd = Xn + imm for any imm below 2^24, through the immediate forms when they reach.
void EmitAddImm(qbarm_MapperState* s, uint32_t rd, uint32_t rn, uint32_t imm) {
  if (imm <= 0xFFF) {
    qbarm_EmitAddSubImm64(s, 0, 0, rn, imm, rd);
    return;
  }
  qbarm_EmitAddSubImm64(s, 0, 0, rn, (imm >> 12) | 0x80000000u, rd);
  if (imm & 0xFFF) qbarm_EmitAddSubImm64(s, 0, 0, rd, imm & 0xFFF, rd);
}

// Whether the code a call returns to may see the flags its callee left: anything but a
// block entry that overwrites every flag before reading one. A jump on to the return
// address (a trace that ends behind its call) may reach code that reads them: its flags
// mark says only whether the caller's flags live on into the callee.
bool ReturnPointSeesFlags(const qir_Oper* call, qbarm_MapperState* s) {
  const qir_Oper* next = qbarm_NextLiveOper(s, call);
  if (next == nullptr) return true;
  if (next->opcode_ == QIR_ENTER) return next->flagsMask_ != 0;
  return true;
}

// The in-block return point a call with this index completes: the first record with the
// key whose return offset is still open. A return through the stack arrives with the flags
// its callee left still pending and X30 at the return's continuation, which commits them
// and returns: a return point that may see the flags calls it first.
void CompleteReturnPoint(qbarm_MapperState* s, const qir_Oper* call, uint64_t callIndex) {
  if (callIndex == 0) return;
  for (uint32_t i = 0; i < s->returnPointCount_; ++i) {
    qbarm_ReturnPoint& r = s->returnPoints_[i];
    if (r.key_ == uint32_t(callIndex)) {
      r.targetOffset_ = s->mainLength_;
      break;
    }
  }
  if (ReturnPointSeesFlags(call, s)) {
    qbarm_EmitWord(s, qbarm_BlrWord(30));
    // The continuation left the callee's flags in the guest state: a stop from here on
    // (a jump on to the return address, where the trace ends behind its call) leaves them
    // there instead of storing the caller's flags from before the call over them.
    qbarm_EnterIncomingFlags(s);
    return;
  }
  // The code here overwrites the flags before it reads one, but a fault before that shows
  // them: its stubs call the continuation instead (MapEnter).
  const qir_Oper* next = qbarm_NextLiveOper(s, call);
  if (next != nullptr && next->opcode_ == QIR_ENTER && qbarm_StopsBeforeFlagsWritten(next, s))
    s->continuationReturn_ = s->mainLength_;
}

// d bytes at p, little-endian.
uint64_t LoadLe(const uint8_t* p, uint32_t d) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < d; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// CBZ Xr to the current position of the buffer.
void PatchCbzHere(uint32_t* placeholder, uint32_t r, qbarm_MapperState* s) {
  const intptr_t distance =
      reinterpret_cast<intptr_t>(qbarm_CurrentCodeAddress(s)) - reinterpret_cast<intptr_t>(placeholder);
  *placeholder = 0xB4000000u | (uint32_t(distance / 4) & 0x7FFFF) << 5 | (r & 31);
}

// B to the current position of the buffer.
void PatchBHere(uint32_t* placeholder, qbarm_MapperState* s) {
  const intptr_t distance =
      reinterpret_cast<intptr_t>(qbarm_CurrentCodeAddress(s)) - reinterpret_cast<intptr_t>(placeholder);
  *placeholder = 0x14000000u | (uint32_t(distance / 4) & 0x3FFFFFF);
}

// The direct or indirect call with this index takes the guest return address from X9,
// where its putrc left it: true when it did and a stub is free. X9 stays pinned until the
// lowering ends (EndCalleePush), so that none of its temporaries is X9.
bool TakeCalleePush(qbarm_MapperState* s, uint64_t callIndex) {
  const bool pushes = s->calleePushKey_ != 0 && s->calleePushKey_ == callIndex &&
                      s->callStubCount_ < kQbarmMaxCallStubs;
  s->calleePushKey_ = 0;
  return pushes;
}
void EndCalleePush(qbarm_MapperState* s) { s->regs_.pinned_ &= ~Bit(kQbarmCallValueReg); }

// The caller's own push for a call whose value waits in X9 but whose path reaches no call
// entry: ADR of the call's return point, then the pair. The ADR is PC-relative: the caller
// places a completion point right before it.
void EmitPushOfReturnPoint(qbarm_MapperState* s, uint32_t key) {
  const uint32_t g = Temp(s);
  if (s->returnPointCount_ >= kQbarmMaxReturnPoints) s->overflowed_ = true;
  else s->returnPoints_[s->returnPointCount_++] = {key, s->mainLength_, 0, g};
  qbarm_EmitPlaceholder(s);
  qbarm_EmitLdpStpX(s, 0, 3, kQbarmRasReg, -16, g, kQbarmCallValueReg);
  ReleaseTemp(s, g);
}

// An indirect call (getdche_addr and its dcall): the site compares the target with the
// guest address in its literal, the target its BL is linked to, and takes the BL when they
// are equal. Linking writes the BL before the literal, and unlinking points the BL at the
// slow path below but leaves the literal, which the runtime never changes to another
// target: a thread that compared equal calls that target's code or the slow path. An
// unlinked BL reaches the slow path with the compare's flags still equal, and a site never
// linked holds 0: both go to the runtime's call-linking entry, which finds the site by the
// return address of its BLR. Another target takes the thread's call cache, then the
// dispatcher. The return point follows the BL; nothing comes back behind the slow path's
// calls (a callee returns through the return-address stack or the dispatcher), but their
// branch to the return point keeps the path well-formed.
//
// Fused with the move of the target into eip (eipIn, the target's register, not X18), the
// move goes to the slow path alone: the points before the BL tell their stubs where eip is.
uint32_t MapLinkedIndirectCall(const qir_Oper* oper, const qir_Oper* call, int32_t eipIn,
                               qbarm_MapperState* s) {
  const uint32_t key = eipIn >= 0 ? uint32_t(eipIn) : uint32_t(qbarm_GetSourceRegInto(oper->op1_, s, -1));
  auto fastPoint = [&] {
    if (eipIn >= 0) qbarm_AddCompCodePointEipIn(s, key);
    else qbarm_AddCompCodePoint(s);
  };
  const uint64_t callIndex = qbarm_OperandValue(s, call->op2_);
  // With the guest return address waiting in X9, the linked BL's callee (its call entry, or
  // the site's stub) pushes; the slow path pushes for itself.
  const bool calleePushes = TakeCalleePush(s, callIndex);
  int32_t v = qbarm_GetResultReg(oper->res_, s);
  const uint32_t linked = Temp(s);
  qbarm_CallSiteLiteral& site = s->callSites_[s->callSiteCount_++];
  site = {oper->guestAddr_, s->mainLength_, 0, linked, 0, uint32_t(v)};
  // PC-relative loads and branches, each at a completion point: an asynchronous exit
  // copies only the code between two points elsewhere to run it.
  fastPoint();
  qbarm_EmitPlaceholder(s);
  qbarm_EmitAddSubReg(s, 1, 1, 1, linked, key, 0, kQbarmZeroReg);
  fastPoint();
  uint32_t* same = qbarm_EmitPlaceholder(s);
  const uint32_t slow = s->mainLength_;
  if (calleePushes) {
    // PC-relative: at a point. A stop past it has pushed and leaves for the target.
    fastPoint();
    EmitPushOfReturnPoint(s, uint32_t(callIndex));
  }
  // Not PC-relative, and an exit right here takes the next point's stub after running it.
  if (eipIn >= 0) qbarm_EmitLogicalReg64(s, 1, 0, kQbarmZeroReg, key, kQbarmEipReg);
  qbarm_AddCompCodePoint(s);
  uint32_t* unlinked = qbarm_EmitPlaceholder(s);
  qbarm_AddCompCodePoint(s);
  uint32_t* never = qbarm_EmitPlaceholder(s);
  ReleaseTemp(s, linked);
  uint32_t* hit = qbarm_EmitCacheProbe(4, qbarm_CallCacheOffset(), key, &v, s);
  qbarm_EmitMacrocallAddress(int32_t(qir_ArgNumber(oper->op2_)), uint32_t(v), s);
  qbarm_PatchBCondHere(hit, kCondEq, s);
  const uint32_t callee = uint32_t(qbarm_GetSourceRegInto(call->op1_, s, -1));
  qbarm_AddCompCodePoint(s);
  qbarm_EmitWord(s, qbarm_BlrWord(callee));
  // Nothing runs the branches back (no thread is ever stopped on them): no points.
  uint32_t* back = qbarm_EmitPlaceholder(s);
  qbarm_PatchBCondHere(unlinked, kCondEq, s);
  PatchCbzHere(never, linked, s);
  qbarm_AddCompCodePoint(s);
  site.linkSiteOffset_ = s->mainLength_;
  site.linkReg_ = callee;
  qbarm_EmitPlaceholder(s);
  qbarm_AddCompCodePoint(s);
  site.callOffset_ = s->mainLength_;
  qbarm_EmitWord(s, qbarm_BlrWord(callee));
  uint32_t* linkBack = qbarm_EmitPlaceholder(s);
  qbarm_PatchBCondHere(same, kCondEq, s);
  const uint32_t bl = s->mainLength_;
  qbarm_AppendGaddrReloc(s, 0, oper->guestAddr_, bl, slow, kQbarmPatchCallBl);
  const uint32_t point = s->compCodeCount_;
  fastPoint();
  if (calleePushes)
    s->callStubs_[s->callStubCount_++] = {0, oper->guestAddr_, bl, s->compCodeCount_ > point ? point : ~0u, 1};
  qbarm_EmitWord(s, kBlPlaceholder | (uint32_t((int32_t(slow) - int32_t(bl)) / 4) & 0x3FFFFFF));
  PatchBHere(back, s);
  PatchBHere(linkBack, s);
  CompleteReturnPoint(s, call, callIndex);
  EndCalleePush(s);
  return 2;
}

}  // namespace

bool qbarm_AppendGaddrReloc(qbarm_MapperState* s, uint64_t target, uint64_t branchAddr,
                            uint32_t site, uint32_t alt, uint8_t kind) {
  qbarm_RelocList* list = s->gaddrRelocs_;
  const uint32_t n = list != nullptr ? list->count : 0;
  if (list == nullptr || n >= s->gaddrRelocCapacity_) {
    s->overflowed_ = true;
    return false;
  }
  // A guest-address record keeps the 64-bit target where an mcall record has its id (the
  // high word in zero0) and the branch in zero1: four stores, the mark and the zero bytes
  // with the kind.
  static_assert(offsetof(qbarm_McallReloc, zero0) == 4 && offsetof(qbarm_McallReloc, zero1) == 8 &&
                offsetof(qbarm_McallReloc, zero2) == 26 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  const uint64_t offsets = site | uint64_t(alt) << 32;
  const uint64_t kindAndMark = kind | uint64_t(1) << 8;
  uint8_t* r = reinterpret_cast<uint8_t*>(list->records() + n);
  list->count = n + 1;
  __builtin_memcpy(r, &target, 8);
  __builtin_memcpy(r + 8, &branchAddr, 8);
  __builtin_memcpy(r + 16, &offsets, 8);
  __builtin_memcpy(r + 24, &kindAndMark, 8);
  return true;
}

bool qbarm_AppendMcallReloc(qbarm_MapperState* s, int32_t id, uint32_t site, uint8_t kind) {
  qbarm_McallReloc* r = qbarm_AppendReloc(s, false);
  if (!r) return false;
  r->target = id;
  r->siteOffset = site;
  r->kind = kind;
  r->isGaddr = 0;
  return true;
}


void qbarm_PatchBCondHere(uint32_t* placeholder, uint32_t condition, qbarm_MapperState* s) {
  const intptr_t distance =
      reinterpret_cast<intptr_t>(qbarm_CurrentCodeAddress(s)) - reinterpret_cast<intptr_t>(placeholder);
  *placeholder = 0x54000000u | (uint32_t(distance / 4) & 0x7FFFF) << 5 | (condition & 0xF);
}

// ---- Exits ---------------------------------------------------------------------------------

void qbarm_NoteExitAlignment(qbarm_MapperState* s) {
  // By code length in words up to 11: 8 for 8 and 40 bytes, 16 for 12, 16 and 44, 32 for
  // 20 to 28, nothing for any other length.
  static constexpr uint8_t kAlignments[12] = {0, 0, 8, 16, 16, 32, 32, 32, 0, 0, 8, 16};
  const uint32_t length = qbarm_CurrentCodeLength(s);
  if (length > 44 || (length & 3) != 0) return;
  const uint32_t a = kAlignments[length >> 2];
  if (a > s->preferredAlignment_) s->preferredAlignment_ = a;
}

void qbarm_EmitDirectExit(uint64_t target, uint64_t branchAddr, qbarm_MapperState* s) {
  const uint32_t at = s->mainLength_;
  qbarm_AppendGaddrReloc(s, target, branchAddr, at, 0, kQbarmPatchLongJump);
  // The B's entry: nothing changed since the ADR's, so the same stub and guest address.
  // Both entries and both words at once where the main buffer and the entry array have
  // room, one by one (marking the overflow where they lack it) otherwise.
  if (s->mode_ != 1 && uint64_t(at) + 8 <= s->mainCapacity_ && qbarm_AddDirectExitEntries(s, target)) {
    const uint64_t words = kAdrX30Next | uint64_t(kBPlaceholder) << 32;
    __builtin_memcpy(s->mainCode_ + at, &words, 8);
    s->mainLength_ = at + 8;
  } else {
    qbarm_AddCompCodeEntry(s, target);
    qbarm_EmitWord(s, kAdrX30Next);
    s->lastCompCodeOffset_ = s->mainLength_;
    qbarm_CopyLastCompCodeEntry(s);
    qbarm_EmitWord(s, kBPlaceholder);
  }
  qbarm_NoteExitAlignment(s);
}

uint32_t qbarm_MapQirJmpZ(const qir_Oper* oper, bool zero, qbarm_MapperState* s) {
  if (HasProvFlags(oper)) qbarm_CommitLazyFlags(s);
  const uint32_t v = uint32_t(qbarm_GetSourceRegInto(oper->op3_, s, -1));
  qbarm_EmitSubImm(s, 1, 1, v, 0, kQbarmZeroReg);
  const uint32_t cond = zero ? kCondEq : kCondNe;
  const uint64_t target = qbarm_OperandValue(s, oper->op1_);
  const int32_t entry = qbarm_AddExitCompCodeEntry(s, qbarm_OperandValue(s, oper->op2_), target, cond);
  const uint32_t site = s->mainLength_;
  qbarm_EmitPlaceholder(s);
  qbarm_NoteExitAlignment(s);
  if (s->exitCount_ >= kQbarmMaxExits || entry < 0) {
    s->overflowed_ = true;
    return 1;
  }
  s->exits_[s->exitCount_++] = {target, oper->guestAddr_, site, cond, uint32_t(entry), 0, -1, -1, 0, 0};
  return 1;
}

uint32_t qbarm_MapQirGetRc(const qir_Oper* oper, [[maybe_unused]] bool isReturn, qbarm_MapperState* s) {
  const uint32_t key = uint32_t(qbarm_GetSourceRegInto(oper->op1_, s, -1));
  // The flags stay pending here: the temporaries leave their operands where they are.
  qbarm_RegCache& regs = s->regs_;
  const uint32_t reserved = regs.reserved_;
  regs.reserved_ |= regs.flagArgRegs_;
  const uint32_t b = Temp(s), c = Temp(s);
  regs.reserved_ = reserved;
  // The BLR below and the miss path's BL overwrite X30 before the continuation reads them.
  // An operand in one of X0-X9 stays there: moving it home would cost returns whose point
  // never calls the continuation (most of them); a stub of the return point calls it with
  // X0-X9 as the point left them (qbarm_compcode.cpp).
  qbarm_MoveFlagArgOff(30, s);
  // The load pops; a miss steps back, so that the bottom entry, which no return matches but
  // one to guest address 0, is never left popped past. Between the pop and the step back
  // the top may lie one entry above the bottom: an async exit there finds it outside the
  // stack and starts the stack again (tc_async.cpp), and the points before the pop and at
  // the step back keep such an exit from running either of them.
  qbarm_AddCompCodePoint(s);
  qbarm_EmitLdpStpX(s, 1, 1, kQbarmRasReg, 16, b, c);
  qbarm_EmitAddSubReg(s, 1, 1, 1, key, c, 0, kQbarmZeroReg);
  qbarm_AddCompCodePoint(s);
  uint32_t* miss = qbarm_EmitPlaceholder(s);
  // A hit leaves the flags pending. The BLR (a jump, for the return's purposes) puts the
  // continuation behind it into X30: a return point that may see the flags calls it
  // (CompleteReturnPoint), and it commits them and comes back; most return points overwrite
  // the flags first and never run it. It runs with this code's registers as the BLR left
  // them; a stop in it finishes it and leaves for the return address (eip), whose
  // translation then finds the flags in the guest state.
  qbarm_AddCompCodePoint(s);
  qbarm_EmitWord(s, qbarm_BlrWord(b));
  const uint32_t continuation = s->mainLength_;
  const bool pending = s->flags_.dirty_ != 0;
  const qbarm_LazyFlags before = s->flags_;
  const uint32_t beforeRegs = regs.flagArgRegs_;
  regs.reserved_ |= Bit(30);
  qbarm_CommitLazyFlags(s);
  regs.reserved_ = reserved;
  const qbarm_LazyFlags after = s->flags_;
  const uint32_t afterRegs = regs.flagArgRegs_;
  qbarm_AddCompCodePoint(s);
  qbarm_EmitWord(s, kRetWord);
  qbarm_PatchBCondHere(miss, kCondNe, s);
  s->flags_ = before;
  regs.flagArgRegs_ = beforeRegs;
  qbarm_AddCompCodePoint(s);
  qbarm_EmitAddSubImm64(s, 1, 0, kQbarmRasReg, 16, kQbarmRasReg);
  // The lookup that follows leaves with the flags in the guest state: the miss calls the
  // continuation too, rather than committing them with code of its own.
  if (pending) {
    qbarm_AddCompCodePoint(s);
    const uint32_t at = s->mainLength_;
    qbarm_EmitWord(s, 0x94000000u | (uint32_t((int32_t(continuation) - int32_t(at)) / 4) & 0x3FFFFFF));
    s->flags_ = after;
    regs.flagArgRegs_ = afterRegs;
  }
  return 1;
}

namespace {

// The return of a callee inlined into the trace, after the compare of the popped address
// with the expected one: a match goes on in the trace; any other address leaves through the
// mjmp that follows the oper (the indirect-jump dispatcher, which looks the target up), a
// branch that only that path runs. The point before the skip keeps it out of the code an
// asynchronous exit copies (its target lies past the next point); an exit there goes on at
// the popped address, as the return itself would.
uint32_t MapInlinedReturnCheck(const qir_Oper* oper, qbarm_MapperState* s) {
  const qir_Oper* jump = qbarm_NextLiveOper(s, oper);
  if (jump == nullptr || jump->opcode_ != QIR_MJMP)
    zor_Error(__FILE__, __LINE__, "qbarm: an inlined return's check without its mjmp\n");
  qbarm_AddCompCodePoint(s);
  uint32_t* skip = qbarm_EmitPlaceholder(s);
  qbarm_AddCompCodePoint(s);
  qbarm_AppendMcallReloc(s, int32_t(qir_ArgNumber(jump->op1_)), qbarm_CurrentCodeLength(s), kQbarmPatchB);
  qbarm_EmitWord(s, kBPlaceholder);
  qbarm_PatchBCondHere(skip, kCondEq, s);
  return 2;
}

}  // namespace

uint32_t qbarm_MapQirGetDjhe(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint32_t key = uint32_t(qbarm_GetSourceRegInto(oper->op1_, s, -1));
  if (qir_ArgKindOf(oper->op2_) == QIR_ARG_NONE) {
    int32_t v = -1;
    uint32_t* miss = qbarm_EmitCacheProbe(2, qbarm_JumpCacheOffset(), key, &v, s);
    qbarm_AddCompCodePoint(s);
    qbarm_EmitWord(s, qbarm_BrWord(uint32_t(v)));
    qbarm_PatchBCondHere(miss, kCondNe, s);
    return 1;
  }
  const uint32_t expected = uint32_t(qbarm_GetSourceRegInto(oper->op2_, s, -1));
  qbarm_EmitAddSubReg(s, 1, 1, 1, key, expected, 0, kQbarmZeroReg);
  if (qir_ArgKindOf(oper->op3_) != QIR_ARG_NONE) return MapInlinedReturnCheck(oper, s);
  qbarm_AddCompCodeEntry(s, oper->guestAddr_);
  uint32_t* other = qbarm_EmitPlaceholder(s);
  qbarm_EmitDirectExit(qbarm_OperandValue(s, oper->op2_), oper->guestAddr_, s);
  qbarm_PatchBCondHere(other, kCondNe, s);
  qbarm_AppendMcallReloc(s, kQbarmMcallInvCmpFail, qbarm_CurrentCodeLength(s), kQbarmPatchLongJump);
  qbarm_EmitWord(s, kAdrX30Next);
  qbarm_AddCompCodePoint(s);
  qbarm_EmitWord(s, kBlPlaceholder);
  return 1;
}

// ---- Jumps and calls -----------------------------------------------------------------------

uint32_t qbarm_MapQirJmp(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint64_t target = qbarm_OperandValue(s, oper->op1_);
  if (HasProvFlags(oper)) qbarm_CommitLazyFlags(s);
  if (s->pollPending_) {
    qbarm_AddCompCodeEntry(s, target);
    qbarm_EmitWord(s, kQbarmPollWord);
    s->pollPending_ = 0;
  }
  qbarm_EmitDirectExit(target, oper->guestAddr_, s);
  return 1;
}

uint32_t qbarm_MapQirCall(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint64_t target = qbarm_OperandValue(s, oper->op1_);
  const uint64_t callIndex = qbarm_OperandValue(s, oper->op2_);
  if (HasProvFlags(oper)) qbarm_CommitLazyFlags(s);
  const bool calleePushes = TakeCalleePush(s, callIndex);
  const uint32_t point = s->compCodeCount_;
  qbarm_AddCompCodeEntry(s, target);
  if (calleePushes) {
    // The BL and its stub's branch get their records with the stub, after the block.
    s->callStubs_[s->callStubCount_++] = {target, oper->guestAddr_, s->mainLength_,
                                          s->compCodeCount_ > point ? point : ~0u, 0};
  } else {
    qbarm_AppendGaddrReloc(s, target, oper->guestAddr_, s->mainLength_, 0, kQbarmPatchBl);
  }
  qbarm_EmitWord(s, kBlPlaceholder);
  EndCalleePush(s);
  if (calleePushes) s->calleePushReturn_ = s->mainLength_;
  qbarm_NoteExitAlignment(s);
  CompleteReturnPoint(s, oper, callIndex);
  return 1;
}

uint32_t qbarm_MapQirDcall(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint32_t r = uint32_t(qbarm_GetSourceRegInto(oper->op1_, s, -1));
  const uint64_t callIndex = qbarm_OperandValue(s, oper->op2_);
  // A call through the cache reaches normal entries: the caller pushes.
  if (TakeCalleePush(s, callIndex)) {
    qbarm_AddCompCodePoint(s);
    EmitPushOfReturnPoint(s, uint32_t(callIndex));
  }
  qbarm_AddCompCodePoint(s);
  qbarm_EmitWord(s, qbarm_BlrWord(r));
  EndCalleePush(s);
  CompleteReturnPoint(s, oper, callIndex);
  return 1;
}

uint32_t qbarm_MapQirMjmp(const qir_Oper* oper, qbarm_MapperState* s) {
  s->pollPending_ = 0;
  const uint32_t t = Temp(s);
  qbarm_EmitMacrocallAddress(int32_t(qir_ArgNumber(oper->op1_)), t, s);
  qbarm_AddCompCodePoint(s);
  qbarm_EmitWord(s, qbarm_BrWord(t));
  return 1;
}

// The push before the call: ADR of the return point (or a load of its host address) into
// g, then g and the guest return address v onto the return-address stack.
static uint32_t MapCallerPush(const qir_Oper* oper, uint32_t g, uint32_t v, uint64_t key,
                              qbarm_MapperState* s);

bool qbarm_PutrcPushesInCallee(const qir_Oper* putrc, qbarm_MapperState* s) {
  const uint64_t key = qbarm_OperandValue(s, putrc->op2_);
  if (key == 0 || key > 0xFFFFFFFFu || s->callStubCount_ >= kQbarmMaxCallStubs) return false;
  // The guest push of the return address lies between; nothing else of the instruction.
  const qir_Oper* p = putrc;
  for (uint32_t i = 0; i < 12; ++i) {
    p = qbarm_NextLiveOper(s, p);
    if (p == nullptr || p->guestAddr_ != putrc->guestAddr_) return false;
    if (p->opcode_ == QIR_CALL || p->opcode_ == QIR_DCALL) return qbarm_OperandValue(s, p->op2_) == key;
    if (p->opcode_ == QIR_END || p->opcode_ == QIR_ENTER || p->opcode_ == QIR_PUTRC) return false;
  }
  return false;
}

uint32_t qbarm_MapPutrc(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint64_t key = qbarm_OperandValue(s, oper->op2_);
  if (qbarm_PutrcPushesInCallee(oper, s)) {
    // The value stays in kQbarmCallValueReg, pinned, until the call's BL; the push is the
    // callee's call entry's or the call's stub's.
    constexpr uint32_t r = kQbarmCallValueReg;
    const uint32_t v = uint32_t(qbarm_GetSourceRegInto(oper->op1_, s, -1));
    bool ready = v == r;
    if (!ready && !(s->regs_.temps_ & Bit(r)) && qbarm_FreeHostReg(r, s) && (s->regs_.free_ & Bit(r))) {
      qbarm_MoveFlagArgOffIfHeld(int32_t(r), s);
      qbarm_EmitLogicalReg64(s, 1, 0, kQbarmZeroReg, v, r);  // MOV X9, Xv
      ready = true;
    }
    if (ready) {
      s->regs_.pinned_ |= Bit(r);
      s->calleePushKey_ = uint32_t(key);
      return 1;
    }
    // No way to X9: the caller pushes, as for any other call, with the value in hand.
    const uint32_t g = Temp(s);
    return MapCallerPush(oper, g, v, key, s);
  }
  const uint32_t g = Temp(s);
  const uint32_t v = uint32_t(qbarm_GetSourceRegInto(oper->op1_, s, -1));
  return MapCallerPush(oper, g, v, key, s);
}

static uint32_t MapCallerPush(const qir_Oper* oper, uint32_t g, uint32_t v, uint64_t key,
                              qbarm_MapperState* s) {
  if (key != 0) {
    if (s->returnPointCount_ >= kQbarmMaxReturnPoints) {
      s->overflowed_ = true;
    } else {
      s->returnPoints_[s->returnPointCount_++] = {uint32_t(key), s->mainLength_, 0, g};
    }
  } else {
    const uint32_t kind = qir_ArgKindOf(oper->op1_);
    const uint64_t gaddr =
        (kind == QIR_ARG_S || kind == QIR_ARG_L) ? qbarm_OperandValue(s, oper->op1_) : 0;
    if (gaddr == 0) zor_Error("qbarm_mapper_armv8", 3083, "qbarm_MapPutrc: gaddr == 0\n");
    if (s->gaddrLiteralCount_ >= kQbarmMaxGaddrLiterals) {
      s->overflowed_ = true;
    } else {
      s->gaddrLiterals_[s->gaddrLiteralCount_++] = {gaddr, oper->guestAddr_, s->mainLength_, g};
    }
  }
  qbarm_AddCompCodeEntry(s, oper->guestAddr_);
  qbarm_EmitPlaceholder(s);
  // The stack is a ring: a guest that calls deeper than it holds without returning
  // (recursion, longjmp over frames) overwrites its oldest entries; the returns of the
  // entries lost take the dispatcher's lookup. The push is one pre-indexed store; from the
  // ring's lowest slot it stores into the read-only poll page below, and the fault's handler
  // (trap_signal.cpp) moves the top to the bottom entry, so that the store runs again into
  // the ring's last slot. A signal every 511 entries of net depth costs less than the two
  // words a masked pointer would cost on every call.
  qbarm_EmitLdpStpX(s, 0, 3, kQbarmRasReg, -16, g, v);
  return 1;
}

uint32_t qbarm_MapQirCheckCode(const qir_Oper* oper, qbarm_MapperState* s) {
  qbarm_WriteBackDirtyRegs(s);
  qbarm_FlushVectorSlots(&s->regs_.vec_);
  qbarm_CommitLazyFlags(s);
  const auto* trace = static_cast<const rgnacq_Trace*>(s->trace_);
  const uint64_t rangeStart = qbarm_OperandValue(s, oper->op3_);
  const uint32_t length = uint32_t(qir_ArgNumber(oper->op2_));
  const rgnacq_TraceBlock* range = nullptr;
  for (uint32_t i = 0; trace && i < trace->blockCount_; ++i) {
    const rgnacq_TraceBlock& b = trace->blocks_[i];
    if (b.start_ == rangeStart && !(b.flags_ & RGNACQ_BLOCK_SKIP)) {
      range = &b;
      break;
    }
  }
  const uint64_t at = oper->guestAddr_;
  if (!range || at < range->start_ || length == 0 || at + length - 1 > range->last_)
    zor_Error(__FILE__, __LINE__,
              "qbarm: code check of %u bytes at 0x%llx lies in no range of the trace\n", length,
              static_cast<unsigned long long>(at));
  const uint8_t* copy = range->code_ + (at - range->start_);
  // The mask runs parallel to the range's bytes, like the copy.
  const uint8_t* mask = trace->codeMask_ != nullptr ? trace->codeMask_ + (at - range->start_) : nullptr;
  const uint32_t acc = Temp(s), ld = Temp(s);
  // The loads walk from op1's register; past the reach of the unsigned offsets they go on
  // from a temporary, since op1 is a guest register (eip) that must keep its value.
  uint32_t base = uint32_t(qbarm_GetSourceRegInto(oper->op1_, s, -1));
  bool ownBase = false;
  uint32_t offset = 0, done = 0, n = length;
  bool first = true;
  while (n > 0) {
    uint32_t d = 8;
    if (n < 8) d = n >= 4 ? 4 : n >= 2 ? 2 : 1;
    qbarm_AddCompCodeStub(s, at);
    qbarm_EmitLoadImmOffset(s, d, 0, base, offset, ld);
    uint64_t expected = LoadLe(copy + done, d);
    const uint64_t m = mask ? LoadLe(mask + done, d) : 0;
    if (m != 0) {
      const uint32_t um = Temp(s);
      qbarm_EmitMovImm64(m, um, s);
      qbarm_EmitLogicalReg64(s, 1, 0, ld, um, ld);
      ReleaseTemp(s, um);
      expected |= m;
    }
    const uint32_t u = Temp(s);
    qbarm_EmitMovImm64(expected, u, s);
    if (first) {
      qbarm_EmitLogicalReg64(s, 2, 0, ld, u, acc);
    } else {
      qbarm_EmitLogicalReg64(s, 2, 0, ld, u, ld);
      qbarm_EmitLogicalReg64(s, 1, 0, acc, ld, acc);
    }
    ReleaseTemp(s, u);
    if (d == n) break;
    offset += d;
    done += d;
    n -= d;
    first = false;
    if (offset > 4095) {
      if (!ownBase) {
        const uint32_t t = Temp(s);
        EmitAddImm(s, t, base, offset);
        base = t;
        ownBase = true;
      } else {
        EmitAddImm(s, base, base, offset);
      }
      offset = 0;
    }
  }
  qbarm_EmitSubImm(s, 1, 1, acc, 0, kQbarmZeroReg);
  qbarm_ReleaseTempRegs(s);
  qbarm_AddCompCodePoint(s);
  uint32_t* unchanged = qbarm_EmitPlaceholder(s);
  qbarm_AppendMcallReloc(s, kQbarmMcallInvCmpFail, qbarm_CurrentCodeLength(s), kQbarmPatchLongJump);
  qbarm_EmitWord(s, kAdrX30Next);
  // In a return point's code whose stubs call the callee's continuation, the ADR has just
  // taken X30 from it: the point at the failure's branch leaves the flags as the guest
  // state has them, and calls nothing.
  const bool continuation = s->calleeContinuation_;
  s->calleeContinuation_ = false;
  qbarm_AddCompCodePoint(s);
  s->calleeContinuation_ = continuation;
  qbarm_EmitWord(s, kBlPlaceholder);
  qbarm_PatchBCondHere(unchanged, kCondEq, s);
  return 1;
}

uint32_t qbarm_MapQirLoadUg(const qir_Oper* oper, qbarm_MapperState* s) {
  qbarm_WriteBackDirtyRegs(s);
  qbarm_RegCache& c = s->regs_;
  for (uint32_t i = 0; i < kQbarmFixedRegs.count_; ++i) {
    const qbarm_FixedReg& f = kQbarmFixedRegs.entries_[i];
    if (!(c.dirty_ & Bit(f.host_))) continue;
    qbarm_EmitWord(s, qbarm_SpillWord(f.qg_, f.host_));
    c.dirty_ &= ~Bit(f.host_);
  }
  const uint32_t index = uint32_t(qbarm_GetSourceRegInto(oper->op1_, s, -1));
  const uint32_t r = uint32_t(qbarm_GetResultReg(oper->res_, s));
  const uint32_t t = Temp(s);
  qbarm_EmitBitfield(s, 1, 2, 61, 60, index, t);  // LSL Xt, Xindex, #3
  qbarm_EmitAddSubImm64(s, 0, 0, 31, 0, r);       // Xr = SP
  qbarm_EmitAddSubReg(s, 1, 0, 0, r, t, 0, t);
  qbarm_EmitLoadImmOffset(s, 8, 0, t, qbarm_GuestRegOffset(0), r);
  return 1;
}

uint32_t qbarm_MapQirGetDche(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint32_t key = uint32_t(qbarm_GetSourceRegInto(oper->op1_, s, -1));
  int32_t v = -1;
  uint32_t* miss = qbarm_EmitCacheProbe(4, qbarm_CallCacheOffset(), key, &v, s);
  qbarm_AddCompCodePoint(s);
  qbarm_EmitWord(s, qbarm_BrWord(uint32_t(v)));
  qbarm_PatchBCondHere(miss, kCondNe, s);
  return 1;
}

uint32_t qbarm_MapIndirectCallTarget(const qir_Oper* mov, qbarm_MapperState* s) {
  if (mov->res_ != qir_ArgQG(QIR_QG_EIP) || s->callSiteCount_ >= kQbarmMaxCallSites) return 0;
  const qir_Oper* get = qbarm_NextLiveOper(s, mov);
  if (!get || get->opcode_ != QIR_GETDCHE_ADDR || get->op1_ != mov->res_) return 0;
  const qir_Oper* call = qbarm_NextLiveOper(s, get);
  if (!call || call->opcode_ != QIR_DCALL || call->op1_ != get->res_) return 0;
  // What the mapping of a control oper does first, done here for the two that follow.
  qbarm_WriteBackDirtyRegs(s);
  qbarm_FlushVectorSlots(&s->regs_.vec_);
  qbarm_CommitLazyFlags(s);
  const int32_t target = qbarm_GetSourceRegInto(mov->op1_, s, -1);
  // An unlinked BL reaches the slow path with X30 overwritten.
  if (target == 30 || target == int32_t(kQbarmEipReg)) return 0;
  return MapLinkedIndirectCall(get, call, target, s) + 1;
}

namespace {

// The jump of qbarm_MapIndirectJumpTarget with flags not yet in the guest state. A target
// whose translation sets every flag before reading one sits in the jump cache under the
// tag target ^ 4 (bits 2-10 name another slot, so no address the guest jumps to matches it
// elsewhere): a hit on it enters with the flags left pending. Anything else writes them
// first, then takes an entry under the target itself or misses; the miss sets X30 =
// ~target, which tells the dispatcher to file such a target under target ^ 4.
uint32_t MapPendingFlagsJump(uint32_t target, qbarm_MapperState* s) {
  int32_t v = -1;
  const uint32_t tag = qbarm_EmitCacheLoad(2, qbarm_JumpCacheOffset(), target, &v, s);
  // 0: an ordinary entry of the target, 4: one that needs no flags.
  const uint32_t diff = Temp(s);
  qbarm_EmitLogicalReg64(s, 2, 0, target, tag, diff);  // EOR
  ReleaseTemp(s, tag);
  qbarm_EmitAddSubImm64(s, 1, 1, diff, 4, kQbarmZeroReg);  // CMP Xdiff, #4
  // Up to the branch the flags are pending: these points' stubs write them.
  qbarm_AddCompCodePointEipIn(s, target);
  uint32_t* slow = qbarm_EmitPlaceholder(s);
  qbarm_AddCompCodePointEipIn(s, target);
  qbarm_EmitWord(s, qbarm_BrWord(uint32_t(v)));
  qbarm_PatchBCondHere(slow, kCondNe, s);
  qbarm_CommitLazyFlags(s);
  qbarm_AddCompCodePointEipIn(s, target);
  uint32_t* miss = qbarm_EmitPlaceholder(s);
  ReleaseTemp(s, diff);
  qbarm_AddCompCodePointEipIn(s, target);
  qbarm_EmitWord(s, qbarm_BrWord(uint32_t(v)));
  const intptr_t distance =
      reinterpret_cast<intptr_t>(qbarm_CurrentCodeAddress(s)) - reinterpret_cast<intptr_t>(miss);
  *miss = 0xB5000000u | (uint32_t(distance / 4) & 0x7FFFF) << 5 | diff;  // CBNZ Xdiff
  qbarm_EmitLogicalReg64(s, 1, 0, kQbarmZeroReg, target, kQbarmEipReg);
  qbarm_EmitLogicalReg64(s, 1, 1, kQbarmZeroReg, kQbarmEipReg, 30);  // MVN X30, X18
  return 2;
}

}  // namespace

uint32_t qbarm_MapIndirectJumpTarget(const qir_Oper* mov, qbarm_MapperState* s) {
  if (mov->res_ != qir_ArgQG(QIR_QG_EIP)) return 0;
  const qir_Oper* get = qbarm_NextLiveOper(s, mov);
  if (!get || get->opcode_ != QIR_GETDJHE || get->op1_ != mov->res_ || qir_ArgKindOf(get->op2_) != QIR_ARG_NONE)
    return 0;
  // The miss path falls through into what follows: it must be the dispatch that reads eip.
  const qir_Oper* jump = qbarm_NextLiveOper(s, get);
  if (!jump || jump->opcode_ != QIR_MJMP) return 0;
  qbarm_WriteBackDirtyRegs(s);
  qbarm_FlushVectorSlots(&s->regs_.vec_);
  const bool pending = s->flags_.dirty_ != 0;
  const int32_t target = qbarm_GetSourceRegInto(mov->op1_, s, -1);
  if (target < 0 || target == int32_t(kQbarmEipReg)) {
    qbarm_CommitLazyFlags(s);
    return 0;
  }
  if (pending) return MapPendingFlagsJump(uint32_t(target), s);
  // A hit leaves X18 stale, as the guest never sees it between the jump and its target:
  // every point up to the branch names the target's register as eip.
  int32_t v = -1;
  uint32_t* miss = qbarm_EmitCacheProbe(2, qbarm_JumpCacheOffset(), uint32_t(target), &v, s, target);
  qbarm_AddCompCodePointEipIn(s, uint32_t(target));
  qbarm_EmitWord(s, qbarm_BrWord(uint32_t(v)));
  qbarm_PatchBCondHere(miss, kCondNe, s);
  qbarm_EmitLogicalReg64(s, 1, 0, kQbarmZeroReg, uint32_t(target), kQbarmEipReg);
  return 2;
}

uint32_t qbarm_MapQirGetDcheAddr(const qir_Oper* oper, qbarm_MapperState* s) {
  const qir_Oper* next = qbarm_NextLiveOper(s, oper);
  if (next && next->opcode_ == QIR_DCALL && next->op1_ == oper->res_ && s->callSiteCount_ < kQbarmMaxCallSites)
    return MapLinkedIndirectCall(oper, next, -1, s);
  const uint32_t key = uint32_t(qbarm_GetSourceRegInto(oper->op1_, s, -1));
  int32_t v = qbarm_GetResultReg(oper->res_, s);
  uint32_t* hit = qbarm_EmitCacheProbe(4, qbarm_CallCacheOffset(), key, &v, s);
  qbarm_EmitMacrocallAddress(int32_t(qir_ArgNumber(oper->op2_)), uint32_t(v), s);
  qbarm_PatchBCondHere(hit, kCondEq, s);
  return 1;
}

// ---- Conditional exits on lazy flags and macro fallbacks ---------------------------------

// A conditional exit whose target overwrites the flags before reading them commits none
// on its way out, and needs none once it is linked. Unlinked, it reaches the dispatcher,
// which delivers a pending signal at the target's first instruction: the flags shown there
// are the exit's, so its stub (ResolveExits) commits the computation still pending here.
// Operands sitting in each other's home registers, and a return point's code (whose X30 is
// the callee's continuation), are left as they were.
void NoteUncommittedFlags(qbarm_MapperState* s, qbarm_ExitRecord* x) {
  const qbarm_LazyFlags& f = s->flags_;
  if (!f.dirty_ || f.state_ != kQbarmFlagsPending || s->calleeContinuation_ || f.pendingOcp_ <= 0 ||
      uint32_t(f.pendingOcp_) >= kQirOcpCount || f.pendingOcp_ > 0xFFFF)
    return;
  const uint32_t operands = kQirOcpDescs[f.pendingOcp_].operands_;
  int32_t a1 = operands >= 1 ? f.arg1Reg_ : kQbarmNoReg;
  int32_t a2 = operands >= 2 && !f.arg2Literal_ ? f.arg2Reg_ : kQbarmNoReg;
  if (a1 == int32_t(kQbarmFlagArg2Home) || a2 == int32_t(kQbarmFlagArg1Home) || a1 >= 31 || a2 >= 31) return;
  if (a1 == int32_t(kQbarmFlagArg1Home)) a1 = kQbarmNoReg;
  if (a2 == int32_t(kQbarmFlagArg2Home)) a2 = kQbarmNoReg;
  x->commitOcp_ = uint32_t(f.pendingOcp_) + 1;
  x->commitArg1_ = int8_t(a1);
  x->commitArg2_ = int8_t(a2);
  x->commitArg2Literal_ = operands >= 2 && f.arg2Literal_;
  x->commitArg2Value_ = f.arg2Value_;
}

uint32_t qbarm_MapQirJmpCc(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint64_t target = qbarm_OperandValue(s, oper->op1_);
  const uint64_t entry = qbarm_OperandValue(s, oper->op2_);
  const uint32_t condition = uint32_t(qbarm_OperandValue(s, oper->op3_));
  const bool keep = HasProvFlags(oper) || oper->flagsMask_ != 0;
  // A flags-only instruction right before the taken target: when the condition holds its
  // flag computation is jumped over instead of leaving the block.
  const qbarm_LazyFlags& f = s->flags_;
  // The two opers after the jump are looked for only while such a computation is pending.
  const qir_Oper* next = nullptr;
  const qir_Oper* after = nullptr;
  if (f.state_ == kQbarmFlagsPending && f.pendingOcp_ >= 0 &&
      uint32_t(f.pendingOcp_) < kQirOcpCount && kQirOcpDescs[f.pendingOcp_].taken_ == 0) {
    next = qbarm_NextLiveOper(s, oper);
    if (next && next->opcode_ == QIR_CALCFLAGS &&
        qbarm_OperandValue(s, next->op1_) == uint64_t(f.pendingOcp_))
      after = qbarm_NextLiveOper(s, next);
  }
  if (after && after->opcode_ != QIR_END && after->guestAddr_ == target && !qbarm_TraceEnabled()) {
    const uint32_t c = uint32_t(qbarm_EvalCondition(condition, keep, s));
    qbarm_HomeFlagArgs(s);
    qbarm_AddExitCompCodeEntry(s, entry, target, c);
    uint32_t* skip = qbarm_EmitPlaceholder(s);
    qbarm_NoteExitAlignment(s);
    qbarm_MapQirCalcflags(next, s);
    qbarm_HomeFlagArgs(s);
    qbarm_PatchBCondHere(skip, c, s);
    return 2;
  }
  const uint32_t c = uint32_t(qbarm_EvalCondition(condition, keep, s));
  if (HasProvFlags(oper)) qbarm_CommitLazyFlags(s);
  if (s->pollPending_) {
    qbarm_AddExitCompCodeEntry(s, entry, target, c);
    qbarm_EmitWord(s, kQbarmPollWord);
    s->pollPending_ = 0;
  }
  const int32_t index = qbarm_AddExitCompCodeEntry(s, entry, target, c);
  const uint32_t site = s->mainLength_;
  qbarm_EmitPlaceholder(s);
  qbarm_NoteExitAlignment(s);
  if (s->exitCount_ >= kQbarmMaxExits || index < 0) {
    s->overflowed_ = true;
    return 1;
  }
  qbarm_ExitRecord& x = s->exits_[s->exitCount_++];
  x = {target, oper->guestAddr_, site, c, uint32_t(index), 0, -1, -1, 0, 0};
  if (!HasProvFlags(oper)) NoteUncommittedFlags(s, &x);
  return 1;
}

uint32_t qbarm_MapQirMFallback(const qir_Oper* first, qbarm_MapperState* s) {
  const qir_Oper* args[8];
  uint32_t n = 0;
  const qir_Oper* p = first;
  while (p && p->opcode_ == QIR_PUTARG) {
    if (n < 8) args[n] = p;
    ++n;
    p = qbarm_NextLiveOper(s, p);
  }
  if (!p || (p->opcode_ != QIR_MFALLBACKZ && p->opcode_ != QIR_MFALLBACKNZ)) return 0;
  // X4 and X30 carry the selector and the guest address; X0-X3 the arguments.
  if (n > 4)
    zor_Error(__FILE__, __LINE__, "qbarm: macro fallback with %u arguments (at most 4)\n", n);
  const uint32_t d = uint32_t(qbarm_GetSourceRegInto(p->op2_, s, -1));
  qbarm_WriteBackDirtyRegs(s);
  qbarm_FlushVectorSlots(&s->regs_.vec_);
  // In a return point's code that leaves its callee's flags pending, X30 is still the
  // callee's continuation: while every guest register it has overwritten has its value on
  // the way in stored (or RSP moved by pushes and pops only), the point here and
  // the path into the fallback call it to commit those flags, with those values put back.
  // The flags are dead here (the code overwrites them later): no store of OCP 0 hides the
  // flags a return that came in without the continuation left in the context. The code
  // behind (a division's second check) still may.
  // Where it keeps values on the way in in scratch registers it does not: it could not tell
  // a continuation that reads them (a callee's flag operand kept there) as the stubs do.
  const bool calls =
      s->calleeContinuation_ && (s->continuationLost_ & kQbarmFixedMask) == 0 && s->continuationKept_ == 0;
  if (!calls) qbarm_CommitLazyFlags(s);
  s->regs_.reserved_ |= Bit(4) | Bit(30) | ((1u << n) - 1);
  if (s->calleeContinuation_ && !calls) qbarm_EndCalleeContinuation(s);
  qbarm_AddCompCodePoint(s);
  uint32_t* skip = qbarm_EmitPlaceholder(s);
  qbarm_NoteExitAlignment(s);
  // Past the call the rest of the path leaves the flags as the guest state has them.
  const uint8_t flagsDirty = s->flags_.dirty_;
  if (calls) {
    qbarm_EmitContinuationCall(s);
    s->flags_.dirty_ = 0;
  }
  // Only the path into the fallback runs these moves, and it leaves the block: the caches
  // keep describing the path that skips them.
  for (uint32_t i = 0; i < n; ++i) qbarm_MoveOperandToReg(args[i]->op1_, s, i, false);
  qbarm_EmitMovImm64(qbarm_OperandValue(s, p->op1_), 4, s);
  qbarm_EmitMovImm64(qbarm_OperandValue(s, p->op3_), 30, s);
  qbarm_AppendMcallReloc(s, kQbarmMcallMacroFallback, qbarm_CurrentCodeLength(s), kQbarmPatchB);
  // X30 holds the guest address now, and the flags are in the guest state: a stop from the
  // call on goes through a stub that leaves them there, not one that calls X30.
  const bool continuation = s->calleeContinuation_;
  if (calls) s->calleeContinuation_ = false;
  qbarm_AddCompCodePoint(s);
  s->calleeContinuation_ = continuation;
  qbarm_EmitWord(s, kBlPlaceholder);
  s->flags_.dirty_ = flagsDirty;
  const intptr_t distance = reinterpret_cast<intptr_t>(qbarm_CurrentCodeAddress(s)) -
                            reinterpret_cast<intptr_t>(skip);
  *skip = (p->opcode_ == QIR_MFALLBACKZ ? 0xB5000000u : 0xB4000000u) |
          (uint32_t(distance / 4) & 0x7FFFF) << 5 | d;
  qbarm_ReleaseTempRegs(s);
  s->regs_.reserved_ = 0;
  return n + 1;
}
