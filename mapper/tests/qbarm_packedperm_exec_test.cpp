// Packed compares, shifts, lane moves, lane maps, byte shuffles, sign masks and all-lanes
// tests mapped and run under the AArch64 CPU, against the results the host x86 CPU's
// SSE/SSSE3/SSE4 instructions gave for the same inputs (the table of zt_simd_perm_oracle.c).
// The test plays the front end: it turns each x86 instruction into the QIR oper that
// carries it, in every operand arrangement the oper allows.
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/tests/zt_perm_cases.h"
#include "mapper/tests/zt_simd_run.h"

namespace {

using namespace zt_perm;

zt_SimdRunner& Runner() {
  static zt_SimdRunner r;
  return r;
}

std::string Hex(const uint64_t (&v)[2]) {
  char buf[40];
  snprintf(buf, sizeof buf, "%016lx:%016lx", v[1], v[0]);
  return buf;
}

// Runs every entry whose name is in `names` in all its arrangements; returns the number of
// (form, input) runs.
uint32_t RunEntries(std::initializer_list<const char*> names) {
  zt_SimdRunner& r = Runner();
  uint32_t runs = 0, failures = 0;
  for (const auto& [key, cases] : Table()) {
    bool wanted = false;
    for (const char* n : names) wanted = wanted || std::get<0>(key) == n;
    if (!wanted) continue;
    for (int arr = 0;; ++arr) {
      r.Begin();
      const Form f = Build(r, key, arr);
      if (!f.ok) break;
      const std::string where = std::get<0>(key) + " " + std::to_string(std::get<1>(key)) + " " +
                                std::to_string(std::get<2>(key)) + " arrangement " + std::to_string(arr);
      if (r.Map() != kQbarmMapOk) {
        ADD_FAILURE() << where << ": not mapped";
        continue;
      }
      for (const Case& c : cases) {
        zt_SimdState in{};
        for (uint32_t k = 0; k < 16; ++k) memset(in.xmm[k], int(0x30 + k), 16);
        memcpy(in.xmm[1], f.bIntoA ? c.b : c.a, 16);
        memcpy(in.xmm[2], c.b, 16);
        in.gpr[QIR_QG_RAX] = c.b[0];
        in.gpr[QIR_QG_RBX] = 0x5555555555555555ull;
        const zt_SimdState out = r.Run(in);
        ++runs;
        uint64_t got[2];
        memcpy(got, out.xmm[f.reg], 16);
        bool same;
        switch (f.out) {
          case Out::kXmm: same = got[0] == c.r[0] && got[1] == c.r[1]; break;
          case Out::kXmmLow: same = got[0] == c.r[0]; break;
          default:
            got[0] = out.gpr[QIR_QG_RBX];
            got[1] = 0;
            same = got[0] == c.r[0];
            break;
        }
        // Every register the form does not write keeps its value.
        for (uint32_t k = 0; k < 16; ++k)
          if (!(f.out != Out::kGpr && k == f.reg) && memcmp(out.xmm[k], in.xmm[k], 16) != 0) {
            same = false;
            ADD_FAILURE() << where << ": XMM" << k << " changed";
          }
        if (!same && failures++ < 30)
          ADD_FAILURE() << where << ": a " << Hex(c.a) << " b " << Hex(c.b) << " want " << Hex(c.r)
                        << " got " << Hex(got);
      }
    }
  }
  EXPECT_EQ(failures, 0u);
  return runs;
}

TEST(PackedPermExec, TableIsThere) {
  ASSERT_FALSE(Table().empty()) << ZT_PERM_TABLE;
}

TEST(PackedPermExec, IntegerAndFloatCompares) {
  EXPECT_GT(RunEntries({"pcmpeq", "pcmpgt", "pcmpx", "pcmpz", "cmpp", "cmps", "cmpz"}), 2200u);
}

TEST(PackedPermExec, ShiftsByImmediateAndByRegister) {
  EXPECT_GT(RunEntries({"pshifti", "pshiftr", "pshiftw"}), 1500u);
}

TEST(PackedPermExec, LaneMoves) {
  EXPECT_GT(RunEntries({"ins", "bcast", "ext", "l2", "l2v", "l3"}), 900u);
}

TEST(PackedPermExec, LaneMapsOfTheX86Shuffles) {
  EXPECT_GT(RunEntries({"pshufd", "shufps", "pshuflw", "pshufhw", "shufpd", "blendps", "blendpd",
                        "palignr", "unpcklps", "unpckhps", "unpcklpd", "unpckhpd", "movlhps",
                        "movhlps", "movss", "movsd", "movsldup", "movshdup"}),
            3000u);
}

TEST(PackedPermExec, ByteShufflesSignMasksAndAllLanesTests) {
  EXPECT_GT(RunEntries({"pshufb", "signmask", "pbcmp"}), 600u);
}

// pcmpeqb, pmovmskb and test of the mask, as a string scan's chunk test: the mask of the
// compare lanes is tested by UMAXP first and its exact value skipped when nothing matched, so
// rbx must be the exact mask on both ways: no match, a match in either half, at the edges of
// the halves, everywhere. A mask of lanes that no compare made (a shift's) and a mask that is
// not tested next keep the plain sequence.
TEST(PackedPermExec, SignMaskOfCompareLanesTestedAgainstZero) {
  zt_SimdRunner& r = Runner();
  auto cbzCount = [&] {
    uint32_t n = 0;
    for (uint32_t i = 0; i < r.codeWords(); ++i) n += (r.code()[i] & 0xFF000000u) == 0xB4000000u;
    return n;
  };
  const qir_Arg test = qir_ArgS(QIR_OCP_LOGIC8 + 2);
  r.Begin();
  r.Emit(QIR_PCMP, Fmt(16, 1), X(1), X(2), kQirNoArg, X(3));
  r.Emit(QIR_PSIGNMASK, Fmt(16, 1), X(3), kQirNoArg, kQirNoArg, kRbx);
  r.Emit(QIR_CALCFLAGS, 0, test, kRbx, kQirNoArg, kQirNoArg);
  ASSERT_EQ(r.Map(), kQbarmMapOk);
  EXPECT_EQ(cbzCount(), 1u);
  static const std::vector<uint32_t> kMatches[] = {{}, {0}, {7}, {8}, {15}, {3, 12}, {0, 1, 2, 3, 4, 5, 6, 7},
                                                   {8, 9, 10, 11, 12, 13, 14, 15}};
  for (const auto& matches : kMatches) {
    for (const bool all : {false, true}) {
      zt_SimdState in{};
      uint32_t want = 0;
      for (uint32_t i = 0; i < 16; ++i) {
        in.xmm[1][i] = uint8_t(0x41 + i);
        in.xmm[2][i] = uint8_t(0x61 + i);
      }
      for (uint32_t i : matches) in.xmm[2][i] = in.xmm[1][i], want |= 1u << i;
      if (all) memcpy(in.xmm[2], in.xmm[1], 16), want = 0xFFFF;
      in.gpr[QIR_QG_RBX] = 0x5555555555555555ull;
      const zt_SimdState out = r.Run(in);
      EXPECT_EQ(out.gpr[QIR_QG_RBX], want) << matches.size() << " matches, all " << all;
    }
  }
  // Lanes of a shift: a byte may be anything, so its top bit alone says what the mask holds.
  r.Begin();
  r.Emit(QIR_PSHIFT, Fmt(16, 2, 0, 1), X(1), qir_ArgS(1), kQirNoArg, X(3));
  r.Emit(QIR_PSIGNMASK, Fmt(16, 1), X(3), kQirNoArg, kQirNoArg, kRbx);
  r.Emit(QIR_CALCFLAGS, 0, test, kRbx, kQirNoArg, kQirNoArg);
  ASSERT_EQ(r.Map(), kQbarmMapOk);
  EXPECT_EQ(cbzCount(), 0u);
  r.Begin();
  r.Emit(QIR_PCMP, Fmt(16, 1), X(1), X(2), kQirNoArg, X(3));
  r.Emit(QIR_PSIGNMASK, Fmt(16, 1), X(3), kQirNoArg, kQirNoArg, kRbx);
  ASSERT_EQ(r.Map(), kQbarmMapOk);
  EXPECT_EQ(cbzCount(), 0u);
}

// Two byte shuffles of one vector size share the index mask: one MOVI for both.
TEST(PackedPermExec, ConsecutiveByteShufflesLoadTheMaskOnce) {
  zt_SimdRunner& r = Runner();
  r.Begin();
  r.Emit(QIR_PSHUFB, Fmt(16, 1), X(1), X(2), kQirNoArg, X(3));
  r.Emit(QIR_PSHUFB, Fmt(16, 1), X(3), X(2), kQirNoArg, X(4));
  ASSERT_EQ(r.Map(), kQbarmMapOk);
  uint32_t movi = 0;
  for (uint32_t i = 0; i < r.codeWords(); ++i)
    if ((r.code()[i] & 0x9FF80C00u) == 0x0F000400u) ++movi;
  EXPECT_EQ(movi, 1u);
  zt_SimdState in{};
  for (uint32_t i = 0; i < 16; ++i) {
    in.xmm[1][i] = uint8_t(0xA0 + i);
    in.xmm[2][i] = uint8_t(i == 3 ? 0x85 : 15 - i);  // reverse, byte 3 cleared
  }
  const zt_SimdState out = r.Run(in);
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(out.xmm[3][i], i == 3 ? 0 : in.xmm[1][15 - i]) << i;
    EXPECT_EQ(out.xmm[4][i], i == 3 ? 0 : out.xmm[3][15 - i]) << i;
  }
}

}  // namespace
