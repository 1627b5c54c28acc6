// The scalar FP instruction words of the scalar floating-point lowering against
// aarch64-linux-gnu-as, word for word, over edge registers, both precisions, every
// condition and every conversion direction.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mapper/qbarm_fpscalar.h"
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
