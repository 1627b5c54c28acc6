// Register words, literal words, attribute words and the register table.
#include "tests/support/zt_test.h"

#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/mem_alloc.h"
#include "optimizer/tests/zt_armir.h"

namespace {

// Fixes the layout of a register word: the kind sits above bit 16 and the index fills the low 16
// bits. VQG 511, for example, is 0x101FF, kind 1 with index 0x1FF.
TEST(ArmirRegWord, EveryKindEncodesAndNamesItself) {
  struct Case {
    uint32_t kind;
    uint32_t index;
    armir_Reg word;
    const char* name;  // null: literal kinds, which have no register name
    bool counted, general, fp, literal;
  };
  // The rows show that the groups are independent: Flags is counted but neither general nor FP, N
  // is general but not counted, and CR is FP but not counted. The extreme index 0xFFFF must not
  // spill into the kind.
  const Case cases[] = {
      {ARMIR_REG_QG, 0, 0x00000, "QG", true, true, false, false},
      {ARMIR_REG_QG, 61, 0x0003D, "QG", true, true, false, false},
      {ARMIR_REG_VQG, 511, 0x101FF, "VQG", true, true, false, false},
      {ARMIR_REG_V, 1, 0x20001, "V", true, true, false, false},
      {ARMIR_REG_V, 0xFFFF, 0x2FFFF, "V", true, true, false, false},
      {ARMIR_REG_R, 31, 0x3001F, "R", true, true, false, false},
      {ARMIR_REG_SIMDG, 15, 0x4000F, "SimdG", true, false, true, false},
      {ARMIR_REG_CV, 255, 0x500FF, "CV", true, false, true, false},
      {ARMIR_REG_CR, 31, 0x6001F, "CR", false, false, true, false},
      {ARMIR_REG_FLAGS, 0, 0x70000, "Flags", true, false, false, false},
      {ARMIR_REG_N, 63, 0x8003F, "N", false, true, false, false},
      {ARMIR_REG_CN, 63, 0x9003F, "CN", false, false, true, false},
      {ARMIR_REG_SLIT, 0xFFFF, 0x17FFFF, nullptr, false, false, false, true},
      {ARMIR_REG_LLIT, 1000, 0x1803E8, nullptr, false, false, false, true},
  };
  for (const Case& c : cases) {
    armir_Reg r = armir_MakeReg(c.kind, c.index);
    EXPECT_EQ(r, c.word) << c.kind;
    EXPECT_EQ(armir_RegKindOf(r), c.kind);
    EXPECT_EQ(armir_RegIndex(r), c.index);
    // Literal kinds have no entry to compare, so the name table is not read for them.
    if (c.name) {
      EXPECT_STREQ(kArmirRegKindNames[c.kind], c.name);
    }
    EXPECT_EQ(armir_IsCounted(r), c.counted) << c.kind;
    EXPECT_EQ(armir_RegIn(r, kArmirGeneralKinds), c.general) << c.kind;
    EXPECT_EQ(armir_RegIn(r, kArmirFpKinds), c.fp) << c.kind;
    EXPECT_EQ(armir_IsLiteral(r), c.literal) << c.kind;
  }
}

TEST(ArmirAttrWord, FieldsSitAtTheirBits) {
  armir_Oper o{};
  armir_OperAttrs a = ARMIR_ATTR_HAS_COND | (armir_OperAttrs(ARMIR_LE) << ARMIR_ATTR_COND_SHIFT) |
                      ARMIR_ATTR_T32 | ARMIR_ATTR_TZ | ARMIR_ATTR_CS |
                      (armir_OperAttrs(5) << ARMIR_ATTR_ROUND_SHIFT) |
                      (armir_OperAttrs(31) << ARMIR_ATTR_LANE2_SHIFT);
  // Splits the 48-bit word into the low 32 bits in attrs_ and the upper 16 in attrsHi_.
  o.setAttrs(a);
  EXPECT_EQ(o.attrs_, 0x80D8u | 0x80000000u);
  // The upper half starts at bit 32, so the rounding field is at bit 34 of the whole word and the
  // second lane at bit 37. The lane value 31 fills all five of its bits, which shows that it does
  // not overlap its neighbour.
  EXPECT_EQ(o.attrsHi_, 0x1 | (5 << 2) | (31 << 5));
  // Reading the word back must join the halves without loss.
  EXPECT_EQ(o.attrs(), a);
  EXPECT_EQ(a >> 48, 0u);  // the word is 48 bits
}

using ArmirRegionTest = zt_ArmirRegionTest;

TEST_F(ArmirRegionTest, LiteralWordsAreShortWhenTheValueIsItsOwnSignExtension) {
  struct Case {
    uint64_t value;
    bool shortWord;
    armir_Reg word;  // for short words
  };
  // The border lies at the 16-bit sign bit. 0x7FFF is short, but 0x8000 is not, because its low 16
  // bits would extend to 0xFFFFFFFFFFFF8000. That larger value is itself short and shares its word
  // with -0x8000.
  const Case cases[] = {
      {0, true, 0x170000},
      {1, true, 0x170001},
      {uint64_t(-1), true, 0x17FFFF},
      {0x7FFF, true, 0x177FFF},
      {uint64_t(-0x8000), true, 0x178000},
      {0x8000, false, 0},
      {0xFFFF, false, 0},
      {uint64_t(-0x8001), false, 0},
      {0xFFFFFFFF, false, 0},
      {0xFFFFFFFFFFFF8000, true, 0x178000},
      {0x100000000, false, 0},
      {0x8000000000000000, false, 0},
  };
  // Counts the long literals so far, which is also the table index the next one must receive.
  int32_t entries = 0;
  for (const Case& c : cases) {
    armir_Reg r = region_.makeLiteral(c.value);
    if (c.shortWord) {
      EXPECT_EQ(r, c.word) << c.value;
    } else {
      EXPECT_EQ(armir_RegKindOf(r), uint32_t(ARMIR_REG_LLIT)) << c.value;
      EXPECT_EQ(armir_RegIndex(r), uint32_t(entries)) << c.value;
      ++entries;
    }
    // Both forms must give back the full 64-bit value, whichever word was chosen.
    EXPECT_EQ(region_.literalOf(r), c.value);
  }
  EXPECT_EQ(region_.literalCount_, entries);
  // Literals are never shared: the same large constant twice gives two entries.
  armir_Reg a = region_.makeLiteral(0x123456789);
  // Equal words therefore mean equal values, but different words do not prove different values.
  // Code that compares long literals has to go through literalOf.
  armir_Reg b = region_.makeLiteral(0x123456789);
  EXPECT_NE(a, b);
  EXPECT_EQ(region_.literalOf(a), region_.literalOf(b));
}

TEST_F(ArmirRegionTest, TheTableStartsWithTheFixedRegistersPresent) {
  struct Case {
    uint32_t kind;
    uint32_t count;
    bool allPresent;
    bool releases;
  };
  // Kinds that are wholly present at the start do not release their registers. Those that hand out
  // registers start empty and do release them. SimdG does neither: it starts absent and keeps its
  // bit once set.
  const Case cases[] = {
      {ARMIR_REG_QG, 62, true, false},   {ARMIR_REG_VQG, 512, false, true},
      {ARMIR_REG_V, 512, false, true},   {ARMIR_REG_R, 32, true, false},
      {ARMIR_REG_SIMDG, 16, false, false}, {ARMIR_REG_CV, 256, false, true},
      {ARMIR_REG_CR, 0, false, false},   {ARMIR_REG_FLAGS, 1, true, false},
  };
  for (const Case& c : cases) {
    const armir_Bitset& b = region_.regs_.present_[c.kind];
    EXPECT_EQ(b.count_, int32_t(c.count)) << c.kind;
    // The word count is rounded up: 62 registers need one 64-bit word, 512 need eight, and the
    // empty CR kind needs none.
    EXPECT_EQ(b.words_, int32_t((c.count + 63) / 64)) << c.kind;
    EXPECT_EQ(region_.releaseWhenUnused_[c.kind], c.releases) << c.kind;
    for (uint32_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(b.test(int32_t(i)), c.allPresent) << c.kind << " " << i;
      EXPECT_EQ(region_.regs_.counts_[c.kind][i].uses_, 0);
      EXPECT_EQ(region_.regs_.counts_[c.kind][i].defs_, 0);
    }
  }
  // Idents start at 1, so no oper created in the region gets ident 0.
  EXPECT_EQ(region_.nextIdent_, 1u);
  EXPECT_EQ(region_.literalCap_, 1000);
  EXPECT_EQ(region_.operAttrFree_, 15u);
  for (uint32_t s = 0; s < 4; ++s) {
    EXPECT_EQ(region_.operMarkers_.slots_[s], 4 + s);
    EXPECT_EQ(region_.operMarkers_.free_[s], 1);
  }
  EXPECT_EQ(region_.spare_, -1);
}

// V and VQG grow in steps of 512 and CV in steps of 256. A call adds at least one step, and more
// if the index is still not covered.
TEST_F(ArmirRegionTest, GrowableKindsGrowByTheirSteps) {
  struct Case {
    uint32_t kind;
    uint32_t index;
    int32_t countAfter;
  };
  // Each row grows the table as it stands after the previous rows.
  const Case cases[] = {
      {ARMIR_REG_V, 600, 1024},  {ARMIR_REG_V, 1100, 1536}, {ARMIR_REG_V, 3, 2048},
      {ARMIR_REG_V, 2048, 2560}, {ARMIR_REG_V, 3071, 3072}, {ARMIR_REG_VQG, 511, 1024},
      {ARMIR_REG_CV, 256, 512},  {ARMIR_REG_CV, 1000, 1024}, {ARMIR_REG_CV, 1024, 1280},
  };
  armir_Reg v7 = armir_MakeReg(ARMIR_REG_V, 7);
  // Gives one register distinct use and definition counts before the growth, so lost or swapped
  // counters would show at the end.
  region_.addUse(v7);
  region_.addDef(v7);
  region_.addDef(v7);
  for (const Case& c : cases) {
    // grow adds a step even when the index is already covered, as the row for V 3 shows: 1536
    // becomes 2048. CV 1000 needs two steps, since 768 would still be too small. Callers must
    // therefore test the size first.
    region_.regs_.grow(c.kind, c.index);
    const armir_Bitset& b = region_.regs_.present_[c.kind];
    EXPECT_EQ(b.count_, c.countAfter) << c.kind << " " << c.index;
    EXPECT_EQ(b.words_, (c.countAfter + 63) / 64);
    // New bits are clear; counters and bits of existing registers survive.
    EXPECT_EQ(armir_Bitset::nextClear(&b, c.countAfter - 2), c.countAfter - 1);
  }
  EXPECT_TRUE(region_.regs_.isPresent(v7));
  EXPECT_EQ(region_.regs_.use(v7).uses_, 1);
  EXPECT_EQ(region_.regs_.use(v7).defs_, 2);
}

TEST_F(ArmirRegionTest, NewRegistersAreTheLowestAbsentAboveTheIndex) {
  EXPECT_EQ(region_.newVReg(), armir_MakeReg(ARMIR_REG_V, 1));  // V0 is never handed out
  EXPECT_EQ(region_.newVReg(), armir_MakeReg(ARMIR_REG_V, 2));
  EXPECT_EQ(region_.newVRegAfter(100), armir_MakeReg(ARMIR_REG_V, 101));
  // The request above index 100 did not move any starting point: the search begins again from the
  // bottom and finds 3.
  EXPECT_EQ(region_.newVReg(), armir_MakeReg(ARMIR_REG_V, 3));
  EXPECT_EQ(region_.newCVRegAfter(0), armir_MakeReg(ARMIR_REG_CV, 1));
  // The last free V below the count, then one growth by 512.
  EXPECT_EQ(region_.newVRegAfter(510), armir_MakeReg(ARMIR_REG_V, 511));
  // The same request now finds nothing free between 510 and the end at 512, so the table grows and
  // its first new index is returned.
  EXPECT_EQ(region_.newVRegAfter(510), armir_MakeReg(ARMIR_REG_V, 512));
  EXPECT_EQ(region_.regs_.count(ARMIR_REG_V), 1024u);
  EXPECT_EQ(region_.newCVRegAfter(255), armir_MakeReg(ARMIR_REG_CV, 256));
  EXPECT_EQ(region_.regs_.count(ARMIR_REG_CV), 512u);
  // Far above the count: grows to cover it.
  EXPECT_EQ(region_.newVRegAfter(5000), armir_MakeReg(ARMIR_REG_V, 5001));
  EXPECT_EQ(region_.regs_.count(ARMIR_REG_V), 5120u);
}

TEST_F(ArmirRegionTest, BitsetNextClear) {
  armir_Bitset& b = region_.regs_.present_[ARMIR_REG_V];
  for (int32_t i = 0; i < 200; ++i) b.set(i);
  // Bit 64 is the first bit of the second word, so a search from 63 has to cross a word border to
  // find it.
  b.clear(64);
  struct Case {
    int32_t pos;
    int32_t expect;
  };
  // The search is strictly after the position, so -1 covers the whole set and 64 skips the clear
  // bit 64 itself. With 512 bits, 511 has nothing after it, and a position past the end also gives
  // -1.
  const Case cases[] = {{-1, 64}, {0, 64}, {63, 64}, {64, 200}, {199, 200},
                        {200, 201}, {509, 510}, {510, 511}, {511, -1}, {600, -1}};
  for (const Case& c : cases) EXPECT_EQ(armir_Bitset::nextClear(&b, c.pos), c.expect) << c.pos;
  const armir_Bitset& flags = region_.regs_.present_[ARMIR_REG_FLAGS];
  // The Flags set has one bit and it is set, so the unused bits in the rest of its word must not
  // be reported.
  EXPECT_EQ(armir_Bitset::nextClear(&flags, -1), -1);
}

// Only kinds that release unused registers lose their present bit at zero counts.
TEST_F(ArmirRegionTest, UnusedRegistersOfReleasingKindsAreReleased) {
  struct Case {
    armir_Reg reg;
    bool presentAfter;
  };
  armir_Reg v = region_.newVReg();
  // v is present before it has any count. The CV and VQG rows start absent and become present only
  // through their first definition.
  const Case cases[] = {
      {v, false},
      {armir_MakeReg(ARMIR_REG_QG, 5), true},
      {armir_MakeReg(ARMIR_REG_R, 3), true},
      {armir_MakeReg(ARMIR_REG_CV, 9), false},
      {armir_MakeReg(ARMIR_REG_VQG, 2), false},
      {armir_MakeReg(ARMIR_REG_FLAGS, 0), true},
  };
  for (const Case& c : cases) {
    armir_Oper* def = region_.createOperDsts(ARMIR_OP_MOV, gArmirDefaultAttrs, &c.reg, 1, nullptr);
    armir_Reg dst = region_.newVReg();
    armir_Oper* user = region_.createOperSrcsDst(ARMIR_OP_MOV, gArmirDefaultAttrs, &c.reg, 1, dst, nullptr);
    // Creating an oper marks its registers present, including those that were never handed out.
    EXPECT_TRUE(region_.regs_.isPresent(c.reg));
    EXPECT_EQ(region_.regs_.use(c.reg).uses_, 1);
    EXPECT_EQ(region_.regs_.use(c.reg).defs_, 1);
    // The reader goes first, leaving uses at 0 and definitions at 1. Both counts must reach 0
    // before a register is released.
    region_.deleteOper(user);
    EXPECT_TRUE(region_.regs_.isPresent(c.reg));  // still defined
    region_.deleteOper(def);
    EXPECT_EQ(region_.regs_.isPresent(c.reg), c.presentAfter) << std::hex << c.reg;
    // dst had a single definition in the deleted reader, so it is released too, and the next row
    // can get the same register again.
    EXPECT_FALSE(region_.regs_.isPresent(dst));
  }
}

TEST_F(ArmirRegionTest, MarkingRegistersUsedKeepsCountsOfPresentOnes) {
  armir_Reg simd3 = armir_MakeReg(ARMIR_REG_SIMDG, 3);
  EXPECT_FALSE(region_.regs_.isPresent(simd3));
  // Makes the register present without adding a use or a definition.
  region_.regs_.makePresent(simd3);
  EXPECT_TRUE(region_.regs_.isPresent(simd3));
  armir_Reg r5 = armir_MakeReg(ARMIR_REG_R, 5);
  region_.addUse(r5);
  // R5 is already present with one use. Marking it again must not reset its counters. The argument
  // is a plain index, not a register word.
  region_.regs_.markHostRegUsed(5);
  EXPECT_EQ(region_.regs_.use(r5).uses_, 1);
  region_.addDef(armir_MakeReg(ARMIR_REG_QG, 7));
  region_.regs_.markGuestRegUsed(7);
  EXPECT_EQ(region_.regs_.use(armir_MakeReg(ARMIR_REG_QG, 7)).defs_, 1);
}

TEST_F(ArmirRegionTest, AccessorsGiveNullPastTheLastOperand) {
  struct Case {
    uint32_t srcs, dsts;
  };
  // The rows go from no operands to one more source than there are accessors, so src3 is tested
  // both as the last operand and with another behind it.
  const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 1}};
  armir_Reg regs[4] = {armir_MakeReg(ARMIR_REG_QG, 1), armir_MakeReg(ARMIR_REG_QG, 2),
                       armir_MakeReg(ARMIR_REG_QG, 3), armir_MakeReg(ARMIR_REG_QG, 4)};
  for (const Case& c : cases) {
    armir_Oper* o = region_.createOperN(ARMIR_OP_ADD, gArmirDefaultAttrs, regs, c.srcs, regs,
                                        c.dsts, nullptr);
    EXPECT_EQ(o->src1() != nullptr, c.srcs >= 1);
    EXPECT_EQ(o->src2() != nullptr, c.srcs >= 2);
    EXPECT_EQ(o->src3() != nullptr, c.srcs >= 3);
    EXPECT_EQ(o->firstDef() != nullptr, c.dsts >= 1);
    // The value is read only where the accessor must be non-null. The EXPECT lines above do not
    // stop the test, so an unguarded read could dereference null.
    if (c.srcs >= 3) {
      EXPECT_EQ(o->src3()->reg_, regs[2]);
    }
    if (c.srcs >= 2) {
      EXPECT_EQ(o->src2()->reg_, regs[1]);
    }
  }
}

}  // namespace
