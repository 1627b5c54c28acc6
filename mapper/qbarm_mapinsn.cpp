#include "mapper/qbarm_mapinsn.h"

#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_control.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_flags.h"
#include "mapper/qbarm_fpscalar.h"
#include "mapper/qbarm_intops.h"
#include "mapper/qbarm_mcallseq.h"
#include "mapper/qbarm_memory.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_options.h"
#include "mapper/qbarm_packed.h"
#include "mapper/qbarm_prolog.h"
#include "mapper/qbarm_state.h"
#include "qlog/qlog.h"

namespace {

constexpr uint32_t Bit(uint32_t r) { return 1u << (r & 31); }

const char* OpcodeName(const qir_Oper* oper) {
  return oper->opcode_ < kQirOperCount ? kQirOperDescs[oper->opcode_].name_ : "?";
}

uint32_t Src(qbarm_MapperState* s, qir_Arg a) { return uint32_t(qbarm_GetSourceRegInto(a, s, -1)); }
uint32_t Res(qbarm_MapperState* s, qir_Arg a) { return uint32_t(qbarm_GetResultReg(a, s)); }

void Mov32(qbarm_MapperState* s, uint32_t d, uint32_t n) {
  qbarm_EmitLogicalReg(s, 0, 1, kQbarmZeroReg, n, 0, 0, d);
}
void Mov64(qbarm_MapperState* s, uint32_t d, uint32_t n) {
  qbarm_EmitLogicalReg64(s, 1, 0, kQbarmZeroReg, n, d);
}

bool IsVreg(qir_Arg a) { return qir_ArgKindOf(a) == QIR_ARG_V; }

// mul32 whose two sources a following smmul32/ummul32 shares: one widening multiply gives
// both halves. Returns 0 when the pair does not qualify.
uint32_t MapFusedMul32(const qir_Oper* oper, qbarm_MapperState* s) {
  const qir_Oper* p = qbarm_NextLiveOper(s, oper);
  if (!p || (p->opcode_ != QIR_SMMUL32 && p->opcode_ != QIR_UMMUL32)) return 0;
  if (p->op1_ != oper->op1_ || p->op2_ != oper->op2_) return 0;
  if (oper->res_ == oper->op1_ || oper->res_ == oper->op2_) return 0;
  const bool isSigned = p->opcode_ == QIR_SMMUL32;
  const uint32_t a = Src(s, oper->op1_), b = Src(s, oper->op2_);
  const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
  qbarm_EmitWord(s, (isSigned ? 0x9B200000u : 0x9BA00000u) | b << 16 | 0x7C00u | a << 5 | t);
  Mov32(s, Res(s, oper->res_), t);
  qbarm_EmitBitfield(s, 1, 2, 32, 63, t, Res(s, p->res_));
  s->regs_.temps_ &= ~Bit(t);
  s->regs_.free_ |= Bit(t);
  if (IsVreg(p->op1_)) qir_DecArgUse(s->block_, p->op1_);
  if (IsVreg(p->op2_)) qir_DecArgUse(s->block_, p->op2_);
  return 2;
}

void MapInsf(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint64_t spec = qbarm_OperandValue(s, oper->op1_);
  const uint32_t shift = spec & 0xFF, to = (spec >> 8) & 0xFF, len = (spec >> 16) & 0xFF;
  uint32_t a = Src(s, oper->op2_);
  const uint32_t b = Src(s, oper->op3_);
  const uint32_t r = Res(s, oper->res_);
  if (b != r) {
    if (a == r) {
      const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
      Mov64(s, t, a);
      a = t;
    }
    Mov64(s, r, b);
  }
  if (shift != 0) {
    const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
    qbarm_EmitBitfield(s, 1, 2, shift, 63, a, t);
    a = t;
  }
  qbarm_EmitBitfield(s, 1, 1, (64 - to) & 63, len - 1, a, r);
}

// The 32- and 64-bit operations a preceding register copy folds into (below), by width.
bool FoldsCopy(uint32_t opcode, bool copy64) {
  switch (opcode) {
    case QIR_ADD32: case QIR_SUB32: case QIR_AND32: case QIR_OR32: case QIR_XOR32:
    case QIR_SHL32: case QIR_SHR32: case QIR_SAR32: case QIR_ROR32: case QIR_ROL32:
      return true;
    case QIR_ADD64: case QIR_SUB64: case QIR_AND64: case QIR_OR64: case QIR_XOR64:
    case QIR_SHL64: case QIR_SHR64: case QIR_SAR64: case QIR_ROR64: case QIR_ROL64:
      return copy64;  // after a 32-bit copy the upper half is zero, not the source's
    default:
      return false;
  }
}


// x86's two-operand form copies a register and then works on the copy: mov B <- A, then
// at once B <- B op X. When the operation is its instruction's only oper, the pair is
// mapped as one three-operand operation B <- A op X (the operation's oper rewritten in
// place), consuming both opers: neither can fault, nothing enters between them, and the
// only instruction boundary before the pair's code is the copy's, where the state is that
// before both. Returns the opers consumed, or 0 when the pair does not qualify.
uint32_t MapFoldedCopy(const qir_Oper* copy, qbarm_MapperState* s) {
  // Most copies fail the first test: the next oper does not work on the copy in place.
  const qir_Arg from = copy->op1_, to = copy->res_;
  const qir_Oper* const following = qbarm_NextLiveOper(s, copy);
  if (following == nullptr || following->res_ != to || following->op1_ != to) return 0;
  qir_Block* b = s->block_;
  qir_Oper* next = b->opers_ + (following - b->opers_);  // the block's own, to rewrite
  if (qir_ArgKindOf(from) != QIR_ARG_QG || qir_ArgKindOf(to) != QIR_ARG_QG || from == to ||
      qir_ArgNumber(from) >= 16 || qir_ArgNumber(to) >= 16 || next->guestAddr_ == copy->guestAddr_ ||
      !FoldsCopy(next->opcode_, copy->opcode_ == QIR_MOV64) || qbarm_TraceEnabled())
    return 0;
  const qir_Oper* after = qbarm_NextLiveOper(s, next);
  if (after != nullptr && after->guestAddr_ == next->guestAddr_) return 0;
  qbarm_ReadCopySource(b, next, to, from);
  const uint32_t n = qbarm_MapInstructionOpen(next, s);
  return 1 + (n != 0 ? n : 1);  // should the operation's lowering fuse opers after it too
}

// The opers a copy looks past for the operation on the copy.
constexpr uint32_t kCopyAheadReach = 4;

// The same pair with a few integer instructions between: mov B <- A, then instructions that
// read neither B nor write A, then B <- B op X. When those instructions are plain integer
// opers defining no flags, the copy emits nothing and the operation, at its own place,
// reads A for B: the two are equal up to it. No CompCode point lies between to see the
// stale B: plain opers add none, and the block's loop adds none (no poll pending, the
// spacing far off). Returns 1 when the copy is folded so. Every register copy of every
// block asks, so the walk is kept short and its most frequent exit (an oper that is not
// plain integer: a load, a store, a flag use, a jump) first; out of line, so that the
// lowering of the other moves keeps its short frame.
__attribute__((noinline)) uint32_t MapFoldedCopyAhead(const qir_Oper* copy, qbarm_MapperState* s) {
  const qir_Arg from = copy->op1_, to = copy->res_;
  if (from == to || qir_ArgNumber(from) >= 16 || qir_ArgNumber(to) >= 16) return 0;
  const qir_Oper* end = s->operEnd_;
  if (!end) {
    const qir_Block* b = s->block_;
    end = b->opers_ + (b->operCount_ < kQirMaxOpers ? b->operCount_ : kQirMaxOpers);
  }
  uint32_t seen = 0;
  for (const qir_Oper* p = copy + 1; p < end && seen < kCopyAheadReach; ++p) {
    if (p->opcode_ == QIR_DELETED) continue;
    ++seen;
    if (!qbarm_IsPlainIntegerOper(p)) return 0;
    if (p->res_ == to) {
      if (p->op1_ != to || !FoldsCopy(p->opcode_, copy->opcode_ == QIR_MOV64) || !qbarm_CopyMayWait(s)) return 0;
      qbarm_ReadCopySource(s->block_, p, to, from);
      return 1;
    }
    if (p->flagsMask_ != 0 || p->op1_ == to || p->op2_ == to || p->op3_ == to || p->res_ == from) return 0;
  }
  return 0;
}

void MapMov(const qir_Oper* oper, bool is64, qbarm_MapperState* s) {
  if (oper->op1_ == oper->res_) {
    if (is64) return;
    const uint32_t r = Res(s, oper->res_);
    Mov32(s, r, r);
    return;
  }
  // A guest return address made only to be pushed (onto the return-address stack and the
  // guest stack) comes from one literal load rather than a MOVZ/MOVK pair or more.
  if (is64 && qir_ArgKindOf(oper->op1_) == QIR_ARG_L && s->constLiteralCount_ < kQbarmMaxConstLiterals) {
    const uint64_t value = qbarm_OperandValue(s, oper->op1_);
    const qir_Oper* next = qbarm_NextLiveOper(s, oper);
    if (value > 0xFFFF && next && next->opcode_ == QIR_PUTRC && next->op1_ == oper->res_) {
      // Loaded straight into the register a direct call's callee pushes from.
      const uint32_t r = qbarm_PutrcPushesInCallee(next, s)
                             ? uint32_t(qbarm_GetResultRegIn(oper->res_, kQbarmCallValueReg, s))
                             : Res(s, oper->res_);
      // A PC-relative load must not lie in code an asynchronous exit copies elsewhere to
      // run on: it starts at a completion point.
      qbarm_AddCompCodeEntry(s, oper->guestAddr_);
      s->constLiterals_[s->constLiteralCount_++] = {value, s->mainLength_, r, 0};
      qbarm_EmitPlaceholder(s);
      return;
    }
  }
  qbarm_EmitMovOperand(is64, oper->op1_, Res(s, oper->res_), s);
}

// The scalar FP argument and result slots of a macrocall.
constexpr uint32_t FpSlotScaled(uint64_t index) { return uint32_t(index + 33); }

}  // namespace

[[noreturn]] void qbarm_ReportUnsupportedInstruction(const qir_Oper* oper) {
  zor_Error("qbarm_mapper", 1265, "qbarm: unsupported QIR instruction %s\n", OpcodeName(oper));
}

uint32_t qbarm_MapQirFUnary(const qir_Oper* oper, uint32_t operation, bool isDouble,
                            qbarm_MapperState* s) {
  const uint32_t n = uint32_t(qbarm_GetVectorSourceReg(oper, 0, s));
  const uint32_t d = qbarm_GetVectorResultReg(oper, isDouble ? 8 : 4, s, false);
  qbarm_EmitWord(s, 0x1E204000u | uint32_t(isDouble) << 22 | operation << 15 | (n & 31) << 5 | d);
  return 1;
}

uint32_t qbarm_MapQirFBinary(const qir_Oper* oper, uint32_t operation, bool isDouble,
                             qbarm_MapperState* s) {
  const uint32_t n = uint32_t(qbarm_GetVectorSourceReg(oper, 0, s));
  const uint32_t m = uint32_t(qbarm_GetVectorSourceReg(oper, 1, s));
  const uint32_t d = qbarm_GetVectorResultReg(oper, isDouble ? 8 : 4, s, false);
  qbarm_EmitWord(s, 0x1E200800u | uint32_t(isDouble) << 22 | (m & 31) << 16 | operation << 12 |
                        (n & 31) << 5 | d);
  return 1;
}

uint32_t qbarm_MapQirFGetRes(const qir_Oper* oper, bool isDouble, qbarm_MapperState* s) {
  const uint32_t size = isDouble ? 3 : 2;
  const uint32_t offset = FpSlotScaled(qir_ArgNumber(oper->op1_)) * 16;
  const uint32_t d = qbarm_GetVectorResultReg(oper, isDouble ? 8 : 4, s, false);
  qbarm_EmitWord(s, 0x3D400000u | size << 30 | (offset >> size) << 10 | 0x3E0u | d);
  return 1;
}

uint32_t qbarm_MapQirTzcnt(const qir_Oper* oper, bool is64, qbarm_MapperState* s) {
  const uint32_t src = Src(s, oper->op1_);
  const uint32_t r = Res(s, oper->res_);
  qbarm_EmitWord(s, 0x5AC00000u | uint32_t(is64) << 31 | src << 5 | r);
  qbarm_EmitWord(s, 0x5AC01000u | uint32_t(is64) << 31 | r << 5 | r);
  return 1;
}

uint32_t qbarm_MapQirGetf(const qir_Oper* oper, bool is64, qbarm_MapperState* s) {
  const uint64_t spec = qbarm_OperandValue(s, oper->op1_);
  const uint32_t start = spec & 0xFF, length = (spec >> 16) & 0xFF;
  const bool sign = (spec >> 24) & 1;
  const uint32_t src = Src(s, oper->op2_);
  const uint32_t r = Res(s, oper->res_);
  qbarm_EmitBitfield(s, is64, sign ? 0 : 2, start, (start + length - 1) & 63, src, r);
  return 1;
}

void qbarm_EnterControlInstruction(uint32_t op, qbarm_MapperState* s) {
  qbarm_WriteBackDirtyRegs(s);
  qbarm_FlushVectorSlots(&s->regs_.vec_);
  if (!qbarm_ReadsOwnFlags(op)) qbarm_CommitLazyFlags(s);
  // Their write-backs and commit may take temporaries, which the lowering gets back.
  s->regs_.releaseTemps();
}

namespace {

// The lowerings of the dispatch below that take more than one call, each a function of its
// own, so that every case of the dispatch is a tail call and the dispatch needs no frame.
__attribute__((noinline)) uint32_t MapMul32(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint32_t fused = MapFusedMul32(oper, s);
  return fused ? fused : qbarm_MapMultiply(oper, false, s);
}
__attribute__((noinline)) uint32_t MapMacrocall(const qir_Oper* oper, qbarm_MapperState* s) {
  uint32_t n = qbarm_MapMacrocallSequence(oper, s);
  if (n == 0) n = qbarm_MapQirMFallback(oper, s);
  if (n == 0) qbarm_ReportUnsupportedInstruction(oper);
  return n;
}
__attribute__((noinline)) uint32_t MapOcpOffset(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint32_t r = Res(s, oper->res_);
  if (qir_ArgKindOf(oper->op1_) == QIR_ARG_L || qir_ArgKindOf(oper->op1_) == QIR_ARG_S) {
    qbarm_EmitThreadAreaAddress(qbarm_OperandValue(s, oper->op1_), r, s);
  } else {
    qbarm_EmitAddSubReg(s, 1, 0, 0, kQbarmZeroReg, Src(s, oper->op1_), 0, r);
  }
  return 1;
}
__attribute__((noinline)) uint32_t MapPrefetch(const qir_Oper* oper, qbarm_MapperState* s) {
  qbarm_EmitWord(s, 0xF9800000u | Src(s, oper->op1_) << 5);
  return 1;
}
__attribute__((noinline)) uint32_t MapBarrier(const qir_Oper* oper, qbarm_MapperState* s) {
  qbarm_EmitWord(s, (qbarm_OperandValue(s, oper->op1_) & 1) ? 0xD5033FBFu : 0xD5033EBFu);
  return 1;
}
__attribute__((noinline)) uint32_t MapBreak(qbarm_MapperState* s) {
  qbarm_EmitWord(s, 0xE7F01FFFu);
  return 1;
}
__attribute__((noinline)) uint32_t MapSetFpControlReg(const qir_Oper* oper, qbarm_MapperState* s) {
  qbarm_EmitWord(s, 0xD51B4400u | Src(s, oper->op1_));
  return 1;
}
__attribute__((noinline)) uint32_t MapSputarg(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint32_t v = uint32_t(qbarm_GetVectorSourceReg(oper, 0, s)) & 31;
  const uint32_t slot = FpSlotScaled(qir_ArgNumber(oper->op2_));
  qbarm_EmitWord(s, 0x3D800000u | slot << 10 | 0x3E0u | v);
  return 1;
}
__attribute__((noinline)) uint32_t MapSgetres(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint32_t slot = FpSlotScaled(qir_ArgNumber(oper->op1_));
  const uint32_t d = qbarm_GetVectorResultReg(oper, 16, s, false);
  qbarm_EmitWord(s, 0x3DC00000u | slot << 10 | 0x3E0u | d);
  return 1;
}
__attribute__((noinline)) uint32_t MapInsfOper(const qir_Oper* oper, qbarm_MapperState* s) {
  MapInsf(oper, s);
  return 1;
}
__attribute__((noinline)) uint32_t MapMovOper(const qir_Oper* oper, bool is64, qbarm_MapperState* s) {
  uint32_t n = is64 ? qbarm_MapIndirectCallTarget(oper, s) : 0;
  if (n == 0 && is64) n = qbarm_MapIndirectJumpTarget(oper, s);
  if (n == 0) n = MapFoldedCopy(oper, s);
  // 32-bit copies only: the ahead walk costs every copy of every block, and 64-bit ones,
  // the many pointer copies of ordinary code, seldom have their operation so near.
  if (n == 0 && !is64 && qir_ArgKindOf(oper->op1_) == QIR_ARG_QG && qir_ArgKindOf(oper->res_) == QIR_ARG_QG)
    n = MapFoldedCopyAhead(oper, s);
  if (n == 0) {
    MapMov(oper, is64, s);
    n = 1;
  }
  return n;
}
__attribute__((noinline)) uint32_t MapFloatConvert(const qir_Oper* oper, bool widen, qbarm_MapperState* s) {
  const uint32_t src = uint32_t(qbarm_GetVectorSourceReg(oper, 0, s)) & 31;
  const uint32_t d = qbarm_GetVectorResultReg(oper, widen ? 8 : 4, s, false);
  qbarm_EmitWord(s, (widen ? 0x1E22C000u : 0x1E624000u) | src << 5 | d);
  return 1;
}

}  // namespace

void qbarm_ReadCopySource(qir_Block* b, const qir_Oper* target, qir_Arg copy, qir_Arg source) {
  qir_Oper* t = b->opers_ + (target - b->opers_);  // the block's own, to rewrite
  qir_Arg* const slots[] = {&t->op1_, &t->op2_, &t->op3_};
  for (qir_Arg* slot : slots) {
    if (*slot != copy) continue;
    qir_DecArgUse(b, copy);
    qir_IncArgUse(b, source);
    *slot = source;
  }
}

bool qbarm_CopyMayWait(const qbarm_MapperState* s) {
  constexpr uint32_t kCodeBound = 512;
  return !s->pollPending_ && s->mainLength_ - s->lastCompCodeOffset_ + kCodeBound <= kQbarmCompCodeSpacing &&
         !qbarm_TraceEnabled();
}

uint32_t qbarm_MapReleasedInstruction(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint32_t op = oper->opcode_;
  switch (op) {
    // Integer arithmetic, logic, shifts, selects and compares.
    case QIR_ADD32: return qbarm_MapQirAddSub(oper, false, false, 3, s);
    case QIR_ADD64: return qbarm_MapQirAddSub(oper, true, false, 4, s);
    case QIR_SUB32: return qbarm_MapQirAddSub(oper, false, true, 7, s);
    case QIR_SUB64: return qbarm_MapQirAddSub(oper, true, true, 8, s);
    case QIR_AND32: case QIR_AND64: return qbarm_MapQirLogic(oper, op == QIR_AND64, 0, s);
    case QIR_OR32: case QIR_OR64: return qbarm_MapQirLogic(oper, op == QIR_OR64, 1, s);
    case QIR_XOR32: case QIR_XOR64: return qbarm_MapQirLogic(oper, op == QIR_XOR64, 2, s);
    case QIR_SMMUL32: case QIR_UMMUL32: return qbarm_MapQirMulHigh32(oper, op == QIR_UMMUL32, s);
    case QIR_SMMUL64: case QIR_UMMUL64: return qbarm_MapQirMulHigh64(oper, op == QIR_UMMUL64, s);
    case QIR_SDIV32: return qbarm_MapQirDivMod(oper, false, false, true, s);
    case QIR_SDIV64: return qbarm_MapQirDivMod(oper, true, false, true, s);
    case QIR_UDIV32: return qbarm_MapQirDivMod(oper, false, false, false, s);
    case QIR_UDIV64: return qbarm_MapQirDivMod(oper, true, false, false, s);
    case QIR_SMOD32: return qbarm_MapQirDivMod(oper, false, true, true, s);
    case QIR_SMOD64: return qbarm_MapQirDivMod(oper, true, true, true, s);
    case QIR_UMOD32: return qbarm_MapQirDivMod(oper, false, true, false, s);
    case QIR_UMOD64: return qbarm_MapQirDivMod(oper, true, true, false, s);
    case QIR_SHL32: case QIR_SHL64: return qbarm_MapQirShift(oper, op == QIR_SHL64, 0, s);
    case QIR_SHR32: case QIR_SHR64: return qbarm_MapQirShift(oper, op == QIR_SHR64, 1, s);
    case QIR_SAR32: case QIR_SAR64: return qbarm_MapQirShift(oper, op == QIR_SAR64, 2, s);
    case QIR_ROR32: case QIR_ROR64: return qbarm_MapQirShift(oper, op == QIR_ROR64, 3, s);
    case QIR_ROL32: case QIR_ROL64: return qbarm_MapQirRol(oper, op == QIR_ROL64, s);
    case QIR_BCMP32: case QIR_BCMP64: return qbarm_MapQirBcmp(oper, op == QIR_BCMP64, s);
    case QIR_EXTR32: case QIR_EXTR64: return qbarm_MapQirExtr(oper, op == QIR_EXTR64, s);
    case QIR_MERGEZ32: case QIR_MERGEZ64:
      return qbarm_MapQirMerge(oper, op == QIR_MERGEZ64, false, s);
    case QIR_MERGECC32: case QIR_MERGECC64:
      return qbarm_MapQirMerge(oper, op == QIR_MERGECC64, true, s);
    case QIR_SXT8_32: return qbarm_MapQirExtend(oper, false, true, 1, s);
    case QIR_SXT8_64: return qbarm_MapQirExtend(oper, true, true, 1, s);
    case QIR_SXT16_32: return qbarm_MapQirExtend(oper, false, true, 2, s);
    case QIR_SXT16_64: return qbarm_MapQirExtend(oper, true, true, 2, s);
    case QIR_SXT32_64: return qbarm_MapQirExtend(oper, true, true, 4, s);
    case QIR_ZXT8: return qbarm_MapQirExtend(oper, false, false, 1, s);
    case QIR_ZXT16: return qbarm_MapQirExtend(oper, false, false, 2, s);

    // Guest memory.
    case QIR_LEA32: case QIR_LEA64: return qbarm_MapQirLea(oper, op == QIR_LEA64, s);
    case QIR_LOAD8: return qbarm_MapQirLoad(oper, 1, false, s);
    case QIR_LOAD16: case QIR_LOAD16H: return qbarm_MapQirLoad(oper, 2, false, s);
    case QIR_LOAD32: case QIR_LOAD32H: return qbarm_MapQirLoad(oper, 4, false, s);
    case QIR_LOAD64: case QIR_LOAD64H: return qbarm_MapQirLoad(oper, 8, false, s);
    case QIR_LOADCC8: return qbarm_MapQirLoad(oper, 1, true, s);
    case QIR_LOADCC16: return qbarm_MapQirLoad(oper, 2, true, s);
    case QIR_LOADCC32: return qbarm_MapQirLoad(oper, 4, true, s);
    case QIR_LOADCC64: return qbarm_MapQirLoad(oper, 8, true, s);
    case QIR_STORE8: return qbarm_MapQirStore(oper, 1, false, s);
    case QIR_STORE16: case QIR_STORE16H: return qbarm_MapQirStore(oper, 2, false, s);
    case QIR_STORE32: case QIR_STORE32H: return qbarm_MapQirStore(oper, 4, false, s);
    case QIR_STORE64: case QIR_STORE64H: return qbarm_MapQirStore(oper, 8, false, s);
    case QIR_STORECC8: return qbarm_MapQirStore(oper, 1, true, s);
    case QIR_STORECC16: return qbarm_MapQirStore(oper, 2, true, s);
    case QIR_STORECC32: return qbarm_MapQirStore(oper, 4, true, s);
    case QIR_STORECC64: return qbarm_MapQirStore(oper, 8, true, s);
    case QIR_STOREZ8: return qbarm_MapQirStoreZ(oper, 1, s);
    case QIR_STOREZ16: return qbarm_MapQirStoreZ(oper, 2, s);
    case QIR_STOREZ32: return qbarm_MapQirStoreZ(oper, 4, s);
    case QIR_STOREZ64: return qbarm_MapQirStoreZ(oper, 8, s);
    case QIR_LOADIA32: case QIR_LOADIA64:
      return qbarm_MapQirLoadIa(oper, op == QIR_LOADIA64 ? 8 : 4, s);
    case QIR_STOREDB32: case QIR_STOREDB64:
      return qbarm_MapQirStoreDb(oper, op == QIR_STOREDB64 ? 8 : 4, s);
    case QIR_ATOMIC_RES_8: case QIR_ATOMIC_RES_16: case QIR_ATOMIC_RES_32: case QIR_ATOMIC_RES_64:
      return qbarm_MapQirAtomic(oper, 1u << (op - QIR_ATOMIC_RES_8), true, s);
    case QIR_ATOMIC_ARG_8: case QIR_ATOMIC_ARG_16: case QIR_ATOMIC_ARG_32: case QIR_ATOMIC_ARG_64:
      return qbarm_MapQirAtomic(oper, 1u << (op - QIR_ATOMIC_ARG_8), false, s);

    // Block prologue, host context, inline string moves.
    case QIR_BB_PROLOG: return qbarm_MapQirBbProlog(oper, s);
    case QIR_HOSTCTXELEM: return qbarm_MapQirHostCtxElem(oper, s);
    case QIR_X86REP_MOVS: return qbarm_MapQirRepMovs(oper, s);
    case QIR_X86REP_STOS: return qbarm_MapQirRepStos(oper, s);

    // Scalar floating point.
    case QIR_FLOAD32: return qbarm_MapQirFLoad(oper, 4, false, s);
    case QIR_FLOAD64: return qbarm_MapQirFLoad(oper, 8, false, s);
    case QIR_FLOAD32H: return qbarm_MapQirFLoad(oper, 4, true, s);
    case QIR_FLOAD64H: return qbarm_MapQirFLoad(oper, 8, true, s);
    case QIR_FSTORE32: return qbarm_MapQirFStore(oper, 4, false, s);
    case QIR_FSTORE64: return qbarm_MapQirFStore(oper, 8, false, s);
    case QIR_FSTORE32H: return qbarm_MapQirFStore(oper, 4, true, s);
    case QIR_FSTORE64H: return qbarm_MapQirFStore(oper, 8, true, s);
    case QIR_SI32TOF32: return qbarm_MapQirIntToF(oper, 4, 4, true, s);
    case QIR_SI64TOF32: return qbarm_MapQirIntToF(oper, 8, 4, true, s);
    case QIR_SI32TOF64: return qbarm_MapQirIntToF(oper, 4, 8, true, s);
    case QIR_SI64TOF64: return qbarm_MapQirIntToF(oper, 8, 8, true, s);
    case QIR_UI32TOF32: return qbarm_MapQirIntToF(oper, 4, 4, false, s);
    case QIR_UI64TOF32: return qbarm_MapQirIntToF(oper, 8, 4, false, s);
    case QIR_UI32TOF64: return qbarm_MapQirIntToF(oper, 4, 8, false, s);
    case QIR_UI64TOF64: return qbarm_MapQirIntToF(oper, 8, 8, false, s);
    case QIR_F32TOSI32: return qbarm_MapQirFToInt(oper, 4, 4, true, false, s);
    case QIR_F64TOSI32: return qbarm_MapQirFToInt(oper, 8, 4, true, false, s);
    case QIR_F32TOSI64: return qbarm_MapQirFToInt(oper, 4, 8, true, false, s);
    case QIR_F64TOSI64: return qbarm_MapQirFToInt(oper, 8, 8, true, false, s);
    case QIR_F32TOUI32: return qbarm_MapQirFToInt(oper, 4, 4, false, false, s);
    case QIR_F64TOUI32: return qbarm_MapQirFToInt(oper, 8, 4, false, false, s);
    case QIR_F32TOUI64: return qbarm_MapQirFToInt(oper, 4, 8, false, false, s);
    case QIR_F64TOUI64: return qbarm_MapQirFToInt(oper, 8, 8, false, false, s);
    case QIR_F32TOSI32Z: return qbarm_MapQirFToInt(oper, 4, 4, true, true, s);
    case QIR_F64TOSI32Z: return qbarm_MapQirFToInt(oper, 8, 4, true, true, s);
    case QIR_F32TOUI32Z: return qbarm_MapQirFToInt(oper, 4, 4, false, true, s);
    case QIR_F64TOUI32Z: return qbarm_MapQirFToInt(oper, 8, 4, false, true, s);
    // The 64-bit truncating forms (cvttss2si/cvttsd2si with a 64-bit destination) are common
    // enough that they get the same lowering rather than a stop.
    case QIR_F32TOSI64Z: return qbarm_MapQirFToInt(oper, 4, 8, true, true, s);
    case QIR_F64TOSI64Z: return qbarm_MapQirFToInt(oper, 8, 8, true, true, s);
    case QIR_F32TOUI64Z: return qbarm_MapQirFToInt(oper, 4, 8, false, true, s);
    case QIR_F64TOUI64Z: return qbarm_MapQirFToInt(oper, 8, 8, false, true, s);
    case QIR_FMOV32: case QIR_FMOV64: return qbarm_MapQirFMovLiteral(oper, op == QIR_FMOV64, s);
    case QIR_FFMA32: case QIR_FFMA64: return qbarm_MapQirFFma(oper, op == QIR_FFMA64, s);
    case QIR_FMERGECC32: case QIR_FMERGECC64:
      return qbarm_MapQirFMergeCc(oper, op == QIR_FMERGECC64, s);
    case QIR_FCMP32: case QIR_FCMP64: return qbarm_MapQirFCmp(oper, op == QIR_FCMP64 ? 8 : 4, s);

    case QIR_MUL32: return MapMul32(oper, s);
    case QIR_MUL64: return qbarm_MapMultiply(oper, true, s);
    case QIR_REV32: case QIR_REV64: return qbarm_MapByteReverse(oper, op == QIR_REV64, s);
    case QIR_LZCNT32: case QIR_LZCNT64:
      return qbarm_MapCountLeadingZeros(oper, op == QIR_LZCNT64, s);
    case QIR_TZCNT32: case QIR_TZCNT64: return qbarm_MapQirTzcnt(oper, op == QIR_TZCNT64, s);
    case QIR_GETF32: case QIR_GETF64: return qbarm_MapQirGetf(oper, op == QIR_GETF64, s);
    case QIR_FPUTARG32: case QIR_FPUTARG64: return qbarm_MapFputarg(oper, op == QIR_FPUTARG64, s);
    case QIR_FGETRES32: case QIR_FGETRES64:
      return qbarm_MapQirFGetRes(oper, op == QIR_FGETRES64, s);
    case QIR_FABS32: case QIR_FABS64: return qbarm_MapQirFUnary(oper, 1, op == QIR_FABS64, s);
    case QIR_FNEG32: case QIR_FNEG64: return qbarm_MapQirFUnary(oper, 2, op == QIR_FNEG64, s);
    case QIR_FSQRT32: case QIR_FSQRT64: return qbarm_MapQirFUnary(oper, 3, op == QIR_FSQRT64, s);
    case QIR_FMUL32: case QIR_FMUL64: return qbarm_MapQirFBinary(oper, 0, op == QIR_FMUL64, s);
    case QIR_FDIV32: case QIR_FDIV64: return qbarm_MapQirFBinary(oper, 1, op == QIR_FDIV64, s);
    case QIR_FADD32: case QIR_FADD64: return qbarm_MapQirFBinary(oper, 2, op == QIR_FADD64, s);
    case QIR_FSUB32: case QIR_FSUB64: return qbarm_MapQirFBinary(oper, 3, op == QIR_FSUB64, s);
    case QIR_FMAX32: case QIR_FMAX64: return qbarm_MapQirFBinary(oper, 4, op == QIR_FMAX64, s);
    case QIR_FMIN32: case QIR_FMIN64: return qbarm_MapQirFBinary(oper, 5, op == QIR_FMIN64, s);
    case QIR_FMAXNUM32: case QIR_FMAXNUM64:
      return qbarm_MapQirFBinary(oper, 6, op == QIR_FMAXNUM64, s);
    case QIR_FMINNUM32: case QIR_FMINNUM64:
      return qbarm_MapQirFBinary(oper, 7, op == QIR_FMINNUM64, s);

    // Control transfer.
    case QIR_JMP: return qbarm_MapQirJmp(oper, s);
    case QIR_CALL: return qbarm_MapQirCall(oper, s);
    case QIR_DCALL: return qbarm_MapQirDcall(oper, s);
    case QIR_MJMP: return qbarm_MapQirMjmp(oper, s);
    case QIR_CHECKCODE: return qbarm_MapQirCheckCode(oper, s);
    case QIR_PUTRC: return qbarm_MapPutrc(oper, s);
    case QIR_LOADUG: return qbarm_MapQirLoadUg(oper, s);
    case QIR_GETDCHE: return qbarm_MapQirGetDche(oper, s);
    case QIR_GETDCHE_ADDR: return qbarm_MapQirGetDcheAddr(oper, s);
    case QIR_JMPZ: case QIR_JMPNZ: return qbarm_MapQirJmpZ(oper, op == QIR_JMPZ, s);
    case QIR_GETRC: case QIR_GETRC_RET: return qbarm_MapQirGetRc(oper, op == QIR_GETRC_RET, s);
    case QIR_GETDJHE: return qbarm_MapQirGetDjhe(oper, s);
    case QIR_JMPCC: return qbarm_MapQirJmpCc(oper, s);

    // Flags and runtime calls.
    case QIR_CALCFLAGS: return qbarm_MapQirCalcflags(oper, s);
    case QIR_GETFLAG: return qbarm_MapQirGetflag(oper, s);
    case QIR_PUTARG: case QIR_MCALL: case QIR_MFALLBACKZ: case QIR_MFALLBACKNZ:
      return MapMacrocall(oper, s);

    // Moves and system opers lowered inline.
    case QIR_OCPOFFSET: return MapOcpOffset(oper, s);
    case QIR_PREFETCH: return MapPrefetch(oper, s);
    case QIR_BARRIER: return MapBarrier(oper, s);
    case QIR_BREAK: return MapBreak(s);
    case QIR_SETFPCONTROLREG: return MapSetFpControlReg(oper, s);
    case QIR_SPUTARG: return MapSputarg(oper, s);
    case QIR_SGETRES: return MapSgetres(oper, s);
    case QIR_INSF: return MapInsfOper(oper, s);
    case QIR_MOV32: case QIR_MOV64: return MapMovOper(oper, op == QIR_MOV64, s);
    case QIR_F32TOF64: case QIR_F64TOF32: return MapFloatConvert(oper, op == QIR_F32TOF64, s);
    case QIR_GETRES: case QIR_LOADFLAGS: return 1;

    // Everything else, the packed opers included, goes to the packed dispatcher, which
    // reports what it does not know either.
    default: return qbarm_MapQirPRound(oper, s);
  }
}

uint32_t qbarm_MapInstructionOpen(const qir_Oper* oper, qbarm_MapperState* s) {
  if (qbarm_IsControlOper(oper->opcode_)) qbarm_EnterControlInstruction(oper->opcode_, s);
  else s->regs_.releaseTemps();
  return qbarm_MapReleasedInstruction(oper, s);
}

uint32_t qbarm_MapInstruction(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint32_t n = qbarm_MapInstructionOpen(oper, s);
  qbarm_CloseInstruction(s);
  return n;
}
