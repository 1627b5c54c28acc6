// The FP oper generator on hand-built opers with host registers: every word form it writes
// against the cross assembler's words for the listing it should be (scalar and vector
// flavours, both precisions, lanes and immediates at their limits), and the forms that
// refuse the region.
#include "tests/support/zt_test.h"

#include <functional>
#include <string>
#include <vector>

#include "optimizer/codegen/armopt_genfp.h"
#include "optimizer/codegen/tests/zt_assemble.h"
#include "optimizer/codegen/tests/zt_codegen.h"
#include "optimizer/convert/armopt_convfp.h"

namespace {

// Picks the 32-bit view of a general register in these rows: itof with it reads w3 and ftoi with
// it writes w3, while the rows without it expect x30 and x3. It says nothing about the vector
// side, whose width comes from VA.
constexpr armir_OperAttrs kT32 = ARMIR_ATTR_T32;
// Signedness takes two bits, set together here. A row without them expects the unsigned
// instruction, so itof gives scvtf with them and ucvtf without, and vm2r of a word lane becomes
// smov.
constexpr armir_OperAttrs kSigned = ARMOPT_ATTR_HAS_SIGN | ARMOPT_ATTR_IS_SIGNED;
// Tells ftoi to truncate: fcvtzs or fcvtzu with it, fcvtas or fcvtau (nearest, ties away) without.
// The fcvtf2i rows expect truncation and do not set it.
constexpr armir_OperAttrs kTz = ARMIR_ATTR_TZ;
// Both sizes are log2 of bytes, first the register, then the element. VA(4, 2) is 16 bytes of
// 4-byte elements, hence 4s; VA(3, 2) is 2s; VA(3, 3) has one element filling the register, hence
// scalar d. The lane counts in elements, so for bytes in a 16-byte register its last value is 15,
// as in the "vr2m byte kept" row.
constexpr armir_OperAttrs VA(uint32_t op, uint32_t el, uint32_t lane = 0) { return armopt_VecAttrs(op, el, lane); }
// The code is widened to the attribute type before the shift, so that it is not shifted in 32
// bits. The separate presence bit tells a given condition from none: the "fcsel always" row leaves
// it out and expects al.
constexpr armir_OperAttrs Cond(uint32_t c) { return ARMIR_ATTR_HAS_COND | armir_OperAttrs(c) << ARMIR_ATTR_COND_SHIFT; }
// Modes 0 to 5 stand for the frint suffixes a, n, p, m, z and i, as the fround rows show. Mode 0
// leaves the field itself zero, so the presence bit alone tells "ties away" from no mode at all.
constexpr armir_OperAttrs Round(uint32_t m) { return ARMIR_ATTR_HAS_ROUND | armir_OperAttrs(m) << ARMIR_ATTR_ROUND_SHIFT; }

using Case = zt_CodegenCase;

// The using lines make L and Make public here, because the row builders below are lambdas outside
// the class and call them through a plain pointer to the fixture.
class GenFpTest : public zt_CodegenTest {
 public:
  using zt_CodegenTest::L;
  using zt_CodegenTest::Make;
};

using T = GenFpTest;
// Wraps a row's oper in a lambda, so that it is built when the case runs and a fixture exists, not
// when the static table is filled. The macro is variadic because the preprocessor splits arguments
// at the commas inside braces. The name t is visible to the arguments, which lets the vmovimm rows
// write t->L(...). The cast holds only when the rows are run from a GenFpTest.
#define OP(...) [](zt_CodegenTest* t_) { auto* t = static_cast<T*>(t_); (void)t; return t->Make(__VA_ARGS__); }
// The number is the host register number itself: R(30) is expected as x30 or w30 in the listing.
armir_Reg R(uint32_t n) { return armir_MakeReg(ARMIR_REG_R, n); }
// A vector register without a width; whether C(1) is printed as s1, d1 or v1.4s depends on the
// attributes of the oper that uses it.
armir_Reg C(uint32_t n) { return armir_MakeReg(ARMIR_REG_CR, n); }
// The condition flags as an operand. Opers that set or read them name it among their destinations
// or sources, although the instruction text shows no register for it.
constexpr armir_Reg F = armir_MakeReg(ARMIR_REG_FLAGS, 0);

// Each row holds a name, a builder and the expected listing. The builder takes sources, then
// destinations, then attributes, whereas the listing puts the destination first: {C(30), C(2)},
// {C(3)} becomes "fsub s3, s30, s2". An empty listing, as in "vmov onto itself", means that no
// word may be written. The attribute allows for builds without the cross assembler, where nothing
// calls this function.
[[maybe_unused]] const std::vector<Case>& Cases() {
  // The overlap rows pin down instruction order. In "fss2d over the second" v3 is both second
  // source and destination, so its low lane must be copied to lane 1 before lane 0 is replaced. In
  // "flags2rr" w4 starts as 0x47, the unordered answer, since none of gt, mi and eq holds then;
  // greater turns it into 2, less into 3, equal into 0x42. The values are loaded with mov, which
  // leaves the flags intact for the next csel.
  static const std::vector<Case> cases = {
      // Two-source arithmetic: scalar when the register size is the element size.
      {"fadd d", OP(ARMIR_OP_FADD, {C(1), C(2)}, {C(0)}, VA(3, 3)), {"fadd d0, d1, d2"}},
      {"fadd 4s", OP(ARMIR_OP_FADD, {C(1), C(2)}, {C(31)}, VA(4, 2)), {"fadd v31.4s, v1.4s, v2.4s"}},
      {"fsub s", OP(ARMIR_OP_FSUB, {C(30), C(2)}, {C(3)}, VA(2, 2)), {"fsub s3, s30, s2"}},
      {"fsub 2d", OP(ARMIR_OP_FSUB, {C(1), C(2)}, {C(3)}, VA(4, 3)), {"fsub v3.2d, v1.2d, v2.2d"}},
      {"fmul d", OP(ARMIR_OP_FMUL, {C(1), C(2)}, {C(3)}, VA(3, 3)), {"fmul d3, d1, d2"}},
      {"fmul 2s", OP(ARMIR_OP_FMUL, {C(1), C(2)}, {C(3)}, VA(3, 2)), {"fmul v3.2s, v1.2s, v2.2s"}},
      {"fdiv d", OP(ARMIR_OP_FDIV, {C(1), C(2)}, {C(3)}, VA(3, 3)), {"fdiv d3, d1, d2"}},
      {"fdiv 4s", OP(ARMIR_OP_FDIV, {C(1), C(2)}, {C(3)}, VA(4, 2)), {"fdiv v3.4s, v1.4s, v2.4s"}},
      {"fmax s", OP(ARMIR_OP_FMAX, {C(1), C(2)}, {C(3)}, VA(2, 2)), {"fmax s3, s1, s2"}},
      {"fmax 2d", OP(ARMIR_OP_FMAX, {C(1), C(2)}, {C(3)}, VA(4, 3)), {"fmax v3.2d, v1.2d, v2.2d"}},
      {"fmin d", OP(ARMIR_OP_FMIN, {C(1), C(2)}, {C(3)}, VA(3, 3)), {"fmin d3, d1, d2"}},
      {"fmin 4s", OP(ARMIR_OP_FMIN, {C(1), C(2)}, {C(3)}, VA(4, 2)), {"fmin v3.4s, v1.4s, v2.4s"}},
      // One-source.
      {"fabs d", OP(ARMIR_OP_FABS, {C(1)}, {C(2)}, VA(3, 3)), {"fabs d2, d1"}},
      {"fabs 4s", OP(ARMIR_OP_FABS, {C(1)}, {C(2)}, VA(4, 2)), {"fabs v2.4s, v1.4s"}},
      {"fneg s", OP(ARMIR_OP_FNEG, {C(1)}, {C(2)}, VA(2, 2)), {"fneg s2, s1"}},
      {"fneg 2d", OP(ARMIR_OP_FNEG, {C(1)}, {C(2)}, VA(4, 3)), {"fneg v2.2d, v1.2d"}},
      {"fsqrt d", OP(ARMIR_OP_FSQRT, {C(1)}, {C(2)}, VA(3, 3)), {"fsqrt d2, d1"}},
      {"fsqrt 2s", OP(ARMIR_OP_FSQRT, {C(1)}, {C(2)}, VA(3, 2)), {"fsqrt v2.2s, v1.2s"}},
      {"frecpe s", OP(ARMIR_OP_FRECPE, {C(1)}, {C(2)}, VA(2, 2)), {"frecpe s2, s1"}},
      {"frecpe 4s", OP(ARMIR_OP_FRECPE, {C(1)}, {C(2)}, VA(4, 2)), {"frecpe v2.4s, v1.4s"}},
      {"frsqrte d", OP(ARMIR_OP_FRSQRTE, {C(1)}, {C(2)}, VA(3, 3)), {"frsqrte d2, d1"}},
      {"frsqrte 2d", OP(ARMIR_OP_FRSQRTE, {C(1)}, {C(2)}, VA(4, 3)), {"frsqrte v2.2d, v1.2d"}},
      // Compares into masks, scalar by sizes or by the scalar-compare bit.
      {"fceq d", OP(ARMIR_OP_FCEQ, {C(1), C(2)}, {C(3)}, VA(3, 3)), {"fcmeq d3, d1, d2"}},
      {"fceq 4s", OP(ARMIR_OP_FCEQ, {C(1), C(2)}, {C(3)}, VA(4, 2)), {"fcmeq v3.4s, v1.4s, v2.4s"}},
      {"fcgt cs", OP(ARMIR_OP_FCGT, {C(1), C(2)}, {C(3)}, VA(4, 2) | ARMIR_ATTR_CS), {"fcmgt s3, s1, s2"}},
      {"fcgt 2d", OP(ARMIR_OP_FCGT, {C(1), C(2)}, {C(3)}, VA(4, 3)), {"fcmgt v3.2d, v1.2d, v2.2d"}},
      {"fcge s", OP(ARMIR_OP_FCGE, {C(1), C(2)}, {C(3)}, VA(2, 2)), {"fcmge s3, s1, s2"}},
      {"fcge 2s", OP(ARMIR_OP_FCGE, {C(1), C(2)}, {C(3)}, VA(3, 2)), {"fcmge v3.2s, v1.2s, v2.2s"}},
      {"fceq0 d", OP(ARMIR_OP_FCEQ0, {C(1)}, {C(3)}, VA(3, 3)), {"fcmeq d3, d1, #0.0"}},
      {"fceq0 4s", OP(ARMIR_OP_FCEQ0, {C(1)}, {C(3)}, VA(4, 2)), {"fcmeq v3.4s, v1.4s, #0.0"}},
      {"fpadd 2d", OP(ARMIR_OP_FPADD, {C(1), C(2)}, {C(3)}, VA(4, 3)), {"faddp v3.2d, v1.2d, v2.2d"}},
      {"fpadd 4s", OP(ARMIR_OP_FPADD, {C(1), C(2)}, {C(3)}, VA(4, 2)), {"faddp v3.4s, v1.4s, v2.4s"}},
      // Accumulating multiplies: the accumulator first comes into the destination.
      {"fmla in place", OP(ARMIR_OP_FMLA, {C(1), C(2), C(3)}, {C(3)}, VA(4, 2)), {"fmla v3.4s, v1.4s, v2.4s"}},
      {"fmls moved", OP(ARMIR_OP_FMLS, {C(1), C(2), C(4)}, {C(3)}, VA(4, 3)),
       {"mov v3.16b, v4.16b", "fmls v3.2d, v1.2d, v2.2d"}},
      {"fmadd d", OP(ARMIR_OP_FMADD, {C(1), C(2), C(3)}, {C(4)}, VA(3, 3)), {"fmadd d4, d1, d2, d3"}},
      {"fmsub s", OP(ARMIR_OP_FMSUB, {C(1), C(2), C(3)}, {C(4)}, VA(2, 2)), {"fmsub s4, s1, s2, s3"}},
      {"fnmadd d", OP(ARMIR_OP_FNMADD, {C(1), C(2), C(3)}, {C(4)}, VA(3, 3)), {"fnmadd d4, d1, d2, d3"}},
      {"fnmsub s", OP(ARMIR_OP_FNMSUB, {C(1), C(2), C(3)}, {C(4)}, VA(2, 2)), {"fnmsub s4, s1, s2, s3"}},
      // Conversions between the register files.
      {"itof w to d", OP(ARMIR_OP_ITOF, {R(3)}, {C(1)}, VA(3, 3) | kSigned | kT32), {"scvtf d1, w3"}},
      {"itof x to s unsigned", OP(ARMIR_OP_ITOF, {R(30)}, {C(31)}, VA(2, 2)), {"ucvtf s31, x30"}},
      {"ftoi ties away", OP(ARMIR_OP_FTOI, {C(1)}, {R(3)}, VA(3, 3) | kSigned | kT32), {"fcvtas w3, d1"}},
      {"ftoi truncating", OP(ARMIR_OP_FTOI, {C(1)}, {R(3)}, VA(3, 3) | kSigned | kTz), {"fcvtzs x3, d1"}},
      {"ftoi unsigned", OP(ARMIR_OP_FTOI, {C(1)}, {R(3)}, VA(2, 2) | kT32), {"fcvtau w3, s1"}},
      {"ftoi unsigned truncating", OP(ARMIR_OP_FTOI, {C(1)}, {R(3)}, VA(2, 2) | kTz), {"fcvtzu x3, s1"}},
      {"fcvti2f scalar", OP(ARMIR_OP_FCVTI2F, {C(1)}, {C(2)}, VA(3, 3) | kSigned), {"scvtf d2, d1"}},
      {"fcvti2f 4s", OP(ARMIR_OP_FCVTI2F, {C(1)}, {C(2)}, VA(4, 2) | kSigned), {"scvtf v2.4s, v1.4s"}},
      {"fcvti2f 2d unsigned", OP(ARMIR_OP_FCVTI2F, {C(1)}, {C(2)}, VA(4, 3)), {"ucvtf v2.2d, v1.2d"}},
      {"fcvtf2i scalar", OP(ARMIR_OP_FCVTF2I, {C(1)}, {C(2)}, VA(2, 2) | kSigned), {"fcvtzs s2, s1"}},
      {"fcvtf2i 2d", OP(ARMIR_OP_FCVTF2I, {C(1)}, {C(2)}, VA(4, 3) | kSigned), {"fcvtzs v2.2d, v1.2d"}},
      {"fcvtf2i 4s unsigned", OP(ARMIR_OP_FCVTF2I, {C(1)}, {C(2)}, VA(4, 2)), {"fcvtzu v2.4s, v1.4s"}},
      {"f32tof64", OP(ARMIR_OP_F32TOF64, {C(1)}, {C(2)}, VA(3, 2)), {"fcvt d2, s1"}},
      {"f64tof32", OP(ARMIR_OP_F64TOF32, {C(1)}, {C(2)}, VA(2, 3)), {"fcvt s2, d1"}},
      {"fcvtl scalar", OP(ARMIR_OP_FCVTL, {C(1)}, {C(2)}, VA(2, 2)), {"fcvt d2, s1"}},
      {"fcvtl 2d", OP(ARMIR_OP_FCVTL, {C(1)}, {C(2)}, VA(3, 2)), {"fcvtl v2.2d, v1.2s"}},
      {"fcvtn scalar", OP(ARMIR_OP_FCVTN, {C(1)}, {C(2)}, VA(3, 3)), {"fcvt s2, d1"}},
      {"fcvtn 2s", OP(ARMIR_OP_FCVTN, {C(1)}, {C(2)}, VA(4, 3)), {"fcvtn v2.2s, v1.2d"}},
      // Rounding, every mode, scalar and vector.
      {"fround a", OP(ARMIR_OP_FROUND, {C(1)}, {C(2)}, VA(3, 3) | Round(0)), {"frinta d2, d1"}},
      {"fround n", OP(ARMIR_OP_FROUND, {C(1)}, {C(2)}, VA(2, 2) | Round(1)), {"frintn s2, s1"}},
      {"fround p", OP(ARMIR_OP_FROUND, {C(1)}, {C(2)}, VA(3, 3) | Round(2)), {"frintp d2, d1"}},
      {"fround m", OP(ARMIR_OP_FROUND, {C(1)}, {C(2)}, VA(3, 3) | Round(3)), {"frintm d2, d1"}},
      {"fround z", OP(ARMIR_OP_FROUND, {C(1)}, {C(2)}, VA(3, 3) | Round(4)), {"frintz d2, d1"}},
      {"fround i", OP(ARMIR_OP_FROUND, {C(1)}, {C(2)}, VA(2, 2) | Round(5)), {"frinti s2, s1"}},
      {"fround a 4s", OP(ARMIR_OP_FROUND, {C(1)}, {C(2)}, VA(4, 2) | Round(0)), {"frinta v2.4s, v1.4s"}},
      {"fround n 2d", OP(ARMIR_OP_FROUND, {C(1)}, {C(2)}, VA(4, 3) | Round(1)), {"frintn v2.2d, v1.2d"}},
      {"fround p 4s", OP(ARMIR_OP_FROUND, {C(1)}, {C(2)}, VA(4, 2) | Round(2)), {"frintp v2.4s, v1.4s"}},
      {"fround m 2s", OP(ARMIR_OP_FROUND, {C(1)}, {C(2)}, VA(3, 2) | Round(3)), {"frintm v2.2s, v1.2s"}},
      {"fround z 2d", OP(ARMIR_OP_FROUND, {C(1)}, {C(2)}, VA(4, 3) | Round(4)), {"frintz v2.2d, v1.2d"}},
      {"fround i 4s", OP(ARMIR_OP_FROUND, {C(1)}, {C(2)}, VA(4, 2) | Round(5)), {"frinti v2.4s, v1.4s"}},
      // Compares and selects.
      {"fcmp d", OP(ARMIR_OP_FCMP, {C(1), C(31)}, {F}, VA(3, 3)), {"fcmp d1, d31"}},
      {"fcmp s", OP(ARMIR_OP_FCMP, {C(1), C(2)}, {F}, VA(2, 2)), {"fcmp s1, s2"}},
      {"fcsel eq", OP(ARMIR_OP_FCSEL, {C(1), C(2), F}, {C(3)}, VA(3, 3) | Cond(ARMIR_EQ)), {"fcsel d3, d1, d2, eq"}},
      {"fcsel cs s", OP(ARMIR_OP_FCSEL, {C(1), C(2), F}, {C(3)}, VA(2, 2) | Cond(ARMIR_CS)), {"fcsel s3, s1, s2, cs"}},
      {"fcsel always", OP(ARMIR_OP_FCSEL, {C(1), C(2), F}, {C(3)}, VA(3, 3)), {"fcsel d3, d1, d2, al"}},
      {"flags2rr", OP(ARMIR_OP_FLAGS2RR, {F}, {R(4), R(5)}),
       {"mov w4, #0x47", "mov w5, #2", "csel w4, w5, w4, gt", "mov w5, #3", "csel w4, w5, w4, mi", "mov w5, #0x42",
        "csel w4, w5, w4, eq"}},
      {"flags2fr", OP(ARMIR_OP_FLAGS2FR, {F}, {R(0), R(10)}),
       {"mov w0, #0x89", "mov w10, #0x50", "csel w0, w10, w0, gt", "mov w10, #0x48", "csel w0, w10, w0, mi",
        "mov w10, #1", "csel w0, w10, w0, eq"}},
      {"fd2ss", OP(ARMIR_OP_FD2SS, {C(1)}, {C(2), C(3)}), {"mov v2.s[0], v1.s[0]", "mov v3.s[0], v1.s[1]"}},
      {"fd2ss in place", OP(ARMIR_OP_FD2SS, {C(1)}, {C(1), C(3)}), {"mov v3.s[0], v1.s[1]"}},
      {"fd2ss second in place", OP(ARMIR_OP_FD2SS, {C(1)}, {C(2), C(1)}),
       {"mov v2.s[0], v1.s[0]", "mov v1.s[0], v1.s[1]"}},
      {"fss2d", OP(ARMIR_OP_FSS2D, {C(1), C(2)}, {C(3)}), {"mov v3.s[1], v2.s[0]", "mov v3.s[0], v1.s[0]"}},
      {"fss2d in place", OP(ARMIR_OP_FSS2D, {C(3), C(2)}, {C(3)}), {"mov v3.s[1], v2.s[0]"}},
      {"fss2d over the second", OP(ARMIR_OP_FSS2D, {C(1), C(3)}, {C(3)}),
       {"mov v3.s[1], v3.s[0]", "mov v3.s[0], v1.s[0]"}},
      {"vmsr", OP(ARMIR_OP_VMSR, {R(9)}, {}), {"msr fpcr, x9"}},
      {"vmrs", OP(ARMIR_OP_VMRS, {}, {R(9)}), {"mrs x9, fpsr"}},
      // The vector moves the conversions are made of.
      {"vmov", OP(ARMIR_OP_VMOV, {C(1)}, {C(2)}, VA(4, 4)), {"mov v2.16b, v1.16b"}},
      {"vmov onto itself", OP(ARMIR_OP_VMOV, {C(2)}, {C(2)}, VA(4, 4)), {}},
      {"vsetel d", OP(ARMIR_OP_VSETEL, {C(1), C(16)}, {C(16)}, VA(4, 3)), {"mov v16.d[0], v1.d[0]"}},
      {"vsetel s moved", OP(ARMIR_OP_VSETEL, {C(1), C(17)}, {C(16)}, VA(4, 2)),
       {"mov v16.16b, v17.16b", "mov v16.s[0], v1.s[0]"}},
      {"vsetel exchanged", OP(ARMIR_OP_VSETEL, {C(16), C(17)}, {C(16)}, VA(4, 2)),
       {"eor v16.16b, v16.16b, v17.16b", "eor v17.16b, v17.16b, v16.16b", "eor v16.16b, v16.16b, v17.16b",
        "mov v16.s[0], v17.s[0]"}},
      {"vgetel lane 1", OP(ARMIR_OP_VGETEL, {C(1)}, {C(2)}, VA(4, 3, 1)), {"mov d2, v1.d[1]"}},
      {"vgetel lane 3", OP(ARMIR_OP_VGETEL, {C(1)}, {C(2)}, VA(4, 2, 3)), {"mov s2, v1.s[3]"}},
      {"vr2m d", OP(ARMIR_OP_VR2M, {R(7)}, {C(2)}, VA(3, 3)), {"fmov d2, x7"}},
      {"vr2m s", OP(ARMIR_OP_VR2M, {R(7)}, {C(2)}, VA(2, 2)), {"fmov s2, w7"}},
      {"vr2m lane 1", OP(ARMIR_OP_VR2M, {R(7), C(2)}, {C(2)}, VA(4, 3, 1)), {"mov v2.d[1], x7"}},
      {"vr2m byte kept", OP(ARMIR_OP_VR2M, {R(7), C(3)}, {C(2)}, VA(4, 0, 15)),
       {"mov v2.16b, v3.16b", "mov v2.b[15], w7"}},
      {"vm2r w", OP(ARMIR_OP_VM2R, {C(1)}, {R(2)}, VA(2, 2) | kT32), {"mov w2, v1.s[0]"}},
      {"vm2r x lane 1", OP(ARMIR_OP_VM2R, {C(1)}, {R(2)}, VA(4, 3, 1)), {"mov x2, v1.d[1]"}},
      {"vm2r signed", OP(ARMIR_OP_VM2R, {C(1)}, {R(2)}, VA(4, 2, 3) | kSigned), {"smov x2, v1.s[3]"}},
      {"vm2r halfword", OP(ARMIR_OP_VM2R, {C(1)}, {R(2)}, VA(4, 1, 7) | kT32), {"umov w2, v1.h[7]"}},
      {"vr2mdup 4s", OP(ARMIR_OP_VR2MDUP, {R(1)}, {C(2)}, VA(4, 2)), {"dup v2.4s, w1"}},
      {"vr2mdup 2d", OP(ARMIR_OP_VR2MDUP, {R(1)}, {C(2)}, VA(4, 3)), {"dup v2.2d, x1"}},
      {"vmovl signed", OP(ARMIR_OP_VMOVL, {C(1)}, {C(2)}, VA(3, 2) | kSigned), {"sshll v2.2d, v1.2s, #0"}},
      {"vmovl unsigned", OP(ARMIR_OP_VMOVL, {C(1)}, {C(2)}, VA(3, 1)), {"ushll v2.4s, v1.4h, #0"}},
      {"vmovimm zero d", OP(ARMIR_OP_VMOVIMM, {t->L(0)}, {C(2)}, VA(3, 3)), {"movi v2.8b, #0"}},
      {"vmovimm ones q", OP(ARMIR_OP_VMOVIMM, {t->L(~0ull)}, {C(2)}, VA(4, 4)), {"movi v2.2d, #0xffffffffffffffff"}},
      {"vmovimm 1.0 d", OP(ARMIR_OP_VMOVIMM, {t->L(0x3FF0000000000000)}, {C(2)}, VA(3, 3)), {"fmov d2, #1.0"}},
      {"vmovimm -31.0 d", OP(ARMIR_OP_VMOVIMM, {t->L(0xC03F000000000000)}, {C(2)}, VA(3, 3)), {"fmov d2, #-31.0"}},
      {"vmovimm 0.125 s", OP(ARMIR_OP_VMOVIMM, {t->L(0x3E000000)}, {C(2)}, VA(2, 2)), {"fmov s2, #0.125"}},
      {"vmovimm -1.9375 s", OP(ARMIR_OP_VMOVIMM, {t->L(0xBFF80000)}, {C(2)}, VA(2, 2)), {"fmov s2, #-1.9375"}},
  };
  // The table is a static local, filled on the first call, so the reference stays valid after the
  // return. Its floating-point immediates include the ends of what fmov can encode, 0.125 and 31.0
  // in magnitude, and 1.9375, which needs all four fraction bits.
  return cases;
}

#ifdef ZT_AARCH64_AS
// Built only where a cross assembler is configured; the refusal test below needs none and is built
// either way.
TEST_F(GenFpTest, WordsAgreeWithTheAssembledListing) {
  // Running the table from this fixture is what makes the cast inside OP valid. A new form is
  // covered by adding a row, without touching the test.
  ExpectWordsAsAssembled(Cases());
}
#endif

// Opers without words refuse the region instead of leaving an operation out of the code.
TEST_F(GenFpTest, FormsWithoutWordsRefuseTheRegion) {
  // Mode 6 is one past the last mode that has a row. Registers and sizes equal those of the
  // accepted "fround a" row, so only the mode can be the ground for refusing. The message names
  // the oper and not the mode.
  EXPECT_STREQ(Refusal([&] { Gen(Make(ARMIR_OP_FROUND, {C(1)}, {C(2)}, VA(3, 3) | Round(6))); }),
               "Unsupported FP oper: fround");
  // Starts the region state over, so that the next oper does not meet what the refusal left
  // behind.
  state_.init(image(), &region_);
  // Here the opcode itself has no words. The accepted way from a general to a vector register in
  // the table is vr2m, which with VA(3, 3) gives fmov d2, x7.
  EXPECT_STREQ(Refusal([&] { Gen(Make(ARMIR_OP_FMOV64, {R(1)}, {C(2)})); }), "Unsupported FP oper: fmov64");
  state_.init(image(), &region_);
  // The same for a conversion into a general register; the table's rows for that direction use
  // ftoi, with size and rounding given as attributes.
  EXPECT_STREQ(Refusal([&] { Gen(Make(ARMIR_OP_F64TOS32, {C(1)}, {R(2)})); }), "Unsupported FP oper: f64tos32");
  // Starts over for the last refusal. flags2fr loads each candidate value into its second
  // destination and selects it into the first. With w3 in both roles, the mov of 0x50 would
  // overwrite the 0x89 already there, and the csel would have two equal inputs.
  state_.init(image(), &region_);
  // A two-destination oper whose destinations share a register has no scratch.
  EXPECT_STREQ(Refusal([&] { Gen(Make(ARMIR_OP_FLAGS2FR, {F}, {R(3), R(3)})); }),
               "armopt_GenFpOper: no scratch register: flags2fr");
  // Leaves the fixture with a freshly started region, not a refused one, when the test ends.
  state_.init(image(), &region_);
}

}  // namespace
