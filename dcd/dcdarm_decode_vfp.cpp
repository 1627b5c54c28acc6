// The decode handlers of the VFP classes, shared by A32 and T32: the word's low 28 bits are
// laid out alike in both sets.
#include "dcd/dcdarm_aarch32.h"

using namespace dcdarm32;

namespace {

// Register numbers: single precision Vx:X, double precision X:Vx.
constexpr uint32_t Reg(uint32_t w, bool dbl, int field, int extra) {
  const uint32_t v = F(w, field + 3, field), x = F(w, extra, extra);
  return dbl ? (x << 4 | v) : (v << 1 | x);
}
constexpr uint32_t VdOf(uint32_t w, bool dbl) { return Reg(w, dbl, 12, 22); }
constexpr uint32_t VnOf(uint32_t w, bool dbl) { return Reg(w, dbl, 16, 7); }
constexpr uint32_t VmOf(uint32_t w, bool dbl) { return Reg(w, dbl, 0, 5); }

int Done(dcdarm_DecodedInstr* d, uint32_t op) {
  d->op = op;
  return kDcdarmDecoded;
}

void Sized(dcdarm_DecodedInstr* d, bool dbl) { d->groupBytes[0] = dbl ? 8 : 4; }

}  // namespace

// VMOV between two core registers and a doubleword or two singlewords.
int dcdarm_DecodeVfpCoreRegPair(dcdarm_DecodedInstr* d, uint32_t w) {
  const bool dbl = B(w, 8), toCore = B(w, 20);
  const uint32_t rt = F(w, 15, 12), rt2 = F(w, 19, 16), m = VmOf(w, dbl);
  const bool thumb = (d->flags & kDcdarmFlagThumb) != 0;
  d->rd = rt;
  d->rn = rt2;
  d->r2 = m;
  Sized(d, dbl);
  d->op = dcdarm_Op("vmov_2core");
  if (rt == 15 || rt2 == 15 || (thumb && (rt == 13 || rt2 == 13))) return Invalid(d);
  if (toCore && rt == rt2) return Invalid(d);
  if (!dbl && m == 31) return Invalid(d);
  return kDcdarmDecoded;
}

// VLDR, VSTR: imm is the signed byte offset.
int dcdarm_DecodeVfpLoadStore(dcdarm_DecodedInstr* d, uint32_t w) {
  const bool dbl = B(w, 8);
  Sized(d, dbl);
  d->rd = VdOf(w, dbl);
  d->rn = F(w, 19, 16);
  d->imm = int32_t(F(w, 7, 0) * 4) * (B(w, 23) ? 1 : -1);
  d->groupWord = d->rd;
  return Done(d, B(w, 20) ? dcdarm_Op("n_vldr") : dcdarm_Op("n_vstr"));
}

// VLDM, VSTM, VPUSH, VPOP: imm is the number of registers, the group word holds the first
// register in bits 7..0, P in bit 8 and W in bit 9.
int dcdarm_DecodeVfpLoadStoreMultiple(dcdarm_DecodedInstr* d, uint32_t w) {
  const bool dbl = B(w, 8), p = B(w, 24), u = B(w, 23), wb = B(w, 21);
  const uint32_t imm8 = F(w, 7, 0), rn = F(w, 19, 16);
  const bool thumb = (d->flags & kDcdarmFlagThumb) != 0;
  Sized(d, dbl);
  d->rn = rn;
  d->rd = VdOf(w, dbl);
  d->imm = int32_t(dbl ? imm8 / 2 : imm8);
  d->groupWord = d->rd | (p ? 1u << 8 : 0) | (wb ? 1u << 9 : 0);
  d->op = B(w, 20) ? dcdarm_Op("n_vldm") : dcdarm_Op("n_vstm");
  // P = U is not a multiple transfer (P = U = 1 with W = 1, or the 64-bit moves); an odd
  // doubleword count is the obsolete FLDMX/FSTMX.
  if (p == u || (dbl && imm8 % 2 != 0)) return Unsupported(d);
  if (p && !wb) return Unsupported(d);
  if ((rn == 15 && (wb || thumb)) || d->imm == 0) return Invalid(d);
  if (dbl && (d->imm > 16 || d->rd + uint32_t(d->imm) > 32)) return Invalid(d);
  if (!dbl && d->rd + uint32_t(d->imm) > 32) return Invalid(d);
  return kDcdarmDecoded;
}

// VMOV between a core register and a singleword or a scalar, VDUP from a core register,
// VMRS and VMSR.
int dcdarm_DecodeVfpTransfer(dcdarm_DecodedInstr* d, uint32_t w) {
  const uint32_t rt = F(w, 15, 12), opc1 = F(w, 23, 21);
  const bool load = B(w, 20);
  const bool thumb = (d->flags & kDcdarmFlagThumb) != 0;
  const bool badRt = rt == 15 || (thumb && rt == 13);
  d->rd = rt;
  if (!B(w, 8)) {
    if (opc1 == 0) {
      d->rn = VnOf(w, false);
      Sized(d, false);
      d->op = dcdarm_Op("vmov_core");
      if (F(w, 6, 5) != 0 || F(w, 3, 0) != 0) return Unsupported(d);
      if (badRt) return Invalid(d);
      return kDcdarmDecoded;
    }
    if (opc1 == 7 && F(w, 19, 16) == 1 && F(w, 7, 5) == 0 && F(w, 3, 0) == 0) {
      if (load) {
        d->op = dcdarm_Op("vmrs");
        if (rt == 15) d->flagUse |= Writes(kNZCV);
        if (thumb && rt == 13) return Invalid(d);
        return kDcdarmDecoded;
      }
      d->op = dcdarm_Op("vmsr");
      if (badRt) return Invalid(d);
      return kDcdarmDecoded;
    }
    return Unsupported(d);
  }
  if (F(w, 3, 0) != 0 || B(w, 4) == false) return Unsupported(d);
  const uint32_t dreg = F(w, 7, 7) << 4 | F(w, 19, 16);
  d->rn = dreg;
  if (!load && B(w, 23)) {
    // VDUP: size from B (bit 22) and E (bit 5); Q (bit 21) doubles the register.
    const uint32_t be = F(w, 22, 22) << 1 | F(w, 5, 5);
    if (be == 3 || B(w, 6)) return Unsupported(d);
    d->groupBytes[0] = uint8_t(be == 2 ? 1 : be == 1 ? 2 : 4);
    d->groupBytes[1] = B(w, 21) ? 16 : 8;
    d->op = dcdarm_Op("n_vdup");
    if (B(w, 21) && (dreg & 1) != 0) return Invalid(d);
    if (badRt) return Invalid(d);
    return kDcdarmDecoded;
  }
  // A scalar: size and index from opc1 (bits 22..21) and opc2 (bits 6..5).
  const uint32_t o1 = F(w, 22, 21), o2 = F(w, 6, 5);
  uint32_t size, index;
  if ((o1 & 2) != 0) size = 1, index = (o1 & 1) << 2 | o2;
  else if ((o2 & 1) != 0) size = 2, index = (o1 & 1) << 1 | o2 >> 1;
  else if (o2 == 0) size = 4, index = o1 & 1;
  else return Unsupported(d);
  if (load && size == 4 && B(w, 23)) return Unsupported(d);  // no unsigned 32-bit move
  d->groupBytes[0] = uint8_t(size);
  d->imm = int32_t(index);
  d->op = dcdarm_Op("vmov_scalar");
  if (badRt) return Invalid(d);
  return kDcdarmDecoded;
}

int dcdarm_DecodeVfpMoveImm(dcdarm_DecodedInstr* d, uint32_t w) {
  const bool dbl = B(w, 8);
  Sized(d, dbl);
  d->rd = VdOf(w, dbl);
  d->imm = int32_t(F(w, 19, 16) << 4 | F(w, 3, 0));
  d->constant = dcdarm_SIMDConst{dbl ? 31u : 15u, uint32_t(d->imm)}.getConst();
  if (F(w, 7, 4) != 0) return Unsupported(d);
  return Done(d, dcdarm_Op("vmov_imm"));
}

// VMOV (register), VABS, VNEG, VSQRT by bit 16 and bit 7.
int dcdarm_DecodeVfpOneSource(dcdarm_DecodedInstr* d, uint32_t w) {
  const bool dbl = B(w, 8);
  Sized(d, dbl);
  d->rd = VdOf(w, dbl);
  d->rn = VmOf(w, dbl);
  constexpr uint32_t kOps[4] = {dcdarm_Op("vmov"), dcdarm_Op("vabs"), dcdarm_Op("vneg"),
                                dcdarm_Op("vsqrt")};
  return Done(d, kOps[F(w, 16, 16) << 1 | F(w, 7, 7)]);
}

int dcdarm_DecodeVfpCompare(dcdarm_DecodedInstr* d, uint32_t w) {
  const bool dbl = B(w, 8), e = B(w, 7), zero = B(w, 16);
  Sized(d, dbl);
  d->rd = VdOf(w, dbl);
  d->rn = VmOf(w, dbl);
  d->op = zero ? (e ? dcdarm_Op("vcmpez") : dcdarm_Op("vcmpz")) : (e ? dcdarm_Op("vcmpe") : dcdarm_Op("vcmp"));
  if (zero && (F(w, 3, 0) != 0 || B(w, 5))) return Unsupported(d);
  return kDcdarmDecoded;
}

int dcdarm_DecodeVfpRoundR(dcdarm_DecodedInstr* d, uint32_t w) {
  const bool dbl = B(w, 8);
  Sized(d, dbl);
  d->rd = VdOf(w, dbl);
  d->rn = VmOf(w, dbl);
  return Done(d, B(w, 7) ? dcdarm_Op("vrintz") : dcdarm_Op("vrintr"));
}

// VCVT between double and single precision (class 60), floating-point to integer (61) and
// integer to floating-point (62). The destination is a singleword except for the conversion
// of a single to a double and of an integer to a double.
int dcdarm_DecodeVfpConvert(dcdarm_DecodedInstr* d, uint32_t w) {
  const bool dbl = B(w, 8);
  Sized(d, dbl);
  const uint32_t opc2 = F(w, 18, 16);
  if (opc2 == 7) {
    d->rd = VdOf(w, !dbl);
    d->rn = VmOf(w, dbl);
    return Done(d, dcdarm_Op("vcvt_ff"));
  }
  if (opc2 >= 4) {
    d->rd = VdOf(w, false);
    d->rn = VmOf(w, dbl);
    d->imm = B(w, 16) ? 1 : 0;  // signed
    return Done(d, B(w, 7) ? dcdarm_Op("vcvt_fi") : dcdarm_Op("vcvtr_fi"));
  }
  d->rd = VdOf(w, dbl);
  d->rn = VmOf(w, false);
  d->imm = B(w, 7) ? 1 : 0;  // signed
  return Done(d, dcdarm_Op("vcvt_if"));
}

// VCVT between floating point and fixed point in the same register: constant is the number
// of fraction bits.
int dcdarm_DecodeVfpConvertFixed(dcdarm_DecodedInstr* d, uint32_t w) {
  const bool dbl = B(w, 8), toFixed = B(w, 18), sx = B(w, 7);
  const uint32_t size = sx ? 32 : 16, imm = F(w, 3, 0) << 1 | F(w, 5, 5);
  Sized(d, dbl);
  d->rd = VdOf(w, dbl);
  d->rn = d->rd;
  d->imm = B(w, 16) ? 0 : 1;  // signed
  d->constant = size - imm;
  if (imm > size) return Invalid(d);
  if (toFixed) return Done(d, sx ? dcdarm_Op("vcvt_fixed32_f") : dcdarm_Op("vcvt_fixed16_f"));
  return Done(d, sx ? dcdarm_Op("vcvt_f_fixed32") : dcdarm_Op("vcvt_f_fixed16"));
}

// Three-register operations by opc1 (bits 23, 21, 20) and bit 6; the "other" opc1 1x11
// lands here for the encodings the earlier classes leave (VRINTX among them).
int dcdarm_DecodeVfpThreeRegs(dcdarm_DecodedInstr* d, uint32_t w) {
  const bool dbl = B(w, 8), op = B(w, 6);
  Sized(d, dbl);
  d->rd = VdOf(w, dbl);
  d->rn = VnOf(w, dbl);
  d->r2 = VmOf(w, dbl);
  const uint32_t opc1 = F(w, 23, 23) << 2 | F(w, 21, 20);
  switch (opc1) {
    case 0: return Done(d, op ? dcdarm_Op("vmls") : dcdarm_Op("vmla"));
    case 1: return Done(d, op ? dcdarm_Op("vnmla") : dcdarm_Op("vnmls"));
    case 2: return Done(d, op ? dcdarm_Op("vnmul") : dcdarm_Op("vmul"));
    case 3: return Done(d, op ? dcdarm_Op("vsub") : dcdarm_Op("vadd"));
    case 4: return op ? Unsupported(d) : Done(d, dcdarm_Op("vdiv"));
    case 5: return Done(d, op ? dcdarm_Op("vfnma") : dcdarm_Op("vfnms"));
    case 6: return Done(d, op ? dcdarm_Op("vfms") : dcdarm_Op("vfma"));
    default:
      if (F(w, 19, 16) == 7 && !B(w, 7) && op) {
        d->rn = VmOf(w, dbl);
        return Done(d, dcdarm_Op("vrintx"));
      }
      return Unsupported(d);
  }
}

int dcdarm_DecodeVfpRoundDirected(dcdarm_DecodedInstr* d, uint32_t w) {
  const bool dbl = B(w, 8);
  Sized(d, dbl);
  d->rd = VdOf(w, dbl);
  d->rn = VmOf(w, dbl);
  constexpr uint32_t kOps[4] = {dcdarm_Op("vrinta"), dcdarm_Op("vrintn"), dcdarm_Op("vrintp"),
                                dcdarm_Op("vrintm")};
  return Done(d, kOps[F(w, 17, 16)]);
}
