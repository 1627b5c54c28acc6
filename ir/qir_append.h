#pragma once
// The append step of the builders (qir_build.cpp), for the few front-end paths that run for
// nearly every guest instruction (addresses, register and memory moves, arithmetic): inline
// there, an append whose opcode and empty arguments are known where it is written costs a
// fraction of the call. Everything else calls the builders of qir.h.
#include "ir/qir.h"
#include "ir/qir_foldscan.h"
#include "ir/qir_opbytes.h"

// The builders' share of address folding (qir_Block::foldRegions_) for the oper just
// written at o (nothing for the overflow sink), where its opcode was not known in advance.
void qir_NoteFoldOper(qir_Block* block, const qir_Oper* o);

namespace qir_append {

// An argument naming a register outside its array is not counted: counting it would
// write past the counts, so the block is marked unusable instead.
__attribute__((always_inline)) inline void CountUse(qir_Block* b, qir_Arg a) {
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

__attribute__((always_inline)) inline void CountDef(qir_Block* b, qir_Arg a) {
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
inline constexpr qir_OpcodeBytes kPackedOpcodes = qir_MakeOpcodeBytes([](uint32_t op) {
  const uint32_t c = kQirOperDescs[op].operClass_;
  return c == QIR_CLASS_SIMD || c == QIR_CLASS_SIMD_SELECT;
});

// What address folding's record notes of each opcode: kFoldLea for a lea, kFoldEnd for an
// oper that ends regions (the spare slot, a deleted oper, does not).
enum FoldKind : uint8_t { kFoldLea = 1, kFoldEnd = 2 };
constexpr qir_OpcodeBytes MakeFoldKinds() {
  qir_OpcodeBytes t{};
  for (uint32_t op = 0; op < kQirOperCount; ++op)
    t.byte_[op] = op == QIR_LEA32 || op == QIR_LEA64                      ? kFoldLea
                  : op != QIR_DELETED && qir_EndsFoldRegion(uint16_t(op)) ? kFoldEnd
                                                                          : 0;
  return t;
}
inline constexpr qir_OpcodeBytes kFoldKinds = MakeFoldKinds();
static_assert(kFoldKinds[QIR_LEA64] == kFoldLea && kFoldKinds[QIR_END] == kFoldEnd && kFoldKinds[QIR_DELETED] == 0);

// The builders' share of address folding (qir_Block::foldRegions_): a lea adds its class
// to the open region, an oper that ends regions closes it, until the first end.
__attribute__((always_inline)) inline void NoteFold(qir_Block* b, uint32_t at, uint16_t opcode, qir_Arg op1,
                                                    qir_Arg op2, qir_Arg op3, qir_Arg res) {
  const uint8_t kind = opcode < kQirOperCount ? kFoldKinds[opcode] : 0;
  if (kind == kFoldLea) {
    const int cls = qir_FoldArgsClass(opcode, op1, op2, op3, res);
    if (cls < 0) return;
    const uint32_t bit = 1u << cls;
    const uint32_t leas = b->foldOpenLeas_;
    b->foldOpenLeas_ = leas | bit | ((leas & bit) != 0 ? kQirFoldPair : 0);
    return;
  }
  // An opcode past the table ends nothing, as the pass's own scan finds. Most regions hold
  // no lea of a class at all: then only the next region's start is written.
  if (kind != kFoldEnd) return;
  const uint32_t leas = b->foldOpenLeas_;
  if (leas != 0) {
    // A region that holds a pair is recorded in place (a call here would cost the many
    // builders that never make one a stack frame), up to the first end.
    if (leas >= kQirFoldPair && at <= b->firstEnd_) {
      const uint32_t n = b->foldRegionCount_;
      if (n < kQirMaxFoldRegions) {
        b->foldRegions_[n][0] = b->foldOpen_;
        b->foldRegions_[n][1] = at;
        b->foldRegionCount_ = n + 1;
      } else {
        b->foldRecordOk_ = 0;
      }
    }
    b->foldOpenLeas_ = 0;
  }
  b->foldOpen_ = at + 1;
}

// The slot for the next oper, or the sink when the array is full; a dropped oper counts
// nothing, so the counts keep describing the opers that are in the block.
__attribute__((always_inline)) inline qir_Oper* Append(qir_Block* b, uint16_t opcode, qir_Arg op1, qir_Arg op2,
                                                       qir_Arg op3, qir_Arg res, uint8_t flagsMask,
                                                       uint16_t extra, uint8_t simdBytes) {
  qir_Oper* o;
  if (b->operCount_ < kQirMaxOpers) {
    const uint32_t at = b->operCount_++;
    o = &b->opers_[at];
    if (opcode == QIR_END && at < b->firstEnd_) b->firstEnd_ = at;
    // Where the opcode is known this folds to the one case it is, or to nothing; elsewhere
    // see below.
    if (__builtin_constant_p(opcode)) NoteFold(b, at, opcode, op1, op2, op3, res);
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
  // An opcode not known in advance (mostly arithmetic): one table byte passes it, and the
  // rare lea or end is noted out of line, once the oper is written.
  if (!__builtin_constant_p(opcode) && kFoldKinds[opcode] != 0) qir_NoteFoldOper(b, o);
  return o;
}

__attribute__((always_inline)) inline qir_Arg AppendLiteral(qir_Block* b, uint64_t value, qir_Arg mark) {
  uint32_t i = b->literalCount_;
  if (i >= kQirMaxLiterals) {
    b->failures_ |= QIR_FAIL_LITERALS;
    return mark | qir_MakeArg(QIR_ARG_L, 0);
  }
  b->literals_[i] = value;
  b->literalCount_ = i + 1;
  return mark | qir_MakeArg(QIR_ARG_L, i);
}

}  // namespace qir_append

// The builders of qir.h, inline.
__attribute__((always_inline)) inline qir_Oper* qir_Emit1Inline(qir_Block* b, uint16_t opcode, qir_Arg op1,
                                                                qir_Arg res) {
  return qir_append::Append(b, opcode, op1, 0, 0, res, 0, 0, 0);
}
__attribute__((always_inline)) inline qir_Oper* qir_Emit2Inline(qir_Block* b, uint16_t opcode, qir_Arg op1,
                                                                qir_Arg op2, qir_Arg res) {
  return qir_append::Append(b, opcode, op1, op2, 0, res, 0, 0, 0);
}
__attribute__((always_inline)) inline qir_Oper* qir_Emit3Inline(qir_Block* b, uint16_t opcode, qir_Arg op1,
                                                                qir_Arg op2, qir_Arg op3, qir_Arg res) {
  return qir_append::Append(b, opcode, op1, op2, op3, res, 0, 0, 0);
}
__attribute__((always_inline)) inline qir_Oper* qir_Emit2FlagsInline(qir_Block* b, uint16_t opcode, qir_Arg op1,
                                                                     qir_Arg op2, qir_Arg res, uint8_t flagsMask) {
  return qir_append::Append(b, opcode, op1, op2, 0, res, flagsMask, 0, 0);
}
__attribute__((always_inline)) inline qir_Oper* qir_Emit3FlagsInline(qir_Block* b, uint16_t opcode, qir_Arg op1,
                                                                     qir_Arg op2, qir_Arg op3, qir_Arg res,
                                                                     uint8_t flagsMask) {
  return qir_append::Append(b, opcode, op1, op2, op3, res, flagsMask, 0, 0);
}
__attribute__((always_inline)) inline qir_Oper* qir_EmitSpareInline(qir_Block* b) {
  return qir_append::Append(b, QIR_DELETED, 0, 0, 0, 0, 0, 0, 0);
}
__attribute__((always_inline)) inline qir_Arg qir_NewVregInline(qir_Block* b) {
  const uint32_t n = b->vregCount_;
  if (n >= kQirMaxVregs) {
    b->failures_ |= QIR_FAIL_VREGS;
    return qir_MakeArg(QIR_ARG_V, kQirMaxVregs - 1);
  }
  b->vregCount_ = n + 1;
  b->vUseCounts_[n] = 0;
  return qir_MakeArg(QIR_ARG_V, n);
}
__attribute__((always_inline)) inline qir_Arg qir_MakeLiteralInline(qir_Block* b, uint64_t value) {
  if (value < 0x10000) return qir_ArgS(uint32_t(value));
  return qir_append::AppendLiteral(b, value, 0);
}
__attribute__((always_inline)) inline qir_Arg qir_MakeCodeLiteralInline(qir_Block* b, uint64_t guestCodeAddress) {
  return qir_append::AppendLiteral(b, guestCodeAddress, kQirCodeLiteralMark);
}
