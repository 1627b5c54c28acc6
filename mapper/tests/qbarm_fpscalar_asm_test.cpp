// The scalar FP instruction words of the scalar floating-point lowering against
// aarch64-linux-gnu-as, word for word, over edge registers, both precisions, every
// condition and every conversion direction.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/qbarm_fpscalar.h"
#include "mapper/qbarm_state.h"
#include "mapper/tests/zt_asm_cases.h"

namespace {

using Case = zt_AsmCase;

const uint32_t kRegs[] = {0, 1, 17, 30};
const char* const kConds[16] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};

TEST(QbarmFpScalarAsm, CompareSelectAndMultiplyAdd) {
  std::vector<Case> cases;
  for (uint32_t type = 0; type < 2; ++type) {
    const char l = type ? 'd' : 's';
    for (uint32_t n : kRegs)
      for (uint32_t m : {0u, 31u}) {
        cases.push_back({zt_Fmt("fcmp %c%u, %c%u", l, n, l, m), qbarm_FcmpWord(type, n, m)});
        cases.push_back({zt_Fmt("fmadd %c%u, %c%u, %c%u, %c%u", l, m, l, n, l, 31 - m, l, n ^ 1),
                         qbarm_FmaddWord(type, n, 31 - m, n ^ 1, m)});
      }
    for (uint32_t n : kRegs) cases.push_back({zt_Fmt("fcmp %c%u, #0.0", l, n), qbarm_FcmpZeroWord(type, n)});
    for (uint32_t cond = 0; cond < 16; ++cond) {
      const uint32_t nzcv = (cond * 7) & 15;
      cases.push_back({zt_Fmt("fccmp %c%u, %c%u, #%u, %s", l, cond, l, 31 - cond, nzcv, kConds[cond]),
                       qbarm_FccmpWord(type, cond, 31 - cond, nzcv, cond)});
      cases.push_back({zt_Fmt("fcsel %c%u, %c%u, %c%u, %s", l, 31 - cond, l, cond, l, cond + 16, kConds[cond]),
                       qbarm_FcselWord(type, cond, cond + 16, cond, 31 - cond)});
    }
  }
  zt_ExpectAssemblesTo(cases);
}

TEST(QbarmFpScalarAsm, ConversionsBetweenFpAndGeneralRegisters) {
  std::vector<Case> cases;
  const struct {
    uint32_t conversion;
    const char* m;
    bool toGeneral;
  } ops[] = {{kQbarmFcvtzs, "fcvtzs", true}, {kQbarmFcvtzu, "fcvtzu", true},
             {kQbarmScvtf, "scvtf", false},  {kQbarmUcvtf, "ucvtf", false}};
  for (const auto& o : ops)
    for (uint32_t sf = 0; sf < 2; ++sf)
      for (uint32_t type = 0; type < 2; ++type)
        for (uint32_t r : kRegs) {
          const char g = sf ? 'x' : 'w', f = type ? 'd' : 's';
          const uint32_t other = 30 - r;
          cases.push_back({o.toGeneral ? zt_Fmt("%s %c%u, %c%u", o.m, g, r, f, other)
                                       : zt_Fmt("%s %c%u, %c%u", o.m, f, r, g, other),
                           qbarm_FpIntWord(o.conversion, sf, type, other, r)});
        }
  for (uint32_t r : kRegs) {
    cases.push_back({zt_Fmt("fmov s%u, w%u", r, 30 - r), qbarm_FpIntWord(kQbarmFmovToFp, 0, 0, 30 - r, r)});
    cases.push_back({zt_Fmt("fmov d%u, x%u", r, 30 - r), qbarm_FpIntWord(kQbarmFmovToFp, 1, 1, 30 - r, r)});
    cases.push_back({zt_Fmt("fmov w%u, s%u", r, 30 - r), qbarm_FpIntWord(kQbarmFmovToGeneral, 0, 0, 30 - r, r)});
    cases.push_back({zt_Fmt("fmov x%u, d%u", r, 30 - r), qbarm_FpIntWord(kQbarmFmovToGeneral, 1, 1, 30 - r, r)});
  }
  zt_ExpectAssemblesTo(cases);
}

TEST(QbarmFpScalarAsm, IntegerChecksOfTheIndefiniteRule) {
  std::vector<Case> cases;
  for (uint32_t r : kRegs) {
    cases.push_back({zt_Fmt("cmp x%u, w%u, sxtw", r, 30 - r), qbarm_CmpSxtwWord(r, 30 - r)});
    for (uint32_t cond = 0; cond < 14; ++cond) {
      cases.push_back({zt_Fmt("csinv w%u, w%u, wzr, %s", r, 30 - r, kConds[cond]),
                       qbarm_CsinvWord(0, 30 - r, 31, cond, r)});
      const uint32_t m = r == 30 ? 31 : r ^ 1;
      cases.push_back({zt_Fmt("csinv x%u, x%u, %s, %s", r, 30 - r,
                              m == 31 ? "xzr" : zt_Fmt("x%u", m).c_str(), kConds[cond]),
                       qbarm_CsinvWord(1, 30 - r, m, cond, r)});
    }
  }
  zt_ExpectAssemblesTo(cases);
}

}  // namespace

namespace {

// ---- Whole lowerings, as objdump reads them ----------------------------------------------

struct StateBox : zt_ListingBox {
  StateBox() {
    // V1 holds a value in vector register 3.
    s.regs_.vregs_[1] = {kQbarmVregVec16, 3};
    s.regs_.vec_.free_ &= ~uint64_t(8);
    s.regs_.vec_.virtual_ |= 8;
  }
  qir_Oper* Add(uint16_t opcode, qir_Arg op1, qir_Arg op2, qir_Arg res) {
    qir_Oper* o = &block.opers_[block.operCount_++];
    *o = {};
    o->opcode_ = opcode;
    o->op1_ = op1;
    o->op2_ = op2;
    o->res_ = res;
    return o;
  }
};
using Lines = std::vector<std::string>;
const qir_Arg kV1 = qir_MakeArg(QIR_ARG_V, 1);
const qir_Arg kRax = qir_ArgQG(QIR_QG_RAX);

TEST(QbarmFpScalarAsm, ConversionSequences) {
  {
    auto b = std::make_unique<StateBox>();
    qbarm_MapQirFToInt(b->Add(QIR_F64TOSI32, kV1, kQirNoArg, kRax), 8, 4, true, false, &b->s);
    EXPECT_EQ(b->Main(), (Lines{"frintx d0, d3", "fcvtzs w21, d0", "fcvtzs x0, d0", "cmp x0, w21, sxtw",
                                "fccmp d0, d0, #0x1, eq", "mov x0, #0x80000000", "csel w21, w0, w21, vs"}));
  }
  {
    auto b = std::make_unique<StateBox>();
    qbarm_MapQirFToInt(b->Add(QIR_F32TOSI32Z, kV1, kQirNoArg, kRax), 4, 4, true, true, &b->s);
    EXPECT_EQ(b->Main(), (Lines{"fcvtzs w21, s3", "cmn w21, #0x1", "fccmp s3, s3, #0x1, vc",
                                "mov x0, #0x80000000", "csel w21, w0, w21, vs"}));
  }
  {
    auto b = std::make_unique<StateBox>();
    qbarm_MapQirFToInt(b->Add(QIR_F64TOSI64Z, kV1, kQirNoArg, kRax), 8, 8, true, true, &b->s);
    EXPECT_EQ(b->Main(), (Lines{"fcvtzs x21, d3", "cmn x21, #0x1", "fccmp d3, d3, #0x1, vc",
                                "mov x0, #0x8000000000000000", "csel x21, x0, x21, vs"}));
  }
  {
    auto b = std::make_unique<StateBox>();
    qbarm_MapQirFToInt(b->Add(QIR_F32TOUI64Z, kV1, kQirNoArg, kRax), 4, 8, false, true, &b->s);
    EXPECT_EQ(b->Main(), (Lines{"frintz s0, s3", "fcvtzu x21, s3", "fcmp s0, #0.0", "csinv x21, x21, xzr, ge"}));
  }
}

TEST(QbarmFpScalarAsm, PfcmpForAZeroTestThenLahf) {
  auto b = std::make_unique<StateBox>();
  qir_Oper* p = b->Add(QIR_PFCMP, kV1, kV1, qir_MakeArg(QIR_ARG_V, 2));
  p->extra_ = qir_MakeSimdFormatArg(3, qir_SimdFormatArg::kPackTypeFloat, 0, 0, 0, 1);
  b->Add(QIR_CALCFLAGS, qir_ArgS(QIR_OCP_FCMP), qir_MakeArg(QIR_ARG_V, 2), kQirNoArg)->flagsMask_ = QIR_FLAG_Z;
  b->Add(QIR_LOADFLAGS, qir_MakeLiteral(&b->block, 0x80800), kQirNoArg, kRax);
  qbarm_MapQirPFCmp(p, &b->s);
  EXPECT_EQ(b->Main(), (Lines{"fcmp d3, d3", "mov x0, #0x0", "mov x1, #0x1", "csel x0, x1, x0, eq",
                              "mov x1, #0x89", "csel x0, x1, x0, vs", "mov x2, #0x47", "mov x3, #0x2",
                              "csel x2, x3, x2, gt", "mov x3, #0x3", "csel x2, x3, x2, mi",
                              "mov x3, #0x42", "csel x2, x3, x2, eq", "bfi x21, x2, #8, #8"}));
}

TEST(QbarmFpScalarAsm, SixteenByteAccesses) {
  auto b = std::make_unique<StateBox>();
  qbarm_MapQirFStore(b->Add(QIR_FSTORE64H, qir_ArgQG(QIR_QG_RDI), kV1, kQirNoArg), 16, true, &b->s);
  qbarm_MapQirFLoad(b->Add(QIR_FLOAD64H, qir_ArgQG(QIR_QG_RSI), kQirNoArg, qir_MakeArg(QIR_ARG_V, 2)), 16,
                    true, &b->s);
  EXPECT_EQ(b->Main(), (Lines{"str q3, [x24]", "ldr q0, [x25]"}));
}

}  // namespace
