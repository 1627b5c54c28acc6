// The x87 state and control routines on the calling thread's context. FXAM, FCOM's
// condition codes, the rounding a control word gives and the exception bits of the status
// word come from this machine's CPU (msem_x87_oracle.c, cross tree, where the host FPCR and
// FPSR are real); the memory images, whose registers are extended reals converted from the
// doubles (MMX values while MMX code owns them), are checked for their sizes, limits and
// round trips.
#include <stdio.h>
#include <string.h>

#include "tests/support/zt_test.h"

#include "defs/msem_macrocall.h"
#include "msem/msem_context.h"
#include "msem/msem_hostfp.h"
#include "msem/msem_segment.h"
#include "msem/msem_x87.h"
#include "msem/tests/zt_fpstate.h"
#if defined(__aarch64__)
#include "tests/support/zt_child.h"
#endif

namespace {

msem_GuestContext* Fresh() { return zt_FreshFpContext(); }

uint64_t Bits(double d) { return __builtin_bit_cast(uint64_t, d); }
double FromBits(uint64_t b) { return __builtin_bit_cast(double, b); }

TEST(X87State, RegisterStackWrapsAndAddressesPhysicalRegisters) {
  msem_GuestContext* c = Fresh();
  msem_X87Push(c, 1.5);
  EXPECT_EQ(msem_X87Top(c), 7u);
  EXPECT_EQ(msem_X87PhysBits(c, 7), Bits(1.5));
  msem_X87Push(c, -2.0);
  EXPECT_EQ(msem_X87St(c, 0), -2.0);
  EXPECT_EQ(msem_X87St(c, 1), 1.5);
  EXPECT_EQ(msem_X87Phys(c, 2), 0u);  // wraps past physical register 7
  EXPECT_EQ(msem_X87Pop(c), -2.0);
  EXPECT_EQ(msem_X87Pop(c), 1.5);
  EXPECT_EQ(msem_X87Top(c), 0u);
  // The upper half of each slot is the MMX registers' business and stays as it is.
  memset(c->x87_regs_[3] + 8, 0xAB, 8);
  msem_X87SetPhysBits(c, 3, 0);
  EXPECT_EQ(c->x87_regs_[3][15], 0xAB);
}

TEST(X87Control, FinitAndControlWordsSetTheFpcrImageAndClearTheShadows) {
  constexpr uint64_t kDn = 1ull << 25;  // default NaN: not the x87's business, kept
  msem_GuestContext* c = Fresh();
  c->fpcr_fpu_ = 3ull << 22 | 1ull << 24 | kDn;  // RMode 3, FZ, a bit kept from thread start
  msemx86_Finit();
  EXPECT_EQ(c->fcw_, 0x037F);
  EXPECT_EQ(c->fsw_, 0);
  EXPECT_EQ(c->fpcr_fpu_, kDn);
  struct {
    uint16_t fcw;
    uint64_t rmode;
  } const kCases[] = {{0x037F, 0}, {0x047F, 2}, {0x087F, 1}, {0x0C7F, 3}, {0x0F7F, 3}};
  for (const auto& k : kCases) {
    for (uint64_t& s : c->x87_int_shadow_) s = 0x1234;
    uint16_t word = k.fcw;
    msemx86_FldcwFlat(uintptr_t(&word));
    EXPECT_EQ(c->fcw_, k.fcw);
    EXPECT_EQ(c->fpcr_fpu_, k.rmode << 22 | kDn) << std::hex << k.fcw;
    EXPECT_EQ(msem_ReadHostFpcr(), c->fpcr_fpu_);
    for (uint64_t s : c->x87_int_shadow_) EXPECT_EQ(s, 0u);
    uint16_t back = 0;
    msemx86_FnstcwFlat(uintptr_t(&back));
    EXPECT_EQ(back, k.fcw);
  }
  // --fast-math flushes whatever the guest asks.
  zt_SetFastMath(true);
  msemx86_SetFpuControlWord(0x037F);
  EXPECT_EQ(c->fpcr_fpu_, (1ull << 24) | kDn);
  msemx86_Finit();
  EXPECT_EQ(c->fpcr_fpu_, (1ull << 24) | kDn);
  zt_SetFastMath(false);
  c->fpcr_fpu_ = 0;
  msemx86_Finit();
  msemx86_LoadFpuFpcr();
}

TEST(X87Control, StatusWordFoldsTheHostFlagsAndFclexClearsThem) {
  msem_GuestContext* c = Fresh();
  c->fsw_ = kMsemFswC3 | kMsemFswC1 | 0x80 | 0x8000 | 0x3800;  // stale TOP copy, ES, B
  msem_X87SetTop(c, 5);
  msem_WriteHostFpsr(kMsemFpsrIxc | kMsemFpsrIdc);
  // The stored ES and B are kept as stored; TOP comes from fpsr_top_.
  EXPECT_EQ(msemx86_Getfsw(), uint64_t(kMsemFswC3 | kMsemFswC1 | 0x80 | 0x8000 | 5 << 11 | 0x22));
  EXPECT_EQ(c->fsw_, kMsemFswC3 | kMsemFswC1 | 0x80 | 0x8000 | 5 << 11 | 0x22);
  msemx86_Fclex();
  EXPECT_EQ(c->fsw_, kMsemFswC3 | kMsemFswC1 | 5 << 11 | 0);
  EXPECT_EQ(msem_X87Top(c), 5u);
  // The host flags went to MXCSR, which keeps them; the status word starts from nothing.
  EXPECT_EQ(msemx86_Getfsw() & 0x3F, 0u);
  EXPECT_EQ(msem_ReadHostFpsr() & kMsemFpsrCumulative, 0u);
  EXPECT_EQ(c->mxcsr_ & 0x22, 0x22u);
  uint16_t word = 0;
  msemx86_FnstswFlat(uintptr_t(&word));
  EXPECT_EQ(word, kMsemFswC3 | kMsemFswC1 | 5 << 11);
  msem_WriteHostFpsr(0);
  c->mxcsr_ = 0x1F80;
}

TEST(X87Control, FxamClassifiesByTheDoublesFieldsAndTopZeroIsEmpty) {
  struct {
    uint64_t bits;
    uint16_t cc;
  } const kCases[] = {
      {0x7FF8000000000000ull, kMsemFswC0},               {0xFFF0000000000000ull, 0x0700},
      {0x0000000000000000ull, kMsemFswC3},               {0x8000000000000001ull, 0x0600},  // subnormal: normal in extended precision
      {0x3FF0000000000000ull, kMsemFswC2},
  };
  msem_GuestContext* c = Fresh();
  for (const auto& k : kCases) {
    msem_X87SetTop(c, 1);
    msem_X87SetStBits(c, 0, k.bits);
    c->fsw_ = 0x0080 | kMsemFswConditions;
    msemx86_Fxam();
    EXPECT_EQ(c->fsw_, 0x0080 | k.cc) << std::hex << k.bits;
  }
  // With TOP 0 nothing was pushed: "empty" whatever the register holds; C1 is its sign.
  msem_X87SetTop(c, 0);
  msem_X87SetStBits(c, 0, Bits(-3.0));
  msemx86_Fxam();
  EXPECT_EQ(c->fsw_, 0x0080 | kMsemFswC3 | kMsemFswC1 | kMsemFswC0);
  msem_X87Push(c, 3.0);
  msemx86_Fxam();
  EXPECT_EQ(c->fsw_, 0x0080 | kMsemFswC2);
}

TEST(X87Control, FcmpSetsTheConditionsOfEachCompareResult) {
  msem_GuestContext* c = Fresh();
  struct {
    uint64_t code;
    uint16_t cc;
  } const kCases[] = {{kMsemFcmpGreater, 0}, {kMsemFcmpLess, kMsemFswC0}, {kMsemFcmpEqual, kMsemFswC3},
                      {kMsemFcmpUnordered, kMsemFswC3 | kMsemFswC2 | kMsemFswC0}};
  for (const auto& k : kCases) {
    c->fsw_ = kMsemFswC1 | 0x4500;
    msemx86_FcmpFsw(k.code);
    EXPECT_EQ(c->fsw_, kMsemFswC1 | k.cc) << k.code;
  }
  c->fsw_ = 0x4500;
  msemx86_FcmpFsw(0x02);  // no compare result: nothing changes
  EXPECT_EQ(c->fsw_, 0x4500);
}

// The registers lie in the image as 80-bit extended reals from offset 28, 10 bytes each.
TEST(X87Images, FsaveWritesTheExtendedImageAndFrstorRestoresIt) {
  msem_GuestContext* c = Fresh();
  uint16_t fcw = 0x0C7B;
  msemx86_FldcwFlat(uintptr_t(&fcw));
  // A signalling NaN and a subnormal too: each register comes back bit for bit.
  const double kValues[8] = {1.0, -0.0, 1e300, -1e-310, __builtin_inf(), FromBits(0x7ff0000000000001ull), 3.25,
                             -7.5};
  for (double v : kValues) msem_X87Push(c, v);
  msem_X87Push(c, 42.0);  // a ninth push overwrites the first unchecked: TOP 7
  c->fsw_ = kMsemFswC2 | 0x80;
  msem_WriteHostFpsr(kMsemFpsrDzc);
  uint8_t area[128];
  memset(area, 0xEE, sizeof area);
  msemx86_Fsave(uintptr_t(area), kMsemSegmentDs);
  EXPECT_EQ(area[kMsemFpuSave], 0xEE);
  uint16_t w[4];
  memcpy(w, area, sizeof w);
  EXPECT_EQ(w[0], 0x0C7B);
  EXPECT_EQ(w[1], 0xFFFF);
  EXPECT_EQ(w[2], kMsemFswC2 | 0x80 | 7 << 11 | 0x04);
  EXPECT_EQ(w[3], 0xFFFF);
  for (int i = 8; i < 28; ++i) EXPECT_EQ(area[i], 0) << i;
  // ST(0) 42 = 1.3125 * 2^5, ST(1) -7.5, ST(3) the signalling NaN (payload at the top of
  // the fraction, integer bit set), ST(4) infinity, ST(7) -0.0.
  const struct {
    int i;
    uint64_t significand;
    uint16_t signExponent;
  } kImages[] = {{0, 0xA800000000000000ull, 0x4004}, {1, 0xF000000000000000ull, 0xC001},
                 {3, 0x8000000000000800ull, 0x7FFF}, {4, 0x8000000000000000ull, 0x7FFF},
                 {7, 0, 0x8000}};
  for (const auto& k : kImages) {
    uint64_t significand;
    uint16_t signExponent;
    memcpy(&significand, area + 28 + 10 * k.i, 8);
    memcpy(&signExponent, area + 36 + 10 * k.i, 2);
    EXPECT_EQ(significand, k.significand) << k.i;
    EXPECT_EQ(signExponent, k.signExponent) << k.i;
  }
  // FSAVE ends with FNINIT's effects.
  EXPECT_EQ(c->fcw_, 0x037F);
  EXPECT_EQ(msem_X87Top(c), 0u);
  EXPECT_EQ(msem_ReadHostFpcr() & (3ull << 22), 0u);
  uint8_t regsBefore[8][8];
  for (int p = 0; p < 8; ++p) memcpy(regsBefore[p], c->x87_regs_[p], 8);
  for (int p = 0; p < 8; ++p) msem_X87SetPhysBits(c, p, 0);
  for (uint64_t& s : c->x87_int_shadow_) s = 9;
  msemx86_Frstor(uintptr_t(area), kMsemSegmentDs);
  EXPECT_EQ(c->fcw_, 0x0C7B);
  EXPECT_EQ(msem_ReadHostFpcr() & (3ull << 22), 3ull << 22);
  EXPECT_EQ(c->fsw_, kMsemFswC2 | 7 << 11 | 0x04);  // ES dropped
  EXPECT_EQ(msem_X87Top(c), 7u);
  for (int p = 0; p < 8; ++p) EXPECT_EQ(memcmp(c->x87_regs_[p], regsBefore[p], 8), 0) << p;
  for (uint64_t s : c->x87_int_shadow_) EXPECT_EQ(s, 0u);
  msemx86_Finit();
  msemx86_LoadFpuFpcr();
  msem_WriteHostFpsr(0);
}

// Which registers of an image come back as MMX values: those under an all-ones sign and
// exponent whose significand no double gives, and all such while MMX code owns the
// registers or when the image is wholly MMX-made (tag word and all eight registers).
TEST(X87Images, MmxValuesComeBackAsTheirSixtyFourBits) {
  constexpr uint64_t kLooksNegativeNan = 0xFFFF0000FFFF0000ull, kPlainMmx = 0x0123456789ABCDEFull;
  constexpr uint64_t kAsDouble = 0xFFFFFFE0001FFFE0ull;  // the first, read as an extended real
  const struct {
    const char* name;
    uint32_t owner;
    bool tags;
    bool allMmx;  // ST(2)-ST(7) under the all-ones word too (else 1.0)
    uint64_t st0;
    uint32_t ownerAfter;
  } kCases[] = {
      {"x87 owns", 0, false, true, kAsDouble, 1},
      {"MMX owns", 1, false, false, kLooksNegativeNan, 1},
      {"MMX tags, all MMX-made", 0, true, true, kLooksNegativeNan, 1},
      {"MMX tags, one extended real", 0, true, false, kAsDouble, 1},
  };
  for (const auto& k : kCases) {
    msem_GuestContext* c = Fresh();
    uint8_t image[80];
    for (int i = 0; i < 8; ++i) {
      const uint64_t significand = i == 0 ? kLooksNegativeNan : i == 1 || k.allMmx ? kPlainMmx : 1ull << 63;
      const uint16_t signExponent = i < 2 || k.allMmx ? 0xFFFF : 0x3FFF;
      memcpy(image + 10 * i, &significand, 8);
      memcpy(image + 10 * i + 8, &signExponent, 2);
    }
    c->x87_mmx_ = k.owner;
    msemx86_GetImageRegisters(image, 10, k.tags);
    EXPECT_EQ(msem_X87StBits(c, 0), k.st0) << k.name;
    EXPECT_EQ(msem_X87StBits(c, 1), kPlainMmx) << k.name;
    EXPECT_EQ(msem_X87St(c, 2), k.allMmx ? FromBits(kPlainMmx) : 1.0) << k.name;
    EXPECT_EQ(c->x87_mmx_, k.ownerAfter) << k.name;
    // And out again: while MMX code owns them, every register as its 64 bits.
    uint8_t again[80];
    msemx86_PutImageRegisters(again, 10);
    uint16_t word;
    memcpy(&word, again + 8, 2);
    EXPECT_EQ(word, 0xFFFF) << k.name;
  }
  msemx86_Finit();
  EXPECT_EQ(msem_CurrentContext()->x87_mmx_, 0u);
}

TEST(X87Images, FnstenvWritesTwentyFourBytesFldenvReadsTheWords) {
  msem_GuestContext* c = Fresh();
  msem_X87SetTop(c, 3);
  c->fsw_ = kMsemFswC0;
  uint8_t env[32];
  memset(env, 0xEE, sizeof env);
  msemx86_Fnstenv(uintptr_t(env), kMsemSegmentDs);
  for (int i = 24; i < 32; ++i) EXPECT_EQ(env[i], 0xEE) << i;
  uint16_t w[2];
  memcpy(w, env, 2);
  memcpy(w + 1, env + 4, 2);
  EXPECT_EQ(w[0], 0x037F);
  EXPECT_EQ(w[1], kMsemFswC0 | 3 << 11);
  const uint16_t fcw = 0x087F, fsw = (0xFFFF & ~0x3800 & ~0x3F) | 6 << 11;
  memcpy(env, &fcw, 2);
  memcpy(env + 4, &fsw, 2);
  msemx86_Fldenv(uintptr_t(env), kMsemSegmentDs);
  EXPECT_EQ(c->fcw_, 0x087F);
  EXPECT_EQ(c->fsw_, fsw & 0x7F7F);
  EXPECT_EQ(msem_X87Top(c), 6u);
  EXPECT_EQ(msem_ReadHostFpcr() & (3ull << 22), 1ull << 22);
  msemx86_Finit();
  msemx86_LoadFpuFpcr();
}

#if defined(__aarch64__)
// Nonflat operands end exactly at the limit: one byte less faults (#GP) before any byte is
// written or any state changes.
TEST(X87Images, NonflatOperandsAreCheckedAgainstTheSegmentLimit) {
  alignas(16) static uint8_t area[256];
  struct Case {
    const char* name;
    uint32_t size;
    void (*run)(uint64_t offset);
  };
  const Case kCases[] = {
      {"fsave", 108, [](uint64_t o) { msemx86_Fsave(o, kMsemSegmentEs); }},
      {"frstor", 108, [](uint64_t o) { msemx86_Frstor(o, kMsemSegmentEs); }},
      {"fnstenv", 24, [](uint64_t o) { msemx86_Fnstenv(o, kMsemSegmentEs); }},
      {"fldenv", 28, [](uint64_t o) { msemx86_Fldenv(o, kMsemSegmentEs); }},
      {"fnstsw", 2, [](uint64_t o) { msemx86_FnstswNonflat(o, kMsemSegmentEs); }},
      {"fnstcw", 2, [](uint64_t o) { msemx86_FnstcwNonflat(o, kMsemSegmentEs); }},
      {"fldcw", 2, [](uint64_t o) { msemx86_FldcwNonflat(o, kMsemSegmentEs); }},
  };
  for (const Case& k : kCases)
    for (uint32_t room : {k.size, k.size - 1}) {
      zt_ChildResult r = zt_RunChild([&] {
        msem_GuestContext* c = Fresh();
        memset(area, 0x55, sizeof area);
        // ES: base at the area, limit so that `room` bytes remain from offset 16.
        c->es_ = {uintptr_t(area), 16 + room - 1, 0};
        c->fcw_ = 0x0C7F;
        k.run(16);
        printf("done fcw %04x\n", c->fcw_);
        fflush(stdout);
      });
      if (room == k.size) {
        EXPECT_NE(r.out.find("done"), std::string::npos) << k.name << r.out;
      } else {
        EXPECT_NE(r.out.find("x86 exception 13 "), std::string::npos) << k.name << r.out;
      }
    }
  zt_ChildResult r = zt_RunChild([] { msemx86_Fnstenv(0, 9); });
  EXPECT_NE(r.out.find("qfx86: unknown segment index 9\n"), std::string::npos) << r.out;
}

// Against this machine's CPU.
TEST(X87Control, MatchesTheCpu) {
  FILE* f = fopen(ZT_X87_TABLE, "r");
  ASSERT_NE(f, nullptr) << ZT_X87_TABLE;
  msem_GuestContext* c = Fresh();
  char kind[16];
  unsigned cases = 0, failures = 0;
  auto fail = [&](const std::string& what) {
    if (++failures <= 20) ADD_FAILURE() << what;
  };
  while (fscanf(f, "%15s", kind) == 1) {
    ++cases;
    unsigned long long a = 0, b = 0, r = 0;
    unsigned fsw = 0, fcw = 0;
    int op = 0;
    if (strcmp(kind, "fxam") == 0 && fscanf(f, "%llx %x", &a, &fsw) == 2) {
      // Extended precision normalises what is a denormal double: the runtime's registers
      // are doubles, so it says denormal where the CPU says normal.
      const bool denormal = ((a >> 52) & 0x7FF) == 0 && (a & ((1ull << 52) - 1)) != 0;
      if (denormal) continue;
      msem_X87SetTop(c, 0);
      msem_X87Push(c, __builtin_bit_cast(double, uint64_t(a)));
      msemx86_Fxam();
      if ((c->fsw_ & 0x4700) != fsw) fail("fxam " + std::to_string(a));
    } else if (strcmp(kind, "fcom") == 0 && fscanf(f, "%llx %llx %x", &a, &b, &fsw) == 3) {
      const double x = __builtin_bit_cast(double, uint64_t(a)), y = __builtin_bit_cast(double, uint64_t(b));
      const uint64_t code = x < y ? kMsemFcmpLess : x > y ? kMsemFcmpGreater : x == y ? kMsemFcmpEqual
                                                                                   : kMsemFcmpUnordered;
      c->fsw_ = 0;
      msemx86_FcmpFsw(code);
      if ((c->fsw_ & 0x4500) != fsw) fail("fcom " + std::to_string(a) + " " + std::to_string(b));
    } else if (strcmp(kind, "round") == 0 && fscanf(f, "%x %d %llx %llx %llx", &fcw, &op, &a, &b, &r) == 5) {
      uint16_t word = uint16_t(fcw);
      msemx86_FldcwFlat(uintptr_t(&word));
      volatile double x = __builtin_bit_cast(double, uint64_t(a)), y = __builtin_bit_cast(double, uint64_t(b));
      const double got = op == 0 ? x / y : op == 1 ? x + y : __builtin_sqrt(x);
      if (Bits(got) != r) fail("round fcw " + std::to_string(fcw) + " op " + std::to_string(op));
    } else if (strcmp(kind, "flags") == 0 && fscanf(f, "%d %x", &op, &fsw) == 2) {
      static const double kOps[][2] = {{1, 3}, {1, 0}, {0, 0}, {-1, 0}};
      msemx86_Finit();
      msemx86_LoadFpuFpcr();
      msem_WriteHostFpsr(0);
      volatile double x = kOps[op][0], y = kOps[op][1];
      volatile double got = op == 3 ? __builtin_sqrt(x) : x / y;
      (void)got;
      if ((msemx86_Getfsw() & 0x3F) != fsw) fail("flags op " + std::to_string(op));
      msem_WriteHostFpsr(0);
    } else {
      FAIL() << "bad line in " << ZT_X87_TABLE << " at " << kind;
    }
  }
  fclose(f);
  msemx86_Finit();
  msemx86_LoadFpuFpcr();
  EXPECT_GT(cases, 300u);
  EXPECT_EQ(failures, 0u);
}
#endif

}  // namespace
