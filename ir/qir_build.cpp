// The builders and argument routines: the only code that keeps a block's use and def
// counts. They are on the hottest path of translation, so each stays a straight-line
// append; the capacity and register-number tests are single compares that fall through.
#include "ir/qir.h"
#include "ir/qir_opbytes.h"

namespace {

// An argument naming a register outside its array is not counted: counting it would
// write past the counts, so the block is marked unusable instead.
inline void CountUse(qir_Block* b, qir_Arg a) {
  uint32_t n = qir_ArgNumber(a);
  // Most arguments are none or literals: one compare passes them.
  static_assert(QIR_ARG_QG == 1 && QIR_ARG_V == 2 && QIR_ARG_SIMDG == 3);
  if (qir_ArgKindOf(a) - 1u > 2u) return;
  switch (qir_ArgKindOf(a)) {
    case QIR_ARG_V:
      if (n < kQirMaxVregs) ++b->vUseCounts_[n];
      else b->failures_ |= QIR_FAIL_ARG;
      break;
    case QIR_ARG_QG:
      if (n < kQirGuestRegCount) ++b->qgUseCounts_[n];
      else b->failures_ |= QIR_FAIL_ARG;
      break;
    case QIR_ARG_SIMDG:
      if (n < kQirSimdGuestRegCount) ++b->simdgUseCounts_[n];
      else b->failures_ |= QIR_FAIL_ARG;
      break;
    default:
      break;
  }
}

inline void CountDef(qir_Block* b, qir_Arg a) {
  uint32_t n = qir_ArgNumber(a);
  if (qir_ArgKindOf(a) - 1u > 2u) return;
  switch (qir_ArgKindOf(a)) {
    case QIR_ARG_QG:
      if (n < kQirGuestRegCount) ++b->qgDefCounts_[n];
      else b->failures_ |= QIR_FAIL_ARG;
      break;
    case QIR_ARG_SIMDG:
      if (n < kQirSimdGuestRegCount) {
        ++b->simdgDefCounts_[n];
        b->simdOpers_ = 1;
      } else {
        b->failures_ |= QIR_FAIL_ARG;
      }
      break;
    case QIR_ARG_V:
      // A V is defined once, by the oper that created it; only its number is checked.
      if (n >= kQirMaxVregs) b->failures_ |= QIR_FAIL_ARG;
      break;
    default:
      break;
  }
}

// The packed opcodes (an opcode past the table, which no builder should pass, may read
// another's byte: at worst a block then counts as holding a packed oper).
constexpr qir_OpcodeBytes kPackedOpcodes = qir_MakeOpcodeBytes([](uint32_t op) {
  const uint32_t c = kQirOperDescs[op].operClass_;
  return c == QIR_CLASS_SIMD || c == QIR_CLASS_SIMD_SELECT;
});

// The slot for the next oper, or the sink when the array is full; a dropped oper counts
// nothing, so the counts keep describing the opers that are in the block.
__attribute__((always_inline)) inline qir_Oper* Append(qir_Block* b, uint16_t opcode, qir_Arg op1, qir_Arg op2, qir_Arg op3,
                        qir_Arg res, uint8_t flagsMask, uint16_t extra, uint8_t simdBytes) {
  qir_Oper* o;
  if (b->operCount_ < kQirMaxOpers) {
    o = &b->opers_[b->operCount_++];
    b->simdOpers_ |= kPackedOpcodes[opcode];
    CountUse(b, op1);
    CountUse(b, op2);
    CountUse(b, op3);
    CountDef(b, res);
  } else {
    b->failures_ |= QIR_FAIL_OPERS;
    o = &b->overflowSink_;
  }
  o->op1_ = op1;
  o->op2_ = op2;
  o->op3_ = op3;
  o->res_ = res;
  o->guestAddr_ = b->emitAddr_;
  o->hostOffset_ = 0;
  o->opcode_ = opcode;
  o->flagsMask_ = flagsMask;
  o->reserved8_ = 0;
  o->extra_ = extra;
  o->used_ = simdBytes;
  o->nonzero_ = simdBytes;
  o->reserved32_ = 0;
  return o;
}

inline qir_Arg AppendLiteral(qir_Block* b, uint64_t value, qir_Arg mark) {
  uint32_t i = b->literalCount_;
  if (i >= kQirMaxLiterals) {
    b->failures_ |= QIR_FAIL_LITERALS;
    return mark | qir_MakeArg(QIR_ARG_L, 0);
  }
  b->literals_[i] = value;
  b->literalCount_ = i + 1;
  return mark | qir_MakeArg(QIR_ARG_L, i);
}

}  // namespace

void qir_ResetBlock(qir_Block* b) {
  b->operCount_ = 0;
  b->literalCount_ = 0;
  b->vregCount_ = 0;
  // Fixed sizes: the compiler clears them with a few wide stores (a block per trace).
  __builtin_memset(b->qgUseCounts_, 0, sizeof b->qgUseCounts_);
  __builtin_memset(b->qgDefCounts_, 0, sizeof b->qgDefCounts_);
  __builtin_memset(b->simdgUseCounts_, 0, sizeof b->simdgUseCounts_);
  __builtin_memset(b->simdgDefCounts_, 0, sizeof b->simdgDefCounts_);
  b->liveOutFlags_ = 0;
  b->guestStart_ = 0;
  b->emitAddr_ = 0;
  b->dumpCounter_ = 0;
  b->flat_ = 0;
  b->failures_ = 0;
  b->simdOpers_ = 0;
}

qir_Oper* qir_Emit1(qir_Block* b, uint16_t opcode, qir_Arg op1, qir_Arg res) {
  return Append(b, opcode, op1, 0, 0, res, 0, 0, 0);
}

qir_Oper* qir_Emit2(qir_Block* b, uint16_t opcode, qir_Arg op1, qir_Arg op2, qir_Arg res) {
  return Append(b, opcode, op1, op2, 0, res, 0, 0, 0);
}

qir_Oper* qir_Emit3(qir_Block* b, uint16_t opcode, qir_Arg op1, qir_Arg op2, qir_Arg op3,
                    qir_Arg res) {
  return Append(b, opcode, op1, op2, op3, res, 0, 0, 0);
}

qir_Oper* qir_EmitGetres(qir_Block* b, qir_Arg res) {
  return Append(b, QIR_GETRES, 0, 0, 0, res, 0, 0, 0);
}

qir_Oper* qir_EmitSpare(qir_Block* b) { return Append(b, QIR_DELETED, 0, 0, 0, 0, 0, 0, 0); }

qir_Oper* qir_Emit2Flags(qir_Block* b, uint16_t opcode, qir_Arg op1, qir_Arg op2, qir_Arg res,
                         uint8_t flagsMask) {
  return Append(b, opcode, op1, op2, 0, res, flagsMask, 0, 0);
}

qir_Oper* qir_Emit3Flags(qir_Block* b, uint16_t opcode, qir_Arg op1, qir_Arg op2, qir_Arg op3,
                         qir_Arg res, uint8_t flagsMask) {
  return Append(b, opcode, op1, op2, op3, res, flagsMask, 0, 0);
}

qir_Oper* qir_Emit1Fmt(qir_Block* b, uint16_t opcode, uint16_t format, qir_Arg op1, qir_Arg res) {
  return Append(b, opcode, op1, 0, 0, res, 0, format, kQirSimdBytesNotComputed);
}

qir_Oper* qir_Emit2Fmt(qir_Block* b, uint16_t opcode, uint16_t format, qir_Arg op1, qir_Arg op2,
                       qir_Arg res) {
  return Append(b, opcode, op1, op2, 0, res, 0, format, kQirSimdBytesNotComputed);
}

qir_Arg qir_NewVreg(qir_Block* b) {
  uint32_t n = b->vregCount_;
  if (n >= kQirMaxVregs) {
    b->failures_ |= QIR_FAIL_VREGS;
    return qir_MakeArg(QIR_ARG_V, kQirMaxVregs - 1);
  }
  b->vregCount_ = n + 1;
  b->vUseCounts_[n] = 0;
  return qir_MakeArg(QIR_ARG_V, n);
}

qir_Arg qir_MakeLiteral(qir_Block* b, uint64_t value) {
  if (value < 0x10000) return qir_ArgS(uint32_t(value));
  return AppendLiteral(b, value, 0);
}

qir_Arg qir_MakeCodeLiteral(qir_Block* b, uint64_t guestCodeAddress) {
  return AppendLiteral(b, guestCodeAddress, kQirCodeLiteralMark);
}

void qir_IncArgUse(qir_Block* b, qir_Arg arg) {
  const uint32_t n = qir_ArgNumber(arg);
  switch (qir_ArgKindOf(arg)) {
    case QIR_ARG_V: if (n < kQirMaxVregs) ++b->vUseCounts_[n]; break;
    case QIR_ARG_QG: if (n < kQirGuestRegCount) ++b->qgUseCounts_[n]; break;
    case QIR_ARG_SIMDG: if (n < kQirSimdGuestRegCount) ++b->simdgUseCounts_[n]; break;
    default: break;
  }
}

void qir_DecArgUse(qir_Block* b, qir_Arg arg) {
  uint32_t n = qir_ArgNumber(arg);
  uint16_t* count = nullptr;
  switch (qir_ArgKindOf(arg)) {
    case QIR_ARG_V:
      if (n < kQirMaxVregs) count = &b->vUseCounts_[n];
      break;
    case QIR_ARG_QG:
      if (n < kQirGuestRegCount) count = &b->qgUseCounts_[n];
      break;
    case QIR_ARG_SIMDG:
      if (n < kQirSimdGuestRegCount) count = &b->simdgUseCounts_[n];
      break;
    default:
      return;
  }
  // Dropping a use that was never counted would wrap the count and make a dead value
  // look used for ever; it is a producer's mistake, so the translation is given up.
  if (count == nullptr || *count == 0) {
    b->failures_ |= QIR_FAIL_ARG;
    return;
  }
  --*count;
}

bool qir_IsIdentityLaneMap(const uint64_t* pmovLiteral, uint32_t source) {
  qir_SimdFormatArg fmt{uint16_t(*pmovLiteral & 0xFFFF)};
  qir_PmovLaneMap map = qir_PmovLaneMap(*pmovLiteral >> 32);
  uint32_t lanes = fmt.laneCount();
  if (lanes == 0 || lanes > 8) return false;
  for (uint32_t i = 0; i < lanes; ++i) {
    uint32_t nibble = (map >> (4 * i)) & 15;
    if (nibble != ((i << 1) | (source & 1))) return false;
  }
  return true;
}
