// The lane and shift encoders against aarch64-linux-gnu-as, word for word; and the code the
// packed permutation lowerings choose, as aarch64-linux-gnu-objdump reads it: which lane
// maps become one or two instructions, which fall back to one INS per lane, and when the
// byte shuffle's index mask is loaded.
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/qbarm_encode_lanes.h"
#include "mapper/qbarm_macrocall.h"
#include "mapper/qbarm_mapinsn.h"
#include "mapper/qbarm_packedperm.h"
#include "mapper/qbarm_state.h"
#include "mapper/tests/zt_asm_cases.h"
#include "mapper/tests/zt_binutils.h"
#include "mapper/tests/zt_mapper_box.h"

namespace {

using Case = zt_AsmCase;

const char* Arr(uint32_t lg, uint32_t q) {
  static const char* names[4][2] = {{"8b", "16b"}, {"4h", "8h"}, {"2s", "4s"}, {"1d", "2d"}};
  return names[lg & 3][q & 1];
}
const char kLetter[] = {'b', 'h', 's', 'd'};

TEST(QbarmPermAsm, ShiftByImmediateRows) {
  std::vector<Case> cases;
  for (uint32_t row = 0; row < kQbarmShiftImmRowCount; ++row) {
    const qbarm_ShiftImmRow& r = kQbarmShiftImmRows[row];
    const bool widening = row == kQbarmShiftSshll || row == kQbarmShiftUshll;
    const bool left = row == kQbarmShiftShl || row == kQbarmShiftSqshl || row == kQbarmShiftSli ||
                      row == kQbarmShiftSqshlu || row == kQbarmShiftUqshl || widening;
    for (uint32_t lg = 0; lg < 4; ++lg) {
      if (widening && lg == 3) continue;
      const uint32_t bits = 8u << lg;
      for (uint32_t q = 0; q < 2; ++q) {
        if (lg == 3 && q == 0) continue;  // no 1D vector form
        const uint32_t shifts[] = {left ? 0u : 1u, 1u, bits / 2, left ? bits - 1 : bits};
        for (uint32_t n : shifts) {
          const uint32_t immhb = left ? qbarm_ShiftLeftImmhb(1u << lg, n) : qbarm_ShiftRightImmhb(1u << lg, n);
          const uint32_t rd = n % 2 ? 31 : 0, rn = n % 3 ? 17 : 1;
          if (widening)
            cases.push_back({zt_Fmt("%s%s v%u.%s, v%u.%s, #%u", r.mnemonic, q ? "2" : "", rd,
                                    Arr(lg + 1, 1), rn, Arr(lg, q), n),
                             qbarm_SimdShiftImmWord(row, q, immhb, rn, rd)});
          else
            cases.push_back({zt_Fmt("%s v%u.%s, v%u.%s, #%u", r.mnemonic, rd, Arr(lg, q), rn, Arr(lg, q), n),
                             qbarm_SimdShiftImmWord(row, q, immhb, rn, rd)});
        }
      }
    }
  }
  // The register-count clamp of the shift lowering, as its words are known.
  EXPECT_EQ(qbarm_SimdShiftImmWord(kQbarmShiftUqshl, 1, qbarm_ShiftLeftImmhb(8, 57), 0, 0), 0x6F797400u);
  EXPECT_EQ(qbarm_SimdShiftImmWord(kQbarmShiftUshr, 1, qbarm_ShiftRightImmhb(8, 57), 0, 0), 0x6F470400u);
  zt_ExpectAssemblesTo(cases);
}

TEST(QbarmPermAsm, ElementMovesTableLookupAndAcrossLanes) {
  std::vector<Case> cases;
  for (uint32_t lg = 0; lg < 4; ++lg) {
    const uint32_t e = 1u << lg;
    for (uint32_t i = 0; i < 16 / e; ++i) {
      const uint32_t r = i % 2 ? 30 : 3;
      cases.push_back({zt_Fmt("ins v%u.%c[%u], %c%u", 31 - r, kLetter[lg], i, lg == 3 ? 'x' : 'w', r),
                       qbarm_InsGeneralWord(e, i, r, 31 - r)});
      cases.push_back({zt_Fmt("umov %c%u, v%u.%c[%u]", lg == 3 ? 'x' : 'w', r, 31 - r, kLetter[lg], i),
                       qbarm_UmovElementWord(e, i, 31 - r, r)});
      cases.push_back({zt_Fmt("dup %c%u, v%u.%c[%u]", kLetter[lg], r, 31 - r, kLetter[lg], i),
                       qbarm_DupScalarWord(e, i, 31 - r, r)});
      for (uint32_t q = 0; q < 2; ++q)
        if (!(lg == 3 && q == 0))
          cases.push_back({zt_Fmt("dup v%u.%s, v%u.%c[%u]", r, Arr(lg, q), 31 - r, kLetter[lg], i),
                           qbarm_DupElementWord(q ? 16 : 8, e, i, 31 - r, r)});
    }
  }
  for (uint32_t v : {8u, 16u})
    cases.push_back({zt_Fmt("tbl v1.%s, {v30.16b}, v17.%s", v == 16 ? "16b" : "8b", v == 16 ? "16b" : "8b"),
                     qbarm_TblWord(v, 30, 17, 1)});
  cases.push_back({"smaxv s31, v2.4s", qbarm_SmaxvWord(2, 31)});
  zt_ExpectAssemblesTo(cases);
}

// ---- The lowerings' code -----------------------------------------------------------------

zt_MapperBox gBox;

// objdump's lines for the words the lowering emitted, registers as the caches chose them.
std::vector<std::string> Listing() {
  std::vector<uint32_t> words(gBox.s.mainLength_ / 4);
  memcpy(words.data(), gBox.main, words.size() * 4);
  return zt_Disassemble(words);
}
std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// pmov of four 32-bit lanes: lane k from (second operand?, lane); op1 XMM1 (V17), op2 XMM0
// (V16) or absent, result XMM0.
struct Lane {
  uint32_t second, lane;
};
std::vector<std::string> MapPmov(qir_Arg op1, qir_Arg op2, qir_Arg res, std::vector<Lane> lanes,
                                 uint32_t e = 4) {
  gBox.Reset();
  uint64_t map = 0;
  for (uint32_t k = 0; k < lanes.size(); ++k) map |= uint64_t(lanes[k].second | lanes[k].lane << 1) << (4 * k);
  const uint16_t fmt = uint16_t(4 | __builtin_ctz(e) << 3);
  qir_Oper* o = gBox.Add(QIR_PMOV, op1, op2, res);
  o->op3_ = qir_MakeLiteral(&gBox.block, fmt | map << 32);
  o->extra_ = fmt;
  EXPECT_EQ(qbarm_MapQirPMov(o, &gBox.s), 1u);
  return Listing();
}

const qir_Arg X0 = qir_ArgSimdG(0), X1 = qir_ArgSimdG(1);

TEST(QbarmPermAsm, LaneMapsThatBecomeOneOrTwoInstructions) {
  const struct {
    const char* what;
    qir_Arg op2;
    std::vector<Lane> lanes;
    std::vector<std::string> code;
  } cases[] = {
      {"copy", kQirNoArg, {{0, 0}, {0, 1}, {0, 2}, {0, 3}}, {"mov v16.16b, v17.16b"}},
      {"broadcast lane 2", kQirNoArg, {{0, 2}, {0, 2}, {0, 2}, {0, 2}}, {"dup v16.4s, v17.s[2]"}},
      {"reverse", kQirNoArg, {{0, 3}, {0, 2}, {0, 1}, {0, 0}},
       {"rev64 v0.4s, v17.4s", "ext v16.16b, v0.16b, v0.16b, #8"}},
      {"swap halves", kQirNoArg, {{0, 2}, {0, 3}, {0, 0}, {0, 1}}, {"ext v16.16b, v17.16b, v17.16b, #8"}},
      {"rotate by one", kQirNoArg, {{0, 1}, {0, 2}, {0, 3}, {0, 0}}, {"ext v16.16b, v17.16b, v17.16b, #4"}},
      {"rotate by three", kQirNoArg, {{0, 3}, {0, 0}, {0, 1}, {0, 2}}, {"ext v16.16b, v17.16b, v17.16b, #12"}},
      {"duplicate low half", kQirNoArg, {{0, 0}, {0, 1}, {0, 0}, {0, 1}}, {"zip1 v16.2d, v17.2d, v17.2d"}},
      {"duplicate even lanes", kQirNoArg, {{0, 0}, {0, 0}, {0, 2}, {0, 2}}, {"trn1 v16.4s, v17.4s, v17.4s"}},
      {"duplicate odd lanes", kQirNoArg, {{0, 1}, {0, 1}, {0, 3}, {0, 3}}, {"trn2 v16.4s, v17.4s, v17.4s"}},
      {"unpack low", kQirNoArg, {{0, 0}, {0, 0}, {0, 1}, {0, 1}}, {"zip1 v16.4s, v17.4s, v17.4s"}},
      // Two operands: op2 is the result register V16.
      {"movlhps", X0, {{1, 0}, {1, 1}, {0, 0}, {0, 1}}, {"zip1 v16.2d, v16.2d, v17.2d"}},
      {"movhlps", X0, {{0, 2}, {0, 3}, {1, 2}, {1, 3}}, {"zip2 v16.2d, v17.2d, v16.2d"}},
      {"unpcklps", X0, {{1, 0}, {0, 0}, {1, 1}, {0, 1}}, {"zip1 v16.4s, v16.4s, v17.4s"}},
      {"unpckhps", X0, {{1, 2}, {0, 2}, {1, 3}, {0, 3}}, {"zip2 v16.4s, v16.4s, v17.4s"}},
      {"palignr 4", X0, {{0, 1}, {0, 2}, {0, 3}, {1, 0}}, {"ext v16.16b, v17.16b, v16.16b, #4"}},
      {"palignr 12", X0, {{0, 3}, {1, 0}, {1, 1}, {1, 2}}, {"ext v16.16b, v17.16b, v16.16b, #12"}},
      {"movss", X0, {{0, 0}, {1, 1}, {1, 2}, {1, 3}}, {"mov v16.s[0], v17.s[0]"}},
      {"blend lanes 1 and 3", X0, {{1, 0}, {0, 1}, {1, 2}, {0, 3}},
       {"mov v16.s[1], v17.s[1]", "mov v16.s[3], v17.s[3]"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Join(MapPmov(X1, c.op2, X0, c.lanes)), Join(c.code)) << c.what;
}

TEST(QbarmPermAsm, LaneMapsThatFallBackToOneInsertPerLane) {
  // shufps with lanes from both operands in no special order: built in a temporary.
  EXPECT_EQ(Join(MapPmov(X1, X0, X0, {{1, 3}, {1, 0}, {0, 2}, {0, 1}})),
            Join({"mov v0.s[0], v16.s[3]", "mov v0.s[1], v16.s[0]", "mov v0.s[2], v17.s[2]",
                  "mov v0.s[3], v17.s[1]", "mov v16.16b, v0.16b"}));
  // A single-source shuffle into another register: built in the result directly.
  EXPECT_EQ(Join(MapPmov(X1, kQirNoArg, X0, {{0, 1}, {0, 0}, {0, 3}, {0, 3}})),
            Join({"mov v16.s[0], v17.s[1]", "mov v16.s[1], v17.s[0]", "mov v16.s[2], v17.s[3]",
                  "mov v16.s[3], v17.s[3]"}));
  // In place: a copy, then only the lanes that move.
  EXPECT_EQ(Join(MapPmov(X0, kQirNoArg, X0, {{0, 1}, {0, 0}, {0, 2}, {0, 3}})),
            Join({"mov v0.16b, v16.16b", "mov v16.s[0], v0.s[1]", "mov v16.s[1], v0.s[0]"}));
  // pshuflw: eight 16-bit lanes, the upper four in place.
  EXPECT_EQ(MapPmov(X1, kQirNoArg, X0, {{0, 3}, {0, 2}, {0, 1}, {0, 0}, {0, 4}, {0, 5}, {0, 6}, {0, 7}}, 2).size(), 8u);
}

// Two shuffles of one vector size load the index mask once; a macrocall in between ends its
// life, and the next shuffle loads it again.
TEST(QbarmPermAsm, ByteShuffleMaskIsKeptUntilAMacrocall) {
  gBox.Reset();
  auto shuffle = [&](uint32_t v) {
    qir_Oper* o = gBox.Add(QIR_PSHUFB, X1, qir_ArgSimdG(2), X0);
    o->extra_ = uint16_t(v == 16 ? 4 : 3);
    qbarm_MapQirPShufb(o, &gBox.s);
    qbarm_ReleaseTempRegs(&gBox.s);
  };
  shuffle(16);
  shuffle(16);
  EXPECT_EQ(Join(Listing()), Join({"movi v0.16b, #0x8f", "and v1.16b, v18.16b, v0.16b",
                                   "tbl v16.16b, {v17.16b}, v1.16b", "and v1.16b, v18.16b, v0.16b",
                                   "tbl v16.16b, {v17.16b}, v1.16b"}));
  shuffle(8);  // another vector size: another mask
  qbarm_EmitMacrocall(43, &gBox.s, false);  // "Popcnt": returns to the block
  const uint32_t before = gBox.s.mainLength_;
  shuffle(8);
  std::vector<std::string> all = Listing();
  std::vector<std::string> after(all.begin() + before / 4, all.end());
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), "movi v0.8b, #0x87");
  EXPECT_NE(Join(all).find("movi v0.8b, #0x87"), Join(all).rfind("movi v0.8b, #0x87"));
}

}  // namespace
