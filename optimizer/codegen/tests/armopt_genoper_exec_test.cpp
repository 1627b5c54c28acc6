// The oper generators' code, run: integer opers on random operands against the same
// operation computed here, constants materialised from random values, the writeback forms
// of loads and stores, and the string loops copying and filling real memory.
#include "tests/support/zt_test.h"
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <random>
#include <vector>

#include "mapper/qbarm_control.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/tests/zt_mapper_box.h"
#include "optimizer/codegen/armopt_encode.h"
#include "optimizer/codegen/tests/zt_codegen.h"

namespace {

// Makes an oper work on 32 bits. The hardware then clears the upper half of the destination, so
// the models of such opers return a zero-extended value.
constexpr armir_OperAttrs kT32 = ARMIR_ATTR_T32;
// The access or extension size as log2 of bytes: Mem(0) is a byte, Mem(2) a word, Mem(3) a
// doubleword.
constexpr armir_OperAttrs Mem(uint32_t log2) {
  return ARMIR_ATTR_HAS_MEMSIZE | armir_OperAttrs(log2) << ARMIR_ATTR_MEMSIZE_SHIFT;
}
constexpr armir_OperAttrs Cond(uint32_t c) { return ARMIR_ATTR_HAS_COND | armir_OperAttrs(c) << ARMIR_ATTR_COND_SHIFT; }
// Shifts the second source before the operation, by the amount given as third source. Type 2 is an
// arithmetic right shift and type 3 a rotation, so "sub asr 32" computes a - (b >> 5) with b
// signed.
constexpr armir_OperAttrs Shifted(uint32_t type) {
  return ARMIR_ATTR_SHIFTED | armir_OperAttrs(type) << ARMIR_ATTR_SHIFT_SHIFT;
}
constexpr armir_Reg F = armir_MakeReg(ARMIR_REG_FLAGS, 0);
// Rotates right within the low 32 or 64 bits, as the reference for the ror rows.
uint64_t Ror(uint64_t v, uint32_t n, uint32_t bits) {
  // A 64-bit width is taken apart because shifting 1 by 64 is undefined in C++.
  const uint64_t m = bits == 64 ? ~0ull : (1ull << bits) - 1;
  v &= m;
  n %= bits;
  // A count of zero returns early, since the left shift would otherwise be by the full width,
  // undefined for 64 bits. For Ror(1, 7, 32) the right part is 0 and the left part 1 << 25, giving
  // 0x02000000.
  return n ? ((v >> n) | (v << (bits - n))) & m : v;
}
// What a 64-bit register holds after a write through its 32-bit view.
uint64_t W(uint64_t v) { return v & 0xFFFFFFFFu; }

// Generates opers into the fixture's image and then executes them. The usual order is Fresh, Gen,
// Run; Run may be repeated on the same code with other inputs.
class ExecTest : public zt_CodegenTest {
 protected:
  // One executable area, made on first use and shared by the tests. Tests that need host addresses
  // inside their code take Area().code as the base and add offsets into the main code.
  static zt_ExecArea& Area() {
    static zt_ExecArea area;
    return area;
  }
  // Runs the main code generated so far, then RET, with x1, x2, x4 = a, b, c.
  zt_ContextFrame Run(uint64_t a, uint64_t b, uint64_t c, const std::function<void(zt_ContextFrame&)>& setup = {}) {
    // Works on a copy, so the RET is not added to the image, and running the same code again does
    // not pile up RETs.
    std::vector<uint8_t> code(state_.mainCode(), state_.mainCode() + image()->mainLength_);
    const uint32_t ret = kArmoptRet;
    code.insert(code.end(), reinterpret_cast<const uint8_t*>(&ret), reinterpret_cast<const uint8_t*>(&ret) + 4);
    // Zeroed first, so registers that a test does not set enter the code as 0 and not as
    // leftovers.
    zt_ContextFrame f{};
    f.x[1] = a;
    f.x[2] = b;
    f.x[4] = c;
    // Comes after a, b and c are placed, so a setup can add further registers or override those
    // three.
    if (setup) setup(f);
    Area().Run(code.data(), uint32_t(code.size()), &f);
    return f;
  }
  // Resets the image before the state that is started on it. Without this the main code would keep
  // growing, and Run, which starts at its beginning, would execute the earlier opers again.
  void Fresh() {
    zt_InitZorOptImage(image());
    state_.init(image(), &region_);
  }
};

// Pairs generated code with the same computation in C++; a, b and c of the model are x1, x2 and x4
// of the code.
struct IntCase {
  const char* name;
  std::function<void(ExecTest*)> gen;  // opers reading x1, x2, x4 and writing x3
  // Returns all 64 bits expected in x3, so a 32-bit case must also account for the cleared upper
  // half.
  std::function<uint64_t(uint64_t, uint64_t, uint64_t)> model;
};

// Opens the generator helpers to the table's lambdas, which are not members.
class IntExec : public ExecTest {
 public:
  using ExecTest::L;
  using ExecTest::Make;
  using ExecTest::Gen;
};

// Takes whole statements, so a row may generate several opers in sequence, such as a compare and
// the select that reads its flags. The macro supplies the last semicolon.
#define G(...) [](ExecTest* t_) { auto* t = static_cast<IntExec*>(t_); __VA_ARGS__; }
armir_Reg X(uint32_t n) { return armir_MakeReg(ARMIR_REG_R, n); }

// Bitfield rows pack position and width into one constant, position in the low byte and width
// above it: 4 | 8 << 8 extracts 8 bits from bit 4. The umull and smull rows have two destinations,
// low half first; each puts x3 where the half under test goes and x5 in the other place.
const std::vector<IntCase>& IntCases() {
  // In "ccmp chain" the second compare counts only if the first found a and b different; otherwise
  // the flags become the constant 0, where Z is clear and EQ fails. The result is therefore 1
  // exactly for a != b && a == c, and equal a and b give 0 whatever c is.
  static const std::vector<IntCase> cases = {
      {"add", G(t->Gen(t->Make(ARMIR_OP_ADD, {X(1), X(2)}, {X(3)}))), [](uint64_t a, uint64_t b, uint64_t) { return a + b; }},
      {"sub asr 32", G(t->Gen(t->Make(ARMIR_OP_SUB, {X(1), X(2), t->L(5)}, {X(3)}, Shifted(2) | kT32))),
       [](uint64_t a, uint64_t b, uint64_t) { return W(uint32_t(a) - uint32_t(int32_t(b) >> 5)); }},
      {"add imm shifted", G(t->Gen(t->Make(ARMIR_OP_ADD, {X(1), t->L(0xABC000)}, {X(3)}))),
       [](uint64_t a, uint64_t, uint64_t) { return a + 0xABC000; }},
      {"bic imm", G(t->Gen(t->Make(ARMIR_OP_BIC, {X(1), t->L(0xFF)}, {X(3)}))),
       [](uint64_t a, uint64_t, uint64_t) { return a & ~0xFFull; }},
      {"bic imm 32", G(t->Gen(t->Make(ARMIR_OP_BIC, {X(1), t->L(0xF0F0F0F0)}, {X(3)}, kT32))),
       [](uint64_t a, uint64_t, uint64_t) { return W(a & ~0xF0F0F0F0ull); }},
      {"xor ror", G(t->Gen(t->Make(ARMIR_OP_XOR, {X(1), X(2), t->L(63)}, {X(3)}, Shifted(3)))),
       [](uint64_t a, uint64_t b, uint64_t) { return a ^ Ror(b, 63, 64); }},
      {"lsl reg", G(t->Gen(t->Make(ARMIR_OP_LSL, {X(1), X(2)}, {X(3)}))),
       [](uint64_t a, uint64_t b, uint64_t) { return a << (b & 63); }},
      {"lsr reg 32", G(t->Gen(t->Make(ARMIR_OP_LSR, {X(1), X(2)}, {X(3)}, kT32))),
       [](uint64_t a, uint64_t b, uint64_t) { return W(uint32_t(a) >> (b & 31)); }},
      {"lsl imm", G(t->Gen(t->Make(ARMIR_OP_LSL, {X(1), t->L(13)}, {X(3)}))),
       [](uint64_t a, uint64_t, uint64_t) { return a << 13; }},
      {"asr imm", G(t->Gen(t->Make(ARMIR_OP_ASR, {X(1), t->L(63)}, {X(3)}))),
       [](uint64_t a, uint64_t, uint64_t) { return uint64_t(int64_t(a) >> 63); }},
      {"asr imm 32", G(t->Gen(t->Make(ARMIR_OP_ASR, {X(1), t->L(9)}, {X(3)}, kT32))),
       [](uint64_t a, uint64_t, uint64_t) { return W(uint32_t(int32_t(a) >> 9)); }},
      {"ror imm 32", G(t->Gen(t->Make(ARMIR_OP_ROR, {X(1), t->L(7)}, {X(3)}, kT32))),
       [](uint64_t a, uint64_t, uint64_t) { return Ror(a, 7, 32); }},
      {"ubfx", G(t->Gen(t->Make(ARMIR_OP_UBFX, {X(1), t->L(4 | 8 << 8)}, {X(3)}))),
       [](uint64_t a, uint64_t, uint64_t) { return (a >> 4) & 0xFF; }},
      {"sbfx 32", G(t->Gen(t->Make(ARMIR_OP_SBFX, {X(1), t->L(28 | 4 << 8)}, {X(3)}, kT32))),
       [](uint64_t a, uint64_t, uint64_t) { return W(uint32_t(int32_t(uint32_t(a)) >> 28)); }},
      {"bfi", G(t->Gen(t->Make(ARMIR_OP_BFI, {X(1), t->L(60 | 4 << 8), X(4)}, {X(3)}))),
       [](uint64_t a, uint64_t, uint64_t c) { return (c & ~(0xFull << 60)) | ((a & 0xF) << 60); }},
      {"mul", G(t->Gen(t->Make(ARMIR_OP_MUL, {X(1), X(2)}, {X(3)}))), [](uint64_t a, uint64_t b, uint64_t) { return a * b; }},
      {"madd 32", G(t->Gen(t->Make(ARMIR_OP_MADD, {X(1), X(2), X(4)}, {X(3)}, kT32))),
       [](uint64_t a, uint64_t b, uint64_t c) { return W(uint32_t(a) * uint32_t(b) + uint32_t(c)); }},
      {"umulh", G(t->Gen(t->Make(ARMIR_OP_UMULH, {X(1), X(2)}, {X(3)}))),
       [](uint64_t a, uint64_t b, uint64_t) { return uint64_t((unsigned __int128)a * b >> 64); }},
      {"smulh", G(t->Gen(t->Make(ARMIR_OP_SMULH, {X(1), X(2)}, {X(3)}))),
       [](uint64_t a, uint64_t b, uint64_t) { return uint64_t((__int128)int64_t(a) * int64_t(b) >> 64); }},
      {"umulh 32", G(t->Gen(t->Make(ARMIR_OP_UMULH, {X(1), X(2)}, {X(3)}, kT32))),
       [](uint64_t a, uint64_t b, uint64_t) { return uint64_t(uint32_t(a)) * uint32_t(b) >> 32; }},
      {"smulh 32", G(t->Gen(t->Make(ARMIR_OP_SMULH, {X(1), X(2)}, {X(3)}, kT32))),
       [](uint64_t a, uint64_t b, uint64_t) { return uint64_t(int64_t(int32_t(a)) * int32_t(b)) >> 32; }},
      {"umull low", G(t->Gen(t->Make(ARMIR_OP_UMULL, {X(1), X(2)}, {X(3), X(5)}, kT32))),
       [](uint64_t a, uint64_t b, uint64_t) { return W(uint64_t(uint32_t(a)) * uint32_t(b)); }},
      {"smull high", G(t->Gen(t->Make(ARMIR_OP_SMULL, {X(1), X(2)}, {X(5), X(3)}, kT32))),
       [](uint64_t a, uint64_t b, uint64_t) { return uint64_t(int64_t(int32_t(a)) * int32_t(b)) >> 32; }},
      {"udiv 32", G(t->Gen(t->Make(ARMIR_OP_UDIV, {X(1), X(4)}, {X(3)}, kT32))),
       [](uint64_t a, uint64_t, uint64_t c) { return uint32_t(c) ? W(uint32_t(a) / uint32_t(c)) : 0; }},
      {"sdiv", G(t->Gen(t->Make(ARMIR_OP_SDIV, {X(1), X(4)}, {X(3)}))),
       [](uint64_t a, uint64_t, uint64_t c) {
         // The hardware divide yields 0 for a zero divisor, while in C++ the division is
         // undefined.
         if (c == 0) return uint64_t(0);
         // Negates in unsigned arithmetic, because the lowest signed value divided by -1 overflows
         // in C++. The hardware wraps, and so does 0 - a: 0x8000000000000000 gives itself.
         if (int64_t(c) == -1) return uint64_t(0) - a;
         return uint64_t(int64_t(a) / int64_t(c));
       }},
      {"mov", G(t->Gen(t->Make(ARMIR_OP_MOV, {X(1)}, {X(3)}, kT32))), [](uint64_t a, uint64_t, uint64_t) { return W(a); }},
      {"mvn", G(t->Gen(t->Make(ARMIR_OP_MVN, {X(1)}, {X(3)}))), [](uint64_t a, uint64_t, uint64_t) { return ~a; }},
      {"neg 32", G(t->Gen(t->Make(ARMIR_OP_NEG, {X(1)}, {X(3)}, kT32))), [](uint64_t a, uint64_t, uint64_t) { return W(0 - a); }},
      {"sxt byte", G(t->Gen(t->Make(ARMIR_OP_SXT, {X(1)}, {X(3)}, Mem(0)))),
       [](uint64_t a, uint64_t, uint64_t) { return uint64_t(int64_t(int8_t(a))); }},
      {"sxt word", G(t->Gen(t->Make(ARMIR_OP_SXT, {X(1)}, {X(3)}, Mem(2)))),
       [](uint64_t a, uint64_t, uint64_t) { return uint64_t(int64_t(int32_t(a))); }},
      {"uxt half 32", G(t->Gen(t->Make(ARMIR_OP_UXT, {X(1)}, {X(3)}, Mem(1) | kT32))),
       [](uint64_t a, uint64_t, uint64_t) { return a & 0xFFFF; }},
      {"extr", G(t->Gen(t->Make(ARMIR_OP_EXTR, {X(1), X(2), t->L(17)}, {X(3)}))),
       [](uint64_t a, uint64_t b, uint64_t) { return (b >> 17) | (a << 47); }},
      {"rev", G(t->Gen(t->Make(ARMIR_OP_REV, {X(1)}, {X(3)}))), [](uint64_t a, uint64_t, uint64_t) { return __builtin_bswap64(a); }},
      {"rev 32", G(t->Gen(t->Make(ARMIR_OP_REV, {X(1)}, {X(3)}, kT32))),
       [](uint64_t a, uint64_t, uint64_t) { return uint64_t(__builtin_bswap32(uint32_t(a))); }},
      {"rbit", G(t->Gen(t->Make(ARMIR_OP_RBIT, {X(1)}, {X(3)}))),
       [](uint64_t a, uint64_t, uint64_t) {
         uint64_t r = 0;
         // Bit i moves to 63 - i, so bit 0 ends up as the top bit.
         for (int i = 0; i < 64; ++i) r |= ((a >> i) & 1) << (63 - i);
         return r;
       }},
      {"clz 32", G(t->Gen(t->Make(ARMIR_OP_CLZ, {X(1)}, {X(3)}, kT32))),
       [](uint64_t a, uint64_t, uint64_t) { return uint64_t(uint32_t(a) ? __builtin_clz(uint32_t(a)) : 32); }},
      {"signed min", G(t->Gen(t->Make(ARMIR_OP_CMP, {X(1), X(2)}, {F}));
                       t->Gen(t->Make(ARMIR_OP_CSEL, {X(1), X(2)}, {X(3)}, Cond(ARMIR_LT)))),
       [](uint64_t a, uint64_t b, uint64_t) { return int64_t(a) < int64_t(b) ? a : b; }},
      {"cset above", G(t->Gen(t->Make(ARMIR_OP_CMP, {X(1), X(2)}, {F}, kT32));
                       t->Gen(t->Make(ARMIR_OP_CSEL, {t->L(1), t->L(0)}, {X(3)}, Cond(ARMIR_HI)))),
       [](uint64_t a, uint64_t b, uint64_t) { return uint64_t(uint32_t(a) > uint32_t(b)); }},
      {"ccmp chain", G(t->Gen(t->Make(ARMIR_OP_CMP, {X(1), X(2)}, {F}));
                       t->Gen(t->Make(ARMIR_OP_CCMP, {X(1), X(4), t->L(0)}, {F}, Cond(ARMIR_NE)));
                       t->Gen(t->Make(ARMIR_OP_CSEL, {t->L(1), t->L(0)}, {X(3)}, Cond(ARMIR_EQ)))),
       [](uint64_t a, uint64_t b, uint64_t c) { return uint64_t(a != b && a == c); }},
      {"tst", G(t->Gen(t->Make(ARMIR_OP_TST, {X(1), t->L(0x8000000000000001)}, {F}));
                t->Gen(t->Make(ARMIR_OP_CSEL, {t->L(1), t->L(0)}, {X(3)}, Cond(ARMIR_NE)))),
       [](uint64_t a, uint64_t, uint64_t) { return uint64_t((a & 0x8000000000000001) != 0); }},
  };
  return cases;
}

TEST_F(IntExec, IntegerOpersComputeWhatTheyName) {
  // A fixed seed gives the same operands in every run, so a failure can be repeated.
  std::mt19937_64 rng(124);
  for (const IntCase& c : IntCases()) {
    // The code is generated once per case and then executed with 64 sets of operands.
    Fresh();
    c.gen(this);
    for (int i = 0; i < 64; ++i) {
      uint64_t a = rng(), b = rng(), x = rng();
      // Random 64-bit values would practically never be equal, so equality is forced. In round 5
      // this copy is made before a is replaced below, so there b keeps the old a and the operands
      // differ; rounds 1, 9, 17 and so on run with a equal to b.
      if (i % 4 == 1) b = a;  // equal operands
      if (i % 4 == 2) x = a;
      // Gives the signed division its divisor of -1, and the other opers a third operand with all
      // bits set.
      if (i % 8 == 3) x = uint64_t(-1);
      // The lowest signed value, where signed compares, shifts and high products differ most from
      // unsigned ones.
      if (i % 8 == 5) a = 0x8000000000000000ull;
      const zt_ContextFrame f = Run(a, b, x);
      ASSERT_EQ(f.xOut[3], c.model(a, b, x)) << c.name << std::hex << " a=" << a << " b=" << b << " c=" << x;
    }
  }
}

TEST_F(IntExec, ConstantsMaterialiseExactly) {
  std::mt19937_64 rng(1240);
  for (int i = 0; i < 300; ++i) {
    uint64_t v = rng();
    // Reshapes the constant one 16-bit piece at a time: each becomes all zeros, all ones or stays
    // random with equal chance. Move-wide instructions build constants from such pieces, so this
    // mixes values that need few of them with values that need all four.
    for (int p = 0; p < 4; ++p) {
      const uint32_t k = uint32_t(rng() % 3);
      if (k == 0) v &= ~(0xFFFFull << (16 * p));
      if (k == 1) v |= 0xFFFFull << (16 * p);
    }
    for (int t32 = 0; t32 < 2; ++t32) {
      Fresh();
      // The constant keeps its upper 32 bits even for the 32-bit form, which must ignore them; the
      // expected value is then W(v).
      Gen(Make(ARMIR_OP_MOV, {L(v)}, {X(3)}, t32 ? kT32 : 0));
      Gen(Make(ARMIR_OP_MVN, {L(v)}, {X(5)}, t32 ? kT32 : 0));
      // Both destinations start with a pattern, so a part of the register that the code fails to
      // write shows up in the comparison and does not pass as zero.
      const zt_ContextFrame f = Run(0, 0, 0, [](zt_ContextFrame& fr) { fr.x[3] = fr.x[5] = 0x5555555555555555; });
      ASSERT_EQ(f.xOut[3], t32 ? W(v) : v) << std::hex << v;
      ASSERT_EQ(f.xOut[5], t32 ? W(~v) : ~v) << std::hex << v;
    }
  }
}

// Writeback onto a data register: loaded or stored first, the base moved after.
TEST_F(IntExec, WritebackOntoADataRegister) {
  alignas(16) static uint64_t mem[8];
  // Gives each element its own value, so a load from the wrong place is noticed: mem[2] is
  // 0x3333333333333333 and mem[3] is 0x4444444444444444.
  for (int i = 0; i < 8; ++i) mem[i] = 0x1111111111111111ull * uint64_t(i + 1);
  // The destinations are first data, second data and new base, with x1 in the last two roles. The
  // architecture does not define a writeback load whose base is also loaded, so the oper needs a
  // result fixed by order: x1 takes mem[3], then 16 is added, giving 0x4444444444444454.
  Gen(Make(ARMIR_OP_LDPIA, {X(1), L(16)}, {X(2), X(1), X(1)}, Mem(3)));
  zt_ContextFrame f = Run(uint64_t(&mem[2]), 0, 0);
  EXPECT_EQ(f.xOut[2], mem[2]);
  EXPECT_EQ(f.xOut[1], mem[3] + 16);  // loaded, then moved on as the base
  Fresh();
  // The store counterpart, with the base moved down first: from &mem[6] by 16 to &mem[4]. The data
  // value of x1 must be the base as it was before the move.
  Gen(Make(ARMIR_OP_STPDB, {X(1), L(16), X(1), X(2)}, {X(1)}, Mem(3)));
  f = Run(uint64_t(&mem[6]), 0xABCD, 0);
  EXPECT_EQ(mem[4], uint64_t(&mem[6]));
  EXPECT_EQ(mem[5], 0xABCDu);
  EXPECT_EQ(f.xOut[1], uint64_t(&mem[4]));
  Fresh();
  // A sign-extending word load with a negative step on the same register. The word 0x80000000
  // becomes 0xFFFFFFFF80000000, and the step of -8 then leaves 0xFFFFFFFF7FFFFFF8.
  Gen(Make(ARMIR_OP_LDRIA, {X(1), L(uint64_t(-8))}, {X(1), X(1)}, Mem(2) | ARMIR_ATTR_S));
  mem[7] = 0x80000000u;
  f = Run(uint64_t(&mem[7]), 0, 0);
  EXPECT_EQ(f.xOut[1], 0xFFFFFFFF80000000ull - 8);
  Fresh();
  // The single-register store: the old base, &mem[1], lands in mem[0], and x1 ends as the address
  // of mem[0].
  Gen(Make(ARMIR_OP_STRDB, {X(1), L(8), X(1)}, {X(1)}, Mem(3)));
  f = Run(uint64_t(&mem[1]), 0, 0);
  EXPECT_EQ(mem[0], uint64_t(&mem[1]));
  EXPECT_EQ(f.xOut[1], uint64_t(&mem[0]));
}

// The string loops on real memory, both directions, zero and non-zero counts, at several
// code positions (the loop's padding differs with them).
TEST_F(IntExec, StringLoopsCopyAndFill) {
  alignas(16) static uint32_t src[64], dst[64], want[64];
  for (uint32_t start : {0u, 8u, 20u})
    for (uint32_t dir = 0; dir < 2; ++dir)
      for (uint64_t count : {0u, 1u, 7u}) {
        for (int stos = 0; stos < 2; ++stos) {
          // Source elements all differ, and the destination is filled with a marker, so a wrong
          // element or a write outside the expected range changes the comparison.
          for (int i = 0; i < 64; ++i) src[i] = 0x1000u + uint32_t(i), dst[i] = want[i] = 0xEEEEEEEEu;
          Fresh();
          // Shifts the loop by start bytes, one 4-byte NOP at a time; 20 gives five NOPs.
          for (uint32_t i = 0; i < start; i += 4) armopt_EmitWord(&state_, kArmoptNop);
          const armir_OperAttrs a = Mem(2) | armir_OperAttrs(3) << ARMIR_ATTR_OPSIZE_SHIFT;
          // x1 count, x2 destination, x4 source or value, x6 direction flag.
          if (stos)
            Gen(Make(ARMIR_OP_REP_STOS, {X(1), X(2), X(4), X(6)}, {X(1), X(2), X(7), X(8)}, a));
          else
            Gen(Make(ARMIR_OP_REP_MOVS, {X(1), X(2), X(4), X(6)}, {X(1), X(2), X(4), X(7), X(8)}, a));
          // Leaves room in both directions: seven elements reach from 40 down to 34, or from 20 up
          // to 26, inside the 64.
          const uint32_t first = dir ? 40 : 20;
          const uint64_t value = 0xC0FFEE11u;
          const zt_ContextFrame f = Run(count, uint64_t(&dst[first]), stos ? value : uint64_t(&src[first]),
                                        [&](zt_ContextFrame& fr) { fr.x[6] = dir; });
          // Builds the expected buffer one element at a time; a count of 0 leaves it all marker.
          for (uint64_t k = 0; k < count; ++k) {
            const uint32_t at = dir ? first - uint32_t(k) : first + uint32_t(k);
            want[at] = stos ? uint32_t(value) : src[at];
          }
          EXPECT_EQ(memcmp(dst, want, sizeof dst), 0) << "stos " << stos << " dir " << dir << " count " << count;
          EXPECT_EQ(f.xOut[1], 0u);
          const int64_t step = dir ? -4 : 4;
          // The pointer ends one step past the last element handled. Going down with count 7 it
          // has moved by -28 bytes, which the unsigned addition handles by wrapping; with count 0
          // it has not moved.
          EXPECT_EQ(f.xOut[2], uint64_t(&dst[first]) + uint64_t(step * int64_t(count)));
          // Only a copy moves x4; for a fill it holds the value.
          if (!stos) {
            EXPECT_EQ(f.xOut[4], uint64_t(&src[first]) + uint64_t(step * int64_t(count)));
          }
        }
      }
}

// The indirect-jump and -call caches: a hit branches to (or, for gdcc_addr, yields) the
// cached host address, a miss falls through (or yields the unpatched macrocall address 0).
TEST_F(IntExec, CacheLookupsHitAndMiss) {
  uint8_t* ctx = reinterpret_cast<uint8_t*>(Area().ctx);
  const uint64_t code = uint64_t(Area().code);
  for (uint32_t opcode : {uint32_t(ARMIR_OP_GETDJC), uint32_t(ARMIR_OP_GETDCC), uint32_t(ARMIR_OP_GDCC_ADDR)}) {
    for (int hit = 0; hit < 2; ++hit) {
      Fresh();
      if (opcode == ARMIR_OP_GDCC_ADDR)
        Gen(Make(opcode, {X(5), L(288)}, {X(6), X(7), X(8)}));
      else
        Gen(Make(opcode, {X(5)}, {X(6), X(7), X(8)}));
      armopt_EmitWord(&state_, armopt_EncodeMoveWide(1, 2, 0, 2, 3));  // miss: x3 = 2
      armopt_EmitWord(&state_, kArmoptRet);
      // The offset of the landing place for a hit, taken before its instruction is written. It
      // needs no RET of its own, since Run appends one right behind it.
      const uint32_t target = image()->mainLength_;
      armopt_EmitWord(&state_, armopt_EncodeMoveWide(1, 2, 0, 1, 3));  // hit: x3 = 1
      const uint64_t g = 0x4012345678ull;
      const bool jump = opcode == ARMIR_OP_GETDJC;
      // Entries are 16 bytes. For this g the jump cache uses g & 0x7FC = 0x678, times 4 = 0x19E0,
      // so the entry lies at 0x29E0 in the context; the call cache uses g & 0x1FF0 = 0x1670, so it
      // lies at 0x4670.
      uint8_t* entry = ctx + (jump ? 0x1000 + ((g & 0x7FC) << 2) : 0x3000 + (g & 0x1FF0));
      // Host address first, guest address second. For a miss the slot is filled as well, but with
      // another guest address, so it is the comparison that must reject it.
      const uint64_t pair[2] = {code + target, hit ? g : g + 0x1000};
      memcpy(entry, pair, 16);
      const zt_ContextFrame f = Run(0, 0, 0, [&](zt_ContextFrame& fr) { fr.x[5] = g; });
      if (opcode == ARMIR_OP_GDCC_ADDR) {
        // This oper does not branch but leaves the address in its third destination, so x8 is
        // checked and not the x3 marker.
        EXPECT_EQ(f.xOut[8], hit ? code + target : 0u);
      } else {
        EXPECT_EQ(f.xOut[3], hit ? 1u : 2u) << kArmirOpInfo[opcode].name_;
      }
    }
  }
}

// A guest call and return through the return-address stack: putrc pushes the host return
// address (completed by the dcall) and the guest one; getrc_ret pops, compares and returns
// with its continuation in X30, which the return point calls, or on a mismatch falls
// through with the stack pointer left as it was. The push is one
// pre-indexed store, down to the ring's lowest slot; below it the runtime's fault handler
// wraps the top (libc_retstack's deep recursions run that).
TEST_F(IntExec, ReturnAddressStackRoundTrip) {
  uint8_t* ctx = reinterpret_cast<uint8_t*>(Area().ctx);
  const uint64_t code = uint64_t(Area().code);
  alignas(16) static uint8_t area[0x2000];
  // The ring lies in the middle of the area, with 0x1000 bytes below and 0x800 above it, so stray
  // writes on either side stay in memory that the test inspects.
  const uint64_t ring = uint64_t(area) + 0x1000, ringEnd = ring + 0x800;
  for (uint32_t opcode : {uint32_t(ARMIR_OP_GETRC), uint32_t(ARMIR_OP_GETRC_RET)})
    for (int match = 0; match < 2; ++match)
      for (const uint64_t top : {ringEnd, ringEnd - 0x100, ring + 16}) {
        SCOPED_TRACE(top == ring + 16 ? "to the lowest slot" : "in the ring");
        Fresh();
        // The call below overwrites x30, through which the final RET leaves, so it is parked in
        // x28. Both ways out copy it back before their RET.
        armopt_EmitWord(&state_, armopt_EncodeLogicalReg(1, ARMOPT_ORR, 0, 31, 30, 0, 0, 28));  // keep x30
        Gen(Make(ARMIR_OP_PUTRC, {X(5), L(1)}, {X(6), X(7), X(8)}));
        Gen(Make(ARMIR_OP_DCALL, {X(9), L(0), L(0)}, {}));
        // The return point behind the BLR first calls the return's continuation (X30).
        const uint32_t returned = image()->mainLength_ - 4;
        armopt_EmitWord(&state_, armopt_EncodeMoveWide(1, 2, 0, 1, 3));  // returned: x3 = 1
        armopt_EmitWord(&state_, armopt_EncodeLogicalReg(1, ARMOPT_ORR, 0, 31, 28, 0, 0, 30));
        armopt_EmitWord(&state_, kArmoptRet);
        // The callee starts here. It is entered only through x9 in the call above, since the code
        // before it ends in a RET.
        const uint32_t callee = image()->mainLength_;
        Gen(Make(opcode, {X(4)}, {X(6), X(7), X(8)}));
        armopt_EmitWord(&state_, armopt_EncodeMoveWide(1, 2, 0, 2, 3));  // mismatch: x3 = 2
        armopt_EmitWord(&state_, armopt_EncodeLogicalReg(1, ARMOPT_ORR, 0, 31, 28, 0, 0, 30));
        armopt_EmitWord(&state_, kArmoptRet);
        memset(area, 0, sizeof area);
        // The top lives in its register; the context's copy is neither read nor written.
        const uint64_t stale = 0x5A5A5A5A5A5A5A50ull;
        memcpy(ctx + 0x10, &stale, 8);
        const zt_ContextFrame f = Run(0, 0, 0, [&](zt_ContextFrame& fr) {
          fr.x[5] = 0x401234;
          // The guest address the callee wants to return to: the pushed one, or one instruction
          // further for a mismatch.
          fr.x[4] = match ? 0x401234 : 0x401238;
          fr.x[9] = code + callee;
          fr.x[kQbarmRasReg] = top;
        });
        // A push takes 16 bytes below the top. With top = ring + 16 the slot is the ring's first
        // entry.
        const uint64_t slot = top - 16;
        uint64_t kept, pair[2];
        memcpy(&kept, ctx + 0x10, 8);
        EXPECT_EQ(kept, stale);
        const uint64_t sp = f.xOut[kQbarmRasReg];
        memcpy(pair, reinterpret_cast<const void*>(slot), 16);
        EXPECT_EQ(f.xOut[3], match ? 1u : 2u) << kArmirOpInfo[opcode].name_;
        // A match pops the entry, bringing the pointer back to the top; a mismatch leaves it at
        // the pushed slot.
        EXPECT_EQ(sp, match ? slot + 16 : slot);
        EXPECT_EQ(pair[1], 0x401234u);
        EXPECT_EQ(pair[0], code + returned);  // behind the BLR
        EXPECT_EQ(*reinterpret_cast<const uint32_t*>(code + returned), armopt_EncodeBlr(30));
        // Nothing else written, inside the ring or below it.
        uint32_t written = 0;
        // The unsigned difference covers both sides in one test: an address below the slot wraps
        // to a huge number and counts, as does slot + 16 or above, while the 16 bytes of the entry
        // give 0 to 15 and are skipped. It relies on the area being zeroed before the run.
        for (uint64_t i = 0; i < sizeof area; ++i) written += area[i] != 0 && uint64_t(area) + i - slot >= 16;
        EXPECT_EQ(written, 0u);
      }
}

}  // namespace
