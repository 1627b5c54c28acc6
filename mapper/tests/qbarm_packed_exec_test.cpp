// Packed arithmetic opers mapped and run on the AArch64 CPU, against the results the host
// x86 CPU's SSE instructions give for the same inputs (ZT_PACKED_TABLE, written by
// qbarm_packed_oracle.c).
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mapper/qbarm_state.h"
#include "mapper/tests/zt_simd_run.h"
#include "option/option.h"
#include "tests/support/zt_child.h"

namespace {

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

const Row kRows[] = {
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

bool ParseHex(const char* s, uint8_t* v) {
  for (int i = 0; i < 16; ++i) {
    unsigned x;
    if (sscanf(s + 2 * i, "%2x", &x) != 1) return false;
    v[i] = uint8_t(x);
  }
  return true;
}

const std::map<std::string, std::vector<Case>>& Table() {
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

zt_SimdRunner& Runner() {
  static zt_SimdRunner r;
  return r;
}

// Builds the oper of a row; returns the register the result is read from (16 + MMX number
// for MMX results).
uint32_t BuildRow(zt_SimdRunner& r, const Row& row) {
  r.Begin();
  const qir_Arg x0 = r.Xmm(0), x1 = r.Xmm(1), x2 = r.Xmm(2), x3 = r.Xmm(3);
  switch (row.shape) {
    case kDest: r.Emit(row.opcode, row.format, x1, x2, kQirNoArg, x1); return 1;
    case kNew: r.Emit(row.opcode, row.format, x1, x2, kQirNoArg, x0); return 0;
    case kSwap: r.Emit(row.opcode, row.format, x2, x1, kQirNoArg, x1); return 1;
    case kSrcDest: r.Emit(row.opcode, row.format, x1, x2, kQirNoArg, x2); return 2;
    case kVreg: {
      const qir_Arg v = r.NewV();
      r.Emit(row.opcode, row.format, x1, x2, kQirNoArg, v);
      r.Emit(QIR_POR, Fmt(4, 0), v, v, kQirNoArg, x0);
      return 0;
    }
    case kUnary: r.Emit(row.opcode, row.format, x1, kQirNoArg, kQirNoArg, x1); return 1;
    case kFma: r.Emit(row.opcode, row.format, x1, x2, x3, x3); return 3;
    case kFmaNew: r.Emit(row.opcode, row.format, x1, x2, x3, x0); return 0;
    case kSelNew: r.Emit(row.opcode, row.format, x1, x2, x3, x0); return 0;
    case kSelA: r.Emit(row.opcode, row.format, x1, x2, x3, x1); return 1;
    case kSelB: r.Emit(row.opcode, row.format, x1, x2, x3, x2); return 2;
    case kSelC: r.Emit(row.opcode, row.format, x1, x2, x3, x3); return 3;
    case kMm: {
      const qir_Arg a = r.Mm(1), b = r.Mm(2), d = r.NewV();
      r.Emit(row.opcode, row.format, a, b, kQirNoArg, d);
      r.StoreMm(0, d);
      return 16;
    }
  }
  return 0;
}

// Tallies of the lanes where x86 and the translation differ by design.
struct NanTally {
  uint64_t lanes = 0;
  uint64_t generatedSign = 0;  // x86's default NaN is negative, AArch64's positive
  uint64_t priority = 0;       // a NaN operand: x86 takes the first, AArch64 a signalling one
                               // (and applies its sign operations to it)
  uint64_t stepConstant = 0;   // 0 * inf in FRECPS/FRSQRTS
};
NanTally gTally;

bool IsNan(uint64_t v, uint32_t bytes) {
  return bytes == 4 ? (v & 0x7F800000) == 0x7F800000 && (v & 0x7FFFFF) != 0
                    : (v & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (v & 0xFFFFFFFFFFFFFull) != 0;
}
uint64_t Quiet(uint64_t v, uint32_t bytes) { return v | (bytes == 4 ? 0x400000 : 0x8000000000000ull); }
uint64_t Lane(const uint8_t* v, uint32_t i, uint32_t bytes) {
  uint64_t x = 0;
  memcpy(&x, v + i * bytes, bytes);
  return x;
}
bool IsZeroInfPair(uint64_t a, uint64_t b, uint32_t bytes) {
  const uint64_t mag = bytes == 4 ? 0x7FFFFFFF : 0x7FFFFFFFFFFFFFFFull;
  const uint64_t inf = bytes == 4 ? 0x7F800000 : 0x7FF0000000000000ull;
  return ((a & mag) == 0 && (b & mag) == inf) || ((a & mag) == inf && (b & mag) == 0);
}

// A float lane matches when it is bit-identical, or when x86 produced a NaN and the
// translation produced the NaN AArch64 defines for the same operation: its default NaN
// (0x7FC00000, where x86's is 0xFFC00000) for an invalid operation, or a quieted NaN
// operand (AArch64 prefers a signalling NaN operand, x86 the first operand).
bool FloatLaneMatches(const Case& k, const uint8_t* got, uint32_t i, uint32_t bytes, Check check) {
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

std::string Hex(const uint8_t* v, uint32_t n = 16) {
  char buf[40];
  for (uint32_t i = 0; i < n; ++i) snprintf(buf + 2 * i, 3, "%02x", v[i]);
  return buf;
}

void RunRow(const Row& row, uint64_t fpcr = 0, const char* tableName = nullptr) {
  const auto& table = Table();
  const auto it = table.find(tableName ? tableName : row.name);
  ASSERT_TRUE(it != table.end()) << "no oracle cases for " << row.name;
  zt_SimdRunner& r = Runner();
  const uint32_t resultReg = BuildRow(r, row);
  ASSERT_EQ(r.Map(), kQbarmMapOk) << row.name;
  int failures = 0;
  for (const Case& k : it->second) {
    zt_SimdState in{};
    for (uint32_t i = 0; i < 16; ++i) in.xmm[0][i] = uint8_t(0xA5 + i);
    memcpy(in.xmm[1], k.a, 16);
    memcpy(in.xmm[2], k.b, 16);
    memcpy(in.xmm[3], k.c, 16);
    memcpy(&in.mm[1], k.a, 8);
    memcpy(&in.mm[2], k.b, 8);
    in.mm[0] = 0x5A5A5A5A5A5A5A5Aull;
    const zt_SimdState out = r.Run(in, fpcr);
    uint8_t got[16];
    uint32_t bytes = 16;
    if (resultReg == 16) {
      memcpy(got, &out.mm[0], 8);
      bytes = 8;
    } else {
      memcpy(got, out.xmm[resultReg], 16);
    }
    if (row.check & kLow8) bytes = 8;
    bool ok = true;
    if (row.check & (kF32 | kF64)) {
      const uint32_t lane = (row.check & kF32) ? 4 : 8;
      for (uint32_t i = 0; i < bytes / lane; ++i) ok = FloatLaneMatches(k, got, i, lane, row.check) && ok;
    } else {
      ok = memcmp(got, k.r, bytes) == 0;
    }
    // The inputs the oper does not write stay as they were.
    for (uint32_t x = 1; x <= 3; ++x)
      if (x != resultReg) ok = ok && memcmp(out.xmm[x], in.xmm[x], 16) == 0;
    if (!ok && ++failures <= 5)
      ADD_FAILURE() << row.name << " (shape " << int(row.shape) << ") a=" << Hex(k.a)
                    << " b=" << Hex(k.b) << " c=" << Hex(k.c) << "\n  x86 " << Hex(k.r, bytes)
                    << "\n  got " << Hex(got, bytes);
  }
  EXPECT_EQ(failures, 0) << row.name << " over " << it->second.size() << " cases";
}

TEST(PackedExec, EveryFamilyMatchesTheHostCpu) {
  ASSERT_FALSE(Table().empty()) << ZT_PACKED_TABLE;
  gTally = {};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    RunRow(row);
  }
  printf("float lanes compared: %llu; by design: %llu generated-NaN sign, %llu NaN operand "
         "priority, %llu step constants\n",
         (unsigned long long)gTally.lanes, (unsigned long long)gTally.generatedSign,
         (unsigned long long)gTally.priority, (unsigned long long)gTally.stepConstant);
}

// Rounding selector 5 rounds in the current mode: FPCR's mode plays MXCSR's.
TEST(PackedExec, RoundingInTheCurrentModeFollowsFpcr) {
  static const char* const kModes[4] = {"rn", "rd", "ru", "rz"};
  static const uint64_t kFpcr[4] = {0, 2ull << 22, 1ull << 22, 3ull << 22};
  for (uint32_t m = 0; m < 4; ++m) {
    const std::string ps = std::string("roundps_cur_") + kModes[m];
    const std::string pd = std::string("roundpd_cur_") + kModes[m];
    RunRow({"roundps_cur", QIR_PROUND, Fmt(4, 2, 1, Sel(5)), kUnary, kF32}, kFpcr[m], ps.c_str());
    RunRow({"roundpd_cur", QIR_PROUND, Fmt(4, 3, 1, Sel(5)), kUnary, kF64}, kFpcr[m], pd.c_str());
  }
}

// Constants: the value of every lane, whichever form loads it.
TEST(PackedExec, ConstantsFillEveryLane) {
  const struct {
    uint16_t format;
    uint64_t value;
  } cases[] = {
      {Fmt(4, 2), 0},           {Fmt(4, 1), 0x1234},          {Fmt(4, 0), 0xFF},
      {Fmt(4, 2), 0x4500},      {Fmt(4, 2, 1), 0x3F800000},   {Fmt(4, 3), 0x1234567890ABCDEFull},
      {Fmt(4, 1), 0x12345},     // wider than the element: the element's bits
      {Fmt(3, 3), 0x1234567890ABCDEFull}, {Fmt(3, 3, 1), 0x3FF0000000000000ull},
      {Fmt(3, 1), 0xFF01},
  };
  zt_SimdRunner& r = Runner();
  for (const auto& k : cases) {
    const bool mmx = (k.format & 7) == 3;
    r.Begin();
    if (mmx) {
      const qir_Arg v = r.NewV();
      r.Emit(QIR_IMOV, k.format, qir_MakeLiteral(r.block(), k.value), kQirNoArg, kQirNoArg, v);
      r.StoreMm(0, v);
    } else {
      r.Emit(QIR_IMOV, k.format, qir_MakeLiteral(r.block(), k.value), kQirNoArg, kQirNoArg, r.Xmm(5));
    }
    ASSERT_EQ(r.Map(), kQbarmMapOk);
    zt_SimdState in{};
    memset(in.xmm[5], 0x77, 16);
    const zt_SimdState out = r.Run(in);
    const uint32_t e = 1u << ((k.format >> 3) & 7);
    const uint64_t lane = e == 8 ? k.value : k.value & ((uint64_t(1) << (8 * e)) - 1);
    const uint8_t* got = mmx ? reinterpret_cast<const uint8_t*>(&out.mm[0]) : out.xmm[5];
    for (uint32_t i = 0; i < (mmx ? 8u : 16u) / e; ++i) {
      uint64_t v = 0;
      memcpy(&v, got + i * e, e);
      EXPECT_EQ(v, lane) << std::hex << k.format << " " << k.value << " lane " << i;
    }
  }
}

// An 8-byte add of one 64-bit lane over an XMM register leaves its upper half alone.
TEST(PackedExec, OneLaneAddKeepsTheUpperHalf) {
  const auto& cases = Table().at("paddq");
  zt_SimdRunner& r = Runner();
  r.Begin();
  r.Emit(QIR_PADD, Fmt(3, 3), r.Xmm(1), r.Xmm(2), kQirNoArg, r.Xmm(1));
  ASSERT_EQ(r.Map(), kQbarmMapOk);
  for (const Case& k : cases) {
    zt_SimdState in{};
    memcpy(in.xmm[1], k.a, 16);
    memcpy(in.xmm[2], k.b, 16);
    const zt_SimdState out = r.Run(in);
    EXPECT_EQ(Hex(out.xmm[1], 8), Hex(k.r, 8));
    EXPECT_EQ(Hex(out.xmm[1] + 8, 8), Hex(k.a + 8, 8));
  }
}

// With --fast-math a float min or max is one FMIN/FMAX: ordered operands give the x86
// result, a NaN operand propagates as AArch64 defines.
TEST(PackedExec, FastMathMinIsOneInstruction) {
  gOptionBools[OPTION_ID_fast_math].value = true;
  zt_SimdRunner& r = Runner();
  r.Begin();
  const qir_Oper* o = r.Emit(QIR_PMIN, Fmt(4, 2, 1, kMode), r.Xmm(1), r.Xmm(2), kQirNoArg, r.Xmm(1));
  const qbarm_MapResult mapped = r.Map();
  gOptionBools[OPTION_ID_fast_math].value = false;
  ASSERT_EQ(mapped, kQbarmMapOk);
  const uint32_t first = o->hostOffset_ / 4, next = (o + 1)->hostOffset_ / 4;
  ASSERT_EQ(next - first, 1u);
  EXPECT_EQ(r.code()[first], 0x4EB2F631u);  // fmin v17.4s, v17.4s, v18.4s
  uint32_t ordered = 0;
  for (const Case& k : Table().at("minps")) {
    zt_SimdState in{};
    memcpy(in.xmm[1], k.a, 16);
    memcpy(in.xmm[2], k.b, 16);
    const zt_SimdState out = r.Run(in);
    for (uint32_t i = 0; i < 4; ++i) {
      const uint64_t a = Lane(k.a, i, 4), b = Lane(k.b, i, 4);
      // Both zeros of different sign: x86 returns the second, FMIN the negative one.
      const bool zeros = ((a | b) & 0x7FFFFFFF) == 0 && a != b;
      if (IsNan(a, 4) || IsNan(b, 4) || zeros) continue;
      ++ordered;
      EXPECT_EQ(Lane(out.xmm[1], i, 4), Lane(k.r, i, 4)) << std::hex << a << " " << b;
    }
  }
  EXPECT_GT(ordered, 500u);
}

// Selectors 1, 6 and 7 of pround name no rounding: the mapping stops.
TEST(PackedExec, InvalidRoundingModeIsFatal) {
  const struct {
    uint16_t format;
    const char* where;
  } cases[] = {{Fmt(4, 2, 1, Sel(1)), "qbarm_mapper_armv8:4258"},
               {Fmt(4, 3, 1, Sel(6) | kScalar), "qbarm_mapper_armv8:4232"},
               {Fmt(4, 2, 1, Sel(7)), "qbarm_mapper_armv8:4258"}};
  for (const auto& k : cases) {
    const zt_ChildResult c = zt_RunChild([&] {
      zt_SimdRunner& r = Runner();
      r.Begin();
      r.Emit(QIR_PROUND, k.format, r.Xmm(1), kQirNoArg, kQirNoArg, r.Xmm(1));
      r.Map();
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(zt_FatalHead(c.out),
              std::string("\nqbarm_MapQirPRound: invalid mode\n\n[Pid N] zor_Error at ") + k.where + "\n");
  }
}

// The estimates are the AArch64 ones (FRECPE/FRSQRTE, 8 bits), not x86's 12-bit rcpps and
// rsqrtps: their bound is checked against the exact values, and the front end's own
// reciprocal (1.0 / x through pdiv) against x86's documented bound of 1.5 * 2^-12.
TEST(PackedExec, ReciprocalEstimatesStayWithinTheirBounds) {
  zt_SimdRunner& r = Runner();
  for (const bool rsqrt : {false, true}) {
    r.Begin();
    r.Emit(rsqrt ? QIR_PRSQRTEST : QIR_PRCPEST, Fmt(4, 2, 1), r.Xmm(1), kQirNoArg, kQirNoArg, r.Xmm(2));
    const qir_Arg one = r.NewV(), root = r.NewV();
    r.Emit(QIR_IMOV, Fmt(4, 2, 1), qir_MakeLiteral(r.block(), 0x3F800000), kQirNoArg, kQirNoArg, one);
    if (rsqrt) {
      r.Emit(QIR_PSQRT, Fmt(4, 2, 1), r.Xmm(1), kQirNoArg, kQirNoArg, root);
      r.Emit(QIR_PDIV, Fmt(4, 2, 1), one, root, kQirNoArg, r.Xmm(3));
    } else {
      r.Emit(QIR_PDIV, Fmt(4, 2, 1), one, r.Xmm(1), kQirNoArg, r.Xmm(3));
    }
    ASSERT_EQ(r.Map(), kQbarmMapOk);
    double worstEstimate = 0, worstX86 = 0, worstDivide = 0;
    uint32_t lanes = 0;
    for (const Case& k : Table().at(rsqrt ? "rsqrtps" : "rcpps")) {
      zt_SimdState in{};
      memcpy(in.xmm[1], k.a, 16);
      const zt_SimdState out = r.Run(in);
      for (uint32_t i = 0; i < 4; ++i) {
        float x, est, x86, div;
        memcpy(&x, k.a + 4 * i, 4);
        memcpy(&est, out.xmm[2] + 4 * i, 4);
        memcpy(&x86, k.r + 4 * i, 4);
        memcpy(&div, out.xmm[3] + 4 * i, 4);
        // Normal inputs whose result is normal too (x86 flushes tiny results to zero).
        if (!isnormal(x) || fabsf(x) > 1e37f || (rsqrt && x < 0)) continue;
        const double exact = rsqrt ? 1.0 / sqrt(double(x)) : 1.0 / double(x);
        ++lanes;
        worstEstimate = fmax(worstEstimate, fabs(est - exact) / fabs(exact));
        worstX86 = fmax(worstX86, fabs(x86 - exact) / fabs(exact));
        worstDivide = fmax(worstDivide, fabs(div - exact) / fabs(exact));
      }
    }
    printf("%s over %u lanes: estimate %.3g (bound 2^-8 = %.3g), x86 %.3g, front-end divide %.3g\n",
           rsqrt ? "rsqrt" : "rcp", lanes, worstEstimate, 1.0 / 256, worstX86, worstDivide);
    EXPECT_GT(lanes, 300u);
    EXPECT_LE(worstEstimate, 1.0 / 256);
    EXPECT_LE(worstX86, 1.5 / 4096);
    // Correctly rounded (one rounding) or, for the root, two roundings.
    EXPECT_LE(worstDivide, rsqrt ? 2 * 0x1p-24 : 0x1p-24);
  }
}

// Loads and stores of guest memory at the address in rsi, each access size and lane.
TEST(PackedExec, LoadsAndStoresMoveTheBytesTheyName) {
  zt_SimdRunner& r = Runner();
  uint8_t* mem = r.data();
  const struct {
    uint16_t opcode, format;
    uint32_t offset, bytes, lane;  // lane: byte offset in the register
    bool zeroing;
  } cases[] = {
      {QIR_PLOAD, Fmt(4, 4, 0, 0x4000), 3, 16, 0, true},
      {QIR_PLOAD, Fmt(4, 1, 0, 0x4000), 16, 16, 0, true},
      {QIR_PLOAD, Fmt(4, 2, 0, 0xA000), 5, 4, 0, true},
      {QIR_PLOAD, Fmt(4, 3, 0, 0xB000), 8, 8, 0, true},
      {QIR_PLOAD, Fmt(4, 0, 0, 0x8000), 7, 1, 0, true},
      {QIR_PLOAD, Fmt(4, 1, 0, 0x9000), 2, 2, 0, true},
      {QIR_PLOAD, Fmt(4, 0, 0, 0x0D00), 9, 1, 13, false},
      {QIR_PLOAD, Fmt(4, 1, 0, 0x1600), 1, 2, 12, false},
      {QIR_PLOADH, Fmt(4, 2, 0, 0x2100), 4, 4, 4, false},
      {QIR_PLOAD, Fmt(4, 3, 0, 0x3100), 0, 8, 8, false},
      {QIR_PSTORE, Fmt(4, 4, 0, 0x4000), 1, 16, 0, false},
      {QIR_PSTORE, Fmt(4, 3, 0, 0x4000), 32, 16, 0, false},
      {QIR_PSTORE, Fmt(4, 2, 0, 0x2300), 6, 4, 12, false},
      {QIR_PSTOREH, Fmt(4, 0, 0, 0x0F00), 2, 1, 15, false},
      {QIR_PSTORE, Fmt(4, 3, 0, 0x3000), 24, 8, 0, false},
  };
  for (const auto& k : cases) {
    const bool store = k.opcode == QIR_PSTORE || k.opcode == QIR_PSTOREH;
    r.Begin();
    r.Emit(k.opcode, k.format, qir_ArgQG(QIR_QG_RSI), store ? r.Xmm(4) : kQirNoArg, kQirNoArg,
           store ? kQirNoArg : r.Xmm(4));
    ASSERT_EQ(r.Map(), kQbarmMapOk);
    for (uint32_t i = 0; i < 64; ++i) mem[i] = uint8_t(0x30 + 7 * i);
    uint8_t before[64];
    memcpy(before, mem, 64);
    zt_SimdState in{};
    for (uint32_t i = 0; i < 16; ++i) in.xmm[4][i] = uint8_t(0xC0 + i);
    in.gpr[QIR_QG_RSI] = uintptr_t(mem + k.offset);
    const zt_SimdState out = r.Run(in);
    uint8_t wantReg[16], wantMem[64];
    memcpy(wantReg, in.xmm[4], 16);
    memcpy(wantMem, before, 64);
    if (store) {
      memcpy(wantMem + k.offset, in.xmm[4] + k.lane, k.bytes);
    } else {
      if (k.zeroing) memset(wantReg, 0, 16);
      memcpy(wantReg + k.lane, before + k.offset, k.bytes);
    }
    EXPECT_EQ(Hex(out.xmm[4]), Hex(wantReg)) << std::hex << k.format;
    EXPECT_EQ(memcmp(mem, wantMem, 64), 0) << std::hex << k.format;
  }
}

}  // namespace
