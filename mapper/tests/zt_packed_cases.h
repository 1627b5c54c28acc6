#pragma once
// The packed-oper cases both execution routes are checked with: the rows (oper, format,
// operand shape, how results compare), the host CPU's results for them (ZT_PACKED_TABLE,
// written by qbarm_packed_oracle.c) and the float-lane comparison that allows the NaNs
// AArch64 defines where x86 defines others. Read by the mapper's and the interpreter's
// packed tests.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "ir/qir.h"

namespace zt_packed {

// Format words: vector size code (3 = 8 bytes, 4 = 16), element size code, float flag, and
// the per-opcode fields above bit 7.
constexpr uint16_t Fmt(uint32_t v, uint32_t e, uint32_t flt = 0, uint32_t extra = 0) {
  return uint16_t(v | e << 3 | flt << 6 | extra);
}
constexpr uint32_t kScalar = 0x80;
constexpr uint32_t kSigned = 1u << 13;
constexpr uint32_t kBit14 = 1u << 14;
constexpr uint32_t kMode = 1u << 15;
constexpr uint32_t kUpper = 1u << 8;
constexpr uint32_t Sat(uint32_t s) { return s << 12; }
constexpr uint32_t Sel(uint32_t s) { return s << 8; }

// Where the oper's operands and result live. a, b, c are the case's three operands.
enum Shape : uint8_t {
  kDest,      // op1 xmm1 = a, op2 xmm2 = b, result xmm1: the x86 two-operand form
  kNew,       // the same with the result in xmm0
  kSwap,      // op1 xmm2 = b, op2 xmm1 = a, result xmm1 (x86 pandn: NOT dest AND src)
  kSrcDest,   // op1 xmm1 = a, op2 xmm2 = b, result xmm2
  kVreg,      // result in a V, then copied to xmm0 by por
  kUnary,     // op1 xmm1 = a, result xmm1
  kFma,       // op1 xmm1 = a, op2 xmm2 = b, op3 xmm3 = c, result xmm3 (accumulator)
  kFmaNew,    // the same with the result in xmm0
  kSelNew,    // op1 xmm1, op2 xmm2, op3 xmm3, result xmm0
  kSelA,      // ... result xmm1
  kSelB,      // ... result xmm2
  kSelC,      // ... result xmm3
  kMm,        // MMX: op1 mm1 = a, op2 mm2 = b (low 8 bytes), result mm0
};
// How results are compared: bit-identical, or for float results per lane with the NaN
// differences AArch64 defines (FloatLaneMatches).
enum Check : uint8_t {
  kExact = 0,
  kLow8 = 1,    // the low 8 bytes (an 8-byte result inserted into a register that keeps its top)
  kF32 = 2,
  kF64 = 4,
  kStep = 8,    // the reciprocal steps: 0 * inf gives the architected constant
  kSignOp = 16, // a sign operation (FMLS and the steps negate an operand, FABD clears the
                // sign) applies to a propagated NaN too, where x86 leaves its sign alone
  kAcross = 32, // horizontal: a result lane comes from other lanes of the operands
};
constexpr Check operator|(Check a, Check b) { return Check(uint8_t(a) | uint8_t(b)); }

struct Row {
  const char* name;
  uint16_t opcode;
  uint16_t format;
  Shape shape;
  Check check;
};

inline const Row kRows[] = {
    {"paddb", QIR_PADD, Fmt(4, 0), kDest, kExact},
    {"paddw", QIR_PADD, Fmt(4, 1), kDest, kExact},
    {"paddw", QIR_PADD, Fmt(4, 1), kVreg, kExact},
    {"paddd", QIR_PADD, Fmt(4, 2), kNew, kExact},
    {"paddq", QIR_PADD, Fmt(4, 3), kDest, kExact},
    {"psubb", QIR_PSUB, Fmt(4, 0), kDest, kExact},
    {"psubw", QIR_PSUB, Fmt(4, 1), kDest, kExact},
    {"psubd", QIR_PSUB, Fmt(4, 2), kDest, kExact},
    {"psubq", QIR_PSUB, Fmt(4, 3), kSrcDest, kExact},
    {"paddsb", QIR_PADD, Fmt(4, 0, 0, Sat(1)), kDest, kExact},
    {"paddsw", QIR_PADD, Fmt(4, 1, 0, Sat(1)), kDest, kExact},
    {"paddusb", QIR_PADD, Fmt(4, 0, 0, Sat(2)), kDest, kExact},
    {"paddusw", QIR_PADD, Fmt(4, 1, 0, Sat(2)), kDest, kExact},
    {"psubsb", QIR_PSUB, Fmt(4, 0, 0, Sat(1)), kDest, kExact},
    {"psubsw", QIR_PSUB, Fmt(4, 1, 0, Sat(1)), kDest, kExact},
    {"psubusb", QIR_PSUB, Fmt(4, 0, 0, Sat(2)), kDest, kExact},
    {"psubusw", QIR_PSUB, Fmt(4, 1, 0, Sat(2)), kDest, kExact},
    {"paddq_mm", QIR_PADD, Fmt(3, 3), kMm, kExact},
    {"paddw_mm", QIR_PADD, Fmt(3, 1), kMm, kExact},
    {"psubusb_mm", QIR_PSUB, Fmt(3, 0, 0, Sat(2)), kMm, kExact},
    {"paddsw_mm", QIR_PADD, Fmt(3, 1, 0, Sat(1)), kMm, kExact},

    {"addps", QIR_PADD, Fmt(4, 2, 1), kDest, kF32},
    {"addps", QIR_PADD, Fmt(4, 2, 1), kNew, kF32},
    {"subps", QIR_PSUB, Fmt(4, 2, 1), kDest, kF32},
    {"mulps", QIR_PMUL, Fmt(4, 2, 1), kDest, kF32},
    {"mulps", QIR_PMUL, Fmt(4, 2, 1), kVreg, kF32},
    {"divps", QIR_PDIV, Fmt(4, 2, 1), kDest, kF32},
    {"addss", QIR_PADD, Fmt(4, 2, 1, kScalar), kDest, kF32},
    {"subss", QIR_PSUB, Fmt(4, 2, 1, kScalar), kDest, kF32},
    {"mulss", QIR_PMUL, Fmt(4, 2, 1, kScalar), kDest, kF32},
    {"divss", QIR_PDIV, Fmt(4, 2, 1, kScalar), kDest, kF32},
    {"addpd", QIR_PADD, Fmt(4, 3, 1), kDest, kF64},
    {"subpd", QIR_PSUB, Fmt(4, 3, 1), kDest, kF64},
    {"mulpd", QIR_PMUL, Fmt(4, 3, 1), kDest, kF64},
    {"divpd", QIR_PDIV, Fmt(4, 3, 1), kDest, kF64},
    {"addsd", QIR_PADD, Fmt(4, 3, 1, kScalar), kDest, kF64},
    {"subsd", QIR_PSUB, Fmt(4, 3, 1, kScalar), kDest, kF64},
    {"mulsd", QIR_PMUL, Fmt(4, 3, 1, kScalar), kDest, kF64},
    {"divsd", QIR_PDIV, Fmt(4, 3, 1, kScalar), kDest, kF64},
    {"sqrtps", QIR_PSQRT, Fmt(4, 2, 1), kUnary, kF32},
    {"sqrtss", QIR_PSQRT, Fmt(4, 2, 1, kScalar), kUnary, kF32},
    {"sqrtpd", QIR_PSQRT, Fmt(4, 3, 1), kUnary, kF64},
    {"sqrtsd", QIR_PSQRT, Fmt(4, 3, 1, kScalar), kUnary, kF64},

    {"pand", QIR_PAND, Fmt(4, 2), kDest, kExact},
    {"pandn", QIR_PANDN, Fmt(4, 2), kSwap, kExact},
    {"por", QIR_POR, Fmt(4, 2), kDest, kExact},
    {"pxor", QIR_PXOR, Fmt(4, 2), kNew, kExact},
    {"porn", QIR_PORN, Fmt(4, 2), kDest, kExact},
    {"pnot", QIR_PNOT, Fmt(4, 2), kUnary, kExact},

    {"pmullw", QIR_PMUL, Fmt(4, 1, 0, Sel(0)), kDest, kExact},
    {"pmulld", QIR_PMUL, Fmt(4, 2, 0, Sel(0)), kDest, kExact},
    {"pmulhw", QIR_PMUL, Fmt(4, 1, 0, Sel(1) | kSigned), kDest, kExact},
    {"pmulhuw", QIR_PMUL, Fmt(4, 1, 0, Sel(1)), kDest, kExact},
    {"pmuludq", QIR_PMUL, Fmt(4, 3, 0, Sel(2)), kDest, kExact},
    {"pmuldq", QIR_PMUL, Fmt(4, 3, 0, Sel(2) | kSigned), kDest, kExact},
    {"pmuludq_odd", QIR_PMUL, Fmt(4, 3, 0, Sel(3)), kDest, kExact},
    {"pmuldq_odd", QIR_PMUL, Fmt(4, 3, 0, Sel(3) | kSigned), kDest, kExact},
    {"smull_low_w", QIR_PMUL, Fmt(4, 1, 0, Sel(4) | kSigned), kDest, kExact},
    {"smull_high_w", QIR_PMUL, Fmt(4, 1, 0, Sel(5) | kSigned), kDest, kExact},
    {"umull_low_w", QIR_PMUL, Fmt(4, 1, 0, Sel(4)), kDest, kExact},
    {"umull_low_w", QIR_PMUL, Fmt(4, 1, 0, Sel(6)), kNew, kExact},
    {"pmulhw_mm", QIR_PMUL, Fmt(3, 1, 0, Sel(1) | kSigned), kMm, kExact},
    {"pmuludq_mm", QIR_PMUL, Fmt(3, 3, 0, Sel(2)), kMm, kExact},
    {"smull_low_w_mm", QIR_PMUL, Fmt(3, 1, 0, Sel(4) | kSigned), kMm, kExact},
    {"smull_high_w_mm", QIR_PMUL, Fmt(3, 1, 0, Sel(5) | kSigned), kMm, kExact},
    {"fmadd231ps", QIR_PMUL, Fmt(4, 2, 1, kUpper | 1u << 14), kFma, kF32},
    {"fmadd231ps", QIR_PMUL, Fmt(4, 2, 1, kUpper | 1u << 14), kFmaNew, kF32},
    {"fnmadd231ps", QIR_PMUL, Fmt(4, 2, 1, kUpper | 3u << 14), kFma, kF32 | kSignOp},
    {"fmadd231pd", QIR_PMUL, Fmt(4, 3, 1, kUpper | 1u << 14), kFma, kF64},
    {"fnmadd231pd", QIR_PMUL, Fmt(4, 3, 1, kUpper | 3u << 14), kFmaNew, kF64 | kSignOp},
    {"frecps", QIR_PRCPSTEP, Fmt(4, 2, 1), kDest, kF32 | kStep | kSignOp},
    {"frsqrts", QIR_PRSQRTSTEP, Fmt(4, 2, 1), kDest, kF32 | kStep | kSignOp},
    {"frecpsd", QIR_PRCPSTEP, Fmt(4, 3, 1), kDest, kF64 | kStep | kSignOp},

    {"haddps", QIR_PHADD, Fmt(4, 2, 1), kDest, kF32 | kAcross},
    {"hsubps", QIR_PHSUB, Fmt(4, 2, 1), kDest, kF32 | kAcross},
    {"haddpd", QIR_PHADD, Fmt(4, 3, 1), kDest, kF64 | kAcross},
    {"hsubpd", QIR_PHSUB, Fmt(4, 3, 1), kNew, kF64 | kAcross},
    {"phaddw", QIR_PHADD, Fmt(4, 1), kDest, kExact},
    {"phaddd", QIR_PHADD, Fmt(4, 2), kDest, kExact},
    {"phaddsw", QIR_PHADD, Fmt(4, 1, 0, Sat(1)), kDest, kExact},
    {"phsubw", QIR_PHSUB, Fmt(4, 1), kDest, kExact},
    {"phsubd", QIR_PHSUB, Fmt(4, 2), kDest, kExact},
    {"phsubsw", QIR_PHSUB, Fmt(4, 1, 0, Sat(1)), kDest, kExact},
    {"phaddw_mm", QIR_PHADD, Fmt(3, 1), kMm, kExact},
    {"phsubsw_mm", QIR_PHSUB, Fmt(3, 1, 0, Sat(1)), kMm, kExact},
    {"saddlp_w", QIR_PHADDL, Fmt(4, 1, 0, kSigned), kUnary, kExact},
    {"uaddlp_b", QIR_PHADDL, Fmt(4, 0), kUnary, kExact},
    {"addsubps", QIR_PADDSUB, Fmt(4, 2, 1), kDest, kF32},
    {"addsubpd", QIR_PADDSUB, Fmt(4, 3, 1), kDest, kF64},

    {"pavgb", QIR_PADDHALF, Fmt(4, 0, 0, kBit14), kDest, kExact},
    {"pavgw", QIR_PADDHALF, Fmt(4, 1, 0, kBit14), kDest, kExact},
    {"pavgb_mm", QIR_PADDHALF, Fmt(3, 0, 0, kBit14), kMm, kExact},
    {"uhadd_b", QIR_PADDHALF, Fmt(4, 0), kDest, kExact},
    {"shadd_w", QIR_PADDHALF, Fmt(4, 1, 0, kSigned), kDest, kExact},
    {"srhadd_w", QIR_PADDHALF, Fmt(4, 1, 0, kSigned | kBit14), kDest, kExact},
    {"shsub_b", QIR_PSUBHALF, Fmt(4, 0, 0, kSigned | kBit14), kDest, kExact},
    {"uhsub_w", QIR_PSUBHALF, Fmt(4, 1), kDest, kExact},
    {"addhn_w", QIR_PADDHN, Fmt(4, 1), kNew, kExact},
    {"raddhn_w", QIR_PADDHN, Fmt(4, 1, 0, kBit14), kDest, kExact},
    {"subhn_d", QIR_PSUBHN, Fmt(4, 2), kDest, kExact},

    {"uabd_b", QIR_PABSDIFF, Fmt(4, 0), kDest, kExact},
    {"sabd_w", QIR_PABSDIFF, Fmt(4, 1, 0, kSigned), kDest, kExact},
    {"uabdl_b", QIR_PABSDIFF, Fmt(4, 0, 0, kMode), kNew, kExact},
    {"fabdps", QIR_PABSDIFF, Fmt(4, 2, 1), kDest, kF32 | kSignOp},
    {"fabdpd", QIR_PABSDIFF, Fmt(4, 3, 1), kDest, kF64 | kSignOp},

    // The x86 rule makes these bit-identical, NaN payloads and signalling NaNs included.
    {"minps", QIR_PMIN, Fmt(4, 2, 1, kMode), kDest, kExact},
    {"minps", QIR_PMIN, Fmt(4, 2, 1, kMode), kNew, kExact},
    {"maxps", QIR_PMAX, Fmt(4, 2, 1, kMode), kDest, kExact},
    {"minss", QIR_PMIN, Fmt(4, 2, 1, kMode | kScalar), kDest, kExact},
    {"maxss", QIR_PMAX, Fmt(4, 2, 1, kMode | kScalar), kDest, kExact},
    {"minpd", QIR_PMIN, Fmt(4, 3, 1, kMode), kDest, kExact},
    {"maxpd", QIR_PMAX, Fmt(4, 3, 1, kMode), kSrcDest, kExact},
    {"minsd", QIR_PMIN, Fmt(4, 3, 1, kMode | kScalar), kDest, kExact},
    {"maxsd", QIR_PMAX, Fmt(4, 3, 1, kMode | kScalar), kDest, kExact},
    {"pminub", QIR_PMIN, Fmt(4, 0), kDest, kExact},
    {"pmaxub", QIR_PMAX, Fmt(4, 0), kDest, kExact},
    {"pminsb", QIR_PMIN, Fmt(4, 0, 0, kSigned), kDest, kExact},
    {"pmaxsb", QIR_PMAX, Fmt(4, 0, 0, kSigned), kDest, kExact},
    {"pminsw", QIR_PMIN, Fmt(4, 1, 0, kSigned), kDest, kExact},
    {"pmaxsw", QIR_PMAX, Fmt(4, 1, 0, kSigned), kDest, kExact},
    {"pminuw", QIR_PMIN, Fmt(4, 1), kDest, kExact},
    {"pmaxuw", QIR_PMAX, Fmt(4, 1), kDest, kExact},
    {"pminsd", QIR_PMIN, Fmt(4, 2, 0, kSigned), kDest, kExact},
    {"pmaxsd", QIR_PMAX, Fmt(4, 2, 0, kSigned), kDest, kExact},
    {"pminud", QIR_PMIN, Fmt(4, 2), kDest, kExact},
    {"pmaxud", QIR_PMAX, Fmt(4, 2), kDest, kExact},
    {"uminp_b", QIR_PHMIN, Fmt(4, 0), kDest, kExact},
    {"smaxp_w", QIR_PHMAX, Fmt(4, 1, 0, kSigned), kDest, kExact},

    {"pabsb", QIR_PABS, Fmt(4, 0), kUnary, kExact},
    {"pabsw", QIR_PABS, Fmt(4, 1), kUnary, kExact},
    {"pabsd", QIR_PABS, Fmt(4, 2), kUnary, kExact},
    {"neg_b", QIR_PNEG, Fmt(4, 0), kUnary, kExact},
    {"neg_d", QIR_PNEG, Fmt(4, 2), kUnary, kExact},
    {"sqabs_b", QIR_PABS, Fmt(4, 0, 0, Sat(1)), kUnary, kExact},
    {"sqneg_w", QIR_PNEG, Fmt(4, 1, 0, Sat(1)), kUnary, kExact},
    {"fabsps", QIR_PABS, Fmt(4, 2, 1), kUnary, kExact},
    {"fnegps", QIR_PNEG, Fmt(4, 2, 1), kUnary, kExact},
    {"fnegpd", QIR_PNEG, Fmt(4, 3, 1), kUnary, kExact},

    {"packsswb", QIR_PACK, Fmt(4, 1, 0, Sat(1)), kDest, kExact},
    {"packsswb", QIR_PACK, Fmt(4, 1, 0, Sat(1)), kSrcDest, kExact},
    {"packsswb", QIR_PACK, Fmt(4, 1, 0, Sat(1)), kVreg, kExact},
    {"packssdw", QIR_PACK, Fmt(4, 2, 0, Sat(1)), kNew, kExact},
    {"packuswb", QIR_PACK, Fmt(4, 1, 0, Sat(3)), kSrcDest, kExact},
    {"packusdw", QIR_PACK, Fmt(4, 2, 0, Sat(3)), kDest, kExact},
    {"packsswb_mm", QIR_PACK, Fmt(3, 1, 0, Sat(1)), kMm, kExact},
    {"packuswb_mm", QIR_PACK, Fmt(3, 1, 0, Sat(3)), kMm, kExact},
    {"packssdw_mm", QIR_PACK, Fmt(3, 2, 0, Sat(1)), kMm, kExact},
    {"uzp1_b", QIR_PACK, Fmt(4, 1), kDest, kExact},
    {"uzp2_b", QIR_PACK, Fmt(4, 1, 0, kUpper), kDest, kExact},

    {"punpcklbw", QIR_UNPACK, Fmt(4, 0), kDest, kExact},
    {"punpckhbw", QIR_UNPACK, Fmt(4, 0, 0, kUpper), kDest, kExact},
    {"punpcklwd", QIR_UNPACK, Fmt(4, 1), kDest, kExact},
    {"punpckhwd", QIR_UNPACK, Fmt(4, 1, 0, kUpper), kSrcDest, kExact},
    {"punpckldq", QIR_UNPACK, Fmt(4, 2), kDest, kExact},
    {"punpckhdq", QIR_UNPACK, Fmt(4, 2, 0, kUpper), kDest, kExact},
    {"punpcklqdq", QIR_UNPACK, Fmt(4, 3), kDest, kExact},
    {"punpckhqdq", QIR_UNPACK, Fmt(4, 3, 0, kUpper), kNew, kExact},
    {"unpcklps", QIR_UNPACK, Fmt(4, 2, 1), kDest, kExact},
    {"unpckhps", QIR_UNPACK, Fmt(4, 2, 1, kUpper), kDest, kExact},
    {"unpcklpd", QIR_UNPACK, Fmt(4, 3, 1), kDest, kExact},
    {"unpckhpd", QIR_UNPACK, Fmt(4, 3, 1, kUpper), kDest, kExact},
    {"punpcklbw_mm", QIR_UNPACK, Fmt(3, 0), kMm, kExact},
    {"punpckhwd_mm", QIR_UNPACK, Fmt(3, 1, 0, kUpper), kMm, kExact},
    {"trn1_w", QIR_PTRN, Fmt(4, 2), kDest, kExact},
    {"trn2_w", QIR_PTRN, Fmt(4, 2, 0, kUpper), kDest, kExact},

    {"roundps_0", QIR_PROUND, Fmt(4, 2, 1, Sel(0)), kUnary, kF32},
    {"roundps_1", QIR_PROUND, Fmt(4, 2, 1, Sel(2)), kUnary, kF32},
    {"roundps_2", QIR_PROUND, Fmt(4, 2, 1, Sel(3)), kUnary, kF32},
    {"roundps_3", QIR_PROUND, Fmt(4, 2, 1, Sel(4)), kUnary, kF32},
    {"roundpd_0", QIR_PROUND, Fmt(4, 3, 1, Sel(0)), kUnary, kF64},
    {"roundpd_1", QIR_PROUND, Fmt(4, 3, 1, Sel(2)), kUnary, kF64},
    {"roundpd_3", QIR_PROUND, Fmt(4, 3, 1, Sel(4)), kUnary, kF64},
    {"roundss_1", QIR_PROUND, Fmt(4, 2, 1, Sel(2) | kScalar), kUnary, kF32},
    {"roundsd_2", QIR_PROUND, Fmt(4, 3, 1, Sel(3) | kScalar), kUnary, kF64},

    {"palignr_5", QIR_PEXTR, Fmt(4, 0, 0, Sel(5)), kDest, kExact},
    {"palignr_0", QIR_PEXTR, Fmt(4, 0, 0, Sel(0)), kDest, kExact},
    {"palignr_15", QIR_PEXTR, Fmt(4, 0, 0, Sel(15)), kSrcDest, kExact},
    {"palignr_3_mm", QIR_PEXTR, Fmt(3, 0, 0, Sel(3)), kMm, kExact},

    {"pmovsxbw", QIR_PEXTEND, Fmt(4, 0, 0, kSigned), kUnary, kExact},
    {"pmovzxbw", QIR_PEXTEND, Fmt(4, 0), kUnary, kExact},
    {"pmovsxwd", QIR_PEXTEND, Fmt(4, 1, 0, kSigned), kUnary, kExact},
    {"pmovzxwd", QIR_PEXTEND, Fmt(4, 1), kUnary, kExact},
    {"pmovsxdq", QIR_PEXTEND, Fmt(4, 2, 0, kSigned), kUnary, kExact},
    {"pmovzxdq", QIR_PEXTEND, Fmt(4, 2), kUnary, kExact},
    {"pmovsxbw2", QIR_PEXTEND, Fmt(4, 0, 0, kSigned | kUpper), kUnary, kExact},
    {"pmovzxwd2", QIR_PEXTEND, Fmt(4, 1, 0, kUpper), kUnary, kExact},
    {"pmovsxwd_8", QIR_PEXTEND, Fmt(3, 1, 0, kSigned), kUnary, kLow8},
    {"pmovzxbw_8hi", QIR_PEXTEND, Fmt(3, 0, 0, kUpper), kUnary, kLow8},

    {"sqxtn_w", QIR_PNARROW, Fmt(3, 1, 0, Sat(1)), kNew, kExact},
    {"sqxtun_w", QIR_PNARROW, Fmt(3, 1, 0, Sat(3)), kUnary, kExact},
    {"sqxtn_d", QIR_PNARROW, Fmt(3, 2, 0, Sat(1)), kNew, kExact},
    {"xtn_w", QIR_PNARROW, Fmt(3, 1), kNew, kExact},
    {"uqxtn_w", QIR_PNARROW, Fmt(3, 1, 0, Sat(2)), kNew, kExact},
    {"uzp2_w_8", QIR_PNARROW, Fmt(3, 1, 0, kUpper), kUnary, kExact},

    {"cnt_b", QIR_PBITCNT, Fmt(4, 0), kUnary, kExact},
    {"clz_w", QIR_PBITCNT, Fmt(4, 1, 1), kUnary, kExact},
    {"cls_b", QIR_PBITCNT, Fmt(4, 0, 0, 0x80), kUnary, kExact},

    {"bitselect", QIR_PBITSELECT, Fmt(4, 2), kSelNew, kExact},
    {"bitselect", QIR_PBITSELECT, Fmt(4, 2), kSelA, kExact},
    {"bitselect", QIR_PBITSELECT, Fmt(4, 2), kSelB, kExact},
    {"bitselect", QIR_PBITSELECT, Fmt(4, 2), kSelC, kExact},
};

struct Case {
  uint8_t a[16], b[16], c[16], r[16];
};

inline bool ParseHex(const char* s, uint8_t* v) {
  for (int i = 0; i < 16; ++i) {
    unsigned x;
    if (sscanf(s + 2 * i, "%2x", &x) != 1) return false;
    v[i] = uint8_t(x);
  }
  return true;
}

inline const std::map<std::string, std::vector<Case>>& Table() {
  static std::map<std::string, std::vector<Case>> table;
  if (!table.empty()) return table;
  FILE* f = fopen(ZT_PACKED_TABLE, "r");
  if (!f) return table;
  char name[64], a[40], b[40], c[40], r[40];
  while (fscanf(f, "%63s %39s %39s %39s %39s", name, a, b, c, r) == 5) {
    Case k;
    if (ParseHex(a, k.a) && ParseHex(b, k.b) && ParseHex(c, k.c) && ParseHex(r, k.r))
      table[name].push_back(k);
  }
  fclose(f);
  return table;
}

// Tallies of the lanes where x86 and the translation differ by design.
struct NanTally {
  uint64_t lanes = 0;
  uint64_t generatedSign = 0;  // x86's default NaN is negative, AArch64's positive
  uint64_t priority = 0;       // a NaN operand: x86 takes the first, AArch64 a signalling one
                               // (and applies its sign operations to it)
  uint64_t stepConstant = 0;   // 0 * inf in FRECPS/FRSQRTS
};
inline NanTally gTally;

inline bool IsNan(uint64_t v, uint32_t bytes) {
  return bytes == 4 ? (v & 0x7F800000) == 0x7F800000 && (v & 0x7FFFFF) != 0
                    : (v & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (v & 0xFFFFFFFFFFFFFull) != 0;
}
inline uint64_t Quiet(uint64_t v, uint32_t bytes) { return v | (bytes == 4 ? 0x400000 : 0x8000000000000ull); }
inline uint64_t Lane(const uint8_t* v, uint32_t i, uint32_t bytes) {
  uint64_t x = 0;
  memcpy(&x, v + i * bytes, bytes);
  return x;
}
inline bool IsZeroInfPair(uint64_t a, uint64_t b, uint32_t bytes) {
  const uint64_t mag = bytes == 4 ? 0x7FFFFFFF : 0x7FFFFFFFFFFFFFFFull;
  const uint64_t inf = bytes == 4 ? 0x7F800000 : 0x7FF0000000000000ull;
  return ((a & mag) == 0 && (b & mag) == inf) || ((a & mag) == inf && (b & mag) == 0);
}

// A float lane matches when it is bit-identical, or when x86 produced a NaN and the
// translation produced the NaN AArch64 defines for the same operation: its default NaN
// (0x7FC00000, where x86's is 0xFFC00000) for an invalid operation, or a quieted NaN
// operand (AArch64 prefers a signalling NaN operand, x86 the first operand).
inline bool FloatLaneMatches(const Case& k, const uint8_t* got, uint32_t i, uint32_t bytes, Check check) {
  const bool step = (check & kStep) != 0;
  const uint64_t sign = bytes == 4 ? 0x80000000u : 0x8000000000000000ull;
  const uint64_t signMask = (check & kSignOp) ? sign : 0;
  const uint64_t g = Lane(got, i, bytes), w = Lane(k.r, i, bytes);
  ++gTally.lanes;
  if (g == w) return true;
  if (!IsNan(w, bytes)) return false;
  if (step && IsZeroInfPair(Lane(k.a, i, bytes), Lane(k.b, i, bytes), bytes)) {
    const uint64_t constant = bytes == 4 ? 0x40000000 : 0x4000000000000000ull;  // 2.0
    const uint64_t half = bytes == 4 ? 0x3FC00000 : 0x3FF8000000000000ull;     // 1.5
    if (g == constant || g == half) return ++gTally.stepConstant, true;
  }
  const uint64_t armDefault = bytes == 4 ? 0x7FC00000 : 0x7FF8000000000000ull;
  const uint64_t x86Default = bytes == 4 ? 0xFFC00000 : 0xFFF8000000000000ull;
  if (g == armDefault && w == x86Default) return ++gTally.generatedSign, true;
  // The NaN comes from an operand lane of the same position (any lane for horizontal rows).
  const uint32_t from = (check & kAcross) ? 0 : i, to = (check & kAcross) ? 16 / bytes : i + 1;
  for (const uint8_t* src : {k.a, k.b, k.c})
    for (uint32_t j = from; j < to; ++j) {
      const uint64_t x = Lane(src, j, bytes);
      if (IsNan(x, bytes) && (g | signMask) == (Quiet(x, bytes) | signMask))
        return ++gTally.priority, true;
    }
  return false;
}

inline std::string Hex(const uint8_t* v, uint32_t n = 16) {
  char buf[40];
  for (uint32_t i = 0; i < n; ++i) snprintf(buf + 2 * i, 3, "%02x", v[i]);
  return buf;
}

}  // namespace zt_packed
