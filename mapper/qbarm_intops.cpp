#include "mapper/qbarm_intops.h"

#include "frontend/rgnacq_trace.h"
#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_cond.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_flags.h"
#include "mapper/qbarm_fpscalar.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_mapinsn.h"
#include "mapper/qbarm_memory.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_options.h"
#include "mapper/qbarm_packed.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/qbarm_state.h"
#include "qlog/qlog.h"

namespace {

bool IsLiteral(qir_Arg a) {
  const uint32_t k = qir_ArgKindOf(a);
  return k == QIR_ARG_S || k == QIR_ARG_L;
}

// A literal's value as the oper sees it: a 32-bit oper reads the low half of an L entry.
uint64_t LiteralValue(const qbarm_MapperState* s, qir_Arg a, bool is64) {
  const uint64_t v = qbarm_OperandValue(s, a);
  return is64 ? v : v & 0xFFFFFFFFu;
}

uint32_t Src(qbarm_MapperState* s, qir_Arg a, bool is64) {
  const int32_t r = qbarm_GetSourceReg(a, s, is64);
  if (r < 0) zor_Error(__FILE__, __LINE__, "qbarm: integer operand of kind %u has no register\n", qir_ArgKindOf(a));
  return uint32_t(r);
}

uint32_t Res(qbarm_MapperState* s, qir_Arg a) {
  const int32_t r = qbarm_GetResultReg(a, s);
  if (r < 0) zor_Error(__FILE__, __LINE__, "qbarm: integer result of kind %u has no register\n", qir_ArgKindOf(a));
  return uint32_t(r);
}

// An operand whose value the emitted code does not need still counts as read.
void DropSource(qbarm_MapperState* s, qir_Arg a) {
  if (qir_ArgKindOf(a) == QIR_ARG_V) qbarm_DropVregUse(s->block_, a);
}

uint32_t Temp(qbarm_MapperState* s) { return uint32_t(qbarm_AllocTempReg(s)); }

void Mov(qbarm_MapperState* s, bool is64, uint32_t d, uint32_t n) {
  qbarm_EmitLogicalReg(s, is64, 1, kQbarmZeroReg, n, 0, 0, d);
}
void MovZero(qbarm_MapperState* s, uint32_t d) { qbarm_EmitMoveWide(s, 2, 0, d); }

// EXTR Rd, Rn, Rm, #lsb: the low width bits of (Rn:Rm) >> lsb.
void Extr(qbarm_MapperState* s, bool is64, uint32_t n, uint32_t m, uint32_t lsb, uint32_t d) {
  const uint32_t sf = is64;
  qbarm_EmitWord(s, 0x13800000u | sf << 31 | sf << 22 | (m & 31) << 16 | (lsb & 63) << 10 |
                        (n & 31) << 5 | (d & 31));
}
void Lsr(qbarm_MapperState* s, bool is64, uint32_t n, uint32_t shift, uint32_t d) {
  qbarm_EmitBitfield(s, is64, 2, shift, is64 ? 63 : 31, n, d);
}
void Cset(qbarm_MapperState* s, uint32_t d, uint32_t code) {
  qbarm_EmitCondSelect(s, 1, code ^ 1, 2, kQbarmZeroReg, kQbarmZeroReg, d);
}
void Divide(qbarm_MapperState* s, bool is64, bool isSigned, uint32_t n, uint32_t m, uint32_t d) {
  qbarm_EmitWord(s, 0x1AC00800u | uint32_t(is64) << 31 | (m & 31) << 16 | uint32_t(isSigned) << 10 |
                        (n & 31) << 5 | (d & 31));
}
void Multiply(qbarm_MapperState* s, bool is64, uint32_t n, uint32_t m, uint32_t d) {
  qbarm_EmitWord(s, 0x1B007C00u | uint32_t(is64) << 31 | (m & 31) << 16 | (n & 31) << 5 | (d & 31));
}

// The oper itself, writable: the lowerings get const pointers into the block being mapped.
qir_Oper* Writable(qbarm_MapperState* s, const qir_Oper* o) { return s->block_->opers_ + (o - s->block_->opers_); }

// add32 V, base, #4 followed by two 32-bit loads (or stores) from base and V: one LDP (STP)
// at [base]. Returns 0 when the opers do not have that shape.
uint32_t MapPairFusion(const qir_Oper* oper, uint64_t literal, qbarm_MapperState* s) {
  if (literal != 4 || s->memOrderMode_ == RGNACQ_ORDER_LOAD_STORE || s->traceMem_) return 0;
  if (qir_ArgKindOf(oper->res_) != QIR_ARG_V || qir_ArgNumber(oper->res_) >= kQirMaxVregs) return 0;
  if (s->block_->vUseCounts_[qir_ArgNumber(oper->res_)] != 1) return 0;
  const qir_Oper* p = qbarm_NextLiveOper(s, oper);
  const qir_Oper* q = p ? qbarm_NextLiveOper(s, p) : nullptr;
  if (!q) return 0;
  const bool load = p->opcode_ == QIR_LOAD32 && q->opcode_ == QIR_LOAD32;
  const bool store = p->opcode_ == QIR_STORE32 && q->opcode_ == QIR_STORE32;
  if (!load && !store) return 0;
  if (p->op1_ != oper->op1_ || q->op1_ != oper->res_) return 0;
  // LDP into one register twice is unpredictable; two loads into one register keep the
  // second value, which the plain loads give.
  if (load && p->res_ == q->res_) return 0;
  const uint32_t base = Src(s, oper->op1_, true);
  DropSource(s, oper->op1_);  // p's use of the base
  DropSource(s, oper->res_);  // q's use of the address, never computed
  uint32_t rt, rt2;
  if (load) {
    rt = Res(s, p->res_);
    rt2 = Res(s, q->res_);
  } else {
    rt = Src(s, p->op2_, false);
    rt2 = Src(s, q->op2_, false);
  }
  const uint32_t at = s->mainLength_;
  Writable(s, p)->reserved32_ = at;
  Writable(s, q)->reserved32_ = at;
  qbarm_AddCompCodeStub(s, oper->guestAddr_);
  qbarm_EmitLdpStpW(s, load, base, rt, rt2);
  return 3;
}

// A remainder from a quotient: Rd = n - q * m.
void RemainderFromQuotient(qbarm_MapperState* s, bool is64, uint32_t n, uint32_t m, uint32_t q,
                           uint32_t product, uint32_t d) {
  Multiply(s, is64, q, m, product);
  qbarm_EmitAddSubReg(s, is64, 1, 0, n, product, 0, d);
}

uint16_t DivModOpcode(bool is64, bool remainder, bool isSigned) {
  const uint16_t base = remainder ? (isSigned ? QIR_SMOD32 : QIR_UMOD32) : (isSigned ? QIR_SDIV32 : QIR_UDIV32);
  return uint16_t(base + (is64 ? 1 : 0));
}
static_assert(QIR_SDIV64 == QIR_SDIV32 + 1 && QIR_UDIV64 == QIR_UDIV32 + 1 &&
              QIR_SMOD64 == QIR_SMOD32 + 1 && QIR_UMOD64 == QIR_UMOD32 + 1);

// AArch64 condition codes.
constexpr uint32_t kEq = 0, kNe = 1, kHs = 2, kLo = 3, kMi = 4, kVs = 6, kVc = 7, kGe = 10,
                   kLt = 11;

// By qir_BcmpCond; rows 16-19 are the ordered/unordered float tests beyond the named ones.
struct BcmpRow {
  uint8_t test_;  // 0 CMP with 0, 1 CMP, 2 CMN, 3 FCMP
  uint8_t code_;
};
constexpr uint32_t kBcmpConds = 20;
constexpr BcmpRow kBcmpRows[kBcmpConds] = {
    {0, kEq}, {0, kNe}, {1, kEq}, {1, kNe}, {1, kLt}, {1, kGe}, {1, kLo}, {1, kHs},
    {2, kHs}, {2, kVs}, {3, kEq}, {3, kNe}, {3, kMi}, {3, kGe}, {3, kEq}, {3, kNe},
    {3, kMi}, {3, kGe}, {3, kVs}, {3, kVc},
};
static_assert(kQirBcmpCondCount == 16 && QIR_BCMP_COND_ADDCARRY == 8 && QIR_BCMP_COND_FP_E == 10);

}  // namespace

uint32_t qbarm_MapQirAddSub(const qir_Oper* oper, bool is64, bool subtract, uint32_t ocpCode,
                            qbarm_MapperState* s) {
  const bool flags = oper->flagsMask_ != 0;
  const uint32_t sf = is64;
  if (!IsLiteral(oper->op2_)) {
    if (flags) qbarm_SettleFlagsBeforeDefine(oper->flagsMask_, ocpCode, oper, s);
    const uint32_t n = Src(s, oper->op1_, is64);
    uint32_t m = Src(s, oper->op2_, is64);
    const uint32_t d = Res(s, oper->res_);
    // The flags read the second operand after the result has overwritten it.
    if (flags && m == d) {
      qbarm_EmitLogicalReg64(s, 1, 0, kQbarmZeroReg, m, kQbarmFlagArg2Home);
      m = kQbarmFlagArg2Home;
    }
    qbarm_EmitAddSubReg(s, sf, subtract, 0, n, m, 0, d);
    if (flags) qbarm_SetLazyFlags(ocpCode, oper, int32_t(d), int32_t(m), s);
    return 1;
  }
  const uint64_t v = LiteralValue(s, oper->op2_, is64);
  uint32_t imm;
  if (flags) {
    qbarm_SettleFlagsBeforeDefine(oper->flagsMask_, ocpCode, oper, s);
    const uint32_t n = Src(s, oper->op1_, is64);
    // The literal is the flags' second operand, so it goes to that operand's home whichever
    // form the operation takes.
    qbarm_EmitMovImm64(v, kQbarmFlagArg2Home, s);
    const uint32_t d = Res(s, oper->res_);
    if (qbarm_EncodeAddSubImm(v, &imm))
      qbarm_EmitAddSubImm(s, sf, subtract, 0, n, imm, d);
    else
      qbarm_EmitAddSubReg(s, sf, subtract, 0, n, kQbarmFlagArg2Home, 0, d);
    qbarm_SetLazyFlags(ocpCode, oper, int32_t(d), int32_t(kQbarmFlagArg2Home), s);
    return 1;
  }
  if (!is64 && !subtract) {
    const uint32_t fused = MapPairFusion(oper, v, s);
    if (fused) return fused;
  }
  const uint32_t before = s->mainLength_;
  const uint32_t n = Src(s, oper->op1_, is64);
  if (qbarm_EncodeAddSubImm(v, &imm)) {
    const uint32_t d = Res(s, oper->res_);
    // Taking the operands emitted nothing (no flag operand moved off the register) when the
    // add may become a load's writeback.
    if (is64 && !subtract && s->mainLength_ == before && qbarm_FoldAddIntoScalarLoad(oper, n, d, v, s))
      return 1;
    if (is64 && s->mainLength_ == before &&
        qbarm_FoldAddIntoIntAccess(oper, n, d, subtract ? -int64_t(v) : int64_t(v), s))
      return 1;
    qbarm_EmitAddSubImm(s, sf, subtract, 0, n, imm, d);
    return 1;
  }
  const uint64_t negated = is64 ? uint64_t(0) - v : uint64_t(uint32_t(0u - uint32_t(v)));
  if (qbarm_EncodeAddSubImm(negated, &imm)) {
    qbarm_EmitAddSubImm(s, sf, !subtract, 0, n, imm, Res(s, oper->res_));
    return 1;
  }
  const uint32_t m = Src(s, oper->op2_, is64);
  qbarm_EmitAddSubReg(s, sf, subtract, 0, n, m, 0, Res(s, oper->res_));
  return 1;
}

namespace {

// x86's and-not: not B, then at once and B <- B & X, B a guest register. When the and is its
// instruction's only oper and its flags are not needed, the pair is one BIC B, X, A (A: the
// not's source): the complement itself is overwritten unread, nothing enters between the
// two, neither can fault, and no CompCode point lies at the and's instruction. Returns the
// opers consumed, 0 when the pair does not qualify.
uint32_t MapNotAnd(const qir_Oper* oper, bool is64, qbarm_MapperState* s) {
  const qir_Oper* next = qbarm_NextLiveOper(s, oper);
  const qir_Arg b = oper->res_;
  if (next == nullptr || next->opcode_ != (is64 ? QIR_AND64 : QIR_AND32) || next->res_ != b ||
      next->op1_ != b || next->op2_ == b || IsLiteral(next->op2_) || next->flagsMask_ != 0 ||
      qir_ArgKindOf(b) != QIR_ARG_QG || next->guestAddr_ == oper->guestAddr_ || qbarm_TraceEnabled())
    return 0;
  const qir_Oper* after = qbarm_NextLiveOper(s, next);
  if (after != nullptr && after->guestAddr_ == next->guestAddr_) return 0;
  const uint32_t n = Src(s, oper->op1_, is64);
  const uint32_t m = Src(s, next->op2_, is64);
  const uint32_t d = Res(s, b);
  qbarm_EmitWord(s, qbarm_LogicalRegWord(is64, 0, m, n, 0, 0, d) | 1u << 21);
  return 2;
}

}  // namespace

uint32_t qbarm_MapQirLogic(const qir_Oper* oper, bool is64, uint32_t opc, qbarm_MapperState* s) {
  const bool flags = oper->flagsMask_ != 0;
  if (opc == 2 && !flags && IsLiteral(oper->op2_) &&
      LiteralValue(s, oper->op2_, is64) == (is64 ? ~uint64_t(0) : 0xFFFFFFFFu)) {
    const uint32_t fused = MapNotAnd(oper, is64, s);
    if (fused) return fused;
  }
  const uint32_t ocp = is64 ? QIR_OCP_LOGIC64 : QIR_OCP_LOGIC32;
  if (flags) qbarm_SettleFlagsBeforeDefine(oper->flagsMask_, ocp, oper, s);
  const uint32_t n = Src(s, oper->op1_, is64);
  uint32_t d;
  const uint64_t v = IsLiteral(oper->op2_) ? LiteralValue(s, oper->op2_, is64) : 0;
  const int32_t imm = IsLiteral(oper->op2_) && v != 0 ? qbarm_EncodeLogicalImm(v, is64) : -1;
  const uint64_t ones = is64 ? ~uint64_t(0) : 0xFFFFFFFFu;
  if (opc == 2 && IsLiteral(oper->op2_) && v == ones) {
    // x86 not (and xor with all ones): one MVN, no mask to build in a register.
    d = Res(s, oper->res_);
    qbarm_EmitWord(s, qbarm_LogicalRegWord(is64, 1, kQbarmZeroReg, n, 0, 0, d) | 1u << 21);
  } else if (imm >= 0) {
    d = Res(s, oper->res_);
    qbarm_EmitLogicalImm(s, is64, opc, n, uint32_t(imm), d);
  } else {
    const uint32_t m = IsLiteral(oper->op2_) && v == 0 ? kQbarmZeroReg : Src(s, oper->op2_, is64);
    d = Res(s, oper->res_);
    qbarm_EmitLogicalReg(s, is64, opc, n, m, 0, 0, d);
  }
  if (flags) qbarm_SetLazyFlags(ocp, oper, int32_t(d), kQbarmNoReg, s);
  return 1;
}

uint32_t qbarm_MapQirShift(const qir_Oper* oper, bool is64, uint32_t kind, qbarm_MapperState* s) {
  const uint32_t width = is64 ? 64 : 32;
  if (!IsLiteral(oper->op2_)) {
    // The host takes the count modulo the width, as x86 masks it.
    const uint32_t n = Src(s, oper->op1_, is64);
    const uint32_t m = Src(s, oper->op2_, is64);
    qbarm_EmitShiftVariable(s, is64, kind, n, m, Res(s, oper->res_));
    return 1;
  }
  const uint64_t count = LiteralValue(s, oper->op2_, is64);
  const bool clears = (kind == 0 || kind == 1) && count >= width;
  if (clears) {
    DropSource(s, oper->op1_);
    MovZero(s, Res(s, oper->res_));
    return 1;
  }
  const uint32_t n = Src(s, oper->op1_, is64);
  const uint32_t d = Res(s, oper->res_);
  const uint32_t c = uint32_t(count);
  if (count == 0) {
    // A 32-bit result clears the upper half even when nothing moves.
    if (!is64 || n != d) Mov(s, is64, d, n);
    return 1;
  }
  switch (kind) {
    case 0: qbarm_EmitBitfield(s, is64, 2, width - c, width - 1 - c, n, d); break;
    case 1: qbarm_EmitBitfield(s, is64, 2, c, width - 1, n, d); break;
    case 2: qbarm_EmitBitfield(s, is64, 0, count < width ? c : width - 1, width - 1, n, d); break;
    default: Extr(s, is64, n, n, uint32_t(count % width), d); break;
  }
  return 1;
}

uint32_t qbarm_MapQirRol(const qir_Oper* oper, bool is64, qbarm_MapperState* s) {
  const uint32_t width = is64 ? 64 : 32;
  const uint32_t n = Src(s, oper->op1_, is64);
  if (!IsLiteral(oper->op2_)) {
    const uint32_t m = Src(s, oper->op2_, is64);
    const uint32_t t = Temp(s);
    qbarm_EmitMovImm64(width, t, s);
    qbarm_EmitAddSubReg(s, is64, 1, 0, t, m, 0, t);
    qbarm_EmitShiftVariable(s, is64, 3, n, t, Res(s, oper->res_));
    return 1;
  }
  // A rotation by the width or more is the rotation by the count modulo the width.
  const uint32_t c = uint32_t(LiteralValue(s, oper->op2_, is64) % width);
  const uint32_t d = Res(s, oper->res_);
  if (c == 0) {
    if (!is64 || n != d) Mov(s, is64, d, n);
    return 1;
  }
  Extr(s, is64, n, n, width - c, d);
  return 1;
}

uint32_t qbarm_MapQirExtr(const qir_Oper* oper, bool is64, qbarm_MapperState* s) {
  const uint32_t width = is64 ? 64 : 32;
  if (IsLiteral(oper->op3_)) {
    // Counts past the width shift op1 alone (the double-width value is 2 x width bits).
    const uint32_t c = uint32_t(LiteralValue(s, oper->op3_, is64) & (2 * width - 1));
    if (c == 0) {
      DropSource(s, oper->op1_);
      const uint32_t b = Src(s, oper->op2_, is64);
      const uint32_t d = Res(s, oper->res_);
      if (!is64 || b != d) Mov(s, is64, d, b);
      return 1;
    }
    const uint32_t a = Src(s, oper->op1_, is64);
    if (c >= width) {
      DropSource(s, oper->op2_);
      const uint32_t d = Res(s, oper->res_);
      if (c > width)
        Lsr(s, is64, a, c - width, d);
      else if (!is64 || a != d)
        Mov(s, is64, d, a);
      return 1;
    }
    const uint32_t b = Src(s, oper->op2_, is64);
    Extr(s, is64, a, b, c, Res(s, oper->res_));
    return 1;
  }
  const uint32_t a = Src(s, oper->op1_, is64);
  const uint32_t b = Src(s, oper->op2_, is64);
  const uint32_t m = Src(s, oper->op3_, is64);
  const uint32_t r = Temp(s);
  const uint32_t d = Res(s, oper->res_);
  qbarm_EmitMovImm64(width, r, s);
  qbarm_EmitAddSubReg(s, is64, 1, 0, r, m, 0, r);
  qbarm_EmitAddSubImm(s, is64, 1, 1, r, width, kQbarmZeroReg);
  qbarm_EmitShiftVariable(s, is64, 0, a, r, r);
  // The upper part is 0 for a count of 0 (LSLV would take the width as 0).
  qbarm_EmitCondSelect(s, is64, kEq, 0, kQbarmZeroReg, r, r);
  qbarm_EmitAddSubImm(s, is64, 1, 1, m, width, kQbarmZeroReg);
  qbarm_EmitShiftVariable(s, is64, 1, b, m, d);
  // ... and the lower part 0 for a count of the width.
  qbarm_EmitCondSelect(s, is64, kEq, 0, kQbarmZeroReg, d, d);
  qbarm_EmitLogicalReg(s, is64, 1, r, d, 0, 0, d);
  return 1;
}

uint32_t qbarm_MapQirExtend(const qir_Oper* oper, bool is64, bool isSigned, uint32_t bytes,
                            qbarm_MapperState* s) {
  const uint32_t n = Src(s, oper->op1_, is64);
  qbarm_EmitBitfield(s, is64, isSigned ? 0 : 2, 0, 8 * bytes - 1, n, Res(s, oper->res_));
  return 1;
}

uint32_t qbarm_MapQirDivMod(const qir_Oper* oper, bool is64, bool remainder, bool isSigned,
                            qbarm_MapperState* s) {
  const qir_Oper* next = qbarm_NextLiveOper(s, oper);
  const bool fuse = next && next->opcode_ == DivModOpcode(is64, !remainder, isSigned) &&
                    next->op1_ == oper->op1_ && next->op2_ == oper->op2_ &&
                    oper->res_ != oper->op1_ && oper->res_ != oper->op2_ &&
                    // Both halves into one place: the second must win, which the fused order
                    // (remainder last) only gives when the remainder is second.
                    next->res_ != oper->res_;
  const uint32_t n = Src(s, oper->op1_, is64);
  const uint32_t m = Src(s, oper->op2_, is64);
  if (fuse) {
    const qir_Oper* quotient = remainder ? next : oper;
    const qir_Oper* rest = remainder ? oper : next;
    const uint32_t u = Temp(s);
    const uint32_t rq = Res(s, quotient->res_);
    const uint32_t rm = Res(s, rest->res_);
    const bool overwritesSource = quotient->res_ == quotient->op1_ || quotient->res_ == quotient->op2_;
    const uint32_t qt = overwritesSource ? Temp(s) : rq;
    Divide(s, is64, isSigned, n, m, qt);
    RemainderFromQuotient(s, is64, n, m, qt, u, rm);
    if (qt != rq) Mov(s, is64, rq, qt);
    DropSource(s, next->op1_);
    DropSource(s, next->op2_);
    return 2;
  }
  if (!remainder) {
    Divide(s, is64, isSigned, n, m, Res(s, oper->res_));
    return 1;
  }
  const uint32_t q = Temp(s);
  Divide(s, is64, isSigned, n, m, q);
  RemainderFromQuotient(s, is64, n, m, q, q, Res(s, oper->res_));
  return 1;
}

namespace {
// SMULH/UMULH Xd, Xn, Xm (is64): 1 00 11011 U 10 Rm 0 11111 Rn Rd; SMULL/UMULL Xd, Wn, Wm
// has 01 in place of 10. Returns Rd.
uint32_t MultiplyWide(const qir_Oper* oper, bool is64, bool isUnsigned, qbarm_MapperState* s) {
  const uint32_t n = Src(s, oper->op1_, is64);
  const uint32_t m = Src(s, oper->op2_, is64);
  const uint32_t d = Res(s, oper->res_);
  qbarm_EmitWord(s, (is64 ? 0x9B400000u : 0x9B200000u) | 0x7C00u | uint32_t(isUnsigned) << 23 |
                        m << 16 | n << 5 | d);
  return d;
}
}  // namespace

uint32_t qbarm_MapQirMulHigh64(const qir_Oper* oper, bool isUnsigned, qbarm_MapperState* s) {
  MultiplyWide(oper, true, isUnsigned, s);
  return 1;
}

uint32_t qbarm_MapQirMulHigh32(const qir_Oper* oper, bool isUnsigned, qbarm_MapperState* s) {
  const uint32_t d = MultiplyWide(oper, false, isUnsigned, s);
  Lsr(s, true, d, 32, d);
  return 1;
}

namespace {

// Whether the 64-bit select's zero test (op3) is known to fail: bsf behind test/je in a trace,
// the test of the same register (a 32-bit one, which bsf r32 zero-extends, or a 64-bit one for
// bsf r64) in front of a conditional exit on ZF, the trace going on where the value was
// nonzero, with nothing between that could write the value (plain integer work, the count
// and flag computations only).
bool SelectValueKnownNonzero(const qir_Oper* oper, const qbarm_MapperState* s) {
  const qir_Block* b = s->block_;
  if (!b) return false;
  qir_Arg want = oper->op3_;
  bool low32 = false;
  const qir_Oper* p = oper;
  while (p-- > b->opers_) {
    const uint32_t op = p->opcode_;
    if (op == QIR_DELETED) continue;
    if (op == QIR_JMPCC) break;
    if (op != QIR_CALCFLAGS && op != QIR_TZCNT32 && op != QIR_TZCNT64 && !qbarm_IsPlainIntegerOper(p)) return false;
    if (p->res_ != want) continue;
    // The count's zero-extended source (bsf r32): its low word is what was tested.
    if (op != QIR_MOV32 || low32 || qir_ArgKindOf(want) != QIR_ARG_V) return false;
    want = p->op1_;
    low32 = true;
  }
  if (p < b->opers_ || qbarm_OperandValue(s, p->op3_) != QIR_COND_Z_X86) return false;
  const qir_Oper* test = p;
  while (test-- > b->opers_ && test->opcode_ == QIR_DELETED) {
  }
  if (test < b->opers_ || test->opcode_ != QIR_CALCFLAGS || test->op2_ != want) return false;
  const uint64_t ocp = qbarm_OperandValue(s, test->op1_);
  return ocp == QIR_OCP_LOGIC8 + 2 || (ocp == QIR_OCP_LOGIC8 + 3 && !low32);
}

}  // namespace

uint32_t qbarm_MapQirMerge(const qir_Oper* oper, bool is64, bool cc, qbarm_MapperState* s) {
  if (!cc && is64 && oper->op1_ != oper->op2_ && SelectValueKnownNonzero(oper, s)) {
    DropSource(s, oper->op3_);
    DropSource(s, oper->op2_);
    if (oper->op1_ == oper->res_) {
      DropSource(s, oper->op1_);
      return 1;
    }
    qbarm_EmitMovOperand(true, oper->op1_, Res(s, oper->res_), s);
    return 1;
  }
  if (oper->op1_ == oper->op2_) {
    if (!cc) DropSource(s, oper->op3_);
    DropSource(s, oper->op2_);
    if (oper->op1_ == oper->res_) {
      if (!is64) {
        const uint32_t d = Res(s, oper->res_);
        Mov(s, false, d, d);
      }
      DropSource(s, oper->op1_);
      return 1;
    }
    qbarm_EmitMovOperand(is64, oper->op1_, Res(s, oper->res_), s);
    return 1;
  }
  // The condition first: materialising flags may call the runtime, which the operand
  // registers taken below must not straddle. Nothing after it touches NZCV.
  uint32_t code;
  if (cc) {
    const uint32_t condition = uint32_t(qbarm_OperandValue(s, oper->op3_));
    const int32_t h = qbarm_EvalCondition(condition, oper->flagsMask_ != 0, s);
    if (h < 0 || h >= int32_t(kQbarmNoCond))
      zor_Error(__FILE__, __LINE__, "qbarm: select on condition %u, which has no condition code\n", condition);
    code = uint32_t(h);
  } else {
    const uint32_t t = Src(s, oper->op3_, is64);
    qbarm_EmitAddSubImm(s, is64, 1, 1, t, 0, kQbarmZeroReg);
    code = kNe;
  }
  if (IsLiteral(oper->op1_) && IsLiteral(oper->op2_)) {
    const uint64_t a = LiteralValue(s, oper->op1_, is64), b = LiteralValue(s, oper->op2_, is64);
    if ((a == 1 && b == 0) || (a == 0 && b == 1)) {
      Cset(s, Res(s, oper->res_), a == 1 ? code : code ^ 1);
      return 1;
    }
  }
  auto reg = [&](qir_Arg x) {
    return IsLiteral(x) && LiteralValue(s, x, is64) == 0 ? kQbarmZeroReg : Src(s, x, is64);
  };
  const uint32_t a = reg(oper->op1_);
  const uint32_t b = reg(oper->op2_);
  qbarm_EmitCondSelect(s, is64, code, 0, a, b, Res(s, oper->res_));
  return 1;
}

uint32_t qbarm_MapQirBcmp(const qir_Oper* oper, bool is64, qbarm_MapperState* s) {
  const uint64_t condition = qbarm_OperandValue(s, oper->op1_);
  if (condition >= kBcmpConds) zor_Error("qbarm_mapper_armv8", 1702, "Unknown BCMP conditions.\n");
  const BcmpRow row = kBcmpRows[condition];
  if (row.test_ == 3) {
    const int32_t n = qbarm_GetVectorSourceReg(oper, 1, s);
    const int32_t m = qbarm_GetVectorSourceReg(oper, 2, s);
    if (n < 0 || m < 0) zor_Error(__FILE__, __LINE__, "qbarm: float bcmp of a non-vector operand\n");
    qbarm_EmitWord(s, qbarm_FcmpWord(is64 ? 1 : 0, uint32_t(n), uint32_t(m)));
  } else {
    const uint32_t a = Src(s, oper->op2_, is64);
    const uint32_t subtract = row.test_ == 2 ? 0 : 1;
    uint32_t imm;
    if (row.test_ == 0) {
      DropSource(s, oper->op3_);
      qbarm_EmitAddSubImm(s, is64, 1, 1, a, 0, kQbarmZeroReg);
    } else if (IsLiteral(oper->op3_) && qbarm_EncodeAddSubImm(LiteralValue(s, oper->op3_, is64), &imm)) {
      qbarm_EmitAddSubImm(s, is64, subtract, 1, a, imm, kQbarmZeroReg);
    } else {
      qbarm_EmitAddSubReg(s, is64, subtract, 1, a, Src(s, oper->op3_, is64), 0, kQbarmZeroReg);
    }
  }
  Cset(s, Res(s, oper->res_), row.code_);
  return 1;
}
