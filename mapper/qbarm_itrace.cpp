#include "mapper/qbarm_itrace.h"

#include "defs/msem_context_offsets.h"
#include "mapper/qbarm_mapinsn.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/qbarm_state.h"

uintptr_t gQbarmTraceFlushStub;

namespace {

constexpr uint32_t kSp = 31, kX0 = 0, kX1 = 1, kX30 = 30;
// The most one instruction's records take: a u64 address, then one access.
constexpr uint32_t kRecordReserve = kDbgTraceMaxRecordBytes;

// STR Xt, [Xn, #imm] and LDR Xt, [Xn, #imm]: unsigned offset scaled by 8.
constexpr uint32_t StrX(uint32_t rt, uint32_t rn, uint32_t imm) { return 0xF9000000u | (imm / 8) << 10 | rn << 5 | rt; }
constexpr uint32_t LdrX(uint32_t rt, uint32_t rn, uint32_t imm) { return 0xF9400000u | (imm / 8) << 10 | rn << 5 | rt; }
// STRB Wt, [Xn, #imm].
constexpr uint32_t StrbW(uint32_t rt, uint32_t rn, uint32_t imm) { return 0x39000000u | imm << 10 | rn << 5 | rt; }
// STUR Xt, [Xn, #simm9].
constexpr uint32_t SturX(uint32_t rt, uint32_t rn, int32_t imm) { return 0xF8000000u | (uint32_t(imm) & 0x1FF) << 12 | rn << 5 | rt; }
// SUB Xd, Xn, Xm; SUB Xd, Xn, #imm12; ADD Xd, Xn, #imm12 (no flags).
constexpr uint32_t SubX(uint32_t rd, uint32_t rn, uint32_t rm) { return 0xCB000000u | rm << 16 | rn << 5 | rd; }
constexpr uint32_t SubXImm(uint32_t rd, uint32_t rn, uint32_t imm) { return 0xD1000000u | imm << 10 | rn << 5 | rd; }
constexpr uint32_t AddXImm(uint32_t rd, uint32_t rn, uint32_t imm) { return 0x91000000u | imm << 10 | rn << 5 | rd; }
// TBZ Xt, #63, +words.
constexpr uint32_t TbzBit63(uint32_t rt, uint32_t words) { return 0xB6F80000u | (words & 0x3FFF) << 5 | rt; }
// MOVZ/MOVK Xd, #imm16, LSL #16*hw.
constexpr uint32_t Movz(uint32_t rd, uint32_t imm, uint32_t hw) { return 0xD2800000u | hw << 21 | (imm & 0xFFFF) << 5 | rd; }
constexpr uint32_t Movk(uint32_t rd, uint32_t imm, uint32_t hw) { return 0xF2800000u | hw << 21 | (imm & 0xFFFF) << 5 | rd; }
constexpr uint32_t Blr(uint32_t rn) { return 0xD63F0000u | rn << 5; }
// STR Wt, [Xn] and MOV Xd, Xm (ORR Xd, XZR, Xm).
constexpr uint32_t StrW(uint32_t rt, uint32_t rn) { return 0xB9000000u | rn << 5 | rt; }
constexpr uint32_t MovX(uint32_t rd, uint32_t rm) { return 0xAA0003E0u | rm << 16 | rd; }

static_assert(StrX(0, 31, 0x570) == 0xF902BBE0u);
static_assert(TbzBit63(1, 7) == 0xB6F800E1u);
static_assert(StrW(1, 0) == 0xB9000001u && MovX(1, 23) == 0xAA1703E1u);

// Flags and address records of one access: tag 6 and the flags byte, tag 5 and the u64.
constexpr uint32_t kAccessRecordBytes = 2 + 9;
static_assert(9 + kAccessRecordBytes <= kRecordReserve, "an instruction's records fit the room its check asks for");

// Rd = value, with MOVZ and the MOVKs its non-zero halfwords need.
void MovImm(qbarm_Handle h, uint32_t rd, uint64_t value) {
  qbarm_EmitWord(h, Movz(rd, uint32_t(value), 0));
  for (uint32_t hw = 1; hw < 4; ++hw)
    if (uint32_t(value >> (16 * hw)) & 0xFFFF) qbarm_EmitWord(h, Movk(rd, uint32_t(value >> (16 * hw)), hw));
}

// Exactly four words, so that the branch over the slow path has a fixed length.
void MovImm4(qbarm_Handle h, uint32_t rd, uint64_t value) {
  qbarm_EmitWord(h, Movz(rd, uint32_t(value), 0));
  for (uint32_t hw = 1; hw < 4; ++hw) qbarm_EmitWord(h, Movk(rd, uint32_t(value >> (16 * hw)), hw));
}

}  // namespace

void qbarm_EmitTraceRecord(qbarm_Handle h, uint64_t addr) {
  qbarm_EmitWord(h, StrX(kX0, kSp, kQbarmTraceSaveX0));
  qbarm_EmitWord(h, StrX(kX1, kSp, kQbarmTraceSaveX1));
  qbarm_EmitWord(h, LdrX(kX0, kSp, MSEM_CTX_ITRACE_CUR));
  qbarm_EmitWord(h, LdrX(kX1, kSp, MSEM_CTX_ITRACE_END));
  qbarm_EmitWord(h, SubX(kX1, kX1, kX0));
  qbarm_EmitWord(h, SubXImm(kX1, kX1, kRecordReserve));
  // Room left: over the flush (str, four moves, blr, ldr).
  qbarm_EmitWord(h, TbzBit63(kX1, 8));
  qbarm_EmitWord(h, StrX(kX30, kSp, kQbarmTraceSaveX30));
  MovImm4(h, kX1, gQbarmTraceFlushStub);
  qbarm_EmitWord(h, Blr(kX1));
  qbarm_EmitWord(h, LdrX(kX30, kSp, kQbarmTraceSaveX30));
  // x0 = the write position.
  if (addr >> 32 == 0) {
    // Tag 1 and the u32 address in one 8-byte store; the next record overwrites the rest.
    MovImm(h, kX1, addr << 8 | kDbgTraceAddr32);
    qbarm_EmitWord(h, SturX(kX1, kX0, 0));
    qbarm_EmitWord(h, AddXImm(kX0, kX0, 5));
  } else {
    qbarm_EmitWord(h, Movz(kX1, kDbgTraceAddr64, 0));
    qbarm_EmitWord(h, StrbW(kX1, kX0, 0));
    MovImm(h, kX1, addr);
    qbarm_EmitWord(h, SturX(kX1, kX0, 1));
    qbarm_EmitWord(h, AddXImm(kX0, kX0, 9));
  }
  qbarm_EmitWord(h, StrX(kX0, kSp, MSEM_CTX_ITRACE_CUR));
  qbarm_EmitWord(h, LdrX(kX0, kSp, kQbarmTraceSaveX0));
  qbarm_EmitWord(h, LdrX(kX1, kSp, kQbarmTraceSaveX1));
}

namespace {

constexpr uint8_t kRead = kDbgTraceMemRead, kWrite = kDbgTraceMemWrite;

uint8_t SizeFlags(uint32_t bytes) {
  const uint32_t log2 = bytes >= 8 ? 3 : bytes >= 4 ? 2 : bytes >= 2 ? 1 : 0;
  return uint8_t(log2);
}

bool IsLiteral(qir_Arg a) { return qir_ArgKindOf(a) == QIR_ARG_S || qir_ArgKindOf(a) == QIR_ARG_L; }

// Two address operands of one instruction that name the same address: the same register, or
// literals (two pool entries may hold one value) of the same value.
bool SameAddress(const qbarm_MapperState* s, qir_Arg a, qir_Arg b) {
  if (IsLiteral(a) && IsLiteral(b)) return qbarm_OperandValue(s, a) == qbarm_OperandValue(s, b);
  return a == b;
}

}  // namespace

bool qbarm_TraceAccessOf(const qir_Oper* oper, qbarm_TraceAccess* out) {
  const uint32_t op = oper->opcode_;
  uint32_t bytes = 0;
  uint8_t kind = 0;
  int32_t adjust = 0;
  if (op >= QIR_LOAD8 && op <= QIR_LOAD64) bytes = 1u << (op - QIR_LOAD8), kind = kRead;
  else if (op >= QIR_LOADCC8 && op <= QIR_LOADCC64) bytes = 1u << (op - QIR_LOADCC8), kind = kRead;
  else if (op >= QIR_STORE8 && op <= QIR_STORE64) bytes = 1u << (op - QIR_STORE8), kind = kWrite;
  else if (op >= QIR_STORECC8 && op <= QIR_STORECC64) bytes = 1u << (op - QIR_STORECC8), kind = kWrite;
  else if (op >= QIR_STOREZ8 && op <= QIR_STOREZ64) bytes = 1u << (op - QIR_STOREZ8), kind = kWrite;
  else if (op == QIR_LOADIA32 || op == QIR_LOADIA64) bytes = op == QIR_LOADIA64 ? 8 : 4, kind = kRead;
  else if (op == QIR_STOREDB32 || op == QIR_STOREDB64) {
    bytes = op == QIR_STOREDB64 ? 8 : 4;
    kind = kWrite;
    adjust = -int32_t(bytes);
  } else if (op >= QIR_ATOMIC_RES_8 && op <= QIR_ATOMIC_RES_64) bytes = 1u << (op - QIR_ATOMIC_RES_8), kind = kRead | kWrite;
  else if (op >= QIR_ATOMIC_ARG_8 && op <= QIR_ATOMIC_ARG_64) bytes = 1u << (op - QIR_ATOMIC_ARG_8), kind = kRead | kWrite;
  else if (op == QIR_FLOAD32 || op == QIR_FLOAD64) bytes = op == QIR_FLOAD64 ? 8 : 4, kind = kRead;
  else if (op == QIR_FSTORE32 || op == QIR_FSTORE64) bytes = op == QIR_FSTORE64 ? 8 : 4, kind = kWrite;
  else if (op == QIR_PLOAD || op == QIR_PSTORE) {
    const uint32_t size = (uint32_t(oper->extra_) >> 12) & 7;
    if (size > 4) return false;  // the lowering emits nothing for these
    bytes = 1u << size;
    kind = op == QIR_PLOAD ? kRead : kWrite;
  } else {
    return false;
  }
  *out = {oper->op1_, adjust, uint8_t(SizeFlags(bytes) | kind)};
  return true;
}
static_assert(QIR_LOAD64 == QIR_LOAD8 + 3 && QIR_LOADCC64 == QIR_LOADCC8 + 3 && QIR_STORE64 == QIR_STORE8 + 3 &&
              QIR_STORECC64 == QIR_STORECC8 + 3 && QIR_STOREZ64 == QIR_STOREZ8 + 3 &&
              QIR_ATOMIC_RES_64 == QIR_ATOMIC_RES_8 + 3 && QIR_ATOMIC_ARG_64 == QIR_ATOMIC_ARG_8 + 3);

bool qbarm_EmitTraceAccess(qbarm_MapperState* s, const qir_Oper* oper) {
  qbarm_TraceAccess a;
  if (!qbarm_TraceAccessOf(oper, &a)) return false;
  // A load whose instruction later stores to the same place (add to memory, inc, xchg
  // without lock) is one read-modify-write access.
  if ((a.flags_ & (kRead | kWrite)) == kRead) {
    const qir_Oper* last = s->block_->opers_ + (s->block_->operCount_ < kQirMaxOpers ? s->block_->operCount_ : kQirMaxOpers);
    for (const qir_Oper* p = oper + 1; p < last && p->opcode_ != QIR_END && p->guestAddr_ == oper->guestAddr_; ++p) {
      qbarm_TraceAccess b;
      if (p->opcode_ == QIR_DELETED || !qbarm_TraceAccessOf(p, &b)) continue;
      if ((b.flags_ & kWrite) && (b.flags_ & 3) == (a.flags_ & 3) && b.adjust_ == a.adjust_ &&
          SameAddress(s, a.address_, b.address_)) {
        a.flags_ |= kWrite;
        break;
      }
    }
  }
  // Where the address is now, without changing what the register cache holds.
  enum { kInRegister, kInContext, kConstant } where;
  uint32_t reg = 0, slot = 0;
  uint64_t value = 0;
  const qbarm_RegCache& c = s->regs_;
  switch (qir_ArgKindOf(a.address_)) {
    case QIR_ARG_QG: {
      const uint32_t qg = qir_ArgNumber(a.address_);
      if (qg >= kQirGuestRegCount) return false;
      if (c.guestMap_[qg] >= 0) {
        where = kInRegister;
        reg = uint32_t(c.guestMap_[qg]);
      } else {
        where = kInContext;
        slot = qbarm_GuestRegOffset(qg);
      }
      break;
    }
    case QIR_ARG_V: {
      const uint32_t v = qir_ArgNumber(a.address_);
      if (v >= kQirMaxVregs || c.vregs_[v].kind_ != kQbarmVregGpr) return false;
      where = kInRegister;
      reg = c.vregs_[v].reg_;
      break;
    }
    case QIR_ARG_S:
    case QIR_ARG_L:
      where = kConstant;
      value = qbarm_OperandValue(s, a.address_);
      break;
    default:
      return false;
  }
  if (where == kInRegister && reg > 30) return false;

  qbarm_EmitWord(s, StrX(kX0, kSp, kQbarmTraceSaveX0));
  qbarm_EmitWord(s, StrX(kX1, kSp, kQbarmTraceSaveX1));
  qbarm_EmitWord(s, LdrX(kX0, kSp, MSEM_CTX_ITRACE_CUR));
  // Bytes 0-2: tag 6, the flags, tag 5; the fourth byte is the address's first, stored next.
  qbarm_EmitWord(s, Movz(kX1, uint32_t(kDbgTraceMemFlags) | uint32_t(a.flags_) << 8, 0));
  qbarm_EmitWord(s, Movk(kX1, kDbgTraceMem64, 1));
  qbarm_EmitWord(s, StrW(kX1, kX0));
  if (where == kConstant) {
    MovImm(s, kX1, value + uint64_t(int64_t(a.adjust_)));
  } else {
    if (where == kInContext) qbarm_EmitWord(s, LdrX(kX1, kSp, slot));
    else if (reg == kX0) qbarm_EmitWord(s, LdrX(kX1, kSp, kQbarmTraceSaveX0));
    else if (reg == kX1) qbarm_EmitWord(s, LdrX(kX1, kSp, kQbarmTraceSaveX1));
    else qbarm_EmitWord(s, MovX(kX1, reg));
    if (a.adjust_ < 0) qbarm_EmitWord(s, SubXImm(kX1, kX1, uint32_t(-a.adjust_)));
    else if (a.adjust_ > 0) qbarm_EmitWord(s, AddXImm(kX1, kX1, uint32_t(a.adjust_)));
  }
  qbarm_EmitWord(s, SturX(kX1, kX0, 3));
  qbarm_EmitWord(s, AddXImm(kX0, kX0, kAccessRecordBytes));
  qbarm_EmitWord(s, StrX(kX0, kSp, MSEM_CTX_ITRACE_CUR));
  qbarm_EmitWord(s, LdrX(kX0, kSp, kQbarmTraceSaveX0));
  qbarm_EmitWord(s, LdrX(kX1, kSp, kQbarmTraceSaveX1));
  return true;
}
