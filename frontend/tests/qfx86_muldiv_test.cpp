// Multiply and divide handlers: every form has its handler, and the QIR they make,
// executed on chosen register values, gives the products and quotients that C++
// arithmetic gives, takes the runtime paths exactly when the host division cannot do the
// work alone, and raises #DE before changing any register.
#include "tests/support/zt_test.h"

#include "frontend/tests/zt_handler_case.h"
#include "frontend/tests/zt_qir_eval.h"

#include ZT_MULDIV_CASES

void qfx86_HandleMulByte(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleImulByte(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMulAx(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleImulAx(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleImulRegRm(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleImulImm8(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleImulImm(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleMulx(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleDiv(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);
void qfx86_HandleIdiv(qir_Block*, qfx86_Context*, const qfx86_DecodedInsn*);

namespace {

constexpr uint32_t kRax = QIR_QG_RAX, kRcx = QIR_QG_RCX, kRdx = QIR_QG_RDX, kRbx = QIR_QG_RBX;
constexpr uint64_t kInsnAddr = 0x401000;

TEST(MulDivHandlers, EveryFormHasItsHandler) {
  qfx86_InitHandlerTable();
  const struct {
    qfx86_FormId form;
    qfx86_Handler handler;
  } kRows[] = {
      {QFX86_MUL_ALEB, qfx86_HandleMulByte},    {QFX86_IMUL_ALEB, qfx86_HandleImulByte},
      {QFX86_MUL_EAXEV, qfx86_HandleMulAx},     {QFX86_IMUL_EAXEV, qfx86_HandleImulAx},
      {QFX86_IMUL_GVEV, qfx86_HandleImulRegRm}, {QFX86_IMUL_GVEVIB, qfx86_HandleImulImm8},
      {QFX86_IMUL_GVEVIZ, qfx86_HandleImulImm}, {QFX86_MULX_BYGYEDXEY, qfx86_HandleMulx},
      {QFX86_DIV_ALEB, qfx86_HandleDiv},        {QFX86_DIV_EAXEV, qfx86_HandleDiv},
      {QFX86_IDIV_ALEB, qfx86_HandleIdiv},      {QFX86_IDIV_EAXEV, qfx86_HandleIdiv},
  };
  for (const auto& r : kRows)
    EXPECT_EQ(gQfx86Handlers[r.form], r.handler) << kQfx86Forms[r.form].name;
}

// Factors that reach every sign and width boundary.
constexpr uint64_t kFactors[] = {0,
                                 1,
                                 2,
                                 0x7F,
                                 0x80,
                                 0xFF,
                                 0x7FFF,
                                 0x8000,
                                 0xFFFF,
                                 0x7FFFFFFF,
                                 0x80000000,
                                 0xFFFFFFFF,
                                 0x123456789ABCDEF0,
                                 0x7FFFFFFFFFFFFFFF,
                                 0x8000000000000000,
                                 0xFFFFFFFFFFFFFFFF,
                                 0xDEADBEEF00C0FFEE};

TEST(MulDivHandlers, WideMultipliesGiveBothHalves) {
  // mul ecx; imul rcx; mul qword ptr [rsp+8]
  qir_Block* b = zt_TranslateForTest(
      kCases, "mul and imul of 32 and 64 bits hold the low product until the high half is read");
  ASSERT_NE(b, nullptr);
  for (uint64_t x : kFactors)
    for (uint64_t y : kFactors) {
      zt_Machine m;
      m.qg[kRax] = x;
      m.qg[kRcx] = y;
      m.qg[kRdx] = 0x5555555555555555;
      m.qg[QIR_QG_RSP] = 0x7000;
      m.map(0x7008, 8);
      uint64_t z = m.peek(0x7008, 8);
      ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone);
      // mul ecx
      uint64_t p1 = uint64_t(uint32_t(x)) * uint32_t(y);
      // imul rcx on the 64-bit low product of the first
      __int128 p2 = (__int128)int64_t(uint32_t(p1)) * int64_t(y);
      // mul qword [rsp+8] on the low half of the second
      unsigned __int128 p3 = (unsigned __int128)uint64_t(p2) * z;
      EXPECT_EQ(m.qg[kRax], uint64_t(p3)) << std::hex << x << " " << y;
      EXPECT_EQ(m.qg[kRdx], uint64_t(p3 >> 64)) << std::hex << x << " " << y;
    }
}

TEST(MulDivHandlers, NarrowMultipliesMergeOnlyTheirBits) {
  qir_Block* byte = zt_TranslateForTest(kCases, "mul with a byte register zero-extends it");
  ASSERT_NE(byte, nullptr);
  for (uint64_t x : kFactors)
    for (uint64_t y : kFactors) {
      zt_Machine m;
      m.qg[kRax] = x;
      m.qg[kRbx] = y;
      ASSERT_EQ(zt_Run(byte, m), zt_RunEnd::kDone);
      EXPECT_EQ(m.qg[kRax], (x & ~0xFFFFull) | ((x & 0xFF) * (y & 0xFF)));
    }
  qir_Block* high = zt_TranslateForTest(kCases, "imul with a high byte register");
  ASSERT_NE(high, nullptr);
  for (uint64_t x : kFactors) {
    zt_Machine m;
    m.qg[kRax] = x;
    ASSERT_EQ(zt_Run(high, m), zt_RunEnd::kDone);
    uint16_t p = uint16_t(int16_t(int8_t(x)) * int16_t(int8_t(x >> 8)));
    EXPECT_EQ(m.qg[kRax], (x & ~0xFFFFull) | p);
  }
  // mul cx; imul word ptr [rsi]
  qir_Block* word = zt_TranslateForTest(kCases, "mul and imul of words leave DX:AX");
  ASSERT_NE(word, nullptr);
  for (uint64_t x : kFactors)
    for (uint64_t y : kFactors) {
      zt_Machine m;
      m.qg[kRax] = x;
      m.qg[kRcx] = y;
      m.qg[kRdx] = ~x;
      m.qg[QIR_QG_RSI] = 0x9000;
      m.poke(0x9000, 2, y >> 16);
      ASSERT_EQ(zt_Run(word, m), zt_RunEnd::kDone);
      uint32_t p1 = uint32_t(x & 0xFFFF) * uint32_t(y & 0xFFFF);
      int32_t p2 = int32_t(int16_t(p1)) * int32_t(int16_t(y >> 16));
      EXPECT_EQ(m.qg[kRax], (x & ~0xFFFFull) | (uint32_t(p2) & 0xFFFF));
      EXPECT_EQ(m.qg[kRdx], (~x & ~0xFFFFull) | (uint32_t(p2) >> 16));
    }
}

TEST(MulDivHandlers, ThreeOperandImulSignExtendsAWordImmediate) {
  qir_Block* b = zt_TranslateForTest(
      kCases, "three-operand imul with a 16-bit immediate sign-extends both factors");
  ASSERT_NE(b, nullptr);
  for (uint64_t y : kFactors) {
    zt_Machine m;
    m.qg[kRax] = 0x1111222233334444;
    m.qg[kRbx] = 0x5000;
    m.poke(0x5000, 2, y);
    ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone);
    uint16_t p = uint16_t(int32_t(int16_t(y)) * -1);
    EXPECT_EQ(m.qg[kRax], 0x1111222233330000ull | p);
  }
  EXPECT_EQ(zt_CountOpers(b, QIR_SXT16_32), 2u);
}

TEST(MulDivHandlers, MulxWritesHighAndLowHalves) {
  qir_Block* b = zt_TranslateForTest(kCases, "mulx writes the low half through a temporary");
  ASSERT_NE(b, nullptr);
  for (uint64_t x : kFactors)
    for (uint64_t y : kFactors) {
      zt_Machine m;
      m.qg[kRdx] = x;
      m.qg[kRcx] = y;
      m.qg[QIR_QG_RSI] = 0x3000;
      m.poke(0x3000, 4, y >> 32);
      ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone);
      // mulx rax, rbx, rcx then mulx eax, ebx, [rsi]
      uint64_t p2 = uint64_t(uint32_t(x)) * uint32_t(y >> 32);
      EXPECT_EQ(m.qg[kRax], p2 >> 32);
      EXPECT_EQ(m.qg[kRbx], uint32_t(p2));
    }
  qir_Block* same =
      zt_TranslateForTest(kCases, "mulx with equal destinations writes only the high half");
  ASSERT_NE(same, nullptr);
  zt_Machine m;
  m.qg[kRdx] = 0xFFFFFFFFFFFFFFFF;
  m.qg[kRcx] = 3;
  ASSERT_EQ(zt_Run(same, m), zt_RunEnd::kDone);
  EXPECT_EQ(m.qg[kRax], 2u);
}

struct DivRow {
  uint64_t rax, rdx, divisor;
};

constexpr DivRow kDivRows[] = {
    {100, 0, 7},
    {0xFFFFFFFFFFFFFFFF, 0, 1},
    {0xFFFFFFFFFFFFFFFF, 0, 0xFFFFFFFFFFFFFFFF},
    {0x8000000000000000, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF},  // quotient overflow
    {0x8000000000000000, 0, 2},
    {5, 1, 7},  // a dividend wider than rax
    {7, 0xFFFFFFFFFFFFFFFF, 2},
    {0xFFFFFFFFFFFFFFF9, 0xFFFFFFFFFFFFFFFF, 2},
    {0x1234, 0, 0},  // divide by zero
    {0x1234, 9, 0},
    {0xFFFFFFFF00000010, 0xFFFFFFFF00000000, 3},  // upper halves that a 32-bit div ignores
    {0x0000000080000000, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF},
    {0x0000000080000000, 0, 0xFFFFFFFF},
};

// Runs a one-instruction division case; checks the inline result or which runtime path
// it took, against C++ arithmetic on the same operands.
void CheckDivision(const char* title, uint32_t size, bool isSigned) {
  qir_Block* b = zt_TranslateForTest(kCases, title);
  ASSERT_NE(b, nullptr) << title;
  uint32_t bits = 8 * size;
  uint64_t mask = size == 8 ? ~0ull : (1ull << bits) - 1;
  for (const DivRow& r : kDivRows) {
    zt_Machine m;
    m.qg[kRax] = r.rax;
    m.qg[kRdx] = r.rdx;
    m.qg[kRcx] = r.divisor;
    m.qg[QIR_QG_RDI] = 0x6000;
    m.poke(0x6000, 4, r.divisor);
    zt_RunEnd end = zt_Run(b, m);
    uint64_t lo = r.rax & mask, hi = r.rdx & mask, d = r.divisor & mask;
    SCOPED_TRACE(zt::Message() << title << std::hex << " rax " << r.rax << " rdx " << r.rdx
                                    << " divisor " << r.divisor);
    if (d == 0) {
      ASSERT_EQ(end, zt_RunEnd::kFallback);
      EXPECT_EQ(m.calls.back().id, 16u);  // Fault (#DE), before any register changes
      EXPECT_EQ(m.qg[kRax], r.rax);
      EXPECT_EQ(m.qg[kRdx], r.rdx);
      EXPECT_EQ(m.qg[QIR_QG_EIP], kInsnAddr);
      continue;
    }
    bool fits;
    uint64_t q = 0, rem = 0;
    if (isSigned) {
      __int128 dividend = bits == 64 ? (__int128)(int64_t)hi * ((__int128)1 << 64) + lo
                                     : (__int128)(int64_t)((hi << 32) | lo);
      __int128 divisor = bits == 64 ? (__int128)(int64_t)d : (__int128)(int32_t)d;
      __int128 quot = dividend / divisor;
      __int128 limit = (__int128)1 << (bits - 1);
      fits = quot >= -limit && quot < limit;
      q = uint64_t(quot) & mask;
      rem = uint64_t(dividend % divisor) & mask;
    } else {
      unsigned __int128 dividend = ((unsigned __int128)hi << bits) | lo;
      unsigned __int128 quot = dividend / d;
      fits = (quot >> bits) == 0;
      q = uint64_t(quot) & mask;
      rem = uint64_t(dividend % d);
    }
    // What the host division does alone: the whole of rdx zero (unsigned), or rdx the
    // sign of rax and rax not the most negative value (signed).
    bool simple =
        isSigned ? r.rdx == uint64_t(int64_t(r.rax) >> 63) && r.rax != (1ull << 63) : r.rdx == 0;
    if (end == zt_RunEnd::kFallback) {
      // The runtime routine does the whole division (and raises #DE when it overflows).
      uint32_t want = (isSigned ? 48 : 47) + 2 * (size == 8 ? 3 : 2);
      EXPECT_EQ(m.calls.back().id, want);
      EXPECT_EQ(m.calls.back().args[0], d);
      EXPECT_FALSE(simple && fits) << "took the runtime path for a division the host does alone";
      continue;
    }
    ASSERT_EQ(end, zt_RunEnd::kDone);
    ASSERT_TRUE(fits) << "a quotient that overflows was computed inline";
    EXPECT_EQ(m.qg[kRax], q);
    EXPECT_EQ(m.qg[kRdx], rem);
  }
}

TEST(MulDivHandlers, InlineDivisionsMatchTheArithmeticOrFallBack) {
  CheckDivision("div of 32 bits in 64-bit code is inline with the #DE and wide-dividend fallbacks",
                4, false);
  CheckDivision("div of 64 bits with RDX not zero goes to UDiv128By64", 8, false);
  CheckDivision("idiv tests RDX against the sign of RAX", 8, true);
}

TEST(MulDivHandlers, IdivAfterSignExtensionTestsOnlyTheMostNegativeDividend) {
  qir_Block* after =
      zt_TranslateForTest(kCases, "idiv right after cqo tests only for the most negative RAX");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(zt_CountOpers(after, QIR_SAR64), 1u);  // the cqo itself; no sign test of rdx
  for (uint64_t x : {uint64_t(100), uint64_t(-100), uint64_t(0x8000000000000000)}) {
    zt_Machine m;
    m.qg[kRax] = x;
    m.qg[kRcx] = uint64_t(-7);
    zt_RunEnd end = zt_Run(after, m);
    if (x == 0x8000000000000000ull) {
      EXPECT_EQ(end, zt_RunEnd::kFallback);
      continue;
    }
    ASSERT_EQ(end, zt_RunEnd::kDone);
    EXPECT_EQ(int64_t(m.qg[kRax]), int64_t(x) / -7);
    EXPECT_EQ(int64_t(m.qg[kRdx]), int64_t(x) % -7);
  }
  // cdq before a 64-bit idiv does not make rdx the sign extension of rax.
  qir_Block* other =
      zt_TranslateForTest(kCases, "idiv after cdq at another size keeps the RDX test");
  ASSERT_NE(other, nullptr);
  zt_Machine m;
  m.qg[kRax] = 0x00000000FFFFFFFF;  // cdq makes rdx = 0xFFFFFFFF, not the sign of rax
  m.qg[kRcx] = 2;
  EXPECT_EQ(zt_Run(other, m), zt_RunEnd::kFallback);
}

TEST(MulDivHandlers, NarrowAndLegacyDivisionsCallTheRuntime) {
  qir_Block* b =
      zt_TranslateForTest(kCases, "div and idiv of bytes and words always call the runtime");
  ASSERT_NE(b, nullptr);
  zt_Machine m;
  m.qg[kRbx] = 0x1234;
  m.qg[QIR_QG_RSI] = 0x2000;
  m.poke(0x2000, 2, 0xBEEF);
  m.qg[kRcx] = 0x5678;
  ASSERT_EQ(zt_Run(b, m), zt_RunEnd::kDone);
  ASSERT_EQ(m.calls.size(), 4u);
  const uint64_t want[][2] = {{47, 0x34}, {48, 0x34}, {49, 0x5678}, {50, 0xBEEF}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(m.calls[i].id, want[i][0]);
    // The divisor register is passed whole; the routine takes its low bytes.
    EXPECT_EQ(m.calls[i].args[0] & (i < 2 ? 0xFF : 0xFFFF), want[i][1]);
  }
  EXPECT_EQ(zt_CountOpers(b, QIR_UDIV32) + zt_CountOpers(b, QIR_SDIV32), 0u);
}

}  // namespace
