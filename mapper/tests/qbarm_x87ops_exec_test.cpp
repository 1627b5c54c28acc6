// x87 code through the whole translation path and run, for what the corpus cannot show:
// the constants under each rounding mode, the 80-bit forms through the macrocall scratch
// slot, the 64-bit integer shadow, and popped registers written as +0.0 at the block end.
// Bytes from the host `as`.
#include "tests/support/zt_test.h"
#include <string.h>

#include "mapper/tests/zt_x86run.h"

namespace {

constexpr uint64_t kAt = 0x401000;
constexpr uint64_t kData = 0x5100000;
constexpr uint64_t kPositiveZero = 0;

uint64_t Bits(double v) { return __builtin_bit_cast(uint64_t, v); }

// x87 state with the given doubles as ST(0), ST(1), ... and TOP 3 (registers not given 0).
zt_X86State X87State(std::initializer_list<double> stack) {
  zt_X86State in{};
  in.rip = kAt;
  in.rflags = 2;
  in.x87Top = 3;
  in.fcw = 0x27f;
  uint32_t i = 0;
  for (double v : stack) in.x87[(in.x87Top + i++) & 7] = Bits(v);
  return in;
}

uint64_t St(const zt_X86State& s, uint32_t i) { return s.x87[(s.x87Top + i) & 7]; }

zt_X86RunResult RunBytes(const uint8_t* bytes, uint32_t length, const zt_X86State& in) {
  static zt_X86Runner run;
  EXPECT_EQ(run.Translate(bytes, length, kAt), zt_X86Status::kOk);
  return run.Run(in);
}

// fldpi; fldlg2; jmp .+0x40. The constants are the nearest doubles when rounding to
// nearest and their neighbours toward the exact value when rounding toward it.
TEST(X87OpsExec, ConstantsFollowTheRoundingMode) {
  const uint8_t code[] = {0xd9, 0xeb, 0xd9, 0xec, 0xeb, 0x3e};
  struct Case {
    uint32_t mxcsr;
    uint64_t pi, lg2;
  } cases[] = {
      {0x1f80, 0x400921fb54442d18ull, 0x3fd34413509f79ffull},  // nearest
      {0x5f80, 0x400921fb54442d19ull, 0x3fd34413509f79ffull},  // up
      {0x3f80, 0x400921fb54442d18ull, 0x3fd34413509f79feull},  // down
      {0x7f80, 0x400921fb54442d18ull, 0x3fd34413509f79feull},  // toward zero
  };
  for (const Case& c : cases) {
    zt_X86State in = X87State({});
    in.mxcsr = c.mxcsr;
    const zt_X86RunResult r = RunBytes(code, sizeof code, in);
    ASSERT_EQ(r.exit, zt_X86Exit::kDirect);
    EXPECT_EQ(r.out.x87Top, 1u);
    EXPECT_EQ(St(r.out, 1), c.pi) << std::hex << c.mxcsr;
    EXPECT_EQ(St(r.out, 0), c.lg2) << std::hex << c.mxcsr;
  }
}

// fldt (%rax); fstpt (%rbx); jmp: the image through the runtime's conversions both ways.
TEST(X87OpsExec, ExtendedRealsGoThroughTheScratchSlot) {
  ASSERT_TRUE(zt_X86Runner::MapGuest(kData, 0x1000));
  const uint8_t code[] = {0xdb, 0x28, 0xdb, 0x3b, 0xeb, 0x3e};
  struct Case {
    uint64_t sig;
    uint16_t se;
    uint64_t backSig;
    uint16_t backSe;
  } cases[] = {
      {0x8000000000000000ull, 0x3fff, 0x8000000000000000ull, 0x3fff},  // 1.0
      {0xffffffffffffffffull, 0xbfff, 0xfffffffffffff800ull, 0xbfff},  // truncated to 53 bits
      {0x8000000000000000ull, 0x43ff, 0x8000000000000000ull, 0x7fff},  // beyond: infinity
      {0x8000000000000000ull, 0x3bcd, 0x8000000000000000ull, 0x3bcd},  // least subnormal
  };
  for (const Case& c : cases) {
    uint8_t* mem = reinterpret_cast<uint8_t*>(kData);
    memcpy(mem, &c.sig, 8);
    memcpy(mem + 8, &c.se, 2);
    memset(mem + 16, 0xa5, 12);
    zt_X86State in = X87State({2.0});
    in.gpr[0] = kData;
    in.gpr[3] = kData + 16;
    const zt_X86RunResult r = RunBytes(code, sizeof code, in);
    ASSERT_EQ(r.exit, zt_X86Exit::kDirect) << r.signal << " at " << std::hex << r.faultAddr << " offset "
                                           << r.faultOffset << " in routine " << r.faultInRoutine;
    uint64_t sig;
    uint16_t se;
    memcpy(&sig, mem + 16, 8);
    memcpy(&se, mem + 24, 2);
    EXPECT_EQ(sig, c.backSig) << std::hex << c.sig << " " << c.se;
    EXPECT_EQ(se, c.backSe) << std::hex << c.sig << " " << c.se;
    EXPECT_EQ(mem[26], 0xa5);
    EXPECT_EQ(r.out.x87Top, 3u);
    EXPECT_EQ(St(r.out, 0), Bits(2.0));
  }
}

// fildll (%rax); fistpll (%rbx); jmp: 64-bit integers beyond 2^53 come back exactly.
TEST(X87OpsExec, SixtyFourBitIntegersRoundTripExactly) {
  ASSERT_TRUE(zt_X86Runner::MapGuest(kData + 0x1000, 0x1000));
  const uint8_t code[] = {0xdf, 0x28, 0xdf, 0x3b, 0xeb, 0x3e};
  for (int64_t v : {int64_t(0x7fffffffffffffff), int64_t(1) + (int64_t(1) << 53), int64_t(-3),
                    int64_t(0x8000000000000000ull)}) {
    int64_t* mem = reinterpret_cast<int64_t*>(kData + 0x1000);
    mem[0] = v;
    mem[1] = 0x1234;
    zt_X86State in = X87State({});
    in.gpr[0] = kData + 0x1000;
    in.gpr[3] = kData + 0x1008;
    const zt_X86RunResult r = RunBytes(code, sizeof code, in);
    ASSERT_EQ(r.exit, zt_X86Exit::kDirect);
    EXPECT_EQ(mem[1], v);
    EXPECT_EQ(r.out.x87Top, 3u);
  }
}

// fcompp; jmp: both popped registers hold +0.0 once the block ends, C3 says equal.
// faddp %st, %st(0); jmp: the sum went only to the popped register, which ends as +0.0.
TEST(X87OpsExec, PoppedRegistersEndAsPositiveZero) {
  const uint8_t compare[] = {0xde, 0xd9, 0xeb, 0x3e};
  zt_X86RunResult r = RunBytes(compare, sizeof compare, X87State({4.0, 4.0, 7.0}));
  ASSERT_EQ(r.exit, zt_X86Exit::kDirect);
  EXPECT_EQ(r.out.x87Top, 5u);
  EXPECT_EQ(r.out.x87[3], kPositiveZero);
  EXPECT_EQ(r.out.x87[4], kPositiveZero);
  EXPECT_EQ(St(r.out, 0), Bits(7.0));
  EXPECT_EQ(r.out.fsw & 0x4500, 0x4000);

  const uint8_t addPop[] = {0xde, 0xc0, 0xeb, 0x3e};
  r = RunBytes(addPop, sizeof addPop, X87State({1.5, 9.0}));
  ASSERT_EQ(r.exit, zt_X86Exit::kDirect);
  EXPECT_EQ(r.out.x87Top, 4u);
  EXPECT_EQ(r.out.x87[3], kPositiveZero);
  EXPECT_EQ(St(r.out, 0), Bits(9.0));
}

// fsubr %st(2), %st (ST(0) := ST(2) - ST(0)) and the AT&T fsub %st, %st(2) (Intel fsubr
// ST(2), ST(0): ST(2) := ST(0) - ST(2)); ftst of -0.0 reports equal; fucomi with a NaN
// sets ZF PF CF and fcmovnu then keeps ST(0).
TEST(X87OpsExec, OperandOrderTestAndUnorderedMoves) {
  const uint8_t subr[] = {0xd8, 0xea, 0xeb, 0x3e};
  zt_X86RunResult r = RunBytes(subr, sizeof subr, X87State({1.0, 0.0, 10.0}));
  EXPECT_EQ(St(r.out, 0), Bits(9.0));
  const uint8_t subToSt2[] = {0xdc, 0xe2, 0xeb, 0x3e};
  r = RunBytes(subToSt2, sizeof subToSt2, X87State({1.0, 0.0, 10.0}));
  EXPECT_EQ(St(r.out, 2), Bits(-9.0));
  EXPECT_EQ(St(r.out, 0), Bits(1.0));

  const uint8_t test[] = {0xd9, 0xe4, 0xeb, 0x3e};
  r = RunBytes(test, sizeof test, X87State({-0.0}));
  EXPECT_EQ(r.out.fsw & 0x4500, 0x4000);

  const uint8_t unordered[] = {0xdb, 0xe9, 0xdb, 0xd9, 0xeb, 0x3e};
  r = RunBytes(unordered, sizeof unordered, X87State({__builtin_nan(""), 5.0}));
  EXPECT_EQ(r.out.rflags & 0x45, 0x45u);
  EXPECT_TRUE(__builtin_isnan(__builtin_bit_cast(double, St(r.out, 0))));
  r = RunBytes(unordered, sizeof unordered, X87State({3.0, 5.0}));
  EXPECT_EQ(r.out.rflags & 0x45, 0x01u);
  EXPECT_EQ(St(r.out, 0), Bits(5.0));
}

}  // namespace
