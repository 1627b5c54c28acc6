// Immediate legality against the assembler, and folding of compares, conditions and shifts
// against the instructions themselves (the unit tests run on AArch64 under qemu).
#include "tests/support/zt_test.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "mapper/qbarm_encode.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_tables.h"
#include "optimizer/tests/zt_aarch64_as.h"

namespace {

// These fixed answers need neither an assembler nor an AArch64 processor, so the test stands
// outside the conditional sections below.
TEST(ArmirQuery, EdgeCases) {
  struct Offset {
    int64_t value;
    uint32_t size, opcode;
    bool fits;
  };
  // A single load or store takes either an unsigned 12-bit offset scaled by the size, up to 4095 *
  // 8 = 32760, or a signed unscaled one from -256 to 255. So 260 fails for size 8: it is above 255
  // and no multiple of 8. Pairs take a signed 7-bit scaled offset, from -64 * 8 = -512 to 63 * 8 =
  // 504. A push subtracts its literal, so -520 would need an offset of +520.
  const Offset offsets[] = {
      {32760, 8, ARMIR_OP_LDR, true},  {-256, 8, ARMIR_OP_LDR, true},  {255, 8, ARMIR_OP_LDR, true},
      {32768, 8, ARMIR_OP_LDR, false}, {260, 8, ARMIR_OP_LDR, false},  {-512, 8, ARMIR_OP_LDP, true},
      {504, 8, ARMIR_OP_LDP, true},    {512, 8, ARMIR_OP_LDP, false},  {-257, 1, ARMIR_OP_STR, false},
      {4095, 1, ARMIR_OP_STR, true},   {4096, 1, ARMIR_OP_STR, false}, {-520, 8, ARMIR_OP_STPDB, false},
  };
  for (const Offset& o : offsets)
    EXPECT_EQ(armir_MemOffsetFits(o.value, o.size, o.opcode), o.fits) << o.value << " " << o.size;

  struct Cost {
    uint64_t value;
    bool is64;
    uint32_t cost;
  };
  // The cost is the number of instructions. 0xFFFF is one movz, 0xFFFFFFFFFFFF0000 one movn, and
  // the 0x5555 pattern one logical immediate. 0xFFFF1234 costs 1 even in 64 bits, because writing
  // a W register clears the upper half. 0xFFFF1234FFFF5678 needs 2, since a movn already supplies
  // both 0xFFFF halfwords.
  const Cost costs[] = {
      {0xFFFF, true, 1},          {0xFFFFFFFFFFFF0000, true, 1}, {0x5555555555555555, true, 1},
      {0x12345678, true, 2},      {0x1234567812345679, true, 4}, {0xFFFF1234, false, 1},
      {0xFFFF1234, true, 1},      {0, true, 1},                  {0x0000123400005678, true, 2},
      {0xFFFF1234FFFF5678, true, 2},
  };
  for (const Cost& c : costs) EXPECT_EQ(armir_MovWideCost(c.value, c.is64), c.cost) << std::hex << c.value;

  armir_Oper add{};
  add.opcode_ = ARMIR_OP_ADD;
  // Adding -5 can be done as subtracting 5. For -5000 that does not help: 5000 is above 4095 and
  // not a multiple of 4096.
  EXPECT_TRUE(armir_FitsImmediate(&add, uint64_t(-5)));
  EXPECT_FALSE(armir_FitsImmediate(&add, uint64_t(-5000)));
  // A subtraction sets C when there is no borrow, so 3 - 3 gives Z and C, while 0 - 1 borrows and
  // gives N alone. An opcode that is no compare yields 0.
  EXPECT_EQ(armir_FoldCompareFlags(ARMIR_OP_CMP, 3, 3, true), kArmirNzcvZ | kArmirNzcvC);
  EXPECT_EQ(armir_FoldCompareFlags(ARMIR_OP_CMP, 0, 1, false), kArmirNzcvN);
  EXPECT_EQ(armir_FoldCompareFlags(ARMIR_OP_ADD, 0, 1, false), 0u);
  // Type 2 is the arithmetic shift: at 32 bits the copied sign is bit 31, and the result has a
  // clear upper half.
  EXPECT_EQ(armir_FoldShift(0x80000000, 4, 2, false), 0xF8000000u);
  // An amount equal to the width folds to 0. The register form of the instruction would take it
  // modulo 64 and return 1, so the comparison with real shifts below stays under the width.
  EXPECT_EQ(armir_FoldShift(1, 64, 0, true), 0u);
  // Code 14 is refused even with all four flags set; 0 to 13 are the conditions that can be
  // evaluated.
  EXPECT_FALSE(armir_EvalCondition(14, 0xF));
  EXPECT_EQ(armopt_EncodeLogicalImm(0, true), -1);
  EXPECT_EQ(armopt_EncodeLogicalImm(0x100000000, false), -1);
  // The three-bit size field at bit 18 starts with all bits set, so the setter must clear it
  // before writing. Size 16 is stored as its exponent, 4.
  EXPECT_EQ(armir_SetOperandSize(~armir_OperAttrs(0) >> 16, 16) & (7u << 18), 4u << 18);
  EXPECT_EQ(armir_HostFrameScratchOffset(), 1424u);
}

// The optimizer's logical-immediate encoder refuses what the mapper's would take by its
// low half, and otherwise agrees with it; the N:immr:imms field of the repeated 2-bit
// patterns is worked out by hand from the architecture's encoding table.
TEST(ArmirQuery, LogicalImmediateRefusals) {
  const uint64_t k = (uint64_t(1) << 32) + 255;
  EXPECT_EQ(armopt_EncodeLogicalImm(k, false), -1);
  EXPECT_EQ(qbarm_EncodeLogicalImm(k, false), qbarm_EncodeLogicalImm(255, false));
  // Without this check the line above would also hold if both calls returned -1.
  EXPECT_GE(qbarm_EncodeLogicalImm(255, false), 0);
  EXPECT_EQ(armopt_EncodeLogicalImm(k, true), -1);  // two runs of ones in 64 bits
  EXPECT_EQ(armopt_EncodeLogicalImm(0, false), -1);
  EXPECT_EQ(armopt_EncodeLogicalImm(0x5555555555555555, true), 0x3C);       // N 0, immr 0, imms 111100
  // This pattern is the previous one rotated right by one, and immr starts at bit 6, hence the
  // 0x40.
  EXPECT_EQ(armopt_EncodeLogicalImm(0xAAAAAAAAAAAAAAAA, true), 0x40 | 0x3C);  // immr 1
  EXPECT_EQ(armopt_EncodeLogicalImm(0x55555555, false), 0x3C);
  EXPECT_EQ(armopt_EncodeLogicalImm(0xAAAAAAAA, false), 0x40 | 0x3C);
  // The fixed seed makes each run test the same values, so a failure can be repeated.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    // The random right shift spreads the values over all bit lengths; unshifted ones would nearly
    // all have high bits set and be skipped for 32 bits.
    const uint64_t v = rng() >> (rng() % 64);
    for (bool is64 : {false, true}) {
      // Zero and values too wide for the 32-bit form are left out, because the agreement is meant
      // for inputs that fit the form; the refusals are checked above.
      if (v == 0 || (!is64 && (v >> 32))) continue;
      EXPECT_EQ(armopt_EncodeLogicalImm(v, is64), qbarm_EncodeLogicalImm(v, is64)) << std::hex << v;
    }
  }
}

#if defined(ZT_AARCH64_AS)
// The result holds indexes into the given lines, counted from 0.
std::set<size_t> Refused(const std::vector<std::string>& lines) { return zt_AssemblerRefusals(ZT_AARCH64_AS, lines); }

struct Candidate {
  std::string line;
  bool accepted;  // by the query
};

// Checks both directions: a line the query accepts must assemble, and one it rejects must be
// refused. All lines go to the assembler together, and the order of the list ties each answer to
// its candidate.
void ExpectAssemblerAgrees(const std::vector<Candidate>& cands) {
  std::vector<std::string> lines;
  for (const Candidate& c : cands) lines.push_back(c.line);
  std::set<size_t> refused = Refused(lines);
  int accepted = 0;
  for (size_t i = 0; i < cands.size(); ++i) {
    EXPECT_EQ(cands[i].accepted, !refused.count(i)) << cands[i].line;
    accepted += cands[i].accepted;
  }
  // The query must accept some candidates and reject others; a list with only one kind of answer
  // would not test the boundary.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, int(cands.size()));
}

// Boundaries of every range the rules have, their neighbours, and random values.
std::vector<int64_t> Around(std::initializer_list<int64_t> edges, std::mt19937_64& rng, int64_t span) {
  // Each edge is tried from 17 below to 17 above, which is more than one step of the largest
  // access size, 16, so aligned and unaligned neighbours occur on both sides. The random values
  // lie from -span up to but not including span.
  std::vector<int64_t> v;
  for (int64_t e : edges)
    for (int64_t d = -17; d <= 17; ++d) v.push_back(e + d);
  for (int i = 0; i < 200; ++i) v.push_back(int64_t(rng() % uint64_t(2 * span)) - span);
  return v;
}

TEST(ArmirQuery, MemoryOffsetsAgreeWithTheAssembler) {
  std::mt19937_64 rng(1);
  struct Form {
    const char* fmt;  // %lld: the offset in the instruction
    uint32_t size, opcode;
    int64_t sign = 1;  // the oper's literal times this is the instruction's offset
  };
  // The write-back forms: a pop's post-index adds its literal, a push's pre-index subtracts it.
  const Form forms[] = {
      {"ldrb w0, [x1, #%lld]", 1, ARMIR_OP_LDR},   {"strh w0, [x1, #%lld]", 2, ARMIR_OP_STR},
      {"ldr w0, [x1, #%lld]", 4, ARMIR_OP_LDR},    {"str x0, [x1, #%lld]", 8, ARMIR_OP_STR},
      {"ldr q0, [x1, #%lld]", 16, ARMIR_OP_VLDR},  {"ldp w0, w1, [x2, #%lld]", 4, ARMIR_OP_LDP},
      {"stp x0, x1, [x2, #%lld]", 8, ARMIR_OP_STP}, {"ldp q0, q1, [x2, #%lld]", 16, ARMIR_OP_LDP},
      {"ldr x0, [x1], #%lld", 8, ARMIR_OP_LDRIA},  {"ldr w0, [x1], #%lld", 4, ARMIR_OP_LDRIA},
      {"str x0, [x1, #%lld]!", 8, ARMIR_OP_STRDB, -1}, {"str w0, [x1, #%lld]!", 4, ARMIR_OP_STRDB, -1},
      {"ldp x0, x2, [x1], #%lld", 8, ARMIR_OP_LDPIA}, {"stp x0, x2, [x1, #%lld]!", 8, ARMIR_OP_STPDB, -1},
      {"stp w0, w2, [x1, #%lld]!", 4, ARMIR_OP_STPDB, -1},
  };
  std::vector<Candidate> cands;
  // The edges are the limits of the unscaled, the scaled and the pair offsets. The random span of
  // 5000 units goes beyond the scaled limit of 4095, so some of those values must be refused too.
  for (const Form& f : forms)
    for (int64_t v : Around({-256, 255, 0, int64_t(f.size) * 4095, -64 * int64_t(f.size), 63 * int64_t(f.size)}, rng,
                            int64_t(f.size) * 5000)) {
      char line[96];
      snprintf(line, sizeof line, f.fmt, (long long)v);
      // The sign turns the instruction's offset into the oper's literal: "str x0, [x1, #-16]!" is
      // asked as 16.
      cands.push_back({line, armir_MemOffsetFits(f.sign * v, f.size, f.opcode)});
    }
  ExpectAssemblerAgrees(cands);
}

TEST(ArmirQuery, ArithmeticLogicalAndMoveConstantsAgreeWithTheAssembler) {
  std::mt19937_64 rng(2);
  std::vector<uint64_t> values;
  // The edges surround the 12-bit immediate, its form shifted left by 12, and the 16-bit limit of
  // a move. Negative neighbours are dropped; values with high bits set come from the loop below.
  for (int64_t v : Around({0, 4095, 4096, 1 << 12, (1 << 24) - 4096, 1 << 24, 0xFFFF, 0x10000}, rng, 1 << 25))
    if (v >= 0) values.push_back(uint64_t(v));
  for (int i = 0; i < 400; ++i) {
    // Patterns, halfword mixes and their complements.
    uint64_t r = rng();
    // The element width is a power of two from 2 to 64, and the run of ones has between 1 and
    // width - 1 bits. It is never empty or full, so repeating and rotating it gives a valid 64-bit
    // logical immediate, and so does its complement.
    uint32_t width = 2u << (rng() % 6);
    uint64_t ones = (uint64_t(1) << (1 + rng() % (width - 1))) - 1;
    uint64_t pattern = 0;
    for (uint32_t at = 0; at < 64; at += width) pattern |= ones << at;
    uint32_t rot = uint32_t(rng() % 64);
    // Rotation by 0 is handled separately, because shifting a 64-bit value by 64 is undefined.
    pattern = rot ? (pattern >> rot) | (pattern << (64 - rot)) : pattern;
    uint64_t halves = 0;
    // Each halfword is zero, 0xFFFF or random with about equal chance, which produces values that
    // suit movz, movn or neither.
    for (int h = 0; h < 4; ++h)
      halves |= uint64_t(rng() % 3 == 0 ? 0 : rng() % 2 ? 0xFFFF : r >> (16 * h) & 0xFFFF) << (16 * h);
    for (uint64_t v : {r, pattern, ~pattern, halves, uint64_t(uint32_t(pattern)), uint64_t(uint32_t(halves)), r & 0xFFFFFF})
      values.push_back(v);
  }
  armir_OperAttrs t32 = ARMIR_ATTR_T32;
  // The assembler takes an add of a negative constant as a sub: the oper-level question.
  armir_Oper add{};
  add.opcode_ = ARMIR_OP_ADD;
  std::vector<Candidate> cands;
  char line[96];
  for (uint64_t v : values) {
    snprintf(line, sizeof line, "add x0, x1, #0x%llx", (unsigned long long)v);
    cands.push_back({line, armir_FitsImmediate(&add, v)});
    snprintf(line, sizeof line, "and x0, x1, #0x%llx", (unsigned long long)v);
    cands.push_back({line, armir_ImmFitsFormat(ARMIR_OP_AND, 0, v)});
    // The W forms are only asked for values whose upper half is zero. Both branches leave a mov in
    // the line buffer for the shared check after them.
    if (!(v >> 32)) {
      snprintf(line, sizeof line, "orr w0, w1, #0x%llx", (unsigned long long)v);
      cands.push_back({line, armir_ImmFitsFormat(ARMIR_OP_OR, t32, v)});
      snprintf(line, sizeof line, "mov w0, #0x%llx", (unsigned long long)v);
    } else {
      snprintf(line, sizeof line, "mov x0, #0x%llx", (unsigned long long)v);
    }
    // The question is put for 64 bits even when the text names w0, since a write to w0 clears the
    // upper half of x0.
    cands.push_back({line, armir_MovWideCost(v, true) == 1});
    // The assembler ignores a commented line, so it must never be reported. If refusals were
    // attributed to the wrong line, one would fall on such an entry and fail the test.
    cands.push_back({std::string("// ") + line, true});  // keeps the line numbers honest
  }
  ExpectAssemblerAgrees(cands);
}
#endif  // the assembler runs only beside the host tree's tests

#if defined(__aarch64__)
// The flags and results of the instructions, executed.
uint32_t ExecCompare(uint32_t opcode, uint64_t a, uint64_t b, bool is64) {
  uint64_t nzcv;
  if (is64) {
    // The compare and the read of the flags share one asm statement, so the compiler cannot place
    // an instruction that changes the flags between them.
    if (opcode == ARMIR_OP_CMP) asm volatile("cmp %1, %2\n mrs %0, nzcv" : "=r"(nzcv) : "r"(a), "r"(b) : "cc");
    else if (opcode == ARMIR_OP_CMN) asm volatile("cmn %1, %2\n mrs %0, nzcv" : "=r"(nzcv) : "r"(a), "r"(b) : "cc");
    else asm volatile("tst %1, %2\n mrs %0, nzcv" : "=r"(nzcv) : "r"(a), "r"(b) : "cc");
  } else {
    // The w modifier selects the 32-bit register names, so the upper halves of the operands do not
    // count.
    if (opcode == ARMIR_OP_CMP) asm volatile("cmp %w1, %w2\n mrs %0, nzcv" : "=r"(nzcv) : "r"(a), "r"(b) : "cc");
    else if (opcode == ARMIR_OP_CMN) asm volatile("cmn %w1, %w2\n mrs %0, nzcv" : "=r"(nzcv) : "r"(a), "r"(b) : "cc");
    else asm volatile("tst %w1, %w2\n mrs %0, nzcv" : "=r"(nzcv) : "r"(a), "r"(b) : "cc");
  }
  // The flags are read from bits 31 to 28. After the shift N is 8, Z is 4, C is 2 and V is 1.
  return uint32_t(nzcv >> 28);
}

// Loads the four flags into the processor and returns a mask in which bit i tells whether
// condition i holds.
uint32_t ExecConditions(uint32_t nzcv) {
  uint64_t word = uint64_t(nzcv) << 28, r = 0, bit;
#define ZT_COND(c, i) \
  asm volatile("msr nzcv, %1\n cset %0, " #c : "=r"(bit) : "r"(word) : "cc"); \
  r |= bit << i;
  // The indexes are the architecture's condition codes, from 0 for eq to 13 for le, so the caller
  // can test a bit by the same code it gives to armir_EvalCondition.
  ZT_COND(eq, 0) ZT_COND(ne, 1) ZT_COND(cs, 2) ZT_COND(cc, 3) ZT_COND(mi, 4) ZT_COND(pl, 5)
  ZT_COND(vs, 6) ZT_COND(vc, 7) ZT_COND(hi, 8) ZT_COND(ls, 9) ZT_COND(ge, 10) ZT_COND(lt, 11)
  ZT_COND(gt, 12) ZT_COND(le, 13)
#undef ZT_COND
  return uint32_t(r);
}

// The types are 0 for left, 1 for logical right, 2 for arithmetic right and 3 for rotate right,
// the numbering armir_FoldShift is called with.
uint64_t ExecShift(uint64_t v, uint64_t n, uint32_t type, bool is64) {
  uint64_t r;
  if (is64) {
    switch (type) {
      case 0: asm("lslv %0, %1, %2" : "=r"(r) : "r"(v), "r"(n)); break;
      case 1: asm("lsrv %0, %1, %2" : "=r"(r) : "r"(v), "r"(n)); break;
      case 2: asm("asrv %0, %1, %2" : "=r"(r) : "r"(v), "r"(n)); break;
      default: asm("rorv %0, %1, %2" : "=r"(r) : "r"(v), "r"(n)); break;
    }
  } else {
    switch (type) {
      case 0: asm("lslv %w0, %w1, %w2" : "=r"(r) : "r"(v), "r"(n)); break;
      case 1: asm("lsrv %w0, %w1, %w2" : "=r"(r) : "r"(v), "r"(n)); break;
      case 2: asm("asrv %w0, %w1, %w2" : "=r"(r) : "r"(v), "r"(n)); break;
      default: asm("rorv %w0, %w1, %w2" : "=r"(r) : "r"(v), "r"(n)); break;
    }
    // A 32-bit result is compared as a 64-bit value with a clear upper half.
    r &= 0xFFFFFFFF;
  }
  return r;
}

TEST(ArmirQuery, FoldingMatchesTheInstructions) {
  std::mt19937_64 rng(4);
  // The edges sit where sign, carry and overflow change, at 32 and at 64 bits. Values above 32
  // bits are also used in the 32-bit runs, where the fold has to ignore their upper half.
  std::vector<uint64_t> edges = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                 0x100000000, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, ~uint64_t(0)};
  std::vector<uint64_t> values = edges;
  for (int i = 0; i < 300; ++i) values.push_back(rng() >> (rng() % 64));
  for (bool is64 : {false, true})
    for (uint32_t opcode : {ARMIR_OP_CMP, ARMIR_OP_CMN, ARMIR_OP_TST})
      for (uint64_t a : values)
        for (size_t j = 0; j < 40; ++j) {
          // The first 13 rounds pair a with each edge value; the other 27 take random partners
          // from the whole list.
          uint64_t b = j < edges.size() ? edges[j] : values[rng() % values.size()];
          ASSERT_EQ(armir_FoldCompareFlags(opcode, a, b, is64), ExecCompare(opcode, a, b, is64))
              << opcode << " " << std::hex << a << " " << b << " " << is64;
        }
  for (uint32_t nzcv = 0; nzcv < 16; ++nzcv) {
    // All 16 flag combinations are run against the 14 conditions, so this part is exhaustive and
    // not sampled.
    uint32_t expect = ExecConditions(nzcv);
    for (uint32_t c = 0; c < 14; ++c) EXPECT_EQ(armir_EvalCondition(c, nzcv), (expect >> c) & 1) << nzcv << " " << c;
  }
  // Amounts within the width, where the immediate forms are defined.
  for (bool is64 : {false, true})
    for (uint32_t type = 0; type < 4; ++type)
      for (uint64_t v : values)
        for (uint64_t n = 0; n < (is64 ? 64u : 32u); n += 1 + rng() % 5)
          ASSERT_EQ(armir_FoldShift(v, n, type, is64), ExecShift(v, n, type, is64))
              << type << " " << std::hex << v << " " << std::dec << n << " " << is64;
}
#endif  // the instructions run only in the AArch64 unit tests

}  // namespace
