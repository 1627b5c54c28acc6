// The vector oper generator against the cross assembler: every word form it emits, with
// arrangements, lanes and immediates at their limits, and the destination rules of the
// opers that read their destination (a single BIF, an exchange before SLI, a move of the
// accumulator); and the two-result permutes, which it refuses.
#include "tests/support/zt_test.h"

#include <functional>
#include <string>
#include <vector>

#include "optimizer/codegen/armopt_encode.h"
#include "optimizer/codegen/tests/zt_assemble.h"
#include "optimizer/codegen/tests/zt_codegen.h"

namespace zt_armopt_gensimd_test {
namespace {

// Packs the operation size and the element size, both given in bytes, into an oper's attributes as
// base-2 logarithms. Sz(16, 2), eight halfwords in a full register, stores 4 and 1. Both arguments
// must be nonzero powers of two: __builtin_ctz is undefined for 0, and for 12 it would give 2, the
// same as for 4.
constexpr armir_OperAttrs Sz(uint32_t op, uint32_t el) {
  // The cast comes before the shift, so the shift is done in the attribute type and not in the int
  // that __builtin_ctz returns.
  return armir_OperAttrs(__builtin_ctz(op)) << ARMIR_ATTR_OPSIZE_SHIFT |
         armir_OperAttrs(__builtin_ctz(el)) << ARMIR_ATTR_ELSIZE_SHIFT;
}
// The lane is stored as given, with no range check, so a case has to keep it below operation size
// / element size: 15 is the last byte lane of a 16-byte register, 1 the last doubleword lane.
// Ln(0) adds no bits and is written out in the table only to show which lane is meant.
constexpr armir_OperAttrs Ln(uint32_t l) { return armir_OperAttrs(l) << ARMIR_ATTR_LANE_SHIFT; }
// The second lane is the source's, for VINS, which names a lane on both sides: Ln(15) | Ln2(7)
// must give "mov v2.b[15], v1.b[7]".
constexpr armir_OperAttrs Ln2(uint32_t l) { return armir_OperAttrs(l) << ARMIR_ATTR_LANE2_SHIFT; }
// Signed and unsigned cases both set bit 29, and the signed ones add ARMIR_ATTR_SIGNED. Opers
// whose listing does not depend on a sign, such as VADD or VCEQ, are built with neither constant.
constexpr armir_OperAttrs kS = (armir_OperAttrs(1) << 29) | ARMIR_ATTR_SIGNED;
// Unsigned is bit 29 without ARMIR_ATTR_SIGNED, which keeps it distinct from attributes that give
// no sign. The pair selects the mnemonic: VCGT must become cmgt with kS and cmhi with kU.
constexpr armir_OperAttrs kU = armir_OperAttrs(1) << 29;

using Case = zt_CodegenCase;

// L and Make are protected in zt_CodegenTest. The using-declarations make them public here,
// because the lambdas of the case table are not members and call them through a GenSimdTest
// pointer. The fixture adds no state of its own.
class GenSimdTest : public zt_CodegenTest {
 public:
  using zt_CodegenTest::L;
  using zt_CodegenTest::Make;
};

using T = GenSimdTest;
// Wraps a Make call in a lambda so that its arguments are evaluated when the case runs, not when
// the table is built. This matters for t->L(7): the literal has to be made in the region of the
// running test, while the table is static. The arguments name the fixture as t, which the lambda
// declares. The macro is variadic because the commas inside the braced register lists would
// otherwise split them into separate macro arguments. The downcast holds only when the running
// fixture is a GenSimdTest.
#define OP(...) [](zt_CodegenTest* t_) { auto* t = static_cast<T*>(t_); return t->Make(__VA_ARGS__); }
// A free function, since the fixture's own CR() is protected and the table lies outside the class.
// Make does not mark registers of this kind present, as they have no slot.
armir_Reg V(uint32_t n) { return armir_MakeReg(ARMIR_REG_CR, n); }
// The register carries no width; the expected name follows from the attributes. X(5) is listed as
// w5 for halfword elements and as x5 for doublewords.
armir_Reg X(uint32_t n) { return armir_MakeReg(ARMIR_REG_R, n); }

// The only caller is compiled under ZT_AARCH64_AS, so without that macro the function would draw
// an unused warning. The table is built on the first call and lives until the program ends, which
// keeps the returned reference valid.
[[maybe_unused]] const std::vector<Case>& Cases() {
  // Sources come first, then destinations; an accumulator or old vector value is the last register
  // source. Each listing string must be exactly one instruction, because the comparison counts
  // strings as words; an empty listing demands that nothing is emitted. The exchange cases have
  // the destination holding another source. With v2 = a and v3 = b, the three EORs give v2 = a^b,
  // v3 = a, v2 = b, so the final instruction finds the old value in its destination and reads a
  // from v3.
  static const std::vector<Case> cases = {
      {"vmov q", OP(ARMIR_OP_VMOV, {V(1)}, {V(31)}, Sz(16, 16)), {"mov v31.16b, v1.16b"}},
      {"vmov d", OP(ARMIR_OP_VMOV, {V(1)}, {V(2)}, Sz(8, 8)), {"mov v2.8b, v1.8b"}},
      {"vmov onto itself", OP(ARMIR_OP_VMOV, {V(3)}, {V(3)}, Sz(16, 16)), {}},
      {"vdup top byte lane", OP(ARMIR_OP_VDUP, {V(1)}, {V(2)}, Sz(16, 1) | Ln(15)), {"dup v2.16b, v1.b[15]"}},
      {"vdup d lane", OP(ARMIR_OP_VDUP, {V(1)}, {V(2)}, Sz(8, 4) | Ln(3)), {"dup v2.2s, v1.s[3]"}},
      {"vgetel", OP(ARMIR_OP_VGETEL, {V(1)}, {V(2)}, Sz(8, 8) | Ln(1)), {"mov d2, v1.d[1]"}},
      {"vsetel in place", OP(ARMIR_OP_VSETEL, {V(1), V(2)}, {V(2)}, Sz(16, 4) | Ln(0)), {"mov v2.s[0], v1.s[0]"}},
      {"vsetel moves the old value", OP(ARMIR_OP_VSETEL, {V(1), V(3)}, {V(2)}, Sz(16, 8) | Ln(0)),
       {"mov v2.16b, v3.16b", "mov v2.d[0], v1.d[0]"}},
      {"vsetel exchanges", OP(ARMIR_OP_VSETEL, {V(2), V(3)}, {V(2)}, Sz(16, 2) | Ln(0)),
       {"eor v2.16b, v2.16b, v3.16b", "eor v3.16b, v3.16b, v2.16b", "eor v2.16b, v2.16b, v3.16b",
        "mov v2.h[0], v3.h[0]"}},
      {"vins lanes", OP(ARMIR_OP_VINS, {V(1), V(2)}, {V(2)}, Sz(16, 1) | Ln(15) | Ln2(7)), {"mov v2.b[15], v1.b[7]"}},
      {"vdd2q", OP(ARMIR_OP_VDD2Q, {V(1), V(2)}, {V(3)}, Sz(16, 8)), {"zip1 v3.2d, v1.2d, v2.2d"}},
      {"vq2dd", OP(ARMIR_OP_VQ2DD, {V(1)}, {V(2), V(3)}, Sz(16, 8)), {"mov v2.16b, v1.16b", "mov v3.d[0], v1.d[1]"}},
      {"vr2mdup", OP(ARMIR_OP_VR2MDUP, {X(5)}, {V(2)}, Sz(16, 2)), {"dup v2.8h, w5"}},
      {"vr2mdup d", OP(ARMIR_OP_VR2MDUP, {X(5)}, {V(2)}, Sz(16, 8)), {"dup v2.2d, x5"}},
      {"vr2m lane", OP(ARMIR_OP_VR2M, {X(5), V(3)}, {V(2)}, Sz(16, 2) | Ln(7)), {"mov v2.16b, v3.16b", "mov v2.h[7], w5"}},
      {"vr2m whole", OP(ARMIR_OP_VR2M, {X(5)}, {V(2)}, Sz(8, 8)), {"fmov d2, x5"}},
      {"vr2m single", OP(ARMIR_OP_VR2M, {X(5)}, {V(2)}, Sz(4, 4)), {"fmov s2, w5"}},
      {"vm2r byte", OP(ARMIR_OP_VM2R, {V(1)}, {X(0)}, Sz(16, 1) | Ln(15)), {"umov w0, v1.b[15]"}},
      {"vm2r d", OP(ARMIR_OP_VM2R, {V(1)}, {X(30)}, Sz(16, 8) | Ln(1)), {"mov x30, v1.d[1]"}},
      {"vm2r signed", OP(ARMIR_OP_VM2R, {V(1)}, {X(3)}, Sz(16, 2) | Ln(3) | kS), {"smov x3, v1.h[3]"}},
      {"vzip1", OP(ARMIR_OP_VZIP1, {V(1), V(2)}, {V(3)}, Sz(16, 1)), {"zip1 v3.16b, v1.16b, v2.16b"}},
      {"vzip2 d", OP(ARMIR_OP_VZIP2, {V(1), V(2)}, {V(3)}, Sz(8, 2)), {"zip2 v3.4h, v1.4h, v2.4h"}},
      {"vuzp1", OP(ARMIR_OP_VUZP1, {V(1), V(2)}, {V(3)}, Sz(16, 4)), {"uzp1 v3.4s, v1.4s, v2.4s"}},
      {"vuzp2", OP(ARMIR_OP_VUZP2, {V(1), V(2)}, {V(3)}, Sz(16, 8)), {"uzp2 v3.2d, v1.2d, v2.2d"}},
      {"vtrn1", OP(ARMIR_OP_VTRN1, {V(1), V(2)}, {V(3)}, Sz(8, 4)), {"trn1 v3.2s, v1.2s, v2.2s"}},
      {"vtrn2", OP(ARMIR_OP_VTRN2, {V(1), V(2)}, {V(3)}, Sz(16, 2)), {"trn2 v3.8h, v1.8h, v2.8h"}},
      {"vrev64", OP(ARMIR_OP_VREV64, {V(1)}, {V(2)}, Sz(16, 4)), {"rev64 v2.4s, v1.4s"}},
      {"vand", OP(ARMIR_OP_VAND, {V(1), V(2)}, {V(3)}, Sz(16, 16)), {"and v3.16b, v1.16b, v2.16b"}},
      {"vbic d", OP(ARMIR_OP_VBIC, {V(1), V(2)}, {V(3)}, Sz(8, 8)), {"bic v3.8b, v1.8b, v2.8b"}},
      {"vorr", OP(ARMIR_OP_VORR, {V(1), V(2)}, {V(3)}, Sz(16, 16)), {"orr v3.16b, v1.16b, v2.16b"}},
      {"veor", OP(ARMIR_OP_VEOR, {V(31), V(0)}, {V(15)}, Sz(16, 16)), {"eor v15.16b, v31.16b, v0.16b"}},
      {"vbsl first in destination", OP(ARMIR_OP_VBSL, {V(1), V(2), V(3)}, {V(1)}, Sz(16, 16)),
       {"bif v1.16b, v2.16b, v3.16b"}},
      {"vbsl second in destination", OP(ARMIR_OP_VBSL, {V(1), V(2), V(3)}, {V(2)}, Sz(16, 16)),
       {"bit v2.16b, v1.16b, v3.16b"}},
      {"vbsl mask in destination", OP(ARMIR_OP_VBSL, {V(1), V(2), V(3)}, {V(3)}, Sz(16, 16)),
       {"bsl v3.16b, v1.16b, v2.16b"}},
      {"vbsl elsewhere", OP(ARMIR_OP_VBSL, {V(1), V(2), V(3)}, {V(4)}, Sz(8, 8)),
       {"mov v4.16b, v3.16b", "bsl v4.8b, v1.8b, v2.8b"}},
      {"vshift", OP(ARMIR_OP_VSHIFT, {V(1), V(2)}, {V(3)}, Sz(16, 2) | kS), {"sshl v3.8h, v1.8h, v2.8h"}},
      {"vshift unsigned d", OP(ARMIR_OP_VSHIFT, {V(1), V(2)}, {V(3)}, Sz(8, 8) | kU), {"ushl d3, d1, d2"}},
      {"vshl top", OP(ARMIR_OP_VSHL, {V(1), t->L(7)}, {V(2)}, Sz(16, 1)), {"shl v2.16b, v1.16b, #7"}},
      {"vshl d 63", OP(ARMIR_OP_VSHL, {V(1), t->L(63)}, {V(2)}, Sz(16, 8)), {"shl v2.2d, v1.2d, #63"}},
      {"vshl scalar", OP(ARMIR_OP_VSHL, {V(1), t->L(1)}, {V(2)}, Sz(8, 8)), {"shl d2, d1, #1"}},
      {"vshr unsigned full", OP(ARMIR_OP_VSHR, {V(1), t->L(16)}, {V(2)}, Sz(16, 2) | kU), {"ushr v2.8h, v1.8h, #16"}},
      {"vshr signed 1", OP(ARMIR_OP_VSHR, {V(1), t->L(1)}, {V(2)}, Sz(8, 4) | kS), {"sshr v2.2s, v1.2s, #1"}},
      {"vsli exchanges", OP(ARMIR_OP_VSLI, {V(2), t->L(8), V(3)}, {V(2)}, Sz(8, 8)),
       {"eor v2.16b, v2.16b, v3.16b", "eor v3.16b, v3.16b, v2.16b", "eor v2.16b, v2.16b, v3.16b", "sli d2, d3, #8"}},
      {"vsli in place", OP(ARMIR_OP_VSLI, {V(1), t->L(4), V(3)}, {V(3)}, Sz(8, 8)), {"sli d3, d1, #4"}},
      {"vsra moves", OP(ARMIR_OP_VSRA, {V(1), t->L(7), V(1)}, {V(4)}, Sz(16, 2) | kU),
       {"mov v4.16b, v1.16b", "usra v4.8h, v1.8h, #7"}},
      {"vsra signed d", OP(ARMIR_OP_VSRA, {V(1), t->L(64), V(2)}, {V(2)}, Sz(16, 8) | kS), {"ssra v2.2d, v1.2d, #64"}},
      {"vext top", OP(ARMIR_OP_VEXT, {V(1), V(2), t->L(15)}, {V(3)}, Sz(16, 1)), {"ext v3.16b, v1.16b, v2.16b, #15"}},
      {"vext d", OP(ARMIR_OP_VEXT, {V(1), V(2), t->L(4)}, {V(3)}, Sz(8, 1)), {"ext v3.8b, v1.8b, v2.8b, #4"}},
      {"vmovimm zero", OP(ARMIR_OP_VMOVIMM, {t->L(0)}, {V(1)}, Sz(16, 16)), {"movi v1.16b, #0"}},
      {"vmovimm all ones", OP(ARMIR_OP_VMOVIMM, {t->L(~uint64_t(0))}, {V(1)}, Sz(16, 16)), {"movi v1.2d, #0xffffffffffffffff"}},
      {"vmovimm bytes", OP(ARMIR_OP_VMOVIMM, {t->L(0x8F8F8F8F8F8F8F8Full)}, {V(1)}, Sz(16, 16)), {"movi v1.16b, #0x8f"}},
      {"vmovimm mvni", OP(ARMIR_OP_VMOVIMM, {t->L(0xFFFFFFFEFFFFFFFEull)}, {V(1)}, Sz(8, 8)), {"mvni v1.2s, #0x1"}},
      {"vmovimm fmov d", OP(ARMIR_OP_VMOVIMM, {t->L(0x3FF0000000000000ull)}, {V(1)}, Sz(8, 8)), {"fmov d1, #1.0"}},
      {"vmovimm fmov s", OP(ARMIR_OP_VMOVIMM, {t->L(0x40000000)}, {V(1)}, Sz(4, 4)), {"fmov s1, #2.0"}},
      {"vtbl", OP(ARMIR_OP_VTBL, {V(1), V(2)}, {V(3)}, Sz(16, 1)), {"tbl v3.16b, {v1.16b}, v2.16b"}},
      {"vtbl d", OP(ARMIR_OP_VTBL, {V(1), V(2)}, {V(3)}, Sz(8, 1)), {"tbl v3.8b, {v1.16b}, v2.8b"}},
      {"vadd", OP(ARMIR_OP_VADD, {V(1), V(2)}, {V(3)}, Sz(16, 1)), {"add v3.16b, v1.16b, v2.16b"}},
      {"vadd scalar d", OP(ARMIR_OP_VADD, {V(1), V(2)}, {V(3)}, Sz(8, 8)), {"add d3, d1, d2"}},
      {"vsub", OP(ARMIR_OP_VSUB, {V(1), V(2)}, {V(3)}, Sz(16, 8)), {"sub v3.2d, v1.2d, v2.2d"}},
      {"vmul", OP(ARMIR_OP_VMUL, {V(1), V(2)}, {V(3)}, Sz(8, 2)), {"mul v3.4h, v1.4h, v2.4h"}},
      {"vmla moves the accumulator", OP(ARMIR_OP_VMLA, {V(1), V(2), V(4)}, {V(3)}, Sz(16, 4)),
       {"mov v3.16b, v4.16b", "mla v3.4s, v1.4s, v2.4s"}},
      {"vmls exchanges", OP(ARMIR_OP_VMLS, {V(3), V(2), V(4)}, {V(3)}, Sz(16, 2)),
       {"eor v3.16b, v3.16b, v4.16b", "eor v4.16b, v4.16b, v3.16b", "eor v3.16b, v3.16b, v4.16b",
        "mls v3.8h, v4.8h, v2.8h"}},
      {"vqadd signed", OP(ARMIR_OP_VQADD, {V(1), V(2)}, {V(3)}, Sz(16, 2) | kS), {"sqadd v3.8h, v1.8h, v2.8h"}},
      {"vqadd unsigned", OP(ARMIR_OP_VQADD, {V(1), V(2)}, {V(3)}, Sz(16, 2) | kU), {"uqadd v3.8h, v1.8h, v2.8h"}},
      {"vqsub", OP(ARMIR_OP_VQSUB, {V(1), V(2)}, {V(3)}, Sz(8, 1) | kU), {"uqsub v3.8b, v1.8b, v2.8b"}},
      {"vrhadd", OP(ARMIR_OP_VRHADD, {V(1), V(2)}, {V(3)}, Sz(16, 1) | kU), {"urhadd v3.16b, v1.16b, v2.16b"}},
      {"vhadd", OP(ARMIR_OP_VHADD, {V(1), V(2)}, {V(3)}, Sz(16, 4) | kS), {"shadd v3.4s, v1.4s, v2.4s"}},
      {"vhsub", OP(ARMIR_OP_VHSUB, {V(1), V(2)}, {V(3)}, Sz(16, 2) | kU), {"uhsub v3.8h, v1.8h, v2.8h"}},
      {"vabd", OP(ARMIR_OP_VABD, {V(1), V(2)}, {V(3)}, Sz(16, 1) | kU), {"uabd v3.16b, v1.16b, v2.16b"}},
      {"vmax", OP(ARMIR_OP_VMAX, {V(1), V(2)}, {V(3)}, Sz(16, 2) | kS), {"smax v3.8h, v1.8h, v2.8h"}},
      {"vmin", OP(ARMIR_OP_VMIN, {V(1), V(2)}, {V(3)}, Sz(16, 1) | kU), {"umin v3.16b, v1.16b, v2.16b"}},
      {"vabs", OP(ARMIR_OP_VABS, {V(1)}, {V(2)}, Sz(16, 4)), {"abs v2.4s, v1.4s"}},
      {"vneg d", OP(ARMIR_OP_VNEG, {V(1)}, {V(2)}, Sz(8, 8)), {"neg d2, d1"}},
      {"vqabs", OP(ARMIR_OP_VQABS, {V(1)}, {V(2)}, Sz(16, 1)), {"sqabs v2.16b, v1.16b"}},
      {"vqneg", OP(ARMIR_OP_VQNEG, {V(1)}, {V(2)}, Sz(8, 2)), {"sqneg v2.4h, v1.4h"}},
      {"vtst", OP(ARMIR_OP_VTST, {V(1), V(2)}, {V(3)}, Sz(16, 1)), {"cmtst v3.16b, v1.16b, v2.16b"}},
      {"vceq", OP(ARMIR_OP_VCEQ, {V(1), V(2)}, {V(3)}, Sz(16, 1)), {"cmeq v3.16b, v1.16b, v2.16b"}},
      {"vceq d", OP(ARMIR_OP_VCEQ, {V(1), V(2)}, {V(3)}, Sz(8, 8)), {"cmeq d3, d1, d2"}},
      {"vcgt signed", OP(ARMIR_OP_VCGT, {V(1), V(2)}, {V(3)}, Sz(16, 4) | kS), {"cmgt v3.4s, v1.4s, v2.4s"}},
      {"vcgt unsigned", OP(ARMIR_OP_VCGT, {V(1), V(2)}, {V(3)}, Sz(16, 4) | kU), {"cmhi v3.4s, v1.4s, v2.4s"}},
      {"vceq0", OP(ARMIR_OP_VCEQ0, {V(1)}, {V(2)}, Sz(16, 1)), {"cmeq v2.16b, v1.16b, #0"}},
      {"vcge0", OP(ARMIR_OP_VCGE0, {V(1)}, {V(2)}, Sz(16, 8)), {"cmge v2.2d, v1.2d, #0"}},
      {"vpadd", OP(ARMIR_OP_VPADD, {V(1), V(2)}, {V(3)}, Sz(16, 2)), {"addp v3.8h, v1.8h, v2.8h"}},
      {"vpmax", OP(ARMIR_OP_VPMAX, {V(1), V(2)}, {V(3)}, Sz(8, 1) | kU), {"umaxp v3.8b, v1.8b, v2.8b"}},
      {"vpmin", OP(ARMIR_OP_VPMIN, {V(1), V(2)}, {V(3)}, Sz(16, 4) | kS), {"sminp v3.4s, v1.4s, v2.4s"}},
      {"vpaddl", OP(ARMIR_OP_VPADDL, {V(1)}, {V(2)}, Sz(16, 1) | kU), {"uaddlp v2.8h, v1.16b"}},
      {"vpaddl signed", OP(ARMIR_OP_VPADDL, {V(1)}, {V(2)}, Sz(8, 2) | kS), {"saddlp v2.2s, v1.4h"}},
      {"vmaxv", OP(ARMIR_OP_VMAXV, {V(1)}, {V(2)}, Sz(16, 4) | kS), {"smaxv s2, v1.4s"}},
      {"vmull", OP(ARMIR_OP_VMULL, {V(1), V(2)}, {V(3)}, Sz(16, 2) | kS), {"smull v3.4s, v1.4h, v2.4h"}},
      {"vmull2", OP(ARMIR_OP_VMULL2, {V(1), V(2)}, {V(3)}, Sz(16, 4) | kU), {"umull2 v3.2d, v1.4s, v2.4s"}},
      {"vmovl", OP(ARMIR_OP_VMOVL, {V(1)}, {V(2)}, Sz(16, 1) | kS), {"sshll v2.8h, v1.8b, #0"}},
      {"vmovl2", OP(ARMIR_OP_VMOVL2, {V(1)}, {V(2)}, Sz(16, 4) | kU), {"ushll2 v2.2d, v1.4s, #0"}},
      {"vqmovun", OP(ARMIR_OP_VQMOVUN, {V(1)}, {V(2)}, Sz(16, 2)), {"sqxtun v2.8b, v1.8h"}},
      {"vqmovn signed", OP(ARMIR_OP_VQMOVN, {V(1)}, {V(2)}, Sz(16, 4) | kS), {"sqxtn v2.4h, v1.4s"}},
      {"vqmovn unsigned", OP(ARMIR_OP_VQMOVN, {V(1)}, {V(2)}, Sz(16, 8) | kU), {"uqxtn v2.2s, v1.2d"}},
      {"vrecpe", OP(ARMIR_OP_VRECPE, {V(1)}, {V(2)}, Sz(16, 4)), {"urecpe v2.4s, v1.4s"}},
      {"vrsqrte", OP(ARMIR_OP_VRSQRTE, {V(1)}, {V(2)}, Sz(8, 4)), {"ursqrte v2.2s, v1.2s"}},
  };
  return cases;
}

#ifdef ZT_AARCH64_AS
// Needs the cross assembler at build time. Without ZT_AARCH64_AS the table is not run at all, and
// only the refusal test below remains.
TEST_F(GenSimdTest, WordsAgreeWithTheAssembledListing) {
  // All listings go through the assembler in one run, each followed by .p2align 8, so every
  // non-empty case starts on a 64-word boundary: a four-word exchange at word 0 puts the next case
  // at word 64. One line the assembler rejects leaves no words at all, and then every case that
  // emits something fails, not just the faulty one.
  ExpectWordsAsAssembled(Cases());
}
#endif

// The two-result permutes have no words: the region is refused, not compiled without them.
TEST_F(GenSimdTest, TwoResultPermutesRefuseTheRegion) {
  // Only the forms with both results in one oper belong here; their one-result halves, such as
  // VZIP1 and VUZP2, do have words and are in the table above.
  const uint32_t ops[3] = {ARMIR_OP_VZIP, ARMIR_OP_VUZP, ARMIR_OP_VTRN};
  for (uint32_t op : ops) {
    // The sizes are those the table uses for VUZP1, which is generated, so they are not what gets
    // these opers refused.
    armir_Oper* o = Make(op, {V(1), V(2)}, {V(3), V(4)}, Sz(16, 4));
    // The oper is built before Refusal, so only its generation runs under the setjmp. A refusal
    // leaves Gen by longjmp and its words are never collected. Refusal clears the stored reason
    // first, so one opcode's reason cannot pass for the next one's.
    const char* why = Refusal([&] { Gen(o); });
    // Null means that Gen ran through and the oper was accepted. The assertion then ends the test,
    // so the remaining opcodes are not tried; the printed name tells which one it was.
    ASSERT_NE(why, nullptr) << kArmirOpInfo[op].name_;
    // The exact text is compared so that a refusal for some other cause, such as a full buffer,
    // does not count.
    EXPECT_STREQ(why, "Unsupported SIMD oper");
  }
}

}  // namespace
}  // namespace zt_armopt_gensimd_test
