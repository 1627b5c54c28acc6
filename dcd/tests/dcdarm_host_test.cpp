// The decoder, the print cores, the listing and the A64 printers' stated cases, natively with
// the sanitizers; then a million random words, none of which may crash, read outside a table
// or write past the printer's buffer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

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

// The AArch32 sets are selected through the architecture value and the Thumb flag; the
// Thumb length comes from the first halfword alone.
TEST(DcdarmDecode, AArch32SetsAndThumbLengths) {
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
      {false, {0x1e, 0xff, 0x2f, 0xe1}, 25, false, "(0xe12fff1e)\tbx\tr14\n"},
      {true, {0x70, 0x47}, 74, true, "(0x4770)\tbx\tr14\n"},
      {true, {0xfe, 0xe7}, 94, true, "(0xe7fe)\tb.n\t-0x4\n"},  // 11100: a 16-bit B
      {true, {0x40, 0x18}, 69, true, "(0x1840)\tadds\tr0, r0, r1\n"},  // not class 71
      {true, {0x00, 0xf0, 0x00, 0xb8}, 129, false, "(0xf000 0xb800)\tb\t0x0\n"},
  };
  for (const Case& c : cases) {
    dcdarm_DecodedInstr d{};
    dcdarm_PrepareRecord(&d, kDcdarmArchA32, c.thumb, &ctx);
    dcdarm_DecodeInstruction(&d, c.bytes.data());
    EXPECT_EQ(d.cls, c.cls);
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

// The operation numbers other parts of the system may rely on.
TEST(DcdarmDecode, FixedOperationNumbers) {
  const std::pair<uint32_t, const char*> fixed[] = {
      {0, "and"}, {2, "sub"}, {4, "add"}, {17, "movw"}, {18, "movt"}, {152, "clrex"}, {167, "b"}, {168, "bl"},
      {176, "svc"}, {186, "it"}, {402, "udf"}, {403, "invalid"}, {404, "unsupported"}};
  for (const auto& f : fixed) EXPECT_STREQ(kDcdarmOperations.rows[f.first].mnemonic, f.second) << f.first;
  EXPECT_STREQ(kDcdarmOperations.rows[403].internal, "unpredictable");
  for (int i = 0; i < kDcdarmOperationCount; ++i) EXPECT_NE(kDcdarmOperations.rows[i].mnemonic, nullptr) << i;
}

// Decodes a Thumb stream through one context the way the listing does.
struct ThumbRun {
  dcdarm_DecodingContext ctx{};
  dcdarm_DecodedInstr d{};
  int result = -1;
  void Step(uint16_t h) {
    dcdarm_PrepareRecord(&d, kDcdarmArchA32, true, &ctx);
    const bool wasActive = ctx.active_ != 0;
    result = dcdarm_DecodeInstruction(&d, reinterpret_cast<const uint8_t*>(&h));
    dcdarm_AdvanceItContext(&ctx, wasActive);
  }
};

TEST(DcdarmDecode, ItBlocks) {
  {
    // ITTE NE: three slots with ne, ne, eq; then the block is closed.
    ThumbRun r;
    r.Step(0xbf1a);
    EXPECT_EQ(r.d.op, 186u);
    EXPECT_EQ(r.result, kDcdarmDecoded);
    const int conds[] = {1, 1, 0, 14};
    for (int c : conds) {
      r.Step(0x1840);  // add r0, r0, r1
      EXPECT_EQ(r.d.cond, c);
      EXPECT_EQ(r.d.flagUse & 0xff0, c == 14 ? 0xf0 : 0) << "flags are set only outside the block";
    }
  }
  {
    // Firstcond 14 with more than one mask bit, firstcond 15, IT inside a block: invalid.
    for (uint16_t it : {uint16_t(0xbfe3), uint16_t(0xbff8)}) {
      ThumbRun r;
      r.Step(it);
      EXPECT_EQ(r.d.op, kDcdarmOpInvalid) << std::hex << it;
      EXPECT_EQ(r.result, kDcdarmNotDecoded);
      EXPECT_EQ(r.ctx.active_, 0);
    }
    ThumbRun r;
    r.Step(0xbf08);  // it eq
    r.Step(0xbf18);  // it ne, inside the block
    EXPECT_EQ(r.d.op, kDcdarmOpInvalid);
  }
  {
    // A mask of 0 opens no block.
    ThumbRun r;
    r.Step(0xbf80);
    EXPECT_EQ(r.d.cls, 93);
    EXPECT_EQ(r.result, kDcdarmDecoded);
    EXPECT_EQ(r.ctx.active_, 0);
  }
  {
    // B<cond> is invalid anywhere inside a block; B only in its last slot; CBZ not at all.
    ThumbRun r;
    r.Step(0xbf04);  // itt eq
    r.Step(0xd000);  // beq
    EXPECT_EQ(r.d.op, kDcdarmOpInvalid);
    r.Step(0xe000);  // b, last slot
    EXPECT_EQ(r.d.op, 167u);
    EXPECT_EQ(r.d.cond, 0);
    r.Step(0xbf04);
    r.Step(0xe000);  // b, first of two slots
    EXPECT_EQ(r.d.op, kDcdarmOpInvalid);
    r.Step(0xb100);  // cbz, second slot
    EXPECT_EQ(r.d.op, kDcdarmOpInvalid);
    r.Step(0xb100);  // cbz, outside
    EXPECT_EQ(r.d.op, 172u);
    r.Step(0xd0fe);  // beq -4 outside a block
    EXPECT_EQ(r.d.op, 167u);
    EXPECT_EQ(r.d.cond, 0);
    EXPECT_EQ(r.d.imm, -4);
  }
}

// The AArch32 listing: the A64 framing, the stated lines, and an IT block carried from its
// IT instruction through its slots (the same 0x2001 is moveq inside and movs after it).
TEST(DcdarmListing, AArch32StretchesAndItBlocks) {
  qlog_Printer p(nullptr);
  zt_TakeWrites();
  const uint32_t arm[] = {0xe92d4010, 0x1afffffe, 0xe1a00001, 0xe1a00101, 0xe8bd8010, 0x0a000000,
                          0x2a000000, 0x3a000000, 0xe1820f91, 0xf1010200, 0xf2800000, 0xf3b60602,
                          0xf3b60701, 0xe1910c9f, 0xe1820e91};
  EXPECT_EQ(dcdarm_PrintListingAArch32(0, sizeof arm, reinterpret_cast<const uint8_t*>(arm), false, &p), 15u);
  EXPECT_EQ(zt_TakeWrites(), (std::vector<std::string>{
                                 "\n", "(0xe92d4010)\tpush\t{r4,r14}\n", "(0x1afffffe)\tbne\t-0x8\n",
                                 "(0xe1a00001)\tmov\tr0, r1\n", "(0xe1a00101)\tlsl\tr0, r1, #2\n",
                                 "(0xe8bd8010)\tpop\t{r4,r15}\n", "(0x0a000000)\tbeq\t0x0\n",
                                 "(0x2a000000)\tbcs\t0x0\n", "(0x3a000000)\tbcc\t0x0\n",
                                 "(0xe1820f91)\tstrex\tr0, r1, [r2]\n",  // setend: no line
                                 // A three-different form is one line; the half-precision
                                 // conversions print; load-acquire and store-release are named.
                                 "(0xf2800000)\tvaddl.s8\tq0, d0, d0\n", "(0xf3b60602)\tvcvt.f16.f32\td0, q1\n",
                                 "(0xf3b60701)\tvcvt.f32.f16\tq0, d1\n", "(0xe1910c9f)\tlda\tr0, [r1]\n",
                                 "(0xe1820e91)\tstlex\tr0, r1, [r2]\n", "\n"}));
  const uint16_t thumb[] = {0xbf04, 0x1840, 0x2001, 0x2001, 0xb510, 0xbf08, 0xbf0c, 0xf000, 0xb800};
  EXPECT_EQ(dcdarm_PrintListingAArch32(0, 14, reinterpret_cast<const uint8_t*>(thumb), true, &p), 7u);
  EXPECT_EQ(zt_TakeWrites(), (std::vector<std::string>{
                                 "\n", "(0xbf04)\titt\teq\n", "(0x1840)\taddeq\tr0, r0, r1\n",
                                 "(0x2001)\tmoveq\tr0, #1\n", "(0x2001)\tmovs\tr0, #1\n",
                                 "(0xb510)\tpush\t{r4,r14}\n", "(0xbf08)\tit\teq\n", "(0xbf0c)\tite\teq\n", "\n"}));
  // A 32-bit instruction is read whole or not at all.
  EXPECT_EQ(dcdarm_PrintListingAArch32(14, 18, reinterpret_cast<const uint8_t*>(thumb), true, &p), 1u);
  EXPECT_EQ(zt_TakeWrites(), (std::vector<std::string>{"\n", "(0xf000 0xb800)\tb\t0x0\n", "\n"}));
  EXPECT_EQ(dcdarm_PrintListingAArch32(14, 16, reinterpret_cast<const uint8_t*>(thumb), true, &p), 0u);
  EXPECT_EQ(zt_TakeWrites().size(), 2u);
}

// The modified immediate of Advanced SIMD is replicated to 64 bits by its element size.
TEST(DcdarmDecode, SimdModifiedImmediateReplicated) {
  const std::pair<uint32_t, uint64_t> cases[] = {
      {0xf2810e12, 0x1212121212121212ull},  // vmov.i8 d0, #0x12
      {0xf2810a12, 0x1200120012001200ull},  // vmov.i16 d0, #0x1200
      {0xf382207b, 0x000000ab000000abull},  // vmvn.i32 q1, #0xab (the constant before inversion)
      {0xf3820e3a, 0xff00ff00ff00ff00ull},  // vmov.i64 d0, #0xff00ff00ff00ff00
      {0xf2870f10, 0x3f8000003f800000ull},  // vmov.f32 d0, #1.0
  };
  for (const auto& c : cases) {
    dcdarm_DecodedInstr d{};
    dcdarm_PrepareRecord(&d, kDcdarmArchA32, false, nullptr);
    EXPECT_EQ(dcdarm_DecodeInstruction(&d, reinterpret_cast<const uint8_t*>(&c.first)), kDcdarmDecoded);
    EXPECT_EQ(d.cls, 5);
    EXPECT_EQ(d.constant, c.second) << std::hex << c.first;
  }
  // A quadword register must be even.
  dcdarm_DecodedInstr d{};
  dcdarm_PrepareRecord(&d, kDcdarmArchA32, false, nullptr);
  const uint32_t odd = 0xf387105f;  // vmov.i32 q0.5, #0xff
  EXPECT_EQ(dcdarm_DecodeInstruction(&d, reinterpret_cast<const uint8_t*>(&odd)), kDcdarmNotDecoded);
  EXPECT_EQ(d.op, kDcdarmOpInvalid);
}

// Fields of the record that no printer shows.
TEST(DcdarmDecode, RecordFields) {
  struct Case {
    uint32_t word;
    uint32_t flags;
    uint16_t flagUse;
    int32_t imm;
  };
  const Case a32[] = {
      {0xef000005, kDcdarmFlagException, 0, 5},               // svc #5
      {0xe7f000f0, kDcdarmFlagException, 0, 0},               // udf #0
      {0xea000000, kDcdarmFlagDirectBranch, 0, 0},            // b .+8
      {0xebfffffe, kDcdarmFlagDirectBranch, 0, -8},           // bl .
      {0xfb000000, kDcdarmFlagDirectBranch, 0, 2},            // blx .+10 (H set)
      {0xe1a0f000, kDcdarmFlagWritesPc, 0, 0},                // mov pc, r0
      {0xe1a0f00e, kDcdarmFlagReturn, 0, 0},                  // mov pc, lr
      {0xe12fff1e, kDcdarmFlagReturn, 0, 0},                  // bx lr
      {0xe0a10002, 0, 0x04, 0},                               // adc: reads C
      {0xe0b10002, 0, 0xf4, 0},                               // adcs: reads C, writes all
      {0xe1b00101, 0, 0x70, 0},                               // movs r0, r1, lsl #2: N, Z, C
      {0xe1b00001, 0, 0x30, 0},                               // movs r0, r1: N, Z
      {0xe3b004ff, 0, 0x70, 0},                               // movs r0, #0xff000000: N, Z, C
      {0xe1a00061, 0, 0x04, 0},                               // rrx reads C
      {0xe6bf0011, 0, 0, 32},                                 // ssat r0, #32, r1
      {0xe6ff0011, 0, 0, 31},                                 // usat r0, #31, r1
      {0xe6af0f31, 0, 0, 16},                                 // ssat16 r0, #16, r1
      {0xe6e00011, 0, 0, 0},                                  // usat r0, #0, r1
  };
  for (const Case& c : a32) {
    dcdarm_DecodedInstr d;
    memset(&d, 0x5a, sizeof d);
    dcdarm_PrepareRecord(&d, kDcdarmArchA32, false, nullptr);
    EXPECT_EQ(dcdarm_DecodeInstruction(&d, reinterpret_cast<const uint8_t*>(&c.word)), kDcdarmDecoded) << std::hex << c.word;
    EXPECT_EQ(d.flags, c.flags) << std::hex << c.word;
    EXPECT_EQ(d.flagUse & 0x0fff, c.flagUse) << std::hex << c.word;
    EXPECT_EQ(d.imm, c.imm) << std::hex << c.word;
  }
  const Case t16[] = {
      {0xdf05, kDcdarmFlagException | kDcdarmFlagThumb16, 0, 5},          // svc #5
      {0xe7fe, kDcdarmFlagDirectBranch | kDcdarmFlagThumb16, 0, -4},      // b.n .
      {0xb108, kDcdarmFlagDirectBranch | kDcdarmFlagNoCondition | kDcdarmFlagThumb16, 0, 2},  // cbz r0
      {0x4770, kDcdarmFlagReturn | kDcdarmFlagThumb16, 0, 0},             // bx lr
      {0x4148, kDcdarmFlagThumb16, 0xf4, 0},                              // adcs r0, r1
  };
  for (const Case& c : t16) {
    dcdarm_DecodingContext ctx{};
    dcdarm_DecodedInstr d{};
    dcdarm_PrepareRecord(&d, kDcdarmArchA32, true, &ctx);
    const uint16_t h = uint16_t(c.word);
    dcdarm_DecodeInstruction(&d, reinterpret_cast<const uint8_t*>(&h));
    EXPECT_EQ(d.flags & ~kDcdarmFlagThumb, c.flags) << std::hex << c.word;
    EXPECT_EQ(d.flagUse, c.flagUse) << std::hex << c.word;
    EXPECT_EQ(d.imm, c.imm) << std::hex << c.word;
  }
  // 32-bit Thumb, the first halfword in bits 31..16; offsets from the PC value (BLX's
  // aligned down to a word).
  const Case t32[] = {
      {0xf7ffafff, kDcdarmFlagException, 0, 65535},           // udf.w #65535
      {0xf7ffbffe, kDcdarmFlagDirectBranch, 0, -4},           // b.w .
      {0xf000f87e, kDcdarmFlagDirectBranch, 0, 252},          // bl .+256
      {0xf000e880, kDcdarmFlagDirectBranch, 0, 256},          // blx to ARM state
      {0xf000807e, kDcdarmFlagDirectBranch, 0, 252},          // beq.w .+256
      {0xf43faf7e, kDcdarmFlagDirectBranch, 0, -260},         // beq.w .-256
      {0xe8d0f001, kDcdarmFlagWritesPc, 0, 0},                // tbb [r0, r1]
      {0xf85dfb04, kDcdarmFlagWritesPc, 0, 0},                // ldr.w pc, [sp], #4
      {0xeb510002, 0, 0xf4, 0},                               // adcs.w r0, r1, r2: reads C, writes all
      {0xea5f08c1, 0, 0x70, 0},                               // movs.w r8, r1, lsl #3: N, Z, C
      {0xea5f0801, 0, 0x30, 0},                               // movs.w r8, r1: N, Z
      {0xf07f00ff, 0, 0x30, 0},                               // mvns.w r0, #255: no rotation, no C
      {0xf301000f, 0, 0, 16},                                 // ssat r0, #16, r1
      {0xf381101f, 0, 0, 31},                                 // usat r0, #31, r1, lsl #4
  };
  for (const Case& c : t32) {
    dcdarm_DecodingContext ctx{};
    dcdarm_DecodedInstr d{};
    dcdarm_PrepareRecord(&d, kDcdarmArchA32, true, &ctx);
    const uint16_t halves[2] = {uint16_t(c.word >> 16), uint16_t(c.word)};
    EXPECT_EQ(dcdarm_DecodeInstruction(&d, reinterpret_cast<const uint8_t*>(halves)), kDcdarmDecoded) << std::hex << c.word;
    EXPECT_EQ(d.flags & ~kDcdarmFlagThumb, c.flags) << std::hex << c.word;
    EXPECT_EQ(d.flagUse, c.flagUse) << std::hex << c.word;
    EXPECT_EQ(d.imm, c.imm) << std::hex << c.word;
  }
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
      // Pairs of vector registers (runtime calls store the guest's with them), and the
      // unallocated fourth size.
      {0xad010fe2, "stp\tq2, q3, [x31, #32]"},
      {0x6d7f8c02, "ldp\td2, d3, [x0, #-8]"},
      {0xed010fe2, "illegal instr"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(zt_PrintA64(c.word), c.text) << std::hex << c.word;
  // Words of no class print nothing: the catch-all row.
  for (uint32_t word : {0x5f000000u}) {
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

namespace {

// The number of random words per set: a sample by default, a million with ZT_DCD_FUZZ_FULL=1.
int FuzzWords() { return getenv("ZT_DCD_FUZZ_FULL") != nullptr ? 1000000 : 200000; }

// Checks the listing's lines for a stretch of random code: framing, one prefix each, whole
// lines of bounded length. Returns the number of instruction lines.
size_t CheckListingLines(const std::vector<std::string>& writes, bool thumb, int* failures) {
  EXPECT_GE(writes.size(), 2u);
  if (writes.size() < 2) return 0;
  EXPECT_EQ(writes.front(), "\n");
  EXPECT_EQ(writes.back(), "\n");
  for (size_t i = 1; i + 1 < writes.size(); ++i) {
    const std::string& l = writes[i];
    unsigned a = 0, b = 0;
    const bool prefix = sscanf(l.c_str(), "(0x%8x)\t", &a) == 1 ||
                        (thumb && (sscanf(l.c_str(), "(0x%4x 0x%4x)\t", &a, &b) == 2 || sscanf(l.c_str(), "(0x%4x)\t", &a) == 1));
    const bool ok = prefix && l.back() == '\n' && l.find('\n') == l.size() - 1 && l.size() > 9 && l.size() < 160;
    if (!ok && (*failures)++ < 10) ADD_FAILURE() << l;
  }
  return writes.size() - 2;
}

}  // namespace

// Random A32 words through the listing: no crash, no read outside a table (ASan, UBSan), no
// fatal stop, every line whole and well inside the printer's buffer.
TEST(DcdarmFuzz, RandomA32Words) {
  std::mt19937 rng(20261215);
  const int total = FuzzWords();
  std::vector<uint32_t> words(4096);
  qlog_Printer p(nullptr);
  zt_TakeWrites();
  int failures = 0;
  size_t lines = 0;
  for (int done = 0; done < total; done += int(words.size())) {
    for (uint32_t& w : words) w = uint32_t(rng());
    const uint32_t count = dcdarm_PrintListingAArch32(0, uint32_t(words.size() * 4),
                                                      reinterpret_cast<const uint8_t*>(words.data()), false, &p);
    ASSERT_EQ(count, words.size());
    lines += CheckListingLines(zt_TakeWrites(), false, &failures);
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(lines, size_t(total) / 2);
}

// Random Thumb halfwords: the same checks, and each instruction's length is the one its
// first halfword gives; random IT instructions open blocks along the way.
TEST(DcdarmFuzz, RandomThumbHalfwords) {
  std::mt19937 rng(20261216);
  const int total = FuzzWords();
  std::vector<uint16_t> halves(8192);
  qlog_Printer p(nullptr);
  zt_TakeWrites();
  int failures = 0, lengthErrors = 0;
  for (int done = 0; done < total; done += int(halves.size()) / 2) {
    for (uint16_t& h : halves) h = uint16_t(rng());
    const uint8_t* code = reinterpret_cast<const uint8_t*>(halves.data());
    const uint32_t end = uint32_t(halves.size() * 2);
    const uint32_t count = dcdarm_PrintListingAArch32(0, end, code, true, &p);
    CheckListingLines(zt_TakeWrites(), true, &failures);
    // The same stretch decoded one by one.
    dcdarm_DecodingContext ctx{};
    dcdarm_DecodedInstr d{};
    uint32_t at = 0, n = 0;
    while (at + 4 <= end) {
      const uint16_t h = halves[at / 2];
      const bool half = (h & 0xe000) != 0xe000 || (h & 0xf800) == 0xe000;
      dcdarm_PrepareRecord(&d, kDcdarmArchA32, true, &ctx);
      const bool wasActive = ctx.active_ != 0;
      dcdarm_DecodeInstruction(&d, code + at);
      dcdarm_AdvanceItContext(&ctx, wasActive);
      if (((d.flags & kDcdarmFlagThumb16) != 0) != half && lengthErrors++ < 10) ADD_FAILURE() << std::hex << h;
      at += half ? 2 : 4, ++n;
    }
    EXPECT_GE(count, n);
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(lengthErrors, 0);
}

// Random 32-bit Thumb words (first halfwords of the 32-bit forms only) through the listing:
// the same checks, every instruction 4 bytes long.
TEST(DcdarmFuzz, RandomT32Words) {
  std::mt19937 rng(20261217);
  const int total = FuzzWords();
  std::vector<uint16_t> halves(8192);
  qlog_Printer p(nullptr);
  zt_TakeWrites();
  int failures = 0;
  size_t lines = 0;
  for (int done = 0; done < total; done += int(halves.size()) / 2) {
    for (size_t i = 0; i < halves.size(); i += 2) {
      const uint32_t r = uint32_t(rng());
      halves[i] = uint16_t(0xe800 + (r >> 16) % 0x1800);  // 11101, 11110 or 11111
      halves[i + 1] = uint16_t(r);
    }
    const uint32_t count = dcdarm_PrintListingAArch32(0, uint32_t(halves.size() * 2),
                                                      reinterpret_cast<const uint8_t*>(halves.data()), true, &p);
    ASSERT_EQ(count, halves.size() / 2);
    lines += CheckListingLines(zt_TakeWrites(), true, &failures);
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(lines, size_t(total) / 4);
}
