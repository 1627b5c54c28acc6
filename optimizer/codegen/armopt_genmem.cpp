// Oper generation: loads and stores of general, FP and vector registers, with register,
// scaled, unscaled, pair and writeback addressing. A guest access that may fault is a
// compensation-code site: the fault handler finds the way back to the guest through it.
#include "optimizer/codegen/armopt_encode.h"
#include "optimizer/codegen/armopt_genopnd.h"

using namespace armopt_gen;

namespace {

constexpr uint32_t kStore = 0, kLoad = 1;

// opc of a load or store: stores 0, loads 1, sign-extending loads 2 (to 64 bits) or 3
// (for a 32-bit oper).
uint32_t Opc(const armir_Oper* o, bool load, bool vector) {
  if (!load) return kStore;
  if (!vector && (o->attrs() & ARMIR_ATTR_S)) return Sf(o) ? 2 : 3;
  return kLoad;
}

// base + offset: a register offset (scaled when the oper says so), the unsigned scaled
// form when the offset allows, else the unscaled 9-bit form.
void Plain(armopt_GenState* s, const armir_Region* r, const armir_Oper* o, bool load, bool vector,
           uint32_t rt) {
  const uint32_t log2 = Log2Size(o), opc = Opc(o, load, vector), rn = Reg(o->src1());
  const armir_Opnd* off = o->src2();
  if (!IsLit(off)) {
    const uint32_t scaled = (o->attrs() & ARMIR_ATTR_SCALED) ? 1 : 0;
    if (o->attrs() & ARMIR_ATTR_SXTW_INDEX)
      return W(s, armopt_EncodeLdStRegSxtw(log2, opc, vector, rn, Reg(off), scaled, rt));
    return W(s, armopt_EncodeLdStReg(log2, opc, vector, rn, Reg(off), scaled, rt));
  }
  const int64_t w = int64_t(Lit(r, off));
  const int64_t size = int64_t(1) << log2;
  if (w >= 0 && w % size == 0 && w / size < 4096)
    return W(s, armopt_EncodeLdStUImm(uint32_t(size), opc, vector, rn, uint32_t(w), rt));
  if (w < -256 || w > 255) Unsupported(s, "armopt_GenMemory: unsupported situation");
  W(s, armopt_EncodeLdStImm9(log2, opc, vector, ARMOPT_UNSCALED, rn, int32_t(w), rt));
}

int32_t Imm9(armopt_GenState* s, int64_t v) {
  if (v < -256 || v > 255) Unsupported(s, "armopt_GenMemory: unsupported situation");
  return int32_t(v);
}

void AddSubImm(armopt_GenState* s, uint32_t sub, uint32_t rn, uint64_t v) {
  if (v >= 4096) Unsupported(s, "armopt_GenMemory: unsupported situation");
  W(s, armopt_EncodeAddSubImm(1, sub, 0, rn, uint32_t(v), rn));
}

void Pair(armopt_GenState* s, const armir_Region* r, const armir_Oper* o) {
  const uint32_t log2 = Log2Size(o) == 3 ? 3 : 2, rn = Reg(o->src1());
  const uint32_t sx = (o->attrs() & ARMIR_ATTR_S) ? 1 : 0;
  const int64_t off = int64_t(Lit(r, o->src2()));
  // A push's word holds the step negated.
  const int64_t scaled = (o->opcode_ == ARMIR_OP_STPDB ? -off : off) >> log2;
  if ((off & ((1 << log2) - 1)) != 0 || scaled < -64 || scaled > 63)
    Unsupported(s, "armopt_GenMemory: unsupported situation");
  switch (o->opcode_) {
    case ARMIR_OP_LDP:
      return W(s, armopt_EncodeLdStPair(log2, 1, sx, ARMOPT_PAIR_OFFSET, rn, int32_t(off), Dst(o, 0), Dst(o, 1)));
    case ARMIR_OP_STP:
      return W(s, armopt_EncodeLdStPair(log2, 0, 0, ARMOPT_PAIR_OFFSET, rn, int32_t(off), Reg(o->src3()),
                                        Reg(Src(o, 3))));
    case ARMIR_OP_LDPIA: {
      const uint32_t t1 = Dst(o, 0), t2 = Dst(o, 1);
      // Writeback onto a loaded register is unpredictable: load, then move the base on.
      if (rn == t1 || rn == t2) {
        W(s, armopt_EncodeLdStPair(log2, 1, sx, ARMOPT_PAIR_OFFSET, rn, 0, t1, t2));
        return AddSubImm(s, 0, rn, uint64_t(off));
      }
      return W(s, armopt_EncodeLdStPair(log2, 1, sx, ARMOPT_PAIR_POST, rn, int32_t(off), t1, t2));
    }
    default: {  // stpdb
      const uint32_t t1 = Reg(o->src3()), t2 = Reg(Src(o, 3));
      if (rn == t1 || rn == t2) {
        W(s, armopt_EncodeLdStPair(log2, 0, 0, ARMOPT_PAIR_OFFSET, rn, int32_t(-off), t1, t2));
        return AddSubImm(s, 1, rn, uint64_t(off));
      }
      return W(s, armopt_EncodeLdStPair(log2, 0, 0, ARMOPT_PAIR_PRE, rn, int32_t(-off), t1, t2));
    }
  }
}

void Lane(armopt_GenState* s, const armir_Oper* o) {
  const bool load = o->opcode_ == ARMIR_OP_VLD1;
  const armir_OperAttrs a = o->attrs();
  const uint32_t log2El = uint32_t(a >> ARMIR_ATTR_ELSIZE_SHIFT) & 7;
  const uint32_t log2Reg = uint32_t(a >> ARMIR_ATTR_OPSIZE_SHIFT) & 7;
  const uint32_t lane = uint32_t(a >> ARMIR_ATTR_LANE_SHIFT) & 31;
  const uint32_t rn = Reg(o->src1());
  const uint32_t rt = load ? Dst(o) : Reg(o->src2());
  if (log2El == 4) return W(s, armopt_EncodeLd1Full(load, rn, rt));
  // A load into one lane keeps the other lanes of the vector it merges into.
  if (load && o->src2() && log2El != log2Reg && Reg(o->src2()) != rt)
    W(s, armopt_EncodeVecMove(log2Reg == 4, Reg(o->src2()), rt));
  W(s, armopt_EncodeLd1Lane(load, log2El, lane, rn, rt));
}

}  // namespace

void armopt_gen::GenMemory(armopt_GenState* s, const armir_Region* r, armir_Oper* o) {
  armopt_AddCompSite(s, o->compCode_);
  switch (o->opcode_) {
    case ARMIR_OP_LDR:
      if (PreIndexAddOf(r, o))
        return W(s, armopt_EncodeLdStImm9(Log2Size(o), Opc(o, true, false), 0, ARMOPT_PREINDEX, Reg(o->src1()),
                                          Imm9(s, int64_t(Lit(r, o->src2()))), Dst(o)));
      return Plain(s, r, o, true, false, Dst(o));
    case ARMIR_OP_VLDR: {
      const armir_Oper* step = PostIndexAddOf(r, o);
      if (BroadcastZipOf(r, o))  // LD1R {Vt.2D}, [Xn] or [Xn], #8
        return W(s, (step ? 0x4DDFCC00u : 0x4D40CC00u) | Reg(o->src1()) << 5 | Dst(o));
      if (step)
        return W(s, armopt_EncodeLdStImm9(Log2Size(o), kLoad, 1, ARMOPT_POSTINDEX, Reg(o->src1()),
                                          int32_t(Lit(r, step->src2())), Dst(o)));
      return Plain(s, r, o, true, true, Dst(o));
    }
    case ARMIR_OP_FLDR: return Plain(s, r, o, true, true, Dst(o));
    case ARMIR_OP_STR: return Plain(s, r, o, false, false, Reg(o->src3()));
    case ARMIR_OP_FSTR:
    case ARMIR_OP_VSTR: return Plain(s, r, o, false, true, Reg(o->src3()));
    case ARMIR_OP_LDRIA: {
      const uint32_t rn = Reg(o->src1()), rt = Dst(o, 0), log2 = Log2Size(o);
      const int64_t off = int64_t(Lit(r, o->src2()));
      if (rt == rn) {
        W(s, armopt_EncodeLdStUImm(1u << log2, Opc(o, true, false), 0, rn, 0, rt));
        return AddSubImm(s, off < 0, rn, uint64_t(off < 0 ? -off : off));
      }
      return W(s, armopt_EncodeLdStImm9(log2, Opc(o, true, false), 0, ARMOPT_POSTINDEX, rn, Imm9(s, off), rt));
    }
    case ARMIR_OP_STRDB: {
      const uint32_t rn = Reg(o->src1()), rt = Reg(o->src3()), log2 = Log2Size(o);
      const int64_t off = int64_t(Lit(r, o->src2()));
      if (rt == rn) {
        W(s, armopt_EncodeLdStImm9(log2, kStore, 0, ARMOPT_UNSCALED, rn, Imm9(s, -off), rt));
        return AddSubImm(s, off >= 0, rn, uint64_t(off < 0 ? -off : off));
      }
      return W(s, armopt_EncodeLdStImm9(log2, kStore, 0, ARMOPT_PREINDEX, rn, Imm9(s, -off), rt));
    }
    case ARMIR_OP_LDP:
    case ARMIR_OP_STP:
    case ARMIR_OP_LDPIA:
    case ARMIR_OP_STPDB: return Pair(s, r, o);
    default: return Lane(s, o);
  }
}
