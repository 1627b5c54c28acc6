// The code generator's encoders against the cross assembler: one table of every form with
// edge registers, immediates at their limits and every condition; and constant
// materialisation against the shortest mov-wide sequence found by search.
#include "tests/support/zt_test.h"

#include <random>
#include <string>
#include <vector>

#include "optimizer/armir.h"
#include "optimizer/armir_query.h"
#include "optimizer/codegen/armopt_encode.h"
#include "optimizer/codegen/tests/zt_assemble.h"

namespace {

// A row pairs the word an encoder returned with the assembler source of the same instruction, so
// the table can be assembled and compared entry by entry.
struct Row {
  uint32_t word;
  std::string text;
};

// The index is the condition's code, so the order is fixed. Codes that differ only in bit 0 are
// opposites, as eq (0) and ne (1), which the cset rows built from this list rely on.
const char* const kConds[] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                              "hi", "ls", "ge", "lt", "gt", "le", "al"};

// The only caller is compiled just when ZT_AARCH64_AS is defined, so without the attribute other
// builds would warn about an unused function.
[[maybe_unused]] std::vector<Row> Table() {
  // Units differ between encoders: branch and literal offsets are given in words (-1 is `.-4`),
  // adr and load/store offsets in bytes. In the add/sub immediates bit 31 asks for the `lsl #12`
  // form. Register 31 is SP or the zero register depending on the instruction, which is why the
  // forms are tried with it. Targets are written relative to `.`, so a row's word does not depend
  // on its place in the list.
  std::vector<Row> t = {
      // add/sub immediate, both forms, with SP and the limits of imm12.
      {armopt_EncodeAddSubImm(1, 0, 0, 31, 4095, 0), "add x0, sp, #4095"},
      {armopt_EncodeAddSubImm(0, 1, 1, 30, 0, 31), "cmp w30, #0"},
      {armopt_EncodeAddSubImm(1, 0, 0, 31, 0xFFFu | 0x80000000u, 30), "add x30, sp, #4095, lsl #12"},
      {armopt_EncodeAddSubImm(1, 1, 0, 3, 1u | 0x80000000u, 31), "sub sp, x3, #1, lsl #12"},
      // add/sub shifted register, every shift type, the largest amounts.
      {armopt_EncodeAddSubReg(1, 0, 0, 1, 2, ARMOPT_LSL, 63, 3), "add x3, x1, x2, lsl #63"},
      {armopt_EncodeAddSubReg(0, 1, 1, 30, 29, ARMOPT_LSR, 31, 0), "subs w0, w30, w29, lsr #31"},
      {armopt_EncodeAddSubReg(1, 0, 1, 7, 8, ARMOPT_ASR, 1, 31), "cmn x7, x8, asr #1"},
      {armopt_EncodeAddSubReg(1, 1, 0, 31, 5, 0, 0, 4), "neg x4, x5"},
      // add/sub extended register, 32 and 16 bits zero-extended, SP as the base.
      {armopt_EncodeAddSubExt(1, 1, 0, 22, 1, ARMOPT_UXTW, 0, 0), "sub x0, x22, w1, uxtw"},
      {armopt_EncodeAddSubExt(1, 0, 1, 31, 30, ARMOPT_UXTH, 4, 2), "adds x2, sp, w30, uxth #4"},
      {armopt_EncodeAddSubExt(0, 0, 0, 3, 4, ARMOPT_UXTW, 1, 31), "add wsp, w3, w4, uxtw #1"},
      // logical immediate and register, inverted forms, ROR shifts.
      {armopt_EncodeLogicalImmWord(1, ARMOPT_AND, 0, uint32_t(armopt_EncodeLogicalImm(0x7FC, true)), 1),
       "and x1, x0, #0x7fc"},
      {armopt_EncodeLogicalImmWord(0, ARMOPT_ORR, 31, uint32_t(armopt_EncodeLogicalImm(0x55555555, false)), 30),
       "orr w30, wzr, #0x55555555"},
      {armopt_EncodeLogicalImmWord(1, ARMOPT_EOR, 2, uint32_t(armopt_EncodeLogicalImm(0x8000000000000000, true)), 3),
       "eor x3, x2, #0x8000000000000000"},
      {armopt_EncodeLogicalImmWord(1, ARMOPT_ANDS, 4, uint32_t(armopt_EncodeLogicalImm(0x7FFFFFFFFFFFFFFF, true)), 31),
       "tst x4, #0x7fffffffffffffff"},
      {armopt_EncodeLogicalReg(1, ARMOPT_AND, 1, 1, 2, ARMOPT_ROR, 63, 3), "bic x3, x1, x2, ror #63"},
      {armopt_EncodeLogicalReg(0, ARMOPT_ORR, 1, 31, 30, 0, 0, 0), "mvn w0, w30"},
      {armopt_EncodeLogicalReg(1, ARMOPT_EOR, 1, 5, 6, ARMOPT_ASR, 7, 8), "eon x8, x5, x6, asr #7"},
      {armopt_EncodeLogicalReg(0, ARMOPT_ANDS, 0, 9, 10, ARMOPT_LSR, 31, 31), "tst w9, w10, lsr #31"},
      {armopt_EncodeLogicalReg(1, ARMOPT_ORR, 0, 31, 29, 0, 0, 28), "mov x28, x29"},
      // bitfield moves, including the full-width rotation that wraps to 0.
      {armopt_EncodeBitfield(1, 2, 64, 63, 1, 2), "ubfm x2, x1, #0, #63"},
      {armopt_EncodeBitfield(0, 0, 32, 7, 1, 2), "sbfm w2, w1, #0, #7"},
      {armopt_EncodeBitfield(1, 1, 63, 0, 30, 0), "bfm x0, x30, #63, #0"},
      {armopt_EncodeBitfield(1, 2, 1, 63, 3, 4), "lsr x4, x3, #1"},
      {armopt_EncodeBitfield(0, 0, 31, 31, 3, 4), "asr w4, w3, #31"},
      {armopt_EncodeBitfield(1, 0, 62, 31, 26, 25), "sbfiz x25, x26, #2, #32"},
      {armopt_EncodeBitfield(1, 0, 33, 31, 1, 2), "sbfiz x2, x1, #31, #32"},
      {armopt_EncodeExtr(1, 5, 5, 63, 6), "ror x6, x5, #63"},
      {armopt_EncodeExtr(0, 5, 7, 1, 6), "extr w6, w5, w7, #1"},
      // shifts by register.
      {armopt_EncodeShiftVariable(1, ARMOPT_LSL, 1, 2, 3), "lsl x3, x1, x2"},
      {armopt_EncodeShiftVariable(0, ARMOPT_LSR, 30, 29, 28), "lsr w28, w30, w29"},
      {armopt_EncodeShiftVariable(1, ARMOPT_ASR, 0, 0, 0), "asr x0, x0, x0"},
      {armopt_EncodeShiftVariable(0, ARMOPT_ROR, 1, 2, 3), "ror w3, w1, w2"},
      // multiplies and divides.
      {armopt_EncodeMulAdd(1, 0, 1, 2, 31, 3), "mul x3, x1, x2"},
      {armopt_EncodeMulAdd(0, 0, 30, 29, 28, 27), "madd w27, w30, w29, w28"},
      {armopt_EncodeMulHigh(1, 1, 2, 3), "umulh x3, x1, x2"},
      {armopt_EncodeMulHigh(0, 30, 0, 31), "smulh xzr, x30, x0"},
      {armopt_EncodeMulLong(1, 1, 2, 3), "umull x3, w1, w2"},
      {armopt_EncodeMulLong(0, 1, 2, 3), "smull x3, w1, w2"},
      {armopt_EncodeDiv(1, 0, 1, 2, 3), "udiv x3, x1, x2"},
      {armopt_EncodeDiv(0, 1, 30, 29, 0), "sdiv w0, w30, w29"},
      {armopt_EncodeOneSource(1, ARMOPT_REV, 1, 2), "rev x2, x1"},
      {armopt_EncodeOneSource(0, ARMOPT_REV, 1, 2), "rev w2, w1"},
      {armopt_EncodeOneSource(1, ARMOPT_RBIT, 30, 0), "rbit x0, x30"},
      {armopt_EncodeOneSource(0, ARMOPT_CLZ, 0, 30), "clz w30, w0"},
      // mov-wide.
      {armopt_EncodeMoveWide(1, 2, 3, 0xFFFF, 0), "movz x0, #0xffff, lsl #48"},
      {armopt_EncodeMoveWide(0, 0, 1, 0, 30), "movn w30, #0, lsl #16"},
      {armopt_EncodeMoveWide(1, 3, 2, 0x1234, 31), "movk xzr, #0x1234, lsl #32"},
      // conditional compares: register and immediate forms at their limits.
      {armopt_EncodeCondCompare(1, 1, 1, 2, 0, ARMIR_EQ, 15), "ccmp x1, x2, #15, eq"},
      {armopt_EncodeCondCompare(0, 0, 30, 31, 1, ARMIR_LE, 0), "ccmn w30, #31, #0, le"},
      // loads and stores: scaled, register, unscaled, pre- and post-index, pairs.
      {armopt_EncodeLdStUImm(8, 1, 0, 31, 0x7FF8, 0), "ldr x0, [sp, #32760]"},
      {armopt_EncodeLdStUImm(1, 0, 0, 30, 4095, 29), "strb w29, [x30, #4095]"},
      {armopt_EncodeLdStUImm(2, 2, 0, 1, 8190, 2), "ldrsh x2, [x1, #8190]"},
      {armopt_EncodeLdStUImm(4, 2, 0, 1, 0, 2), "ldrsw x2, [x1]"},
      {armopt_EncodeLdStUImm(1, 3, 0, 1, 0, 2), "ldrsb w2, [x1]"},
      {armopt_EncodeLdStUImm(16, 1, 1, 1, 65520, 31), "ldr q31, [x1, #65520]"},
      {armopt_EncodeLdStUImm(8, 0, 1, 31, 8, 0), "str d0, [sp, #8]"},
      {armopt_EncodeLdStReg(3, 1, 0, 1, 2, 1, 3), "ldr x3, [x1, x2, lsl #3]"},
      {armopt_EncodeLdStReg(0, 0, 0, 31, 30, 0, 0), "strb w0, [sp, x30]"},
      {armopt_EncodeLdStReg(1, 3, 0, 1, 2, 1, 3), "ldrsh w3, [x1, x2, lsl #1]"},
      {armopt_EncodeLdStReg(4, 1, 1, 1, 2, 1, 3), "ldr q3, [x1, x2, lsl #4]"},
      {armopt_EncodeLdStRegSxtw(2, 1, 0, 24, 26, 1, 2), "ldr w2, [x24, w26, sxtw #2]"},
      {armopt_EncodeLdStRegSxtw(0, 0, 0, 31, 30, 0, 0), "strb w0, [sp, w30, sxtw]"},
      {armopt_EncodeLdStRegSxtw(3, 0, 0, 1, 2, 0, 3), "str x3, [x1, w2, sxtw]"},
      {armopt_EncodeLdStImm9(3, 1, 0, ARMOPT_UNSCALED, 1, -256, 2), "ldur x2, [x1, #-256]"},
      {armopt_EncodeLdStImm9(2, 0, 0, ARMOPT_UNSCALED, 31, 255, 30), "stur w30, [sp, #255]"},
      {armopt_EncodeLdStImm9(3, 1, 0, ARMOPT_POSTINDEX, 1, 255, 2), "ldr x2, [x1], #255"},
      {armopt_EncodeLdStImm9(3, 0, 0, ARMOPT_PREINDEX, 1, -8, 2), "str x2, [x1, #-8]!"},
      {armopt_EncodeLdStImm9(4, 0, 1, ARMOPT_UNSCALED, 1, -1, 2), "stur q2, [x1, #-1]"},
      {armopt_EncodeLdStPair(3, 1, 0, ARMOPT_PAIR_OFFSET, 1, 504, 2, 3), "ldp x2, x3, [x1, #504]"},
      {armopt_EncodeLdStPair(2, 0, 0, ARMOPT_PAIR_OFFSET, 31, -256, 30, 29), "stp w30, w29, [sp, #-256]"},
      {armopt_EncodeLdStPair(2, 1, 1, ARMOPT_PAIR_OFFSET, 1, 4, 2, 3), "ldpsw x2, x3, [x1, #4]"},
      {armopt_EncodeLdStPair(3, 1, 0, ARMOPT_PAIR_POST, 1, 16, 2, 3), "ldp x2, x3, [x1], #16"},
      {armopt_EncodeLdStPair(3, 0, 0, ARMOPT_PAIR_PRE, 4, -16, 5, 6), "stp x5, x6, [x4, #-16]!"},
      {armopt_EncodeLd1Lane(1, 0, 15, 1, 2), "ld1 {v2.b}[15], [x1]"},
      {armopt_EncodeLd1Lane(0, 1, 5, 1, 2), "st1 {v2.h}[5], [x1]"},
      {armopt_EncodeLd1Lane(1, 2, 3, 31, 31), "ld1 {v31.s}[3], [sp]"},
      {armopt_EncodeLd1Lane(0, 3, 1, 1, 2), "st1 {v2.d}[1], [x1]"},
      {armopt_EncodeLd1Full(1, 1, 2), "ld1 {v2.16b}, [x1]"},
      {armopt_EncodeLd1Full(0, 1, 2), "st1 {v2.16b}, [x1]"},
      {armopt_EncodeVecMove(1, 3, 4), "mov v4.16b, v3.16b"},
      {armopt_EncodePrefetch(30), "prfm pldl1keep, [x30]"},
      // branches and the exit words.
      {armopt_EncodeB(-1), "b .-4"},
      {armopt_EncodeBl(0), "bl ."},
      {armopt_EncodeCb(1, 0, 30, -(1 << 18)), "cbz x30, .-1048576"},
      {armopt_EncodeCb(0, 1, 0, (1 << 18) - 1), "cbnz w0, .+1048572"},
      {armopt_EncodeAdr(30, 4), "adr x30, .+4"},
      {armopt_EncodeAdr(0, -(1 << 20)), "adr x0, .-1048576"},
      {armopt_EncodeAdr(1, (1 << 20) - 1), "adr x1, .+1048575"},
      {armopt_EncodeLdrLiteral(9, 2), "ldr x9, .+8"},
      {armopt_EncodeLdrLiteral(30, -(1 << 18)), "ldr x30, .-1048576"},
      {armopt_EncodeLdrLiteral(0, (1 << 18) - 1), "ldr x0, .+1048572"},
      {armopt_EncodeBr(3), "br x3"},
      {armopt_EncodeBlr(30), "blr x30"},
      {armopt_EncodeRet(5), "ret x5"},
      {armopt_EncodeDmb(true), "dmb sy"},
      {armopt_EncodeDmb(false), "dmb st"},
      {kArmoptNop, "nop"},
      {kArmoptRet, "ret"},
      {kArmoptPlaceholder, ".inst 0xe7f00fff"},
  };
  // Every condition, in the conditional branch, select and set forms.
  for (uint32_t c = 0; c < 14; ++c) {
    // The loop ends before al (14): its opposite is nv, and cset accepts neither.
    t.push_back({armopt_EncodeBCond(c, 2), std::string("b.") + kConds[c] + " .+8"});
    t.push_back({armopt_EncodeCondSelect(1, c, 0, 1, 31, 30), std::string("csel x30, x1, xzr, ") + kConds[c]});
    // cset is an alias of csinc on two zero registers with the opposite condition, so the encoder
    // gets c ^ 1: `cset w4, eq` is `csinc w4, wzr, wzr, ne`.
    t.push_back({armopt_EncodeCondSelect(0, c ^ 1, 2, 31, 31, 4), std::string("cset w4, ") + kConds[c]});
    t.push_back({armopt_EncodeCondCompare(1, 1, 2, 3, 0, c, 4), std::string("ccmp x2, x3, #4, ") + kConds[c]});
  }
  // The farthest backward target of the signed 19-bit word offset: -(1 << 18) words are -1048576
  // bytes.
  t.push_back({armopt_EncodeBCond(kArmoptAlways, -(1 << 18)), "b.al .-1048576"});
  return t;
}

#ifdef ZT_AARCH64_AS
// The expected words come from the assembler rather than from constants written here, so a new
// form needs only a new row in the table.
TEST(ArmoptEncode, EveryFormAgreesWithTheAssembler) {
  const std::vector<Row> t = Table();
  std::vector<std::string> lines;
  for (const Row& r : t) lines.push_back(r.text);
  // All rows go through the assembler in one run, and its words are matched to the rows by index.
  const std::vector<uint32_t> words = zt_Assemble(ZT_AARCH64_AS, ZT_AARCH64_OBJCOPY, lines);
  // This has to stop the test: with fewer words than rows the loop below would read past the end,
  // and one extra or missing word would shift every later comparison.
  ASSERT_EQ(words.size(), t.size());
  for (size_t i = 0; i < t.size(); ++i)
    EXPECT_EQ(t[i].word, words[i]) << t[i].text << std::hex << ": ours 0x" << t[i].word << ", assembler 0x" << words[i];
}
#endif

// What a mov-wide or ORR sequence leaves in the register (W forms zero the upper half).
uint64_t Simulate(const uint32_t* words, uint32_t n) {
  // The value carries over from word to word because MOVK replaces one half-word and keeps the
  // rest.
  uint64_t x = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t w = words[i];
    const bool sf = w >> 31;
    // The mask leaves out bit 31, so the W and X forms both match here; the other words are
    // decoded as mov-wide.
    if ((w & 0x7F800000u) == 0x32000000u) {  // ORR (immediate) from the zero register
      const uint32_t nbit = (w >> 22) & 1, immr = (w >> 16) & 63, imms = (w >> 10) & 63;
      // The element size is given by the highest set bit of N:NOT(imms). For 0x0101010101010101, N
      // is 0 and imms is 0b110000, so the inverted bits are 0b001111, len is 3, the element has 8
      // bits and ones is 1. N = 0 with imms = 63, a reserved encoding, must not get here, as
      // __builtin_clz has no result for 0.
      uint32_t len = 31 - __builtin_clz((nbit << 6) | (~imms & 63));
      const uint32_t esize = 1u << len, ones = (imms & (esize - 1)) + 1;
      // Shifting a 64-bit value by 64 is undefined in C++, so a full-width run, and below it the
      // mask of a 64-bit element, are spelled out as all ones.
      uint64_t elem = ones == 64 ? ~0ull : ((1ull << ones) - 1);
      const uint32_t rot = immr & (esize - 1);
      const uint64_t emask = esize == 64 ? ~0ull : ((1ull << esize) - 1);
      // Rotation to the right within the element: the mask drops what the left shift pushes beyond
      // it. Three ones in 8 bits rotated by 1 give 0b10000011. A rotation of 0 is skipped because
      // a 64-bit element would then be shifted by 64.
      if (rot) elem = ((elem >> rot) | (elem << (esize - rot))) & emask;
      uint64_t v = 0;
      // The element is repeated until it fills 64 bits; the W form then keeps the lower 32.
      for (uint32_t b = 0; b < 64; b += esize) v |= elem << b;
      x = sf ? v : (v & 0xFFFFFFFFu);
      continue;
    }
    // opc tells the three moves apart (0 MOVN, 2 MOVZ, 3 MOVK), and hw is the half-word the
    // immediate lands in.
    const uint32_t opc = (w >> 29) & 3, hw = (w >> 21) & 3;
    const uint64_t imm = uint64_t((w >> 5) & 0xFFFF) << (16 * hw);
    // MOVZ and MOVN set the whole register, MOVN to the complement: 0xEDCB in half-word 0 leaves
    // 0xFFFFFFFFFFFF1234. MOVK changes its own half-word only.
    if (opc == 2) x = imm;
    else if (opc == 0) x = ~imm;
    else x = (x & ~(0xFFFFull << (16 * hw))) | imm;
    // Needed above all for MOVN, whose complement sets the upper half: `movn w0, #0` leaves
    // 0xFFFFFFFF, not 64 ones.
    if (!sf) x &= 0xFFFFFFFFu;
  }
  return x;
}

// The fewest instructions of a sequence that starts with MOVZ or MOVN (W or X form, any
// half-word) and sets the chunks still wrong with MOVKs, or a single ORR.
uint32_t ShortestMovWide(uint64_t v, bool allow64) {
  // Larger than any real count, which is at most 4. It is returned as it stands when a value with
  // upper bits is asked for without X forms, so callers cut the value to 32 bits first.
  uint32_t best = 99;
  for (uint32_t sf = 0; sf < 2; ++sf) {
    if (sf && !allow64) continue;
    const uint32_t chunks = sf ? 4 : 2;
    // A W form clears the upper half, so it cannot produce a value with bits there.
    if (!sf && (v >> 32)) continue;
    for (uint32_t inverted = 0; inverted < 2; ++inverted)
      for (uint32_t hw = 0; hw < chunks; ++hw) {
        const uint32_t want = uint32_t(v >> (16 * hw)) & 0xFFFF;
        // x is what the first instruction alone leaves. For 0xFFFFFFFFFFFF1234 and hw 0, MOVN of
        // 0xEDCB gives the value itself, so n stays 1; MOVZ of 0x1234 leaves three chunks wrong,
        // so n becomes 4.
        uint64_t x = inverted ? ~(uint64_t(~want & 0xFFFF) << (16 * hw)) : uint64_t(want) << (16 * hw);
        if (!sf) x &= 0xFFFFFFFFu;
        uint32_t n = 1;
        // Each half-word that still differs costs one MOVK. The one at hw is already right, so n
        // never exceeds the number of chunks.
        for (uint32_t p = 0; p < chunks; ++p) n += ((x >> (16 * p)) & 0xFFFF) != ((v >> (16 * p)) & 0xFFFF);
        if (n < best) best = n;
      }
  }
  // Trying a value with a clear upper half as a 32-bit pattern loses nothing: the one such value
  // that is a pattern only in 64 bits is 0xFFFFFFFF, and a W-form MOVN makes it in one instruction
  // anyway.
  const bool wide = allow64 && (v >> 32);
  // A negative result means the value is not a logical immediate. 0 and all ones never are, but
  // MOVZ and MOVN reach them in one instruction.
  if (armopt_EncodeLogicalImm(v, wide) >= 0) best = 1;
  return best;
}

TEST(ArmoptEncode, ConstantsTakeTheFewestInstructions) {
  // The fixed seed makes every run test the same values, so a failure can be repeated.
  std::mt19937_64 rng(62);
  std::vector<uint64_t> values = {0, 1, 0xFFFF, 0x10000, 0xFFFFFFFF, 0xFFFF0000, 0xFFFFFFFFFFFFFFFF,
                                  0xFFFFFFFFFFFF1234,  // three all-ones chunks: one MOVN
                                  0x0000123400005678,  // two non-zero chunks: MOVZ + MOVK
                                  0x0101010101010101,  // repeating bytes: one ORR
                                  0x8000000000000000, 0x00000000FFFF1234, 0x12345678, 0xFFFF00000000FFFF,
                                  0x1234FFFF5678FFFF, 0x123456789ABCDEF0};
  // ZT_CODEGEN_FULL starting with 1 raises the random values from 20 thousand to 2 million.
  const char* env = getenv("ZT_CODEGEN_FULL");
  const int randoms = env && *env == '1' ? 2000000 : 20000;
  for (int i = 0; i < randoms; ++i) {
    uint64_t v = rng();
    // Make zero and all-ones chunks common.
    for (int p = 0; p < 4; ++p) {
      // Each chunk becomes zero or all ones with a chance of one in four each. Plain random values
      // would have such a chunk about once in 65536, and nearly all would take the
      // four-instruction path.
      const uint32_t k = uint32_t(rng() % 4);
      if (k == 0) v &= ~(0xFFFFull << (16 * p));
      if (k == 1) v |= 0xFFFFull << (16 * p);
    }
    values.push_back(v);
  }
  for (uint64_t v : values)
    for (int allow64 = 0; allow64 < 2; ++allow64) {
      // Without X forms only the lower 32 bits can be asked for, which also keeps ShortestMovWide
      // within what a W form reaches.
      const uint64_t want = allow64 ? v : (v & 0xFFFFFFFFu);
      // Four words are enough for any constant, one for each half-word.
      uint32_t words[4];
      const uint32_t n = armopt_MovImmWords(allow64, want, 7, words);
      // The value is checked before the length, since a short sequence means nothing if it builds
      // the wrong constant. Simulate ignores register numbers, so the destination is checked
      // separately below.
      ASSERT_EQ(Simulate(words, n), want) << std::hex << want;
      ASSERT_EQ(n, ShortestMovWide(want, allow64)) << std::hex << want << " allow64 " << allow64;
      // The low five bits are the destination: a MOVK into another register would pass the
      // simulation and still leave register 7 wrong.
      for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(words[k] & 31, 7u);
    }
  // The cases the table of forms names, word by word.
  uint32_t w[4];
  EXPECT_EQ(armopt_MovImmWords(true, 0xFFFFFFFFFFFF1234, 0, w), 1u);
  // 0xEDCB is the 16-bit complement of 0x1234, which MOVN inverts back while filling the other
  // three chunks with ones.
  EXPECT_EQ(w[0], armopt_EncodeMoveWide(1, 0, 0, 0xEDCB, 0));
  EXPECT_EQ(armopt_MovImmWords(true, 0x0000123400005678, 0, w), 2u);
  // This also pins the order, lower chunk first, which neither the simulation nor the count would
  // notice.
  EXPECT_EQ(w[0], armopt_EncodeMoveWide(1, 2, 0, 0x5678, 0));
  EXPECT_EQ(w[1], armopt_EncodeMoveWide(1, 3, 2, 0x1234, 0));
  EXPECT_EQ(armopt_MovImmWords(true, 0x0101010101010101, 0, w), 1u);
  // The mask drops bits 10 to 22, the N, immr and imms fields, so only the X-form ORR opcode, the
  // zero register as source (31 << 5) and destination 0 are compared. The pattern's value is
  // already covered by the simulation above.
  EXPECT_EQ(w[0] & 0xFF8003FFu, 0xB2000000u | 31u << 5);
}

}  // namespace
