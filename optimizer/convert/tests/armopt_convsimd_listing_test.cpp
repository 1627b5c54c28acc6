// QIR to armir for packed opers: the cases where the choice of armir opers is the point
// (a constant's encoding, a float min/max with and without --fast-math, an inverted float
// compare, lane maps that become one oper, a whole-register shift, saturation signedness,
// the packed float-to-integer conversions) as listings kept in golden/simd_listings.txt
// (BLESS=1 refreshes it).
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ir/qir.h"
#include "ir/qir_lanes.h"
#include "optimizer/armir_print.h"
#include "optimizer/armir_region.h"
#include "optimizer/convert/armopt_convert.h"
#include "optimizer/convert/armopt_hostfeat.h"
#include "optimizer/convert/tests/zt_convnode.h"
#include "optimizer/tests/zt_armir.h"
#include "optimizer/tests/zt_capture.h"
#include "option/option.h"
#include "tests/support/zt_golden.h"

namespace {

constexpr qir_Arg V(uint32_t n) { return qir_MakeArg(QIR_ARG_V, n); }
constexpr qir_Arg X(uint32_t n) { return qir_ArgSimdG(n); }

// Format words: vector and element size codes, float, and the fields above bit 7.
constexpr uint16_t Fmt(uint32_t v, uint32_t e, uint32_t flt = 0, uint32_t extra = 0) {
  return uint16_t(v | e << 3 | flt << 6 | extra);
}
constexpr uint32_t Sel(uint32_t s) { return s << 8; }
constexpr uint32_t Sat(uint32_t s) { return s << 12; }

using ConvSimdListingTest = zt_ConvNodeTest;

struct Case {
  const char* what;
  std::function<void(qir_Block*)> body;
  bool fastMath = false;
};

// Every destination byte read later and possibly non-zero.
qir_Oper* Full(qir_Oper* o) {
  o->used_ = 16;
  o->nonzero_ = 16;
  return o;
}

// pmov of SimdG1 into SimdG2 as the front end makes it: the format word also in the oper.
void Pmov(qir_Block* b, uint64_t literal) {
  qir_Oper* o = Full(qir_Emit3(b, QIR_PMOV, X(1), kQirNoArg, qir_MakeLiteral(b, literal), X(2)));
  o->extra_ = qir_PmovLiteralFormat(literal);
}

TEST_F(ConvSimdListingTest, ListingsMatchTheGolden) {
  const qir_PmovLaneMap rotate2 = qir_LaneField(2, 0) | qir_LaneField(3, 0) << 4 | qir_LaneField(0, 0) << 8 |
                                  qir_LaneField(1, 0) << 12;
  const std::vector<Case> cases = {
      {"imov of 0 into a 16-byte register: one vmovimm",
       [](qir_Block* b) { Full(qir_Emit1Fmt(b, QIR_IMOV, Fmt(4, 2), qir_ArgS(0), X(1))); }},
      {"pmax of singles without --fast-math: fcgt, vbsl, then fmax of the selection with itself",
       [](qir_Block* b) { Full(qir_Emit2Fmt(b, QIR_PMAX, Fmt(4, 2, 1, 1u << 15), X(1), X(2), X(1))); }},
      {"pmax of singles with --fast-math: one fmax",
       [](qir_Block* b) { Full(qir_Emit2Fmt(b, QIR_PMAX, Fmt(4, 2, 1, 1u << 15), X(1), X(2), X(1))); }, true},
      {"pcmp of singles, predicate 7 (not less or equal): fcgt with the operands swapped, inverted by fceq0",
       [](qir_Block* b) { Full(qir_Emit2Fmt(b, QIR_PCMP, Fmt(4, 2, 1, Sel(7)), X(1), X(2), X(1))); }},
      {"pmov with the identity lane map: one vmov",
       [](qir_Block* b) {
         const uint64_t lit = qir_MakeIdentityLanesInt(2);
         Pmov(b, lit);
       }},
      {"pmov rotating four lanes by two (2, 3, 0, 1): one vext by 2 E",
       [=](qir_Block* b) {
         const uint64_t lit = qir_MakePmovLiteral(Fmt(4, 2), rotate2);
         Pmov(b, lit);
       }},
      {"pshift of a whole 16-byte register left by 72 bits: vext against a zero vector",
       [](qir_Block* b) { Full(qir_Emit2Fmt(b, QIR_PSHIFT, Fmt(4, 4, 0, Sel(0)), X(1), qir_ArgS(72), X(1))); }},
      {"padd with signed saturation on 2-byte elements: vqadd, bits 29 and 30 set",
       [](qir_Block* b) { Full(qir_Emit2Fmt(b, QIR_PADD, Fmt(4, 1, 0, Sat(1)), X(1), X(2), X(1))); }},
      {"padd with unsigned saturation on 2-byte elements: vqadd, bit 30 clear",
       [](qir_Block* b) { Full(qir_Emit2Fmt(b, QIR_PADD, Fmt(4, 1, 0, Sat(2)), X(1), X(2), X(1))); }},
      // The packed float-to-integer conversions: rounding in the current mode unless
      // truncating, then the integer-indefinite value for NaN and out-of-range lanes.
      {"cvtps2dq: frinti, fcvtzs, |x| < 2^31 selects between it and 0x80000000, straight into the register",
       [](qir_Block* b) {
         Full(qir_Emit2Fmt(b, QIR_PCVT, 0x6054, X(2), qir_ArgS(qir_MakePcvtDstFormat(4, 2, false)), X(1)));
       }},
      {"cvttpd2dq: no rounding, limit 2^31; narrowed, then into a zeroed register's low half",
       [](qir_Block* b) {
         Full(qir_Emit2Fmt(b, QIR_PCVT, 0xe05c, X(1), qir_ArgS(qir_MakePcvtDstFormat(4, 2, false)), X(1)));
       }},
      {"cvtpd2pi: rounding limit 2^31 - 1/2, into an 8-byte MMX value",
       [](qir_Block* b) {
         qir_Emit2Fmt(b, QIR_PCVT, 0x605c, X(1), qir_ArgS(qir_MakePcvtDstFormat(3, 2, false)), V(3));
       }},
      {"cvttps2pi: two of the four singles, on an 8-byte vector",
       [](qir_Block* b) {
         qir_Emit2Fmt(b, QIR_PCVT, 0xe054, X(1), qir_ArgS(qir_MakePcvtDstFormat(3, 2, false)), V(3));
       }},
  };
  std::string out;
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    const bool fast = option_GetBoolValue(OPTION_ID_fast_math);
    gOptionBools[OPTION_ID_fast_math].value = c.fastMath;
    armir_Node* n = Convert(c.body);
    gOptionBools[OPTION_ID_fast_math].value = fast;
    out += "== " + std::string(c.what) + "\n" + Listing(n);
    EXPECT_EQ(zt_OperFormatProblem(region_), "") << c.what;
  }
  const std::string problem = zt_CheckGolden(ZT_CONVSIMD_GOLDEN, out);
  EXPECT_EQ(problem, "");
}

}  // namespace
