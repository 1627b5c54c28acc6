// The decoder, the print cores, the listing and the A64 printers' stated cases, natively with
// the sanitizers; then a million random words, none of which may crash, read outside a table
// or write past the printer's buffer.
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dcd/dcdarm_iface.h"
#include "dcd/dcdarm_listing.h"
#include "dcd/dcdarm_print.h"
#include "dcd/tests/zt_dcd_capture.h"

namespace {

struct ClassCase {
  uint32_t word;
  int cls;
};

TEST(DcdarmDecode, A64WordsLandInTheirClassesUndecoded) {
  const ClassCase cases[] = {
      {0xd503201f, 205}, {0x00000000, 221}, {0xe7f02fff, 188}, {0x5f000000, 222},
      {0x91000421, 219}, {0xd65f03c0, 207}, {0x9b037c41, 191},  // MUL is MADD's row, not 208's
      {0x9b437c41, 208}, {0x4f000400, 179}, {0x4f0a0420, 180},  // modified immediate before shift
      {0x0d40a020, 173}, {0x0d60a020, 173},                     // LD1 and LD2 (single structure)
      {0x0c40a020, 174}, {0xffffffff, 222},
  };
  for (const ClassCase& c : cases) {
    dcdarm_DecodedInstr d;
    memset(&d, 0x5a, sizeof d);
    dcdarm_PrepareRecord(&d, kDcdarmArchA64, false, nullptr);
    EXPECT_EQ(dcdarm_DecodeInstruction(&d, reinterpret_cast<const uint8_t*>(&c.word)), kDcdarmNotDecoded);
    EXPECT_EQ(d.cls, c.cls) << std::hex << c.word;
    EXPECT_EQ(d.op, kDcdarmOpUnsupported);
    EXPECT_EQ(d.cond, 14);
    EXPECT_EQ(d.flags, 0u);
    EXPECT_EQ(dcdarm_ClassOfA64(c.word), c.cls);
  }
  EXPECT_STREQ(kDcdarmOperations.rows[kDcdarmOpInvalid].mnemonic, "invalid");
  EXPECT_STREQ(kDcdarmOperations.rows[kDcdarmOpUnsupported].internal, "unsupported");
}

TEST(DcdarmDecode, RecordKeepsOnlyTheFlagsWrittenNibbleOfItsFlagUse) {
  dcdarm_DecodedInstr d{};
  d.flagUse = 0xffff;
  dcdarm_PrepareRecord(&d, kDcdarmArchA64, false, nullptr);
  EXPECT_EQ(d.flagUse, 0xf000);
  // An instruction that may not stand under a condition becomes invalid under one.
  d.flags |= kDcdarmFlagNoCondition;
  d.cond = 0;
  const uint32_t nop = 0xd503201f;
  EXPECT_EQ(dcdarm_DecodeInstruction(&d, reinterpret_cast<const uint8_t*>(&nop)), kDcdarmNotDecoded);
  EXPECT_EQ(d.op, kDcdarmOpInvalid);
}

// The AArch32 sets are selected through the architecture value and the Thumb flag; until
// their classes exist every instruction lands on the set's catch-all row and says so.
TEST(DcdarmDecode, AArch32SetsReportNotBuilt) {
  qlog_Printer p(nullptr);
  zt_TakeWrites();
  dcdarm_DecodingContext ctx{};
  struct Case {
    bool thumb;
    std::vector<uint8_t> bytes;
    int cls;
    bool half;
    const char* line;
  };
  const Case cases[] = {
      {false, {0x1e, 0xff, 0x2f, 0xe1}, 67, false, "(0xe12fff1e)\tA32 decoding not built\n"},
      {true, {0x70, 0x47}, 95, true, "(0x4770)\tT16 decoding not built\n"},
      {true, {0x00, 0xe0}, 95, true, "(0xe000)\tT16 decoding not built\n"},  // 11100: 16-bit B
      {true, {0x00, 0xf0, 0x00, 0xb8}, 164, false, "(0xf000 0xb800)\tT32 decoding not built\n"},
  };
  for (const Case& c : cases) {
    dcdarm_DecodedInstr d{};
    dcdarm_PrepareRecord(&d, kDcdarmArchA32, c.thumb, &ctx);
    EXPECT_EQ(dcdarm_DecodeInstruction(&d, c.bytes.data()), kDcdarmNotDecoded);
    EXPECT_EQ(d.cls, c.cls);
    EXPECT_EQ(d.op, kDcdarmOpUnsupported);
    EXPECT_EQ((d.flags & kDcdarmFlagThumb16) != 0, c.half);
    uint32_t word = 0;
    for (size_t i = c.bytes.size(); i-- > 0;) word = word << 8 | c.bytes[i];
    if (c.thumb && !c.half) word = word << 16 | word >> 16;
    kDcdarmPrinters.rows[dcdarm_TableIndex(d.cls)].withRecord(word, &d, &p);
    EXPECT_EQ(zt_TakeWrites(), std::vector<std::string>{c.line});
  }
  // Any other architecture value searches the A64 list, Thumb flag or not.
  dcdarm_DecodedInstr d{};
  dcdarm_PrepareRecord(&d, kDcdarmArchA64, true, nullptr);
  const uint8_t nop[] = {0x1f, 0x20, 0x03, 0xd5};
  dcdarm_DecodeInstruction(&d, nop);
  EXPECT_GE(d.cls, kDcdarmSets[kDcdarmA64].firstClass);
  EXPECT_EQ(d.flags & kDcdarmFlagThumb16, 0u);
}

TEST(DcdarmDecodeDeathTest, ThumbWithoutContextStops) {
  dcdarm_DecodedInstr d{};
  dcdarm_PrepareRecord(&d, kDcdarmArchA32, true, nullptr);
  const uint8_t bx[] = {0x70, 0x47};
  EXPECT_DEATH(dcdarm_DecodeInstruction(&d, bx), "context_p_ != QLIBC_NULL\" failed.\nDecoding context is NULL.");
}

TEST(DcdarmSimdConst, ExpandsByIndex) {
  EXPECT_EQ((dcdarm_SIMDConst{30, 0x81}.getConst()), 0xff000000000000ffull);
  EXPECT_EQ((dcdarm_SIMDConst{15, 0x70}.getConst()), 0x3f800000ull);
  EXPECT_EQ((dcdarm_SIMDConst{31, 0x70}.getConst()), 0x3ff0000000000000ull);
  EXPECT_EQ((dcdarm_SIMDConst{13, 0x12}.getConst()), 0x12ffffull);
  EXPECT_EQ((dcdarm_SIMDConst{12, 0x12}.getConst()), 0x12ffull);
  EXPECT_EQ((dcdarm_SIMDConst{7, 0xab}.getConst()), 0xab000000ull);
  EXPECT_EQ((dcdarm_SIMDConst{14, 0xab}.getConst()), 0xabull);
  EXPECT_EQ((dcdarm_SIMDConst{31, 0x80}.getConst()), 0xc000000000000000ull);  // -2.0
  const uint32_t logs[32] = {2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 2, 2, 0, 2,
                             2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 2, 2, 3, 3};
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ((dcdarm_SIMDConst{i, 0}.getElemSizeLog()), logs[i]) << i;
  EXPECT_DEATH((dcdarm_SIMDConst{32, 0}.getConst()), "getConst\\(\\): UNREACHABLE");
  EXPECT_DEATH((dcdarm_SIMDConst{32, 0}.getElemSizeLog()), "getElemSizeLog\\(\\): unreachable");
}

struct LineCase {
  uint32_t word;
  const char* text;
};

// The printers' own stated cases, exactly.
TEST(DcdarmPrintA64, StatedCases) {
  const LineCase cases[] = {
      {0x91000421, "add\tx1, x1, #1"},
      {0xd10043ff, "sub\tx31, x31, #16"},
      {0xf100003f, "cmp\tx1, #0"},
      {0xaa0103e0, "mov\tx0, x1"},
      {0xaa010be0, "orr\tx0, x31, x1, lsl #2"},
      {0x54000041, "b.ne\t0x8"},
      {0x17ffffff, "b\t-0x4"},
      {0xd65f03c0, "ret\t"},
      {0xd65f0020, "ret\tx1"},
      {0x1e6e1000, "fmov\td0, #0x3ff0000000000000"},  // 1.0
      {0x1e601000, "fmov\td0, #0x4000000000000000"},  // 2.0 (imm8 0)
      {0x4f000400, "movi\tv0.4s, #0"},
      {0xd53b4400, "mrs\tx0, S3_3_C4_C4_0"},
      {0xd5033bbf, "dmb\tish"},
      {0x90000000, "adrp\t00000000, x0"},
      {0x1a9f17e0, "cset\tw0, eq"},
      {0x00000000, "illegal instr"},
      {0xe7f000f0, "illegal instr"},
      // Corners the mended printers cover: the scalar 64-bit byte mask, the other system
      // instructions, the literal prefetch and the narrowing three-different rows.
      {0x2f00e400, "movi\td0, #0x0"},
      {0xd50b7520, "sys\t#3, C7, C5, #1, x0"},
      {0xd50340df, "unsupported opcode"},
      {0xd8000040, "prfm\tpldl1keep, 0x8"},
      {0x0e612820, "xtn\tv0.4h, v1.4s"},
      {0x4e612820, "xtn2\tv0.8h, v1.4s"},
      {0x4e214020, "addhn2\tv0.16b, v1.8h, v1.8h"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(zt_PrintA64(c.word), c.text) << std::hex << c.word;
  // Words of no class print nothing: the catch-all row, and pairs of SIMD registers, which
  // the pair class leaves out (generated code has none).
  for (uint32_t word : {0x5f000000u, 0xad010fe2u}) {
    int writes = -1;
    EXPECT_EQ(zt_PrintA64(word, &writes), "");
    EXPECT_EQ(writes, 0);
  }
}

TEST(DcdarmListing, FramesCountsAndSkipsWordsOfNoClass) {
  qlog_Printer p(nullptr);
  zt_TakeWrites();
  const uint32_t code[] = {0xd503201f, 0x91000421, 0x5f000000, 0xd65f03c0, 0x17ffffff};
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(code);
  EXPECT_EQ(dcdarm_PrintListing(4, 16, bytes, &p), 3u);
  EXPECT_EQ(zt_TakeWrites(), (std::vector<std::string>{"\n", "(0x91000421)\tadd\tx1, x1, #1\n",
                                                       "(0xd65f03c0)\tret\t\n", "\n"}));
  EXPECT_EQ(dcdarm_PrintListing(0, 12, bytes, &p), 3u);
  EXPECT_EQ(zt_TakeWrites().size(), 4u);  // a line each for the two words of a class
  // An empty range prints its two empty lines; text the caller left pending ends first.
  p.append("Exits:");
  EXPECT_EQ(dcdarm_PrintListing(8, 8, bytes, &p), 0u);
  EXPECT_EQ(zt_TakeWrites(), (std::vector<std::string>{"Exits:\n", "\n"}));
  EXPECT_EQ(p.bufpos_, 0u);
}

TEST(DcdarmListingDeathTest, PrinterOverflowStops) {
  qlog_Printer p(nullptr);
  p.bufpos_ = kPrinterBufLen - 8;
  const uint32_t word = 0x91000421;
  EXPECT_DEATH(dcdarm_PrintA64(word, &p), "bufpos_ < kPrinterBufLen\" failed.\nprinter buf overflow");
}

// Random words: at most one write each, a whole line with the word's prefix, of bounded
// length; ASan and UBSan catch any read outside a table. The same words go through the
// listing in long stretches too.
TEST(DcdarmFuzz, MillionRandomWords) {
  std::mt19937 rng(20261214);
  constexpr int kWords = 1000000;
  std::vector<uint32_t> words(4096);
  qlog_Printer p(nullptr);
  zt_TakeWrites();
  size_t longest = 0;
  int silent = 0, failures = 0;
  for (int done = 0; done < kWords; done += int(words.size())) {
    for (uint32_t& w : words) w = uint32_t(rng());
    const uint32_t count = dcdarm_PrintListing(0, uint32_t(words.size() * 4),
                                               reinterpret_cast<const uint8_t*>(words.data()), &p);
    ASSERT_EQ(count, words.size());
    std::vector<std::string> writes = zt_TakeWrites();
    ASSERT_GE(writes.size(), 2u);
    ASSERT_EQ(writes.front(), "\n");
    ASSERT_EQ(writes.back(), "\n");
    size_t next = 0;
    for (size_t i = 1; i + 1 < writes.size(); ++i) {
      const std::string& l = writes[i];
      unsigned word = 0;
      bool ok = sscanf(l.c_str(), "(0x%8x)\t", &word) == 1 && l.back() == '\n' &&
                l.find('\n') == l.size() - 1 && l.size() > 13;
      // Lines come in word order, one per word at most.
      while (ok && next < words.size() && words[next] != word) ++next, ++silent;
      ok = ok && next < words.size();
      ++next;
      if (!ok && failures++ < 10) ADD_FAILURE() << l;
      longest = std::max(longest, l.size());
    }
    silent += int(words.size() - next);
  }
  EXPECT_EQ(failures, 0);
  EXPECT_LT(longest, 160u);
  // Most random words match no class (the catch-all row) and print nothing.
  EXPECT_GT(silent, kWords / 4);
  EXPECT_LT(silent, kWords * 3 / 4);
}

}  // namespace
