#include "mapper/qbarm_mcallseq.h"

#include "defs/msem_macrocall.h"
#include "defs/msem_quicksyscall.h"
#include "ir/msem_macrocall_desc.h"
#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_control.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_flags.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_macrocall.h"
#include "mapper/qbarm_mapblock.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/qbarm_state.h"
#include "qlog/qlog.h"

namespace {

constexpr uint32_t Bit(uint32_t r) { return 1u << (r & 31); }

// The guest state in memory is needed: the call leaves, reads or writes guest registers,
// or touches guest memory (and may fault there).
constexpr uint32_t kNeedsStateMask = kMcallExits | kMcallReadsState | kMcallWritesState | kMcallTouchesMemory;

// The fast REP MOVS/STOS routines keep the guest registers they use in the host registers
// they get them in: no stores before, no reloads after.
bool IsFastRep(int32_t id) { return id >= 55 && id <= 58; }

// More than the guest state's argument area holds; the front end never writes such a run.
constexpr uint32_t kMaxArgs = 64;

// The fixed homes X19-X29 (the first eleven rows of the fixed-register table).
constexpr uint32_t kCalleeSavedRows = 11;

const qir_Oper* End(qbarm_MapperState* s) {
  const uint32_t n = s->block_->operCount_ < kQirMaxOpers ? s->block_->operCount_ : kQirMaxOpers;
  return s->block_->opers_ + n;
}
const qir_Oper* SkipDeleted(const qir_Oper* p, const qir_Oper* end) {
  while (p != end && p->opcode_ == QIR_DELETED) ++p;
  return p;
}

void UseVreg(qir_Arg a, qbarm_MapperState* s) {
  qir_DecArgUse(s->block_, a);
  const uint32_t v = qir_ArgNumber(a);
  if (v < kQirMaxVregs && s->block_->vUseCounts_[v] == 0) qbarm_ReleaseVreg(v, s);
}

// STR of one argument beyond the third to its slot of the guest state's argument area.
void StoreStackArg(qir_Arg a, uint32_t offset, qbarm_MapperState* s) {
  qbarm_RegCache& c = s->regs_;
  switch (qir_ArgKindOf(a)) {
    case QIR_ARG_V: {
      const uint32_t v = qir_ArgNumber(a);
      if (v >= kQirMaxVregs || c.vregs_[v].kind_ != kQbarmVregGpr) return;
      qbarm_EmitLoadStoreGpr(s, 8, 0, 31, offset, c.vregs_[v].reg_);
      UseVreg(a, s);
      return;
    }
    case QIR_ARG_QG: {
      const uint32_t qg = qir_ArgNumber(a);
      if (qg >= kQirGuestRegCount) return;
      if (c.guestMap_[qg] >= 0) {
        qbarm_EmitLoadStoreGpr(s, 8, 0, 31, offset, uint32_t(c.guestMap_[qg]));
        return;
      }
      const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
      qbarm_EmitWord(s, qbarm_FillWord(qg, t));
      qbarm_EmitLoadStoreGpr(s, 8, 0, 31, offset, t);
      return;
    }
    case QIR_ARG_S:
    case QIR_ARG_L: {
      const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
      qbarm_EmitMovImm64(qir_GetArgValue(s->block_, a), t, s);
      qbarm_EmitLoadStoreGpr(s, 8, 0, 31, offset, t);
      return;
    }
    default:
      return;
  }
}

// A SYSCALL first calls the quick-call routine (gMsemQuickSyscallEntry), which makes the
// calls that return at once without leaving: back here with RAX the result, RCX the next
// instruction (RIP + 2: a SYSCALL with prefixes leaves every time) and R11 RFLAGS, the block goes on to the next instruction through a
// poll (a guest signal that came meanwhile is taken there) and a direct exit. Any other call
// comes back MSEM_QUICK_REFUSED_SKIP bytes on, to the leaving call as before. The guest
// registers are in their homes and the flags committed (the routine reads them from there
// for R11); it changes X0-X9 and X30, so nothing may live there. The point at the call has RIP, in X18, at the SYSCALL:
// a signal taken there runs it.
void EmitQuickSyscall(const qir_Oper* nextRip, const qir_Oper* mcall, qbarm_MapperState* s) {
  constexpr uint32_t kChanged = 0x3FFu | Bit(30);
  const uint64_t entry = gMsemQuickSyscallEntry;
  const uint32_t kind = qir_ArgKindOf(nextRip->op1_);
  if (entry == 0 || (kind != QIR_ARG_L && kind != QIR_ARG_S)) return;
  if (qir_GetArgValue(s->block_, nextRip->op1_) != mcall->guestAddr_ + 2) return;
  qbarm_FlushCachedRegs(s);
  qbarm_ReleaseTempRegs(s);
  const qbarm_RegCache& c = s->regs_;
  if ((c.free_ & kChanged) != kChanged || ((c.reserved_ | c.pinned_ | c.flagArgRegs_) & kChanged) != 0) return;
  const uint64_t next = qir_GetArgValue(s->block_, nextRip->op1_);
  qbarm_EmitMovImm64(entry, 8, s);
  qbarm_AddCompCodePoint(s);
  qbarm_EmitWord(s, qbarm_BlrWord(8));
  const uint32_t back = s->mainLength_;
  qbarm_AddCompCodeEntry(s, next);
  qbarm_EmitWord(s, kQbarmPollWord);
  qbarm_EmitDirectExit(next, mcall->guestAddr_, s);
  if (!s->overflowed_ && s->mainLength_ - back != MSEM_QUICK_REFUSED_SKIP)
    zor_Error(__FILE__, __LINE__, "qbarm: the quick system call's way on is %u bytes\n", s->mainLength_ - back);
}

}  // namespace

void qbarm_MoveOperandToReg(qir_Arg a, qbarm_MapperState* s, uint32_t target, bool makeRoom) {
  qbarm_RegCache& c = s->regs_;
  const uint32_t kind = qir_ArgKindOf(a);
  const uint32_t n = qir_ArgNumber(a);
  target &= 31;
  if (kind == QIR_ARG_V && n < kQirMaxVregs && (c.virtual_ & Bit(target)) &&
      c.reverseMap_[target] == int32_t(n)) {
    UseVreg(a, s);
    return;
  }
  if (kind == QIR_ARG_QG && n < kQirGuestRegCount && c.guestMap_[n] == int32_t(target)) return;
  if (makeRoom && !(c.free_ & Bit(target))) qbarm_FreeHostReg(target, s);
  switch (kind) {
    case QIR_ARG_S:
    case QIR_ARG_L:
      qbarm_EmitMovImm64(qir_GetArgValue(s->block_, a), target, s);
      return;
    case QIR_ARG_QG:
      if (n >= kQirGuestRegCount) return;
      if (c.guestMap_[n] >= 0)
        qbarm_EmitLogicalReg64(s, 1, 0, 31, uint32_t(c.guestMap_[n]), target);
      else
        qbarm_EmitWord(s, qbarm_FillWord(n, target));
      return;
    case QIR_ARG_V:
      if (n >= kQirMaxVregs || c.vregs_[n].kind_ != kQbarmVregGpr) return;
      qbarm_EmitLogicalReg64(s, 1, 0, 31, c.vregs_[n].reg_, target);
      UseVreg(a, s);
      return;
    default:
      return;
  }
}

uint32_t qbarm_MapMacrocallSequence(const qir_Oper* first, qbarm_MapperState* s) {
  const qir_Oper* end = End(s);
  const qir_Oper* putargs[kMaxArgs];
  uint32_t putargCount = 0;
  const qir_Oper* p = SkipDeleted(first, end);
  while (p != end && p->opcode_ == QIR_PUTARG) {
    if (putargCount < sizeof putargs / sizeof putargs[0]) putargs[putargCount] = p;
    ++putargCount;
    p = SkipDeleted(p + 1, end);
  }
  if (p == end || p->opcode_ != QIR_MCALL) return 0;
  if (putargCount > sizeof putargs / sizeof putargs[0])
    zor_Error(__FILE__, __LINE__, "qbarm: macrocall with %u arguments\n", putargCount);
  const qir_Oper* mcall = p;
  const int32_t id = int32_t(uint32_t(qir_GetArgValue(s->block_, mcall->op1_)) & 0xFFFF);
  if (id >= kMsemMacrocallCount)
    zor_Error(__FILE__, __LINE__, "qbarm: macrocall %d out of range\n", id);
  const msem_MacrocallDesc& desc = kMacrocallDescs[id];
  qbarm_RegCache& c = s->regs_;

  qbarm_HomeFlagArgs(s);
  if (desc.flagsRead_ || desc.flagsWritten_) {
    // The call reads flags, or overwrites flag bytes a later reader would otherwise take
    // from a pending OCP: the pending state ends here.
    qbarm_MaterializeFlags((desc.flagsRead_ | (mcall->flagsMask_ & ~desc.flagsWritten_)) &
                               s->block_->liveOutFlags_,
                           s);
    qbarm_ReleaseTempRegs(s);
  }
  for (uint32_t i = 3; i < putargCount; ++i) {
    StoreStackArg(putargs[i]->op1_, kQbarmStackArgOffset + 8 * (i - 3), s);
    qbarm_ReleaseTempRegs(s);
  }
  const bool needsState = (desc.category_ & kNeedsStateMask) != 0;
  if (needsState) {
    c.dirty_ |= Bit(kQbarmFlagArg1Home) | Bit(kQbarmFlagArg2Home);
    qbarm_CommitLazyFlags(s);
    qbarm_WriteBackDirtyRegs(s);
    if (id == kMsemSyscall && putargCount == 1) EmitQuickSyscall(putargs[0], mcall, s);
    if (!IsFastRep(id)) qbarm_SaveAllFixedRegs(s);
  }
  const uint32_t k = putargCount < 3 ? putargCount : 3;
  c.reserved_ |= (1u << k) - 1;
  for (uint32_t i = 0; i < k; ++i) {
    const uint32_t slot = uint32_t(qir_GetArgValue(s->block_, putargs[i]->op2_)) & 0xFFFF;
    qbarm_MoveOperandToReg(putargs[i]->op1_, s, slot, true);
  }
  qbarm_EmitMacrocall(id, s, true);
  if (!IsFastRep(id) && (desc.category_ & kMcallWritesState)) {
    for (uint32_t i = 0; i < kCalleeSavedRows; ++i) {
      const qbarm_FixedReg& f = kQbarmFixedRegs.entries_[i];
      if (f.qg_ == QIR_QG_FLAGS_ARG1 || f.qg_ == QIR_QG_FLAGS_ARG2) continue;
      qbarm_EmitWord(s, qbarm_FillWord(f.qg_, f.host_));
    }
    for (uint32_t r = 0; r < c.hostRegCount_ && r < kQbarmHostRegCount; ++r) {
      if (!(c.cached_ & Bit(r))) continue;
      const int32_t qg = c.reverseMap_[r];
      if (qg >= 0 && uint32_t(qg) < kQirGuestRegCount) c.guestMap_[qg] = kQbarmNoReg;
      c.cached_ &= ~Bit(r);
      c.dirty_ &= ~Bit(r);
      c.evictable_ &= ~Bit(r);
      c.reverseMap_[r] = kQbarmNoReg;
      c.free_ |= Bit(r);
    }
  }
  uint32_t consumed = putargCount + 1;
  const qir_Oper* next = SkipDeleted(mcall + 1, end);
  if (next != end && next->opcode_ == QIR_GETRES) {
    const int32_t d = qbarm_GetResultReg(next->res_, s);
    if (d >= 0) qbarm_EmitLogicalReg64(s, 1, 0, 31, 0, uint32_t(d));
    ++consumed;
  }
  c.reserved_ &= ~1u;
  return consumed;
}
