// Builders and argument routines: fields, use and def counts, literal kinds at their
// boundaries, virtual-register numbering, packed-SIMD formats and lane maps, the oper
// walk, and the full case of each of the block's arrays.
#include <stdint.h>
#include <string.h>

#include <functional>
#include <memory>
#include <vector>

#include "tests/support/zt_test.h"

#include "ir/qir.h"

namespace {

// A block whose buffer held garbage before it was reset, as a reused translation buffer
// does: builders must not rely on cleared memory.
std::unique_ptr<qir_Block> DirtyBlock() {
  std::unique_ptr<qir_Block> b(new qir_Block);
  // The fill comes before the reset, so whatever qir_ResetBlock leaves alone still holds 0xA5
  // bytes. Reversing the two would destroy the reset state.
  memset(static_cast<void*>(b.get()), 0xA5, sizeof(qir_Block));
  qir_ResetBlock(b.get());
  return b;
}

// A byte copy also carries padding and the unwritten parts of the arrays, which SameBytes compares
// too.
std::unique_ptr<qir_Block> Copy(const qir_Block& b) {
  std::unique_ptr<qir_Block> c(new qir_Block);
  memcpy(static_cast<void*>(c.get()), &b, sizeof b);
  return c;
}

// Comparing the whole object catches a stray write anywhere in the block, including unused opers
// and pool entries. The expected block must therefore start as a Copy of the real one.
bool SameBytes(const qir_Block& a, const qir_Block& b) { return memcmp(&a, &b, sizeof a) == 0; }

const qir_Arg kRax = qir_ArgQG(QIR_QG_RAX);
const qir_Arg kRcx = qir_ArgQG(QIR_QG_RCX);
const qir_Arg kRsi = qir_ArgQG(QIR_QG_RSI);
// The kind sits from bit 16 up and the number in the low 16 bits, so these are kind 2 with numbers
// 0 and 1. They are valid in a block only after two calls of qir_NewVreg.
const qir_Arg kV0 = 0x20000, kV1 = 0x20001;

// Which count an expected change is in.
enum Counter { kVUse, kQGUse, kQGDef, kSimdUse, kSimdDef };
// One expected change of a count, relative to its value before the emit; counts not named in a
// case must stay as they were.
struct Delta {
  Counter counter;
  uint32_t index;
  int by;
};

// It returns a reference so that a Delta can be added in place to the expected block.
uint16_t& CountOf(qir_Block* b, Counter c, uint32_t i) {
  switch (c) {
    case kVUse: return b->vUseCounts_[i];
    case kQGUse: return b->qgUseCounts_[i];
    case kQGDef: return b->qgDefCounts_[i];
    case kSimdUse: return b->simdgUseCounts_[i];
    case kSimdDef: return b->simdgDefCounts_[i];
  }
  // The switch covers all five counters; this return only gives the function a result for a value
  // outside the enum.
  return b->vUseCounts_[0];
}

struct EmitCase {
  const char* what;
  std::function<qir_Oper*(qir_Block*)> emit;
  // The oper is compared with memcmp, so the trailing fields a case leaves out are expected to be
  // zero, not left over from the dirty buffer.
  qir_Oper want;  // every field the builder writes
  std::vector<Delta> deltas;
  // The block notes a packed oper or a write of a guest vector register (a read alone is
  // neither).
  bool notesSimd = false;
};

TEST(QirBuild, BuildersWriteTheirFieldsAndCountUsesAndDefs) {
  const uint16_t fmt = qir_MakeSimdFormatArg(2, 1, 0, 0, 0, 0);
  // This names pool entry 0, which each round of the loop fills through qir_MakeCodeLiteral before
  // it emits.
  const qir_Arg code = kQirCodeLiteralMark | qir_MakeArg(QIR_ARG_L, 0);
  const EmitCase cases[] = {
      {"same V twice counts two uses; a V result counts nothing",
       [](qir_Block* b) { return qir_Emit2(b, QIR_ADD64, kV0, kV0, kV1); },
       {kV0, kV0, 0, kV1, 0, 0, QIR_ADD64}, {{kVUse, 0, 2}}},
      {"QG source and QG result: a use and a def; S counts nothing",
       [](qir_Block* b) { return qir_Emit2(b, QIR_ADD64, kRax, qir_ArgS(5), kRax); },
       {kRax, qir_ArgS(5), 0, kRax, 0, 0, QIR_ADD64}, {{kQGUse, 0, 1}, {kQGDef, 0, 1}}},
      {"L and code literals count nothing",
       [code](qir_Block* b) { return qir_Emit2(b, QIR_STORE64, code, qir_MakeArg(QIR_ARG_L, 0), 0); },
       {code, qir_MakeArg(QIR_ARG_L, 0), 0, 0, 0, 0, QIR_STORE64}, {}},
      {"getres into SimdG counts a SimdG def",
       [](qir_Block* b) { return qir_EmitGetres(b, qir_ArgSimdG(3)); },
       {0, 0, 0, qir_ArgSimdG(3), 0, 0, QIR_GETRES}, {{kSimdDef, 3, 1}}, true},
      {"three sources of three kinds",
       [](qir_Block* b) { return qir_Emit3(b, QIR_EXTR64, kV1, kRcx, qir_ArgSimdG(2), kV0); },
       {kV1, kRcx, qir_ArgSimdG(2), kV0, 0, 0, QIR_EXTR64},
       {{kVUse, 1, 1}, {kQGUse, 1, 1}, {kSimdUse, 2, 1}}},
      {"calcflags: the OCP selector is not counted, the mask is kept",
       [](qir_Block* b) {
         // The selector is passed as a short literal, and those count nothing. The remaining two
         // sources count as usual, one QG and one V.
         return qir_Emit3Flags(b, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_ADD64), kRcx, kV0, 0, 0x7d);
       },
       {qir_ArgS(QIR_OCP_ADD64), kRcx, kV0, 0, 0, 0, QIR_CALCFLAGS, 0x7d},
       {{kQGUse, 1, 1}, {kVUse, 0, 1}}},
      {"two-source flags builder",
       [](qir_Block* b) { return qir_Emit2Flags(b, QIR_SUB64, kRax, kRax, kV1, 0x04); },
       {kRax, kRax, 0, kV1, 0, 0, QIR_SUB64, 0x04}, {{kQGUse, 0, 2}}},
      {"one-source builder clears op2 and op3",
       [](qir_Block* b) { return qir_Emit1(b, QIR_MOV64, kRsi, kV0); },
       {kRsi, 0, 0, kV0, 0, 0, QIR_MOV64}, {{kQGUse, 6, 1}}},
      {"one-source format builder: extra word and both SIMD bytes",
       [fmt](qir_Block* b) { return qir_Emit1Fmt(b, QIR_PLOAD, fmt, kRsi, qir_ArgSimdG(1)); },
       {kRsi, 0, 0, qir_ArgSimdG(1), 0, 0, QIR_PLOAD, 0, 0, fmt, 0x20, 0x20},
       {{kQGUse, 6, 1}, {kSimdDef, 1, 1}}, true},
      {"two-source format builder",
       [fmt](qir_Block* b) {
         // One register in all three places gives two uses and one def, so sources and result are
         // counted separately.
         return qir_Emit2Fmt(b, QIR_PADD, fmt, qir_ArgSimdG(0), qir_ArgSimdG(0), qir_ArgSimdG(0));
       },
       {qir_ArgSimdG(0), qir_ArgSimdG(0), 0, qir_ArgSimdG(0), 0, 0, QIR_PADD, 0, 0, fmt, 0x20, 0x20},
       {{kSimdUse, 0, 2}, {kSimdDef, 0, 1}}, true},
      {"spare: a deleted oper, nothing counted",
       [](qir_Block* b) { return qir_EmitSpare(b); }, {0, 0, 0, 0, 0, 0, QIR_DELETED}, {}},
      {"a packed store writes no register and is noted",
       [](qir_Block* b) { return qir_Emit2(b, QIR_PSTORE, kRsi, qir_ArgSimdG(4), 0); },
       {kRsi, qir_ArgSimdG(4), 0, 0, 0, 0, QIR_PSTORE}, {{kQGUse, 6, 1}, {kSimdUse, 4, 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = DirtyBlock();
    // Both registers must exist before the emit: allocation sets their use counts to zero, which
    // would otherwise hold fill bytes.
    ASSERT_EQ(qir_NewVreg(b.get()), kV0);
    ASSERT_EQ(qir_NewVreg(b.get()), kV1);
    qir_MakeCodeLiteral(b.get(), 0x401000);
    // The snapshot is taken after the setup and before the emit, so it differs from the final
    // block exactly by what the builder does. Deltas, oper count and SIMD note are then applied to
    // it by hand.
    auto want = Copy(*b);
    for (const auto& d : c.deltas) CountOf(want.get(), d.counter, d.index) += d.by;
    want->operCount_ = 1;
    want->simdOpers_ = c.notesSimd ? 1 : 0;

    qir_Oper* o = c.emit(b.get());
    ASSERT_EQ(o, &b->opers_[0]);
    // Slot 0 of the snapshot still holds fill bytes, so the expected oper is put there before the
    // blocks are compared as a whole.
    want->opers_[0] = c.want;
    EXPECT_EQ(0, memcmp(o, &c.want, sizeof *o)) << "opcode " << o->opcode_;
    EXPECT_TRUE(SameBytes(*b, *want)) << "counts or other fields differ";
    EXPECT_EQ(qir_BlockFailures(b.get()), 0u);
  }
}

TEST(QirBuild, ArgumentKindsAgainstFormatSlots) {
  // The lookup goes from opcode to description to format row, and the row has one set of allowed
  // kinds per slot.
  const qir_ArgFormat& lea = kQirArgFormats[kQirOperDescs[QIR_LEA64].format_];
  EXPECT_TRUE(qir_ArgKindAllowed(lea.op2Kinds_, kQirNoArg));
  // The code mark lies above the kind bits, so a marked literal is accepted as a plain L. The
  // index is not checked here, as there is no block to check it against.
  EXPECT_TRUE(qir_ArgKindAllowed(lea.op3Kinds_, kQirCodeLiteralMark | qir_MakeArg(QIR_ARG_L, 3)));
  EXPECT_FALSE(qir_ArgKindAllowed(lea.op3Kinds_, kRax));
  const qir_ArgFormat& add = kQirArgFormats[kQirOperDescs[QIR_ADD64].format_];
  // An absent oper is a kind of its own: lea accepts it in op2, add64 does not accept it in op1.
  EXPECT_FALSE(qir_ArgKindAllowed(add.op1Kinds_, kQirNoArg));
  EXPECT_FALSE(qir_ArgKindAllowed(add.resKinds_, qir_ArgSimdG(0)));
  // The sets are 32-bit masks with one bit per kind, so a kind of 32 or more has no bit. Shifting
  // by such an amount would be undefined in C++, so these kinds must be turned down even with all
  // bits set.
  EXPECT_FALSE(qir_ArgKindAllowed(0xFFFFFFFFu, 0x00FF0000u)) << "kind 255 is no kind";
  EXPECT_FALSE(qir_ArgKindAllowed(0xFFFFFFFFu, 0x00200000u)) << "kind 32 is no kind";
  for (uint32_t id = 0; id < kQirFormatCount; ++id) {
    const qir_ArgFormat& f = kQirArgFormats[id];
    if (!qir_IsUnspecifiedFormat(f)) continue;
    // Joining the four masks lets one check per kind show that none of the slots accepts it.
    for (uint32_t kind = 0; kind <= QIR_ARG_L; ++kind)
      EXPECT_FALSE(qir_ArgKindAllowed(f.op1Kinds_ | f.op2Kinds_ | f.op3Kinds_ | f.resKinds_,
                                      kind << 16))
          << "unspecified row " << id << " accepts nothing";
  }
}

TEST(QirBuild, OpersAppearInCallOrder) {
  auto b = DirtyBlock();
  qir_Oper* a = qir_Emit1(b.get(), QIR_ENTER, qir_ArgS(0), 0);
  qir_Oper* c = qir_Emit1(b.get(), QIR_MOV32, kRax, kRcx);
  // A builder returns the address of the slot it filled, and slots are handed out one after the
  // other.
  EXPECT_EQ(c, a + 1);
  EXPECT_EQ(b->operCount_, 2u);
}

TEST(QirBuild, LiteralKindsAtTheirBoundaries) {
  struct Case {
    uint64_t value;
    bool shortLiteral;
  };
  // 0xFFFF is the last value that fits the 16-bit number field. Adding 0x10000 to 0x40000 would
  // give 0x50000, which reads as pool entry 0, so that value has to go to the pool. 0x1FFFF would
  // turn into 0xFFFF if it were cut to 16 bits.
  const Case cases[] = {
      {0, true},
      {1, true},
      {0xFFFF, true},
      {0x10000, false},
      {0x1FFFF, false},
      {0xFFFFFFFF, false},
      {0x8000000000000000ull, false},
      {0xFFFFFFFFFFFFFFFFull, false},
  };
  auto b = DirtyBlock();
  // Expected number of pool entries so far; it advances only for long literals, so the count check
  // also shows that short ones take no entry.
  uint32_t pool = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    qir_Arg a = qir_MakeLiteral(b.get(), c.value);
    if (c.shortLiteral) {
      EXPECT_EQ(a, 0x40000u + uint32_t(c.value));
    } else {
      EXPECT_EQ(a, 0x50000u + pool);
      EXPECT_EQ(b->literals_[pool], c.value);
      ++pool;
    }
    EXPECT_EQ(b->literalCount_, pool);
    EXPECT_EQ(qir_GetArgValue(b.get(), a), c.value);
  }
}

TEST(QirBuild, EqualLargeValuesAreNotShared) {
  auto b = DirtyBlock();
  qir_Arg x = qir_MakeLiteral(b.get(), 0x123456789ull);
  // Two arguments can differ and still mean the same number, so code that wants to know whether
  // literals are equal must compare qir_GetArgValue, not the arguments.
  qir_Arg y = qir_MakeLiteral(b.get(), 0x123456789ull);
  EXPECT_NE(x, y);
  EXPECT_EQ(b->literalCount_, 2u);
  EXPECT_EQ(qir_GetArgValue(b.get(), x), qir_GetArgValue(b.get(), y));
}

TEST(QirBuild, CodeLiteralsAlwaysTakeAMarkedPoolEntry) {
  auto b = DirtyBlock();
  // This value exceeds 0xFFFF and takes entry 0, so the code literal below lands in entry 1.
  qir_MakeLiteral(b.get(), 0x20000);
  qir_Arg a = qir_MakeCodeLiteral(b.get(), 0x400);
  // The argument is the code mark 0x1000000, kind L 0x50000 and index 1. The value 0x400 would fit
  // a short literal but is pooled all the same.
  EXPECT_EQ(a, 0x1050001u);
  EXPECT_TRUE(qir_IsCodeLiteral(a));
  EXPECT_EQ(qir_ArgKindOf(a), uint32_t(QIR_ARG_L));
  EXPECT_EQ(qir_ArgNumber(a), 1u);
  EXPECT_EQ(b->literalCount_, 2u);
  EXPECT_EQ(qir_GetArgValue(b.get(), a), 0x400u);
  // The mark comes from the function called, not from the value: a number that could be a code
  // address stays unmarked when made as a plain literal.
  EXPECT_FALSE(qir_IsCodeLiteral(qir_MakeLiteral(b.get(), 0x400000)));
}

TEST(QirBuild, ArgValuesOfEveryKind) {
  auto b = DirtyBlock();
  qir_Arg l = qir_MakeLiteral(b.get(), 0xDEADBEEFCAFEull);
  EXPECT_EQ(qir_GetArgValue(b.get(), l), 0xDEADBEEFCAFEull);
  // For registers of the three kinds the value is simply the register number, so the caller has to
  // look at the kind before treating the result as a constant.
  EXPECT_EQ(qir_GetArgValue(b.get(), qir_ArgQG(QIR_QG_RBX)), 3u);
  EXPECT_EQ(qir_GetArgValue(b.get(), qir_ArgS(0x1234)), 0x1234u);
  EXPECT_EQ(qir_GetArgValue(b.get(), qir_MakeArg(QIR_ARG_V, 7)), 7u);
  EXPECT_EQ(qir_GetArgValue(b.get(), qir_ArgSimdG(9)), 9u);
  EXPECT_EQ(qir_GetArgValue(b.get(), kQirNoArg), 0u);
  // An index past the entries written reads nothing stale.
  EXPECT_EQ(qir_GetArgValue(b.get(), qir_MakeArg(QIR_ARG_L, 1)), 0u);
  // 0xFFFF is the largest index an argument can carry; the check against the number of entries
  // written covers it as well.
  EXPECT_EQ(qir_GetArgValue(b.get(), qir_MakeArg(QIR_ARG_L, 0xFFFF)), 0u);
}

TEST(QirBuild, VirtualRegistersAreNumberedFromZeroWithNoUses) {
  auto b = DirtyBlock();
  for (uint32_t n = 0; n < 300; ++n) {
    // This shows that the reset leaves the counts alone and that qir_NewVreg clears them one at a
    // time. Reading the count of a register not yet allocated gives garbage.
    ASSERT_EQ(b->vUseCounts_[n], 0xA5A5) << "the buffer is dirty before allocation";
    ASSERT_EQ(qir_NewVreg(b.get()), 0x20000u + n);
    ASSERT_EQ(b->vUseCounts_[n], 0u);
  }
  EXPECT_EQ(b->vregCount_, 300u);
}

TEST(QirBuild, DroppingUses) {
  auto b = DirtyBlock();
  qir_Arg v = qir_NewVreg(b.get());
  // The result is a SimdG although the opcode is an integer add: the builders count by the kind of
  // each argument and do not check it against the oper's format.
  qir_Emit2(b.get(), QIR_ADD64, v, kRax, qir_ArgSimdG(0));
  qir_Emit1(b.get(), QIR_MOV64, qir_ArgSimdG(4), kRcx);
  qir_DecArgUse(b.get(), v);
  qir_DecArgUse(b.get(), kRax);
  qir_DecArgUse(b.get(), qir_ArgSimdG(4));
  // Dropping a literal changes no count and is no failure, so callers can pass all three sources
  // of an oper without looking at their kinds.
  qir_DecArgUse(b.get(), qir_ArgS(3));
  qir_DecArgUse(b.get(), qir_MakeArg(QIR_ARG_L, 0));
  EXPECT_EQ(b->vUseCounts_[0], 0u);
  EXPECT_EQ(b->qgUseCounts_[QIR_QG_RAX], 0u);
  EXPECT_EQ(b->simdgUseCounts_[4], 0u);
  // The drops above concern uses only; both defs remain counted.
  EXPECT_EQ(b->simdgDefCounts_[0], 1u);
  EXPECT_EQ(b->qgDefCounts_[QIR_QG_RCX], 1u);
  EXPECT_EQ(qir_BlockFailures(b.get()), 0u);

  // One more drop than there were uses: the count stays at 0 and the block is failed.
  qir_DecArgUse(b.get(), v);
  EXPECT_EQ(b->vUseCounts_[0], 0u);
  EXPECT_EQ(qir_BlockFailures(b.get()), uint32_t(QIR_FAIL_ARG));
}

TEST(QirBuild, SimdFormatWords) {
  struct Case {
    uint32_t e, pack, second, selector, mode, scalar;
    uint16_t want;
  };
  // The low three bits are 4 in each result. The third row adds up as 4 + (2 << 3) + (5 << 8) + (3
  // << 12) + (1 << 15) = 0xB514; pack and scalar are bits 6 and 7, as 0x00DC shows.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0, 0x0004},
      {3, 1, 0, 0, 0, 1, 0x00DC},
      {2, 0, 3, 5, 1, 0, 0xB514},
      {7, 1, 7, 15, 1, 1, 0xFFFC},
      // Each field is masked to its width and never reaches a neighbour.
      {8, 2, 8, 16, 2, 2, 0x0004},
      {9, 3, 9, 17, 3, 3, 0x91CC},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qir_MakeSimdFormatArg(c.e, c.pack, c.second, c.selector, c.mode, c.scalar), c.want)
        << c.e << " " << c.pack << " " << c.second << " " << c.selector;

  // The accessors are checked at compile time, so a wrong one stops the build. For this word
  // selector and rounding mode both read 5, and saturate and second size both read 3: the meaning
  // of these fields depends on the opcode, so changing one moves the other.
  constexpr qir_SimdFormatArg f{0xB514};
  static_assert(f.vectorSizeCode() == 4 && f.getPackSize().isSize128Bit());
  static_assert(f.elementSizeCode() == 2 && f.getElementSize().bits() == 32);
  static_assert(f.getPackType() == qir_SimdFormatArg::kPackTypeInt && !f.isScalar());
  static_assert(f.selector() == 5 && f.getRoundingMode() == 5 && f.getSaturate() == 3);
  static_assert(f.secondSizeCode() == 3 && f.isSigned() && f.modeBit() == 1);
  static_assert(f.laneCount() == 4);
  constexpr qir_SimdFormatArg d{qir_MakeSimdFormatArg(3, 1, 0, 0, 0, 1)};
  static_assert(d.getPackType() == qir_SimdFormatArg::kPackTypeFloat && d.isScalar());
  // The lane count comes from the sizes alone, 128 / 64 = 2, and does not drop to 1 for a scalar
  // format.
  static_assert(d.getElementSize().isSize64Bit() && d.laneCount() == 2);
  static_assert(qir_SimdFormatArg{0x0013}.laneCount() == 2);  // 64-bit MMX vector, 32-bit lanes
  static_assert(qir_SimdFormatArg{0x0023}.laneCount() == 0);  // lane wider than the vector
}

TEST(QirBuild, IdentityLaneMaps) {
  struct Case {
    const char* what;
    uint16_t format;
    uint32_t map;
    bool fromFirst;
    bool fromSecond;
  };
  const uint16_t k32 = qir_MakeSimdFormatArg(2, 0, 0, 0, 0, 0);
  const uint16_t k64 = qir_MakeSimdFormatArg(3, 0, 0, 0, 0, 0);
  const uint16_t k16 = qir_MakeSimdFormatArg(1, 0, 0, 0, 0, 0);
  const uint16_t k8 = qir_MakeSimdFormatArg(0, 0, 0, 0, 0, 0);
  // This word is put together by hand because qir_MakeSimdFormatArg sets the vector size code to
  // 4, while a 64-bit vector has code 3.
  const uint16_t kMmx32 = 3 | 2 << 3;
  // A map has one nibble per destination lane, lane 0 lowest, and each nibble is 2 * lane +
  // source. 0x6420 thus takes lanes 0 to 3 of the first source and 0x7531 the same lanes of the
  // second. 0x3120 takes lanes 0 and 1 of the first, then 0 and 1 of the second, so it is the
  // identity of neither. Sixteen byte lanes would need 64 bits of nibbles, and the map has 32.
  const Case cases[] = {
      {"four 32-bit lanes from the first source", k32, 0x6420, true, false},
      {"four 32-bit lanes from the second source", k32, 0x7531, false, true},
      {"nibbles past the last lane are not read", k32, 0xFFFF6420, true, false},
      {"two 64-bit lanes", k64, 0x20, true, false},
      {"two 64-bit lanes from the second source", k64, 0x31, false, true},
      {"lane 0 from the other source", k32, 0x6421, false, false},
      {"lanes swapped", k32, 0x6402, false, false},
      {"(128,32;<0,<1,>0,>1)", k32, 0x3120, false, false},
      {"eight 16-bit lanes", k16, 0xECA86420, true, false},
      {"eight 16-bit lanes, last one wrong", k16, 0xCCA86420, false, false},
      {"sixteen byte lanes do not fit a map", k8, 0xECA86420, false, false},
      {"64-bit vector of two 32-bit lanes", kMmx32, 0x20, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The pool literal holds the map in its upper half and the format word in its low 16 bits.
    const uint64_t literal = uint64_t(c.map) << 32 | c.format;
    // The second argument selects the source, so each map is asked about both; no map in the table
    // is the identity of both.
    EXPECT_EQ(qir_IsIdentityLaneMap(&literal, 0), c.fromFirst);
    EXPECT_EQ(qir_IsIdentityLaneMap(&literal, 1), c.fromSecond);
  }
}

std::vector<uint32_t> Walk(const qir_Block* b) {
  std::vector<uint32_t> seen;
  // The index comes from the distance to opers_, so the loop variable must stay a reference: a
  // copy would have an address outside the array.
  for (const qir_Oper& o : qir_LiveOpers(b)) seen.push_back(uint32_t(&o - b->opers_));
  return seen;
}

TEST(QirBuild, WalksSkipDeletedOpersAndStopAtEnd) {
  auto b = DirtyBlock();
  // The oper count is 0 while the slots hold fill bytes, so the walk must look at the count before
  // it reads an opcode.
  EXPECT_TRUE(Walk(b.get()).empty());
  for (int i = 0; i < 4; ++i) qir_Emit1(b.get(), QIR_MOV64, kRax, kRcx);
  qir_Emit1(b.get(), QIR_END, 0, 0);
  EXPECT_EQ(Walk(b.get()), (std::vector<uint32_t>{0, 1, 2, 3}));

  // The end oper in slot 4 stays in place, so a walk that skips deleted opers has to stop there
  // and must not run on.
  for (int i = 0; i < 4; ++i) b->opers_[i].opcode_ = QIR_DELETED;
  EXPECT_TRUE(Walk(b.get()).empty()) << "every oper deleted but end";

  b->opers_[2].opcode_ = QIR_MOV64;
  qir_Emit1(b.get(), QIR_MOV64, kRax, kRcx);
  // The mov64 just emitted is in slot 5, behind the end in slot 4, and is not visited although it
  // is within the oper count.
  EXPECT_EQ(Walk(b.get()), (std::vector<uint32_t>{2})) << "nothing after end";

  // Without an end (a block given up part way) the walk stops at the oper count.
  b->opers_[4].opcode_ = QIR_DELETED;
  // With the end gone, slot 5 becomes visible and the count of 6 stops the walk before the
  // unwritten slots.
  EXPECT_EQ(Walk(b.get()), (std::vector<uint32_t>{2, 5}));
}

// The counts kept by the builders equal a recount over the opers, also after opers are
// deleted the way the passes do it (each source use dropped with qir_DecArgUse).
TEST(QirBuild, CountsMatchARecountOfTheOpers) {
  // A fixed seed makes each run build the same block, so a failure can be repeated.
  auto b = DirtyBlock();
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a short period, so the lowest eight are thrown
    // away before the remainder is taken.
    return (seed >> 8) % n;
  };
  std::vector<qir_Arg> vregs;
  for (int i = 0; i < 40; ++i) vregs.push_back(qir_NewVreg(b.get()));
  auto randomArg = [&]() -> qir_Arg {
    switch (next(6)) {
      case 0: return kQirNoArg;
      case 1: return qir_ArgQG(qir_GuestReg(next(kQirGuestRegCount)));
      case 2: return vregs[next(uint32_t(vregs.size()))];
      case 3: return qir_ArgSimdG(next(kQirSimdGuestRegCount));
      // The range up to 0x20000 is twice that of a short literal, so about half of these take a
      // pool entry.
      case 4: return qir_MakeLiteral(b.get(), next(0x20000));
      default: return qir_MakeCodeLiteral(b.get(), 0x400000 + next(0x1000));
    }
  };
  for (int i = 0; i < 1500; ++i) {
    // All four are drawn even when the builder chosen below uses fewer, so literals may enter the
    // pool without any oper naming them; that does not affect the counts.
    qir_Arg a = randomArg(), c = randomArg(), d = randomArg(), r = randomArg();
    switch (next(8)) {
      case 0: qir_Emit1(b.get(), QIR_MOV64, a, r); break;
      case 1: qir_Emit2(b.get(), QIR_ADD64, a, c, r); break;
      case 2: qir_Emit3(b.get(), QIR_EXTR64, a, c, d, r); break;
      case 3: qir_EmitGetres(b.get(), r); break;
      case 4: qir_Emit2Flags(b.get(), QIR_SUB32, a, c, r, 0x7d); break;
      case 5: qir_Emit3Flags(b.get(), QIR_CALCFLAGS, qir_ArgS(3), c, d, 0, 0x7d); break;
      case 6: qir_Emit1Fmt(b.get(), QIR_PNOT, 0x14, a, r); break;
      default: qir_Emit2Fmt(b.get(), QIR_PADD, 0x14, a, c, r); break;
    }
  }
  // A full array would have dropped opers or literals, and the recount would then prove less than
  // intended, so the test stops here if that happened.
  ASSERT_EQ(qir_BlockFailures(b.get()), 0u);

  auto recount = [&]() {
    // The recount starts from a copy and clears only the count fields, so the final comparison
    // also requires all other bytes to match. The lambda reads b anew on each call and so sees the
    // deletions made later.
    auto want = Copy(*b);
    // Only allocated registers are cleared. Counts beyond vregCount_ still hold fill bytes in both
    // blocks, and clearing them here would make the blocks differ.
    for (uint32_t i = 0; i < b->vregCount_; ++i) want->vUseCounts_[i] = 0;
    for (auto& n : want->qgUseCounts_) n = 0;
    for (auto& n : want->qgDefCounts_) n = 0;
    for (auto& n : want->simdgUseCounts_) n = 0;
    for (auto& n : want->simdgDefCounts_) n = 0;
    // The walk leaves out deleted opers, so after the deletions below their sources must be gone
    // from the kept counts too.
    for (const qir_Oper& o : qir_LiveOpers(b.get())) {
      for (qir_Arg a : {o.op1_, o.op2_, o.op3_}) {
        uint32_t n = qir_ArgNumber(a);
        if (qir_ArgKindOf(a) == QIR_ARG_V) ++want->vUseCounts_[n];
        if (qir_ArgKindOf(a) == QIR_ARG_QG) ++want->qgUseCounts_[n];
        if (qir_ArgKindOf(a) == QIR_ARG_SIMDG) ++want->simdgUseCounts_[n];
      }
      // Results are counted for guest registers only; a V result adds nothing, as there is no def
      // count for virtual registers.
      uint32_t n = qir_ArgNumber(o.res_);
      if (qir_ArgKindOf(o.res_) == QIR_ARG_QG) ++want->qgDefCounts_[n];
      if (qir_ArgKindOf(o.res_) == QIR_ARG_SIMDG) ++want->simdgDefCounts_[n];
    }
    return SameBytes(*b, *want);
  };
  EXPECT_TRUE(recount());

  // Deleting an oper drops its source uses; its def stays counted (defs are not dropped),
  // so delete only opers whose result is not a guest register.
  for (uint32_t i = 0; i < b->operCount_; ++i) {
    qir_Oper& o = b->opers_[i];
    uint32_t k = qir_ArgKindOf(o.res_);
    // Skipping guest register results keeps the second recount exact: it would no longer see the
    // def of a deleted oper, while the block would still count it.
    if (next(2) == 0 || k == QIR_ARG_QG || k == QIR_ARG_SIMDG) continue;
    qir_DecArgUse(b.get(), o.op1_);
    qir_DecArgUse(b.get(), o.op2_);
    qir_DecArgUse(b.get(), o.op3_);
    // The arguments stay in the deleted oper, so the opcode alone marks their uses as gone.
    // Dropping them a second time would take the counts too low.
    o.opcode_ = QIR_DELETED;
  }
  EXPECT_EQ(qir_BlockFailures(b.get()), 0u);
  EXPECT_TRUE(recount());
}

// ---- The full case of each array ----

TEST(QirBuild, FullOperArrayDropsTheOperAndFailsTheBlock) {
  auto b = DirtyBlock();
  qir_Arg v = qir_NewVreg(b.get());
  for (uint32_t i = 0; i < kQirMaxOpers; ++i) qir_Emit1(b.get(), QIR_MOV64, v, kRax);
  ASSERT_EQ(b->operCount_, kQirMaxOpers);
  ASSERT_EQ(qir_BlockFailures(b.get()), 0u);
  // The counts are 16 bits wide; this shows that one register used by all opers of a full block
  // does not wrap its count.
  EXPECT_EQ(b->vUseCounts_[0], kQirMaxOpers);

  const uint16_t fmt = qir_MakeSimdFormatArg(2, 0, 0, 0, 0, 0);
  const std::function<qir_Oper*(qir_Block*)> builders[] = {
      [&](qir_Block* k) { return qir_Emit1(k, QIR_MOV64, v, kRax); },
      [&](qir_Block* k) { return qir_Emit2(k, QIR_ADD64, v, kRcx, kRax); },
      [&](qir_Block* k) { return qir_Emit3(k, QIR_EXTR64, v, v, v, kRax); },
      [&](qir_Block* k) { return qir_EmitGetres(k, kRax); },
      [&](qir_Block* k) { return qir_Emit2Flags(k, QIR_SUB64, v, v, v, 0x7d); },
      [&](qir_Block* k) { return qir_Emit3Flags(k, QIR_CALCFLAGS, qir_ArgS(1), v, v, 0, 0x7d); },
      [&](qir_Block* k) { return qir_Emit1Fmt(k, QIR_PNOT, fmt, qir_ArgSimdG(0), qir_ArgSimdG(1)); },
      [&](qir_Block* k) { return qir_Emit2Fmt(k, QIR_PADD, fmt, qir_ArgSimdG(0), v, qir_ArgSimdG(1)); },
  };
  for (const auto& emit : builders) {
    // The snapshot is taken anew for each builder, so a change made by one is not blamed on the
    // next. From the second round on, the failure bit is already set in it.
    auto before = Copy(*b);
    qir_Oper* o = emit(b.get());
    // A full block yields a pointer to the sink and not null, so callers can go on writing fields
    // without a check. They have to ask qir_BlockFailures before using the block.
    ASSERT_EQ(o, &b->overflowSink_);
    o->extra_ = 0x1234;  // a caller finishing its oper writes into the sink
    EXPECT_EQ(qir_BlockFailures(b.get()), uint32_t(QIR_FAIL_OPERS));
    before->failures_ = QIR_FAIL_OPERS;
    // The sink's contents are copied over so that the comparison ignores them; the sources named
    // by the dropped oper must not have been counted.
    before->overflowSink_ = b->overflowSink_;
    EXPECT_TRUE(SameBytes(*b, *before)) << "only the failure and the sink may change";
  }
  // Literals and virtual registers still work; the failure stays until the block is reset.
  EXPECT_EQ(qir_NewVreg(b.get()), 0x20001u);
  EXPECT_EQ(qir_BlockFailures(b.get()), uint32_t(QIR_FAIL_OPERS));
  // Besides clearing the failure, the reset makes the next oper go to slot 0 again.
  qir_ResetBlock(b.get());
  EXPECT_EQ(qir_BlockFailures(b.get()), 0u);
  EXPECT_EQ(qir_Emit1(b.get(), QIR_MOV64, kRax, kRcx), &b->opers_[0]);
}

TEST(QirBuild, FullLiteralPoolFailsTheBlock) {
  auto b = DirtyBlock();
  for (uint32_t i = 0; i < kQirMaxLiterals; ++i)
    ASSERT_EQ(qir_MakeLiteral(b.get(), 0x10000 + i), 0x50000u + i);
  ASSERT_EQ(qir_BlockFailures(b.get()), 0u);

  auto before = Copy(*b);
  // With the pool full both calls return the argument of entry 0, the second one with the code
  // mark. It is well formed but has the wrong value, so a block with this failure must not be
  // used.
  EXPECT_EQ(qir_MakeLiteral(b.get(), 0x77777777), 0x50000u);
  EXPECT_EQ(qir_MakeCodeLiteral(b.get(), 0x400), 0x1050000u);
  EXPECT_EQ(qir_BlockFailures(b.get()), uint32_t(QIR_FAIL_LITERALS));
  before->failures_ = QIR_FAIL_LITERALS;
  // Neither an existing entry nor the literal count may change when the pool is full.
  EXPECT_TRUE(SameBytes(*b, *before));
  // A short literal needs no pool entry and is still exact.
  EXPECT_EQ(qir_MakeLiteral(b.get(), 0xFFFF), 0x4FFFFu);
}

TEST(QirBuild, NoVirtualRegisterLeftFailsTheBlock) {
  auto b = DirtyBlock();
  for (uint32_t i = 0; i < kQirMaxVregs; ++i) ASSERT_EQ(qir_NewVreg(b.get()), 0x20000u + i);
  ASSERT_EQ(qir_BlockFailures(b.get()), 0u);
  // A nonzero count on the last register makes it visible if the failing call below were to clear
  // it as for a new register.
  b->vUseCounts_[kQirMaxVregs - 1] = 3;

  auto before = Copy(*b);
  // The failing call hands out the last register a second time, so its number is valid for the
  // count array, but two values now share it.
  EXPECT_EQ(qir_NewVreg(b.get()), 0x20000u + kQirMaxVregs - 1);
  EXPECT_EQ(qir_BlockFailures(b.get()), uint32_t(QIR_FAIL_VREGS));
  before->failures_ = QIR_FAIL_VREGS;
  EXPECT_TRUE(SameBytes(*b, *before)) << "the stand-in's use count is not reset";
}

TEST(QirBuild, RegisterNumbersOutsideTheirArraysAreNotCounted) {
  const qir_Arg bad[] = {
      qir_MakeArg(QIR_ARG_V, kQirMaxVregs), qir_MakeArg(QIR_ARG_V, 0xFFFF),
      qir_MakeArg(QIR_ARG_QG, kQirGuestRegCount), qir_MakeArg(QIR_ARG_SIMDG, 16)};
  for (qir_Arg a : bad) {
    SCOPED_TRACE(a);
    // Slots 0 to 2 are the sources and slot 3 is the result. A V number out of range fails the
    // block as a result too, although V results are not counted.
    for (int slot = 0; slot < 4; ++slot) {
      auto b = DirtyBlock();
      auto before = Copy(*b);
      // The other arguments are zero, which means no argument, so any change of a count could come
      // only from the bad one.
      qir_Arg s[4] = {};
      s[slot] = a;
      qir_Oper* o = qir_Emit3(b.get(), QIR_EXTR64, s[0], s[1], s[2], s[3]);
      EXPECT_EQ(qir_BlockFailures(b.get()), uint32_t(QIR_FAIL_ARG));
      before->operCount_ = 1;
      // The oper is still appended with the bad argument in it. It is copied from the block, so
      // the comparison is about the counts and not about the oper's fields.
      before->opers_[0] = *o;
      before->failures_ = QIR_FAIL_ARG;
      EXPECT_TRUE(SameBytes(*b, *before)) << "slot " << slot;

      // The failure bit is already set, so this drop must leave the whole block as it was and must
      // not write past the end of a count array.
      qir_DecArgUse(b.get(), a);
      EXPECT_TRUE(SameBytes(*b, *before)) << "dropping a use of it";
    }
  }
}

}  // namespace
