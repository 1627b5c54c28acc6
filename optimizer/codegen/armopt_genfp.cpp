// Oper generation for floating point: the scalar FP instruction when an oper's register size
// equals its element size, the Advanced SIMD vector instruction otherwise; and the few
// vector moves the FP conversions are built from (lane insertion and extraction, vector
// immediates, transfers between the register files).
#include "optimizer/codegen/armopt_genfp.h"

#include "mapper/qbarm_encode.h"
#include "optimizer/codegen/armopt_encode.h"
#include "optimizer/codegen/armopt_genopnd.h"
#include "qlibc/qlibc_stdio.h"

using namespace armopt_gen;

namespace {

uint32_t OpLog2(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_OPSIZE_SHIFT) & 7; }
uint32_t ElLog2(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_ELSIZE_SHIFT) & 7; }
uint32_t Lane(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_LANE_SHIFT) & 31; }
bool Signed(const armir_Oper* o) { return (o->attrs() & ARMIR_ATTR_SIGNED) != 0; }
bool Scalar(const armir_Oper* o) { return OpLog2(o) == ElLog2(o) || (o->attrs() & ARMIR_ATTR_CS) != 0; }
uint32_t Dbl(const armir_Oper* o) { return ElLog2(o) == 3 ? 1u : 0u; }
uint32_t Q(const armir_Oper* o) { return OpLog2(o) == 4 ? 1u : 0u; }
uint32_t R(uint32_t r) { return r & 31; }

// Advanced SIMD FP rows: the vector word with Q = 0 and sz = 0; the scalar form sets bits
// 28 and 30.
enum : uint32_t {
  kVFadd = 0x0E20D400, kVFsub = 0x0EA0D400, kVFmul = 0x2E20DC00, kVFdiv = 0x2E20FC00, kVFmax = 0x0E20F400,
  kVFmin = 0x0EA0F400, kVFmla = 0x0E20CC00, kVFmls = 0x0EA0CC00, kVFaddp = 0x2E20D400, kVFcmeq = 0x0E20E400,
  kVFcmge = 0x2E20E400, kVFcmgt = 0x2EA0E400,
  kMFabs = 0x0EA0F800, kMFneg = 0x2EA0F800, kMFsqrt = 0x2EA1F800, kMFrecpe = 0x0EA1D800, kMFrsqrte = 0x2EA1D800,
  kMFcmeq0 = 0x0EA0D800, kMScvtf = 0x0E21D800, kMUcvtf = 0x2E21D800, kMFcvtzs = 0x0EA1B800, kMFcvtzu = 0x2EA1B800,
  kMFcvtn = 0x0E216800, kMFcvtl = 0x0E217800,
  kMFrintn = 0x0E218800, kMFrintm = 0x0E219800, kMFrintp = 0x0EA18800, kMFrintz = 0x0EA19800, kMFrinta = 0x2E218800,
  kMFrinti = 0x2EA19800, kMFrintx = 0x2E219800,
};
constexpr uint32_t kScalarBits = 0x50000000;

}  // namespace

uint32_t armopt_EncodeSimdFp(uint32_t row, bool scalar, uint32_t q, uint32_t isDouble, uint32_t rn, uint32_t rm,
                             uint32_t rd) {
  return row | (scalar ? kScalarBits : (q & 1) << 30) | (isDouble & 1) << 22 | R(rm) << 16 | R(rn) << 5 | R(rd);
}
uint32_t armopt_EncodeFpTwoSource(uint32_t opcode, uint32_t isDouble, uint32_t rn, uint32_t rm, uint32_t rd) {
  return 0x1E200800u | (isDouble & 1) << 22 | R(rm) << 16 | (opcode & 15) << 12 | R(rn) << 5 | R(rd);
}
uint32_t armopt_EncodeFpOneSource(uint32_t opcode, uint32_t isDouble, uint32_t rn, uint32_t rd) {
  return 0x1E204000u | (isDouble & 1) << 22 | (opcode & 63) << 15 | R(rn) << 5 | R(rd);
}
uint32_t armopt_EncodeFpFused(uint32_t o1, uint32_t o0, uint32_t isDouble, uint32_t rn, uint32_t rm, uint32_t ra,
                              uint32_t rd) {
  return 0x1F000000u | (isDouble & 1) << 22 | (o1 & 1) << 21 | R(rm) << 16 | (o0 & 1) << 15 | R(ra) << 10 |
         R(rn) << 5 | R(rd);
}
uint32_t armopt_EncodeFpInt(uint32_t conversion, uint32_t sf, uint32_t isDouble, uint32_t rn, uint32_t rd) {
  return 0x1E200000u | (sf & 1) << 31 | (isDouble & 1) << 22 | (conversion & 0x1F) << 16 | R(rn) << 5 | R(rd);
}
uint32_t armopt_EncodeSimdIns(uint32_t elLog2, uint32_t srcIndex, uint32_t dstIndex, uint32_t rn, uint32_t rd) {
  const uint32_t imm5 = (dstIndex << (elLog2 + 1) | 1u << elLog2) & 31;
  const uint32_t imm4 = (srcIndex << elLog2) & 15;
  return 0x6E000400u | imm5 << 16 | imm4 << 11 | R(rn) << 5 | R(rd);
}
uint32_t armir_EncodeSysReg(bool read, uint32_t op2, uint32_t rt) {
  // FPCR (op2 0) and FPSR (op2 1): op0 3, op1 3, CRn 4, CRm 4.
  return (read ? 0xD53B4400u : 0xD51B4400u) | (op2 & 7) << 5 | R(rt);
}

namespace {

// Words of one oper, written through W; the oper's listing goes with a refusal.
[[noreturn]] void Refuse(armopt_GenState* s, const armir_Region*, const armir_Oper* o, const char* what) {
  static char reason[120];
  qlibc_snprintf(reason, sizeof reason, "%s: %s", what, kArmirOpInfo[o->opcode_].name_);
  Unsupported(s, reason);
}

void armopt_EmitVecMove(armopt_GenState* s, uint32_t rn, uint32_t rd) {
  if (rn != rd) W(s, armopt_EncodeVecMove(1, rn, rd));
}
void VecSwap(armopt_GenState* s, uint32_t a, uint32_t b) {
  const uint32_t eor = 0x6E201C00u;  // EOR Vd.16B, Vn.16B, Vm.16B
  W(s, eor | R(b) << 16 | R(a) << 5 | R(a));
  W(s, eor | R(a) << 16 | R(b) << 5 | R(b));
  W(s, eor | R(b) << 16 | R(a) << 5 | R(a));
}

// An oper that writes part of its destination and keeps the rest from `keep`: brings keep
// into the destination first and gives back the register that now holds `value`.
uint32_t StartFrom(armopt_GenState* s, uint32_t value, uint32_t keep, uint32_t rd) {
  if (keep == rd) return value;
  if (value == rd) {
    VecSwap(s, rd, keep);
    return keep;
  }
  armopt_EmitVecMove(s, keep, rd);
  return value;
}

// dst := constant under a condition, through a scratch general register.
void armopt_EmitCselImm(armopt_GenState* s, uint32_t cond, uint32_t value, uint32_t rd, uint32_t scratch) {
  W(s, armopt_EncodeMoveWide(0, 2, 0, value, scratch));
  W(s, armopt_EncodeCondSelect(0, cond, 0, scratch, rd, rd));
}

void FlagsToCode(armopt_GenState* s, const armir_Region* r, const armir_Oper* o, const uint32_t values[4]) {
  const uint32_t rd = Dst(o, 0), t = Dst(o, 1);
  if (t == rd || t == 31) Refuse(s, r, o, "armopt_GenFpOper: no scratch register");
  W(s, armopt_EncodeMoveWide(0, 2, 0, values[0], rd));
  armopt_EmitCselImm(s, ARMIR_GT, values[1], rd, t);
  armopt_EmitCselImm(s, ARMIR_MI, values[2], rd, t);
  armopt_EmitCselImm(s, ARMIR_EQ, values[3], rd, t);
}

void armopt_EmitFpTwoSource(armopt_GenState* s, const armir_Oper* o, uint32_t row, uint32_t scalarOpcode) {
  const uint32_t a = Reg(o->src1()), b = Reg(o->src2()), d = Dst(o);
  if (OpLog2(o) == ElLog2(o)) return W(s, armopt_EncodeFpTwoSource(scalarOpcode, Dbl(o), a, b, d));
  W(s, armopt_EncodeSimdFp(row, false, Q(o), Dbl(o), a, b, d));
}

void armopt_EmitFpOneSource(armopt_GenState* s, const armir_Oper* o, uint32_t row, uint32_t scalarOpcode) {
  const uint32_t a = Reg(o->src1()), d = Dst(o);
  if (OpLog2(o) == ElLog2(o)) return W(s, armopt_EncodeFpOneSource(scalarOpcode, Dbl(o), a, d));
  W(s, armopt_EncodeSimdFp(row, false, Q(o), Dbl(o), a, 0, d));
}

void armopt_EmitSimdMisc(armopt_GenState* s, const armir_Oper* o, uint32_t row) {
  W(s, armopt_EncodeSimdFp(row, Scalar(o), Q(o), Dbl(o), Reg(o->src1()), 0, Dst(o)));
}
void armopt_EmitSimdThreeSame(armopt_GenState* s, const armir_Oper* o, uint32_t row, bool scalarForm) {
  W(s, armopt_EncodeSimdFp(row, scalarForm && Scalar(o), Q(o), Dbl(o), Reg(o->src1()), Reg(o->src2()), Dst(o)));
}

// The registers of an fnanfix t, a, b -> d, x, y: the host's result lanes t of an
// arithmetic oper on a and b, made x86's into d, with x and y scratch.
struct NanFixRegs {
  uint32_t t, a, b, d, x, y;
  bool scalar;
  uint32_t dbl, q;
};
// With first, an fnanfix2's first operation (t1, a1, b1 -> d1: sources 3-5, destination 3).
NanFixRegs NanFixRegsOf(armopt_GenState* s, const armir_Region* r, const armir_Oper* o, bool first = false) {
  const uint32_t at = first ? 3 : 0;
  const NanFixRegs k{Reg(Src(o, at)), Reg(Src(o, at + 1)), Reg(Src(o, at + 2)), Dst(o, first ? 3 : 0), Dst(o, 1),
                     Dst(o, 2), Scalar(o), Dbl(o), Scalar(o) ? 0 : Q(o)};
  const uint32_t x = k.x, y = k.y;
  if (x == y || x == k.t || x == k.a || x == k.b || x == k.d || y == k.t || y == k.a || y == k.b || y == k.d)
    Refuse(s, r, o, "armopt_GenFpOper: NaN fix-up scratch register taken");
  return k;
}

// An fnanfix2's second operation: the FP arithmetic oper before it (past the general
// register moves the allocator put there) that writes its tested result from its
// sources 1 and 2; the repair computes it again.
armir_Oper* SecondOperation(armopt_GenState* s, const armir_Region* r, const armir_Oper* o) {
  for (armir_Oper* p = o->prev_; p && p->opcode_ != ARMIR_OP_BEGIN; p = p->prev_) {
    switch (p->opcode_) {
      case ARMIR_OP_FADD: case ARMIR_OP_FSUB: case ARMIR_OP_FMUL: case ARMIR_OP_FDIV:
        if (Dst(p) == Reg(Src(o, 0)) && Reg(p->src1()) == Reg(Src(o, 1)) && Reg(p->src2()) == Reg(Src(o, 2)))
          return p;
        break;
      default:
        break;
    }
    if (kArmirOpInfo[p->opcode_].group_ > ARMIR_GROUP_MEMORY) break;
    for (const armir_Def* d = p->dsts_; d; d = d->next_)
      if (armir_RegKindOf(d->reg_) == ARMIR_REG_CR) Refuse(s, r, o, "armopt_GenFpOper: NaN fix-up pair split");
  }
  Refuse(s, r, o, "armopt_GenFpOper: NaN fix-up pair split");
}

// The repair, in place in t: the default NaN made negative where neither operand is a NaN,
// a NaN first operand quieted where it is one, and the host's quieted second operand left
// where only that is. Flag-free, and raising nothing the operation did not: the compares
// are quiet, and FMAX of an operand with itself raises what the operation raised for it.
// Scalar forms work on 8 bytes: the scalar results leave the upper lane zero, so the bit
// selects keep it zero as the operation did.
void RepairNanLanes(armopt_GenState* s, const NanFixRegs& k) {
  constexpr uint32_t kBic = 0x0E601C00u, kBit = 0x2EA01C00u, kBif = 0x2EE01C00u;
  const auto logical = [&](uint32_t row, uint32_t n, uint32_t m, uint32_t d) {
    W(s, row | k.q << 30 | R(m) << 16 | R(n) << 5 | R(d));
  };
  const uint32_t t = k.t, a = k.a, b = k.b, x = k.x, y = k.y, q = k.q, dbl = k.dbl;
  W(s, armopt_EncodeSimdFp(kVFcmeq, k.scalar, q, dbl, t, t, x));  // x: result ordered
  W(s, armopt_EncodeSimdFp(kVFcmeq, k.scalar, q, dbl, b, b, y));  // y: second operand ordered
  logical(kBic, y, x, y);                                          // y: a NaN made of non-NaN operands
  W(s, k.scalar ? armopt_EncodeFpOneSource(2, dbl, t, x) : armopt_EncodeSimdFp(kMFneg, false, q, dbl, t, 0, x));
  logical(kBit, x, y, t);                                          // the default NaN negative
  W(s, armopt_EncodeSimdFp(kVFcmeq, k.scalar, q, dbl, a, a, y));  // y: first operand ordered
  W(s, k.scalar ? armopt_EncodeFpTwoSource(4, dbl, a, a, x) : armopt_EncodeSimdFp(kVFmax, false, q, dbl, a, a, x));
  logical(kBif, x, y, t);                                          // a NaN first operand, quieted
}

// The repair of an fnanfix, or of both operations of an fnanfix2: the first's result, then
// the second computed again from it, then the second's.
void RepairAll(armopt_GenState* s, const armir_Region* r, const armir_Oper* o) {
  if (o->opcode_ == ARMIR_OP_FNANFIX2) {
    RepairNanLanes(s, NanFixRegsOf(s, r, o, true));
    armopt_GenFpOper(s, r, SecondOperation(s, r, o));
  }
  RepairNanLanes(s, NanFixRegsOf(s, r, o));
}

// Whether NZCV may hold what o's compensation code or an oper behind o reads: a flags
// source of o (a live-out of its compensation code), or one in the rest of o's node before
// any flags result.
bool FlagsReadAfter(const armir_Oper* o) {
  for (const armir_Opnd* x = o->srcs_; x; x = x->next_)
    if (armir_RegKindOf(x->reg_) == ARMIR_REG_FLAGS) return true;
  for (const armir_Oper* p = o->next_; p && p->opcode_ != ARMIR_OP_END; p = p->next_) {
    for (const armir_Opnd* x = p->srcs_; x; x = x->next_)
      if (armir_RegKindOf(x->reg_) == ARMIR_REG_FLAGS) return true;
    if (DefinesFlags(p)) return false;
  }
  return false;
}

// NaN results are rare, so the main path of an fnanfix only asks whether a lane of t is a
// NaN (the maximum across the lanes is one then, and FCMP of it with itself unordered) and
// branches to the repair behind the main code, which comes back to the copy into d. The
// branch is an async point, and so is the branch back: an interrupted stretch runs from a
// copy up to its next async point, which a branch out of it would leave. The completion of
// both resumes at the guest instruction, as nothing it writes has been written yet. Where
// NZCV holds flags a later oper reads, the repair runs inline and unconditionally.
void NanFix(armopt_GenState* s, const armir_Region* r, armir_Oper* o) {
  const NanFixRegs k = NanFixRegsOf(s, r, o);
  if (o->compCode_ && !FlagsReadAfter(o)) {
    constexpr uint32_t kCondVs = 6;
    const auto fcmp = [&](uint32_t n) { W(s, 0x1E202000u | k.dbl << 22 | R(n) << 16 | R(n) << 5); };
    if (k.scalar) {
      fcmp(k.t);
    } else {
      if (k.dbl || !k.q) W(s, 0x2E20F400u | k.q << 30 | k.dbl << 22 | R(k.t) << 16 | R(k.t) << 5 | R(k.x));  // FMAXP
      else W(s, 0x6E30F800u | R(k.t) << 5 | R(k.x));  // FMAXV Sx, t.4S
      fcmp(k.x);
    }
    armopt_AddCompSite(s, o->compCode_);
    s->nanFixes_.push({o, kCondVs, s->mainLength()});
    W(s, kArmoptPlaceholder);
  } else {
    RepairAll(s, r, o);
  }
  if (o->opcode_ == ARMIR_OP_FNANFIX2) armopt_EmitVecMove(s, Reg(Src(o, 3)), Dst(o, 3));
  armopt_EmitVecMove(s, k.t, k.d);
}

}  // namespace

void armopt_GenFpOper(armopt_GenState* s, const armir_Region* r, armir_Oper* o) {
  const uint32_t d = Dst(o);
  switch (o->opcode_) {
    case ARMIR_OP_ITOF: {
      const uint32_t conv = Signed(o) ? 0x02 : 0x03;
      return W(s, armopt_EncodeFpInt(conv, Sf(o), OpLog2(o) == 3, Reg(o->src1()), d));
    }
    case ARMIR_OP_FTOI: {
      const bool tz = (o->attrs() & ARMIR_ATTR_TZ) != 0;
      const uint32_t conv = (tz ? 0x18 : 0x04) | (Signed(o) ? 0 : 1);
      return W(s, armopt_EncodeFpInt(conv, Sf(o), OpLog2(o) == 3, Reg(o->src1()), d));
    }
    case ARMIR_OP_FCMP: {
      // FCMPE, the signalling form, raises invalid on a quiet NaN too.
      const uint32_t e = (o->attrs() & ARMIR_ATTR_SIGNALS) != 0 ? 0x10 : 0;
      return W(s, 0x1E202000u | Dbl(o) << 22 | Reg(o->src2()) << 16 | Reg(o->src1()) << 5 | e);
    }
    case ARMIR_OP_FCSEL:
      return W(s, 0x1E200C00u | Dbl(o) << 22 | Reg(o->src2()) << 16 | Cond(o) << 12 | Reg(o->src1()) << 5 | d);
    case ARMIR_OP_FLAGS2RR: {
      static constexpr uint32_t kValues[4] = {0x47, 0x02, 0x03, 0x42};
      return FlagsToCode(s, r, o, kValues);
    }
    case ARMIR_OP_FLAGS2FR: {
      static constexpr uint32_t kValues[4] = {0x89, 0x50, 0x48, 0x01};
      return FlagsToCode(s, r, o, kValues);
    }
    case ARMIR_OP_FD2SS: {
      // The low half first: the second destination may be the source, whose lane 1 the
      // second INS still reads; both halves into one register cannot be.
      const uint32_t v = Reg(o->src1()), d1 = Dst(o, 0), d2 = Dst(o, 1);
      if (d1 == d2) Refuse(s, r, o, "armopt_GenFpOper: both halves into one register");
      if (d1 != v) W(s, armopt_EncodeSimdIns(2, 0, 0, v, d1));
      return W(s, armopt_EncodeSimdIns(2, 1, 0, v, d2));
    }
    case ARMIR_OP_FSS2D: {
      // Lane 1 first: it reads the second source's lane 0 before lane 0 is written.
      const uint32_t a = Reg(o->src1()), b = Reg(o->src2());
      W(s, armopt_EncodeSimdIns(2, 0, 1, b, d));
      if (a != d) W(s, armopt_EncodeSimdIns(2, 0, 0, a, d));
      return;
    }
    case ARMIR_OP_VMSR: {
      // FPCR, or FPSR where the second source says 1.
      const uint32_t op2 = o->src2() && IsLit(o->src2()) && Lit(r, o->src2()) == 1 ? 1 : 0;
      return W(s, armir_EncodeSysReg(false, op2, Reg(o->src1())));
    }
    case ARMIR_OP_VMRS: return W(s, armir_EncodeSysReg(true, 1, d));
    case ARMIR_OP_F32TOF64: return W(s, armopt_EncodeFpOneSource(5, 0, Reg(o->src1()), d));
    case ARMIR_OP_F64TOF32: return W(s, armopt_EncodeFpOneSource(4, 1, Reg(o->src1()), d));
    case ARMIR_OP_FCVTN:
      if (OpLog2(o) == ElLog2(o)) return W(s, armopt_EncodeFpOneSource(4, 1, Reg(o->src1()), d));
      return W(s, armopt_EncodeSimdFp(kMFcvtn, false, 0, ElLog2(o) == 3, Reg(o->src1()), 0, d));
    case ARMIR_OP_FCVTL:
      if (OpLog2(o) == ElLog2(o)) return W(s, armopt_EncodeFpOneSource(5, 0, Reg(o->src1()), d));
      return W(s, armopt_EncodeSimdFp(kMFcvtl, false, 0, ElLog2(o) == 2, Reg(o->src1()), 0, d));
    case ARMIR_OP_FNANFIX:
    case ARMIR_OP_FNANFIX2: return NanFix(s, r, o);
    case ARMIR_OP_FADD: return armopt_EmitFpTwoSource(s, o, kVFadd, 2);
    case ARMIR_OP_FSUB: return armopt_EmitFpTwoSource(s, o, kVFsub, 3);
    case ARMIR_OP_FMUL: return armopt_EmitFpTwoSource(s, o, kVFmul, 0);
    case ARMIR_OP_FDIV: return armopt_EmitFpTwoSource(s, o, kVFdiv, 1);
    case ARMIR_OP_FMAX: return armopt_EmitFpTwoSource(s, o, kVFmax, 4);
    case ARMIR_OP_FMIN: return armopt_EmitFpTwoSource(s, o, kVFmin, 5);
    case ARMIR_OP_FMLA:
    case ARMIR_OP_FMLS: {
      const uint32_t a = Reg(o->src1()), b = Reg(o->src2()), acc = Reg(o->src3());
      if (acc != d && (a == d || b == d)) Refuse(s, r, o, "armopt_GenFpOper: accumulator register taken");
      armopt_EmitVecMove(s, acc, d);
      return W(s, armopt_EncodeSimdFp(o->opcode_ == ARMIR_OP_FMLA ? kVFmla : kVFmls, false, Q(o), Dbl(o), a, b, d));
    }
    case ARMIR_OP_FMADD:
    case ARMIR_OP_FMSUB:
    case ARMIR_OP_FNMADD:
    case ARMIR_OP_FNMSUB: {
      const uint32_t o0 = o->opcode_ == ARMIR_OP_FMSUB || o->opcode_ == ARMIR_OP_FNMSUB;
      const uint32_t o1 = o->opcode_ == ARMIR_OP_FNMADD || o->opcode_ == ARMIR_OP_FNMSUB;
      return W(s, armopt_EncodeFpFused(o1, o0, Dbl(o), Reg(o->src1()), Reg(o->src2()), Reg(o->src3()), d));
    }
    case ARMIR_OP_FABS: return armopt_EmitFpOneSource(s, o, kMFabs, 1);
    case ARMIR_OP_FNEG: return armopt_EmitFpOneSource(s, o, kMFneg, 2);
    case ARMIR_OP_FSQRT: return armopt_EmitFpOneSource(s, o, kMFsqrt, 3);
    case ARMIR_OP_FRECPE: return armopt_EmitSimdMisc(s, o, kMFrecpe);
    case ARMIR_OP_FRSQRTE: return armopt_EmitSimdMisc(s, o, kMFrsqrte);
    case ARMIR_OP_FCEQ: return armopt_EmitSimdThreeSame(s, o, kVFcmeq, true);
    case ARMIR_OP_FCGT: return armopt_EmitSimdThreeSame(s, o, kVFcmgt, true);
    case ARMIR_OP_FCGE: return armopt_EmitSimdThreeSame(s, o, kVFcmge, true);
    case ARMIR_OP_FCEQ0: return armopt_EmitSimdMisc(s, o, kMFcmeq0);
    case ARMIR_OP_FPADD: return armopt_EmitSimdThreeSame(s, o, kVFaddp, false);
    case ARMIR_OP_FCVTI2F: return armopt_EmitSimdMisc(s, o, Signed(o) ? kMScvtf : kMUcvtf);
    case ARMIR_OP_FCVTF2I: return armopt_EmitSimdMisc(s, o, Signed(o) ? kMFcvtzs : kMFcvtzu);
    case ARMIR_OP_FROUND: {
      struct Mode {
        uint32_t scalarOpcode, row;
      };
      static constexpr Mode kModes[6] = {{12, kMFrinta}, {8, kMFrintn}, {9, kMFrintp},
                                         {10, kMFrintm}, {11, kMFrintz}, {15, kMFrinti}};
      const uint32_t mode = uint32_t(o->attrs() >> ARMIR_ATTR_ROUND_SHIFT) & 7;
      // Modes 6 and 7 name no rounding: code without the operation would be wrong.
      if (mode > 5) Refuse(s, r, o, "Unsupported FP oper");
      if ((o->attrs() & ARMIR_ATTR_SIGNALS) != 0) {
        // Only FRINTX raises inexact, and it rounds in FPCR's mode: it runs first into the
        // result register for the flag alone (whether a value is integral does not depend
        // on the direction), then the rounding in the oper's mode overwrites it.
        if (d == Reg(o->src1())) Refuse(s, r, o, "armopt_GenFpOper: inexact rounding into its source");
        armopt_EmitFpOneSource(s, o, kMFrintx, 14);
      }
      return armopt_EmitFpOneSource(s, o, kModes[mode].row, kModes[mode].scalarOpcode);
    }
    default:
      // f32tos32, s32tof64, f64tos32 and the fmov forms have no words; a region holding
      // one is not compiled rather than run with the operation missing.
      Refuse(s, r, o, "Unsupported FP oper");
  }
}

void armopt_GenNanFixStub(armopt_GenState* s, const armir_Region* r, armir_Oper* o, uint32_t site) {
  RepairAll(s, r, o);
  armopt_AddCompSite(s, o->compCode_);
  W(s, armopt_EncodeB(int32_t(site + 4 - s->mainLength()) / 4));
}

bool armopt_GenFpSupportOper(armopt_GenState* s, const armir_Region* r, armir_Oper* o) {
  const uint32_t d = Dst(o);
  const uint32_t e = ElLog2(o);
  switch (o->opcode_) {
    case ARMIR_OP_VMOV:
      armopt_EmitVecMove(s, Reg(o->src1()), d);
      return true;
    case ARMIR_OP_VSETEL: {
      const uint32_t v = StartFrom(s, Reg(o->src1()), Reg(o->src2()), d);
      W(s, armopt_EncodeSimdIns(e, 0, Lane(o), v, d));
      return true;
    }
    case ARMIR_OP_VGETEL: {
      const uint32_t imm5 = (Lane(o) << (e + 1) | 1u << e) & 31;
      W(s, 0x5E000400u | imm5 << 16 | Reg(o->src1()) << 5 | d);
      return true;
    }
    case ARMIR_OP_VR2M: {
      const uint32_t rn = Reg(o->src1());
      if (Lane(o) == 0 && OpLog2(o) == e && (e == 2 || e == 3)) {
        // FMOV Sd, Wn / Dd, Xn: the rest of the register becomes zero.
        W(s, armopt_EncodeFpInt(0x07, e == 3, e == 3, rn, d));
        return true;
      }
      if (const armir_Opnd* keep = o->src2()) armopt_EmitVecMove(s, Reg(keep), d);
      const uint32_t imm5 = (Lane(o) << (e + 1) | 1u << e) & 31;
      W(s, 0x4E001C00u | imm5 << 16 | rn << 5 | d);
      return true;
    }
    case ARMIR_OP_VM2R: {
      const uint32_t imm5 = (Lane(o) << (e + 1) | 1u << e) & 31;
      const bool wide = (o->attrs() & ARMIR_ATTR_T32) == 0;
      if (Signed(o) && e < 3) W(s, 0x0E002C00u | uint32_t(wide) << 30 | imm5 << 16 | Reg(o->src1()) << 5 | d);
      else W(s, 0x0E003C00u | uint32_t(e == 3) << 30 | imm5 << 16 | Reg(o->src1()) << 5 | d);
      return true;
    }
    case ARMIR_OP_VR2MDUP: {
      const uint32_t imm5 = (1u << e) & 31;
      W(s, 0x0E000C00u | Q(o) << 30 | imm5 << 16 | Reg(o->src1()) << 5 | d);
      return true;
    }
    case ARMIR_OP_VMOVL: {
      // SSHLL / USHLL #0: immh:immb = the source element's bits.
      const uint32_t bits = 8u << e;
      W(s, (Signed(o) ? 0x0F00A400u : 0x2F00A400u) | bits << 16 | Reg(o->src1()) << 5 | d);
      return true;
    }
    case ARMIR_OP_VMOVIMM: {
      const uint64_t v = Lit(r, o->src1());
      const uint32_t bytes = 1u << OpLog2(o);
      if (bytes == 4) {
        const uint32_t imm8 = uint32_t((v >> 31) & 1) << 7 | (uint32_t(v >> 19) & 0x7F);
        W(s, 0x1E201000u | imm8 << 13 | d);
        return true;
      }
      const uint64_t enc = qbarm_EncodeSimdModImm(v);
      if (uint32_t(enc) == kQbarmSimdImmNone) Refuse(s, r, o, "armopt_GenFpOper: vector immediate not encodable");
      if (uint32_t(enc) == 31 && bytes == 8) {
        W(s, 0x1E601000u | (uint32_t(enc >> 32) & 0xFF) << 13 | d);
        return true;
      }
      W(s, qbarm_SimdModImmWord(enc, bytes, d));
      return true;
    }
    default:
      return false;
  }
}
