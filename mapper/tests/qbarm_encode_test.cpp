// Code buffers, immediate encoders, patch kinds and start-up stubs, checked without
// executing generated code (both build trees).
#include <string.h>

#include <map>
#include <random>
#include <vector>

#include "tests/support/zt_test.h"

#include "cache/tc_stub.h"
#include "defs/msem_macrocall.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_macrocall.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_prolog.h"
#include "mapper/qbarm_stubs.h"
#include "mapper/tests/qbarm_bitmask.h"

namespace {

struct Buffers {
  alignas(8) uint8_t main[256];
  alignas(8) uint8_t comp[64];
  alignas(8) uint8_t relocs[qbarm_RelocListBytes(4)];
  alignas(8) uint8_t gaddr[qbarm_RelocListBytes(2)];
  qbarm_CodeBuffers b;
  explicit Buffers(uint32_t mainCap = sizeof main, uint32_t compCap = sizeof comp) {
    memset(main, 0xEE, sizeof main);
    memset(comp, 0xEE, sizeof comp);
    qbarm_InitCodeBuffers(&b, main, mainCap, comp, compCap, list(), 4,
                          reinterpret_cast<qbarm_RelocList*>(gaddr), 2);
  }
  qbarm_RelocList* list() { return reinterpret_cast<qbarm_RelocList*>(relocs); }
  uint32_t word(const uint8_t* p, unsigned i) {
    uint32_t w;
    memcpy(&w, p + 4 * i, 4);
    return w;
  }
};

std::vector<uint32_t> MovImmWords(uint64_t value) {
  Buffers t;
  qbarm_EmitMovImm64(value, 7, &t.b);
  std::vector<uint32_t> w;
  for (unsigned i = 0; i < t.b.mainLength_ / 4; ++i) w.push_back(t.word(t.main, i));
  return w;
}

TEST(QbarmBuffer, ModeSelectsTheBufferAndEachKeepsItsPlace) {
  Buffers t;
  qbarm_EmitWord(&t.b, 0x11111111);
  t.b.mode_ = 1;
  EXPECT_EQ(qbarm_CurrentCodeAddress(&t.b), t.comp);
  qbarm_EmitWord(&t.b, 0x22222222);
  qbarm_EmitWord(&t.b, 0x33333333);
  EXPECT_EQ(t.b.mainLength_, 4u);
  EXPECT_EQ(t.b.compLength_, 8u);
  t.b.mode_ = 7;  // any value but 1 means main code
  uint32_t* slot = qbarm_EmitPlaceholder(&t.b);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(slot), t.main + 4);
  *slot = 0x44444444;
  EXPECT_EQ(t.word(t.main, 0), 0x11111111u);
  EXPECT_EQ(t.word(t.main, 1), 0x44444444u);
  EXPECT_EQ(t.word(t.comp, 0), 0x22222222u);
  EXPECT_EQ(t.word(t.comp, 1), 0x33333333u);
  EXPECT_EQ(qbarm_CurrentCodeAddress(&t.b), t.main + 8);
  EXPECT_FALSE(qbarm_Overflowed(&t.b));
}

TEST(QbarmBuffer, OverflowIsStickyAndNeverWritesPastTheEnd) {
  for (int comp = 0; comp < 2; ++comp) {
    Buffers t(8, 8);
    t.b.mode_ = comp;
    for (int i = 0; i < 5; ++i) qbarm_EmitWord(&t.b, 0xABCD0000u + i);
    uint32_t* slot = qbarm_EmitPlaceholder(&t.b);
    *slot = 0xDEADBEEF;  // a late fill-in of a dropped placeholder lands nowhere
    EXPECT_TRUE(qbarm_Overflowed(&t.b));
    EXPECT_EQ(qbarm_CurrentCodeLength(&t.b), 8u);
    const uint8_t* buf = comp ? t.comp : t.main;
    EXPECT_EQ(t.word(buf, 1), 0xABCD0001u);
    for (unsigned i = 8; i < 64; ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
  }
  // A buffer whose capacity is not a multiple of 4 still takes no partial word.
  Buffers odd(6);
  qbarm_EmitWord(&odd.b, 1);
  qbarm_EmitWord(&odd.b, 2);
  EXPECT_EQ(odd.b.mainLength_, 4u);
  EXPECT_TRUE(qbarm_Overflowed(&odd.b));
  EXPECT_EQ(odd.main[4], 0xEE);
}

TEST(QbarmBuffer, RelocationListsCheckTheirCapacity) {
  Buffers t;
  for (int i = 0; i < 4; ++i) qbarm_EmitMacrocallAddress(10 + i, 2, &t.b);
  EXPECT_FALSE(qbarm_Overflowed(&t.b));
  EXPECT_EQ(t.list()->count, 4u);
  qbarm_EmitMacrocallAddress(99, 2, &t.b);
  EXPECT_TRUE(qbarm_Overflowed(&t.b));
  EXPECT_EQ(t.list()->count, 4u);
  EXPECT_EQ(t.list()->records()[3].target, 13);
  EXPECT_NE(qbarm_AppendReloc(&t.b, true), nullptr);
  EXPECT_NE(qbarm_AppendReloc(&t.b, true), nullptr);
  EXPECT_EQ(qbarm_AppendReloc(&t.b, true), nullptr);
}

TEST(QbarmEncode, FieldsAreMaskedToTheirWidth) {
  EXPECT_EQ(qbarm_MoveWideWord(2 | 4, 0x1FFFF, 32 + 5), qbarm_MoveWideWord(2, 0xFFFF, 5));
  EXPECT_EQ(qbarm_AddSubImmWord(3, 1, 1, 33, 0x7FFFF000u | 0x1ABC, 40),
            qbarm_AddSubImmWord(1, 1, 1, 1, 0xABC, 8));
  EXPECT_EQ(qbarm_LogicalImmWord(1, 5, 0, 0x3FFFF, 0), qbarm_LogicalImmWord(1, 1, 0, 0x1FFF, 0));
  EXPECT_EQ(qbarm_LdpStpXWord(1, 2, 31, -8 * 65, 0, 1), qbarm_LdpStpXWord(1, 2, 31, 8 * 63, 0, 1));
  // Row numbers past the table give the closing row, whose value is 0.
  EXPECT_EQ(qbarm_SimdThreeSameWord(1000, 16, 1, 2, 3), 0x4E200400u | 2 << 16 | 1 << 5 | 3);
}

TEST(QbarmLogicalImm, EdgeCases) {
  EXPECT_EQ(qbarm_EncodeLogicalImm(0, true), -1);
  EXPECT_EQ(qbarm_EncodeLogicalImm(0, false), -1);
  EXPECT_EQ(qbarm_EncodeLogicalImm(~0ull, true), -1);
  EXPECT_EQ(qbarm_EncodeLogicalImm(0xFFFFFFFFull, false), -1);
  EXPECT_EQ(qbarm_EncodeLogicalImm(0x5555555555555555ull, true), 60);  // 2-bit element
  EXPECT_EQ(qbarm_EncodeLogicalImm(0x00FF00FF00FF00FFull, true), 0x27);  // 16-bit element
  EXPECT_EQ(qbarm_EncodeLogicalImm(0x8000000000000001ull, true), 1 << 12 | 1 << 6 | 1);
  // Only the low 32 bits count for a 32-bit request.
  EXPECT_EQ(qbarm_EncodeLogicalImm(0x123456780000FFFFull, false),
            qbarm_EncodeLogicalImm(0x0000FFFF, false));
  uint32_t rot = 99;
  EXPECT_TRUE(qbarm_FindBitmaskRotation(0x81, 8, &rot));
  EXPECT_EQ(rot, 1u);
  EXPECT_FALSE(qbarm_FindBitmaskRotation(0x5, 8, &rot));
  EXPECT_EQ(qbarm_PackBitmaskImm(0x6, 4, 3), 0x38u | 3 << 6 | 1);
}

// Accepts exactly the legal patterns, with the canonical encoding, and refuses their
// one-bit neighbours and random values that are not patterns.
TEST(QbarmLogicalImm, AcceptsExactlyTheBitmaskPatterns) {
  std::mt19937_64 rng(12345);
  for (unsigned width : {32u, 64u}) {
    const auto all = zt_AllBitmaskImmediates(width);
    EXPECT_EQ(all.size(), width == 64 ? 5334u : 1302u);
    const uint64_t wmask = width == 64 ? ~0ull : 0xFFFFFFFFull;
    auto expect = [&](uint64_t v) {
      auto it = all.find(v & wmask);
      const int32_t want = it == all.end() ? -1 : int32_t(it->second);
      ASSERT_EQ(qbarm_EncodeLogicalImm(v, width == 64), want)
          << std::hex << "value 0x" << v << " width " << std::dec << width;
    };
    for (const auto& [v, imm] : all) {
      expect(v);
      for (unsigned b = 0; b < width; ++b) expect(v ^ (1ull << b));
    }
    for (int i = 0; i < 200000; ++i) expect(rng() & wmask);
  }
}

TEST(QbarmSimdModImm, EdgeCases) {
  struct Case {
    uint64_t value;
    uint32_t kind, imm8;
  } cases[] = {
      {0, 14, 0},
      {0x0000FF00FF0000FFull, 30, 41},
      {0x3FF0000000000000ull, 31, 0x70},
      {0x3F8000003F800000ull, 15, 0x70},
      {0x1200120012001200ull, 10, 0x12},
      {0x0000001200000012ull, 0, 0x12},
      {0xFFFFEDFFFFFFEDFFull, 18, 0x12},
      {0x00AB00AB00AB00ABull, 8, 0xAB},
      {0xFF54FF54FF54FF54ull, 24, 0xAB},
      {0x5454545454545454ull, 14, 0x54},
      {0x1234567812345678ull, 32, 0},
      {0x0012003400120034ull, 32, 0},
      {0x1234567800000000ull, 32, 0},
  };
  for (const auto& c : cases) {
    const uint64_t r = qbarm_EncodeSimdModImm(c.value);
    EXPECT_EQ(uint32_t(r), c.kind) << std::hex << c.value;
    EXPECT_EQ(uint32_t(r >> 32), c.imm8) << std::hex << c.value;
  }
}

TEST(QbarmMovImm64, SequencesFromTheHalfwordCounts) {
  struct Case {
    uint64_t value;
    std::vector<uint32_t> words;
  } cases[] = {
      {0, {0xD2800007}},
      {~0ull, {0x92800007}},
      // halfwords from the top 0, A, 0, B: MOVZ #B then MOVK #A, LSL #32
      {0x0000AAAA0000BBBBull, {0xD2800007 | 0xBBBB << 5, 0xF2C00007 | 0xAAAA << 5}},
      // all 0xFFFF but halfword 1: one MOVN of its complement, LSL #16
      {0xFFFFFFFF1234FFFFull, {0x92A00007 | (0xEDCB << 5)}},
      // a run of 32 ones from bit 16: one 64-bit ORR
      {0x0000FFFFFFFF0000ull,
       {0xB2000000 | zt_AllBitmaskImmediates(64).at(0x0000FFFFFFFF0000ull) << 10 | 0x3E0 | 7}},
      // a 32-bit pattern: the 32-bit ORR
      {0x00000000FF00FF00ull,
       {0x32000000 | zt_AllBitmaskImmediates(32).at(0xFF00FF00) << 10 | 0x3E0 | 7}},
      {0x123456789ABCDEF1ull,
       {0xD2800007 | 0xDEF1 << 5, 0xF2A00007 | 0x9ABC << 5, 0xF2C00007 | 0x5678 << 5,
        0xF2E00007 | 0x1234 << 5}},
      // one 0 and one 0xFFFF halfword: the MOVZ form
      {0x1234FFFF00005678ull,
       {0xD2800007 | 0x5678 << 5, 0xF2C00007 | 0xFFFF << 5, 0xF2E00007 | 0x1234 << 5}},
      {0xFFFF1234FFFF0000ull, {0x92800007 | 0xFFFF << 5, 0xF2C00007 | 0x1234 << 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(MovImmWords(c.value), c.words) << std::hex << c.value;
}

TEST(QbarmMovImm64, EverySixteenBitValueIsOneOrrOrOneMovz) {
  // The short way for values below 2^16 against the independent list of 32-bit bitmask
  // immediates: the ORR when the value is one of them, else the MOVZ.
  const auto& bitmasks = zt_AllBitmaskImmediates(32);
  for (uint64_t v = 1; v <= 0xFFFF; ++v) {
    const auto it = bitmasks.find(v);
    const uint32_t want = it != bitmasks.end() ? 0x32000000u | it->second << 10 | 0x3E0 | 7
                                               : 0xD2800007u | uint32_t(v) << 5;
    ASSERT_EQ(MovImmWords(v), std::vector<uint32_t>{want}) << std::hex << v;
  }
}

TEST(QbarmMovImm64, ValuesBelowTwoToThe32AreTheHalfwordWalksWords) {
  // Values below 2^32 that are no bitmask immediate take a short way; its words must be
  // those of the halfword walk: MOVZ of the lowest non-zero halfword, MOVK of the other, never
  // the inverted MOVN form (the two top halfwords are zero). Every pair of edge halfwords.
  const auto& bitmasks = zt_AllBitmaskImmediates(32);
  const uint32_t edges[] = {0, 1, 2, 0x7FFF, 0x8000, 0x8001, 0xFFFE, 0xFFFF, 0x1234, 0xABCD};
  uint32_t checked = 0;
  for (uint32_t hi : edges)
    for (uint32_t lo : edges) {
      const uint64_t v = uint64_t(hi) << 16 | lo;
      if (v == 0 || bitmasks.count(v) != 0) continue;
      std::vector<uint32_t> want;
      if (lo != 0) want.push_back(0xD2800007u | lo << 5);
      if (hi != 0) want.push_back((lo != 0 ? 0xF2A00007u : 0xD2A00007u) | hi << 5);
      ASSERT_EQ(MovImmWords(v), want) << std::hex << v;
      ++checked;
    }
  EXPECT_GT(checked, 60u);
  // Just above: bit 32 set goes the general way (MOVZ, then MOVK LSL #32).
  EXPECT_EQ(MovImmWords(0x100001234ull), (std::vector<uint32_t>{0xD2800007u | 0x1234 << 5, 0xF2C00007u | 1 << 5}));
}

// The value the words leave in X7, read with the architecture's rules for MOVZ, MOVK,
// MOVN and ORR (immediate, from the independent list of patterns); ~0 plus a failure
// for any other word.
uint64_t RunMovWords(const std::vector<uint32_t>& words) {
  static const auto decode = [](unsigned width) {
    std::map<uint32_t, uint64_t> back;
    for (const auto& [v, imm] : zt_AllBitmaskImmediates(width)) back.emplace(imm, v);
    return back;
  };
  static const std::map<uint32_t, uint64_t> orr32 = decode(32), orr64 = decode(64);
  uint64_t x = 0;
  for (uint32_t w : words) {
    EXPECT_EQ(w & 31, 7u) << std::hex << w;
    const uint32_t shift = 16 * ((w >> 21) & 3);
    const uint64_t imm16 = uint64_t((w >> 5) & 0xFFFF) << shift;
    if ((w & 0xFF800000u) == 0xD2800000u) {
      x = imm16;
    } else if ((w & 0xFF800000u) == 0xF2800000u) {
      x = (x & ~(uint64_t(0xFFFF) << shift)) | imm16;
    } else if ((w & 0xFF800000u) == 0x92800000u) {
      x = ~imm16;
    } else if ((w & 0x7F8003E0u) == 0x320003E0u) {
      const auto& table = (w >> 31) ? orr64 : orr32;
      const auto it = table.find((w >> 10) & 0x1FFF);
      if (it == table.end()) {
        ADD_FAILURE() << "ORR with no pattern " << std::hex << w;
        return ~0ull;
      }
      x = it->second;
    } else {
      ADD_FAILURE() << "not a move word " << std::hex << w;
      return ~0ull;
    }
  }
  return x;
}

TEST(QbarmMovImm64, OneOrrExactlyForThePatternsAndTheValueAlways) {
  // Every pattern of either width, its one-bit neighbours and random values of 32 and 64
  // bits: the words load the value, and they are one ORR exactly when the value is a pattern
  // (a 32-bit one below 2^32, which the 32-bit ORR zero-extends; 0 and ~0 have their MOVZ and
  // MOVN).
  const auto& all32 = zt_AllBitmaskImmediates(32);
  const auto& all64 = zt_AllBitmaskImmediates(64);
  auto check = [&](uint64_t v) {
    const std::vector<uint32_t> words = MovImmWords(v);
    ASSERT_EQ(RunMovWords(words), v) << std::hex << v;
    const bool pattern = v >> 32 == 0 ? all32.count(v) != 0 : all64.count(v) != 0;
    const bool orr = words.size() == 1 && (words[0] & 0x7F800000u) == 0x32000000u;
    ASSERT_EQ(orr, pattern) << std::hex << v;
  };
  for (const auto* all : {&all32, &all64})
    for (const auto& entry : *all) {
      check(entry.first);
      for (unsigned b = 0; b < 64; ++b) check(entry.first ^ (1ull << b));
    }
  std::mt19937_64 rng(777);
  for (int i = 0; i < 100000; ++i) {
    const uint64_t r = rng();
    check(r);
    check(r & 0xFFFFFFFFu);
    check(r & 0x00FFFFFFu);
  }
}

// Decoded branch destination of the word at p (B, BL, B.cond, CBZ/CBNZ).
uint64_t BranchTarget(const uint8_t* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  int64_t off;
  if ((w & 0x7C000000) == 0x14000000) off = int64_t(int32_t(w << 6) >> 6);
  else off = int64_t(int32_t((w >> 5) << 13) >> 13);
  return reinterpret_cast<uintptr_t>(p) + off * 4;
}

uint32_t Word(const uint8_t* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

TEST(QbarmPatch, TableRows) {
  const uint8_t absolute[] = {1, 1, 1, 0, 0, 0, 0, 0, 1, 0};
  const uint64_t length[] = {4, 8, 16, 8, 4, 4, 4, 4, 16, 4};
  for (int k = 0; k < kQbarmPatchKindCount; ++k) {
    EXPECT_EQ(kPatchKinds[k].absolute, absolute[k]);
    EXPECT_EQ(kPatchKinds[k].length, length[k]);
  }
}

TEST(QbarmPatch, AbsoluteKindsWriteTheValueInEveryMode) {
  for (int mode = 0; mode < 3; ++mode) {
    alignas(8) uint8_t site[16];
    memset(site, 0, sizeof site);
    const uint64_t v = 0x0123456789ABCDEFull + mode;
    EXPECT_TRUE(qbarm_PatchRaw32(mode, site, nullptr, v));
    EXPECT_EQ(Word(site), uint32_t(v));
    EXPECT_TRUE(qbarm_PatchRaw64(mode, site, nullptr, v));
    uint64_t got;
    memcpy(&got, site, 8);
    EXPECT_EQ(got, v);
    // The MOVZ/MOVK site keeps its destination register and takes all four halfwords.
    Buffers t;
    qbarm_EmitMacrocallAddress(5, 17, &t.b);
    EXPECT_TRUE(qbarm_PatchMovImm64(mode, t.main, nullptr, v));
    for (unsigned hw = 0; hw < 4; ++hw)
      EXPECT_EQ(t.word(t.main, hw), qbarm_MoveWideShiftedWord(hw ? 3 : 2, hw, v >> 16 * hw, 17));
  }
  alignas(8) uint8_t site[16] = {};
  EXPECT_FALSE(qbarm_PatchRaw32(3, site, nullptr, 1));
  EXPECT_EQ(Word(site), 0u);
}

// An indirect call site's literal pair and BL: the installation clears the target and
// writes the linking entry, linking writes only the target (one single-copy-atomic store,
// so only an aligned pair takes it) and unlinking leaves both; the BL goes to the value
// when linked and to the site's slow path otherwise.
TEST(QbarmPatch, CallSiteLiteralsAndBl) {
  alignas(8) uint64_t pair[3] = {7, 7, 7};
  uint8_t* site = reinterpret_cast<uint8_t*>(pair);
  EXPECT_TRUE(qbarm_PatchCallRecord(kQbarmPatchRelocate, site, nullptr, 0x1234567890ull));
  EXPECT_EQ(pair[0], 0u);
  EXPECT_EQ(pair[1], 0x1234567890ull);
  EXPECT_TRUE(qbarm_PatchCallRecord(kQbarmPatchLink, site, nullptr, 0x401000));
  EXPECT_EQ(pair[0], 0x401000u);
  EXPECT_EQ(pair[1], 0x1234567890ull);
  EXPECT_TRUE(qbarm_PatchCallRecord(kQbarmPatchUnlink, site, nullptr, 0));
  EXPECT_EQ(pair[0], 0x401000u);
  EXPECT_EQ(pair[1], 0x1234567890ull);
  EXPECT_FALSE(qbarm_PatchCallRecord(kQbarmPatchLink, site + 4, nullptr, ~0ull));
  EXPECT_FALSE(qbarm_PatchCallRecord(3, site, nullptr, 1));
  EXPECT_EQ(pair[0], 0x401000u);
  EXPECT_EQ(pair[2], 7u);

  alignas(8) uint32_t code[64] = {};
  uint8_t* bl = reinterpret_cast<uint8_t*>(&code[40]);
  uint8_t* slow = reinterpret_cast<uint8_t*>(&code[3]);
  for (int mode : {kQbarmPatchRelocate, kQbarmPatchUnlink}) {
    code[40] = 0;
    EXPECT_TRUE(qbarm_PatchCallBl(mode, bl, slow, uintptr_t(&code[60])));
    EXPECT_EQ(code[40], 0x94000000u | ((-37u) & 0x3FFFFFFu)) << mode;
  }
  EXPECT_TRUE(qbarm_PatchCallBl(kQbarmPatchLink, bl, slow, uintptr_t(&code[60])));
  EXPECT_EQ(code[40], 0x94000000u | 20u);
  EXPECT_FALSE(qbarm_PatchCallBl(kQbarmPatchLink, bl, slow, uintptr_t(bl) + (uint64_t(1) << 28)));
  EXPECT_EQ(code[40], 0x94000000u | 20u);
}

TEST(QbarmPatch, LongJumpLinksAndUnlinks) {
  alignas(8) uint8_t code[16] = {};
  uint8_t* site = code + 4;
  const uint64_t dispatcher = reinterpret_cast<uintptr_t>(site) + 0x1000;
  const uint64_t target = reinterpret_cast<uintptr_t>(site) - 0x2000;
  ASSERT_TRUE(qbarm_PatchBOrLongJump(kQbarmPatchRelocate, site, nullptr, dispatcher));
  EXPECT_EQ(Word(site), 0x1000003Eu);  // ADR X30, #4
  EXPECT_EQ(BranchTarget(site + 4), dispatcher);
  ASSERT_TRUE(qbarm_PatchBOrLongJump(kQbarmPatchLink, site, nullptr, target));
  EXPECT_EQ(Word(site) & 0xFC000000u, 0x14000000u);
  EXPECT_EQ(BranchTarget(site), target);
  EXPECT_EQ(BranchTarget(site + 4), dispatcher);  // word 1 untouched by linking
  ASSERT_TRUE(qbarm_PatchBOrLongJump(kQbarmPatchUnlink, site, nullptr, dispatcher));
  EXPECT_EQ(Word(site), 0x1000003Eu);
  EXPECT_EQ(BranchTarget(site + 4), dispatcher);
  EXPECT_EQ(Word(code), 0u);
  EXPECT_EQ(Word(code + 12), 0u);
}

// Reach limits: B/BL +-128 MB, B.cond and CBZ/CBNZ +-1 MB (the upper bound exclusive).
TEST(QbarmPatch, BranchesBeyondReachAreRefused) {
  alignas(8) static uint8_t code[(1 << 20) + 64];
  uint8_t* site = code;
  const uint64_t s = reinterpret_cast<uintptr_t>(site);
  const int64_t kB = int64_t(1) << 27, kCond = int64_t(1) << 20;
  for (auto fn : {qbarm_PatchB, qbarm_PatchBl}) {
    for (int64_t delta : {-kB, kB - 4, int64_t(0), int64_t(4)}) {
      ASSERT_TRUE(fn(kQbarmPatchLink, site, nullptr, s + delta)) << delta;
      EXPECT_EQ(BranchTarget(site), s + delta);
    }
    const uint32_t before = Word(site);
    for (int64_t delta : {-kB - 4, kB, int64_t(2)})
      EXPECT_FALSE(fn(kQbarmPatchLink, site, nullptr, s + delta)) << delta;
    EXPECT_EQ(Word(site), before);
  }
  EXPECT_EQ(Word(site) & 0xFC000000u, 0x94000000u);
  for (int64_t delta : {-kB - 4, kB}) {
    EXPECT_FALSE(qbarm_PatchBOrLongJump(kQbarmPatchLink, site, nullptr, s + delta));
    EXPECT_FALSE(qbarm_PatchBOrLongJump(kQbarmPatchRelocate, site, nullptr, s + 4 + delta));
  }

  // Conditional kinds: a link out of reach keeps the alternative target.
  struct Cond {
    qbarm_PatchFn fn;
    uint32_t initial, keep;
  } conds[] = {{qbarm_PatchBCond, 0x5400000B, 0x0F},            // B.LT
               {qbarm_PatchCbz, 0xB500000C, 0x8100001F},        // CBNZ X12
               {qbarm_PatchCbz, 0x34000003, 0x8100001F}};       // CBZ W3
  for (const auto& c : conds) {
    memcpy(site, &c.initial, 4);
    uint8_t* alt = site + 64;
    ASSERT_TRUE(c.fn(kQbarmPatchRelocate, site, alt, 0));
    EXPECT_EQ(BranchTarget(site), s + 64);
    EXPECT_EQ(Word(site) & c.keep, c.initial & c.keep);
    for (int64_t delta : {-kCond, kCond - 4}) {
      ASSERT_TRUE(c.fn(kQbarmPatchLink, site, alt, s + delta));
      EXPECT_EQ(BranchTarget(site), s + delta);
      ASSERT_TRUE(c.fn(kQbarmPatchUnlink, site, alt, s + delta));
      EXPECT_EQ(BranchTarget(site), s + 64);
    }
    for (int64_t delta : {-kCond - 4, kCond}) {
      ASSERT_TRUE(c.fn(kQbarmPatchLink, site, alt, s + delta));
      EXPECT_EQ(BranchTarget(site), s + 64);
    }
    EXPECT_EQ(Word(site) & c.keep, c.initial & c.keep);
    const uint32_t before = Word(site);
    EXPECT_FALSE(c.fn(kQbarmPatchRelocate, site, site + kCond, 0));
    EXPECT_EQ(Word(site), before);
  }
}

TEST(QbarmPatch, FlushCoversEveryLineOfTheSite) {
  std::vector<uintptr_t> lines;
  auto record = [&](uintptr_t a) { lines.push_back(a); };
  qbarm_ForEachCacheLine(0x1038, 0x1038 + 16, 64, record);  // straddles a 64-byte line
  EXPECT_EQ(lines, (std::vector<uintptr_t>{0x1000, 0x1040}));
  lines.clear();
  qbarm_ForEachCacheLine(0x1000, 0x1004, 64, record);
  EXPECT_EQ(lines, (std::vector<uintptr_t>{0x1000}));
  lines.clear();
  qbarm_ForEachCacheLine(0x1004, 0x100C, 4, record);
  EXPECT_EQ(lines, (std::vector<uintptr_t>{0x1004, 0x1008}));
}

TEST(QbarmMacrocall, AddressSequenceRecordsAKind2Relocation) {
  Buffers t;
  qbarm_EmitWord(&t.b, 0xD503201F);
  t.b.mode_ = 1;
  qbarm_EmitWord(&t.b, 0xD503201F);
  qbarm_EmitWord(&t.b, 0xD503201F);
  qbarm_EmitMacrocallAddress(kMsemTranslationInvCmpFail, 9, &t.b);
  ASSERT_EQ(t.list()->count, 1u);
  const qbarm_McallReloc& r = t.list()->records()[0];
  EXPECT_EQ(r.target, 293);
  EXPECT_EQ(r.siteOffset, 8u);  // offset within the current (comp) buffer
  EXPECT_EQ(r.altOffset, 0u);
  EXPECT_EQ(r.kind, kQbarmPatchMovImm64);
  EXPECT_EQ(r.isGaddr, 0);
  const uint32_t want[] = {0xD2800009, 0xF2A00009, 0xF2C00009, 0xF2E00009};
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(t.word(t.comp, 2 + i), want[i]);

  gMacrocallTable[293] = 0x0000FFFF12345678ull;
  ASSERT_TRUE(qbarm_RelocateMcalls(t.list(), t.comp));
  EXPECT_EQ(t.word(t.comp, 2), 0xD2800009u | 0x5678 << 5);
  EXPECT_EQ(t.word(t.comp, 5), 0xF2E00009u);
  gMacrocallTable[293] = 0;
}

TEST(QbarmStubs, TableEntriesPointAtTrampolinesHoldingTheOldAddresses) {
  alignas(16) static uint8_t area[4096];
  memset(area, 0, sizeof area);
  tc_AttachCodeArea(area, sizeof area);
  const uint64_t old[] = {0x0000800800123450ull, 0x0000800800ABCDE0ull, 0x8000000000000004ull};
  const int ids[] = {0, 293, 4};
  for (int i = 0; i < 3; ++i) gMacrocallTable[ids[i]] = old[i];
  ASSERT_TRUE(qbarm_GenerateDispatchWithLinkStub());
  ASSERT_TRUE(qbarm_GenerateInvCmpFailStub());
  ASSERT_TRUE(qbarm_GenerateMacroFallbackStub());
  for (int i = 0; i < 3; ++i) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(gMacrocallTable[ids[i]]);
    EXPECT_EQ(p, area + 20 * i);
    uint64_t loaded = 0;
    for (unsigned hw = 0; hw < 4; ++hw) {
      EXPECT_EQ(Word(p + 4 * hw) & 0xFF80001Fu, hw ? 0xF2800003u : 0xD2800003u);
      EXPECT_EQ((Word(p + 4 * hw) >> 21) & 3, hw);
      loaded |= uint64_t((Word(p + 4 * hw) >> 5) & 0xFFFF) << 16 * hw;
    }
    EXPECT_EQ(loaded, old[i]);
    EXPECT_EQ(Word(p + 16), 0xD61F0060u);
  }
  // A full cache takes no stub and leaves the entry alone.
  tc_AttachCodeArea(area, 19);
  const uint64_t before = gMacrocallTable[0];
  EXPECT_FALSE(qbarm_GenerateDispatchWithLinkStub());
  EXPECT_EQ(gMacrocallTable[0], before);
  tc_AttachCodeArea(nullptr, 0);
  for (int id : ids) gMacrocallTable[id] = 0;
}

// The disassembler's side of the shared tables: a word built from a row, with any
// registers, Q and size, matches that row and no other through the rows' masks.
TEST(QbarmSimdTables, EachEncodedRowMatchesOnlyItself) {
  auto matches = [](const dcdarm_SimdRow* t, int n, uint32_t word) {
    std::vector<int> hit;
    for (int j = 0; j < n; ++j)
      if ((word & t[j].mask) == t[j].value) hit.push_back(j);
    return hit;
  };
  std::mt19937 rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    const uint32_t rn = rng() % 32, rm = rng() % 32, rd = rng() % 32, vb = rng() % 2 ? 16 : 8;
    const uint32_t elem = 1u << (rng() % 4);
    for (int i = 0; i < kDcdSimdThreeSameRows; ++i) {
      const bool fp = kDcdSimdThreeSame[i].printerClass == kDcdSimdSameFp;
      const bool logical = kDcdSimdThreeSame[i].printerClass == kDcdSimdSameLogical;
      const uint32_t w = logical || fp
                             ? qbarm_SimdThreeSameWord(i, vb, rn, rm, rd) | (fp ? (rng() % 2) << 22 : 0)
                             : qbarm_SimdThreeSameSizedWord(i, vb, elem, rn, rm, rd);
      EXPECT_EQ(matches(kDcdSimdThreeSame, kDcdSimdThreeSameRows, w), std::vector<int>{i});
    }
    for (int i = 0; i < kDcdSimdTwoRegMiscRows; ++i) {
      const uint64_t cls = kDcdSimdTwoRegMisc[i].printerClass;
      const bool sized = cls == kDcdSimdMiscLogical || cls >= kDcdSimdMiscFp;
      const uint32_t w = qbarm_SimdTwoRegMiscWord(i, vb, sized ? 1 : elem, rn, rd) |
                         (sized && cls != kDcdSimdMiscLogical ? (rng() % 2) << 22 : 0);
      EXPECT_EQ(matches(kDcdSimdTwoRegMisc, kDcdSimdTwoRegMiscRows, w), std::vector<int>{i});
    }
    for (int i = 0; i < kDcdSimdThreeDifferentRows; ++i) {
      const uint32_t w = qbarm_SimdThreeDifferentWord(i, vb == 16, elem, rn, rm, rd);
      EXPECT_EQ(matches(kDcdSimdThreeDifferent, kDcdSimdThreeDifferentRows, w), std::vector<int>{i});
    }
  }
}

std::vector<uint32_t> Words(void (*emit)(qbarm_Handle)) {
  Buffers t;
  emit(&t.b);
  std::vector<uint32_t> w;
  for (unsigned i = 0; i < t.b.mainLength_ / 4; ++i) w.push_back(t.word(t.main, i));
  return w;
}

TEST(QbarmMacrocall, SwappedArgumentsTakeThreeEorsAndNoMove) {
  const auto w = Words([](qbarm_Handle h) { qbarm_EmitMacrocallArgMoves(h, 2, 1, 0, -1, -1, 0); });
  ASSERT_EQ(w.size(), 3u);
  for (uint32_t word : w) EXPECT_EQ(word & 0xFF200000u, 0xCA000000u) << std::hex << word;  // EOR
  // Arguments already in place, and an absent lazy operand, emit nothing.
  EXPECT_TRUE(Words([](qbarm_Handle h) { qbarm_EmitMacrocallArgMoves(h, 3, 0, 1, -1, -1, 0); }).empty());
  EXPECT_TRUE(Words([](qbarm_Handle h) { qbarm_EmitMacrocallArgMoves(h, 1, 0, 7, -1, -1, 0); }).empty());
  EXPECT_TRUE(Words([](qbarm_Handle h) { qbarm_EmitMacrocallArgMoves(h, 2, -1, -1, 0, -1, 0); }).empty());
  EXPECT_EQ(Words([](qbarm_Handle h) { qbarm_EmitMacrocallArgMoves(h, 2, -1, -1, 19, 20, 0); }),
            (std::vector<uint32_t>{qbarm_LogicalReg64Word(1, 0, 31, 19, 0),
                                   qbarm_LogicalReg64Word(1, 0, 31, 20, 1)}));
}

TEST(QbarmMacrocall, OddPushListsArePaddedAndPoppedInMirrorOrder) {
  const auto w = Words([](qbarm_Handle h) {
    qbarm_EmitRegListPushPop(h, 1u << 1 | 1u << 3 | 1u << 30, 9, true);
    qbarm_EmitRegListPushPop(h, 1u << 1 | 1u << 3 | 1u << 30, 9, false);
  });
  EXPECT_EQ(w, (std::vector<uint32_t>{qbarm_LdpStpXWord(0, 3, 31, -16, 1, 3),
                                      qbarm_LdpStpXWord(0, 3, 31, -16, 30, 9),
                                      qbarm_LdpStpXWord(1, 1, 31, 16, 30, 9),
                                      qbarm_LdpStpXWord(1, 1, 31, 16, 1, 3)}));
  EXPECT_EQ(qbarm_LdpStpXWord(0, 3, 31, -16, 0, 0) & 0xFFFF0000u, 0xA9BF0000u);
  EXPECT_EQ(qbarm_LdpStpXWord(1, 1, 31, 16, 0, 0) & 0xFFFF0000u, 0xA8C10000u);
  EXPECT_TRUE(Words([](qbarm_Handle h) { qbarm_EmitRegListPushPop(h, 0, 9, true); }).empty());
}

}  // namespace
