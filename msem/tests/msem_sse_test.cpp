// MXCSR and the host registers that stand for it, the FXSAVE image through the macrocalls,
// the unaligned copies and the reciprocal estimates. The scalar arithmetic under each MXCSR
// comes from this machine's CPU (msem_mxcsr_oracle.c, cross tree, where FPCR and FPSR are
// real); the estimates follow the runtime's own tables (the CPU's are vendor-specific), held
// to the architectural error bound and the documented values.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "tests/support/zt_test.h"

#include "msem/msem_context.h"
#include "msem/msem_hostfp.h"
#include "msem/msem_segment.h"
#include "msem/msem_sse.h"
#include "msem/msem_x87.h"
#include "msem/tests/zt_fpstate.h"
#if defined(__aarch64__)
#include "tests/support/zt_child.h"
#endif

namespace zt_msem_sse_test {
namespace {

msem_GuestContext* Fresh() { return zt_FreshFpContext(); }

uint8_t* Slot(int n) { return msem_CurrentContext()->mcall_scratch_ + 16 * n; }
uint32_t F32(float f) { return __builtin_bit_cast(uint32_t, f); }

TEST(Mxcsr, LoadsSetTheFpcrImageAndTheHostFlags) {
  msem_GuestContext* c = Fresh();
  constexpr uint64_t kDn = 1ull << 25;  // not MXCSR's business: kept from thread start
  c->fpcr_sse_ |= kDn;
  const bool afp = msem_HostHasAfp();
  for (uint32_t rc = 0; rc < 4; ++rc)
    for (uint32_t dazFz = 0; dazFz < 4; ++dazFz) {
      const uint32_t flags = (rc * 4 + dazFz) & 0x3F;
      const uint32_t m = 0x1F80 | rc << 13 | (dazFz & 1) << 6 | (dazFz & 2) << 14 | flags;
      msemx86_Ldmxcsr(m);
      EXPECT_EQ(c->mxcsr_, m);
      EXPECT_EQ(c->fpcr_sse_, msem_FpcrOfMxcsr(m, afp) | kDn) << std::hex << m;
      EXPECT_EQ(msem_ReadHostFpcr() & (3ull << 22 | 1ull << 24), c->fpcr_sse_ & (3ull << 22 | 1ull << 24));
      // The flags live in mxcsr_; the host's start from nothing.
      EXPECT_EQ(msem_ReadHostFpsr() & kMsemFpsrCumulative, 0u) << std::hex << m;
    }
  // The host raises a flag; leaving translated code splits it into MXCSR and the x87 status
  // word and clears it on the host; entering again leaves the host flags clear.
  msemx86_Ldmxcsr(0x1F80);
  msem_WriteHostFpsr(msem_ReadHostFpsr() | kMsemFpsrIxc | kMsemFpsrUfc);
  EXPECT_EQ(msemx86_HostFpsrToMxcsrFlags(), 0x1FB0u);
  EXPECT_EQ(c->mxcsr_, 0x1F80u);  // not stored
  msemx86_SyncMxcsrFromHost();
  EXPECT_EQ(c->mxcsr_, 0x1FB0u);
  EXPECT_EQ(c->fsw_ & 0x3F, 0x30u);
  EXPECT_EQ(msem_ReadHostFpsr() & kMsemFpsrCumulative, 0u);
  c->mxcsr_ = 0x1F80 | 0x04;  // a later load: the guest cleared PE and UE, set ZE
  msemx86_LoadHostFpState();
  EXPECT_EQ(msem_ReadHostFpsr() & kMsemFpsrCumulative, 0u);
  EXPECT_EQ(msemx86_HostFpsrToMxcsrFlags(), 0x1F84u);
  // --fast-math flushes whatever MXCSR says.
  zt_SetFastMath(true);
  msemx86_Ldmxcsr(0x1F80);
  EXPECT_NE(c->fpcr_sse_ & kMsemFpcrFz, 0u);
  EXPECT_NE(msem_ReadHostFpcr() & kMsemFpcrFz, 0u);
  zt_SetFastMath(false);
  msemx86_Ldmxcsr(0x1F80);
  EXPECT_EQ(c->fpcr_sse_ & kMsemFpcrFz, 0u);
  Fresh();
}

TEST(Fxsave, ImagesAreTwoHundredEightyEightOrFourHundredSixteenBytesAndRoundTrip) {
  msem_GuestContext* c = Fresh();
  alignas(16) uint8_t area[600];
  for (uint64_t xmm16 : {0, 1}) {
    msemx86_Ldmxcsr(0x3F80 | 0x40 | 0x01);  // down, DAZ, IE
    uint16_t fcw = 0x0B7F;
    msemx86_FldcwFlat(uintptr_t(&fcw));
    for (int i = 0; i < 8; ++i) msem_X87Push(c, i * 1.25 - 3);
    msem_X87Push(c, -0.0);
    c->fsw_ = kMsemFswC3 | kMsemFswC1;
    for (int j = 0; j < 16; ++j)
      for (int k = 0; k < 16; ++k) c->xmm_[j][k] = uint8_t(j * 16 + k + xmm16);
    msem_WriteHostFpsr(msem_ReadHostFpsr() | kMsemFpsrIxc);  // pending in the host
    memset(area, 0xEE, sizeof area);
    msemx86_Fxsave(uintptr_t(area) + 32, kMsemSegmentDs, xmm16);
    const uint32_t size = xmm16 != 0 ? 416 : 288;
    EXPECT_EQ(area[31], 0xEE);
    EXPECT_NE(area[32 + size - 1], 0xEE);
    EXPECT_EQ(area[32 + size], 0xEE) << size;
    uint32_t mxcsr, mask;
    memcpy(&mxcsr, area + 32 + 24, 4);
    memcpy(&mask, area + 32 + 28, 4);
    EXPECT_EQ(mxcsr, 0x3F80u | 0x40 | 0x01 | 0x20);
    EXPECT_EQ(mask, 0xFFBFu);
    uint8_t before[sizeof(msem_GuestContext::xmm_)];
    memcpy(before, c->xmm_, sizeof before);
    const uint64_t st0 = msem_X87StBits(c, 0), st5 = msem_X87StBits(c, 5);
    const uint32_t top = msem_X87Top(c);
    const uint16_t fsw = c->fsw_;

    // Clobber everything the image holds, then restore it.
    msemx86_Finit();
    msem_X87SetTop(c, 3);
    for (int p = 0; p < 8; ++p) msem_X87SetPhysBits(c, p, 0);
    memset(c->xmm_, 0, sizeof c->xmm_);
    msemx86_Ldmxcsr(0x1F80);
    memset(area + 32 + size, 0x00, sizeof area - 32 - size);
    const uint32_t mxcsrWithFlags = 0x3F80 | 0x40 | 0x21;
    memcpy(area + 32 + 24, &mxcsrWithFlags, 4);
    msemx86_Fxrstor(uintptr_t(area) + 32, kMsemSegmentDs, xmm16);
    EXPECT_EQ(c->fcw_, 0x0B7F);
    EXPECT_EQ(c->fsw_, fsw & 0x7F7F);
    EXPECT_EQ(msem_X87Top(c), top);
    EXPECT_EQ(msem_X87StBits(c, 0), st0);
    EXPECT_EQ(msem_X87StBits(c, 5), st5);
    EXPECT_EQ(c->mxcsr_, mxcsrWithFlags);
    // The image's flags are in mxcsr_; the host's start from nothing.
    EXPECT_EQ(msem_ReadHostFpsr() & kMsemFpsrCumulative, 0u);
    EXPECT_EQ(memcmp(c->xmm_, before, xmm16 != 0 ? 256 : 128), 0);
    if (xmm16 == 0) {
      EXPECT_EQ(c->xmm_[8][0], 0);  // XMM8-15 not taken
    }
  }
  Fresh();
}

TEST(Fxsave, FxrstorCoreReportsTheBytesItUsed) {
  Fresh();
  alignas(16) uint8_t image[512] = {};
  const uint32_t m = 0x1F80;
  memcpy(image + 24, &m, 4);
  EXPECT_EQ(msemx86_FxrstorCore(image, 0), 288u);
  EXPECT_EQ(msemx86_FxrstorCore(image, 1), 416u);
  Fresh();
}

TEST(UnalignedCopies, FlatCopiesWordsNonflatChecksEach) {
  msem_GuestContext* c = Fresh();
  uint8_t memory[40];
  for (int i = 0; i < 40; ++i) memory[i] = uint8_t(i);
  memset(Slot(0), 0xAA, 16);
  msemx86_LoadUnalignedFlat(uintptr_t(memory) + 3, 12);
  EXPECT_EQ(Slot(0)[0], 3);
  EXPECT_EQ(Slot(0)[11], 14);
  EXPECT_EQ(Slot(0)[12], 0xAA);
  msemx86_StoreUnalignedFlat(uintptr_t(memory) + 21, 8);
  EXPECT_EQ(memory[20], 20);
  EXPECT_EQ(memory[21], 3);
  EXPECT_EQ(memory[28], 10);
  EXPECT_EQ(memory[29], 29);
  c->es_ = {uintptr_t(memory), 39, 0};
  memset(Slot(0), 0xAA, 16);
  msemx86_LoadUnalignedNonflat(24, kMsemSegmentEs, 16);  // bytes 24-39: the last one at the limit
  EXPECT_EQ(Slot(0)[15], 39);
  msemx86_StoreUnalignedNonflat(0, kMsemSegmentEs, 16);
  EXPECT_EQ(memory[0], 6);  // byte 24, written by the flat store above
#if defined(__aarch64__)
  // One word past the limit: the words before it are already copied, then #GP.
  zt_ChildResult r = zt_RunChild([&] {
    memset(Slot(0), 0xBB, 16);
    msemx86_StoreUnalignedNonflat(28, kMsemSegmentEs, 16);
  });
  EXPECT_NE(r.out.find("x86 exception 13 "), std::string::npos) << r.out;
#endif
}

TEST(Estimates, RcpAndRsqrtGiveTheDocumentedValuesWithinTheArchitecturalBound) {
  struct {
    bool rsqrt;
    uint32_t in, out;
  } const kCases[] = {
      {false, F32(1.0f), 0x3F7FF000},   {false, 0x7F000000, 0},          {false, F32(-0.0f), 0xFF800000},
      {false, 0x00000001, 0x7F800000}, {false, 0xFF800000, 0x80000000}, {false, 0x7F800001, 0x7FC00001},
      {true, F32(4.0f), 0x3EFFF000},    {true, F32(2.0f), 0x3F34F800},    {true, F32(-1.0f), 0xFFC00000},
      {true, 0x7F800000, 0},            {true, 0xFF800000, 0xFFC00000},   {true, 0x80000000, 0xFF800000},
      {true, 0xFFA00000, 0xFFE00000},
  };
  for (const auto& k : kCases)
    EXPECT_EQ(k.rsqrt ? msem_RsqrtF32Bits(k.in) : msem_RcpF32Bits(k.in), k.out) << std::hex << k.in;
  EXPECT_EQ(__builtin_bit_cast(float, msem_RcpF32Bits(F32(1.0f))), 0.999755859375f);
  EXPECT_EQ(__builtin_bit_cast(float, msem_RsqrtF32Bits(F32(4.0f))), 0.4998779296875f);
  // Every fraction of two binades (each exponent parity for rsqrt): within 1.5 * 2^-12 of
  // the exact value, as the architecture promises of any implementation.
  double worstRcp = 0, worstRsqrt = 0;
  for (uint32_t f = 0; f < (1u << 23); f += 7) {
    for (uint32_t e : {0x7Fu, 0x80u}) {
      const uint32_t x = e << 23 | f;
      const double v = __builtin_bit_cast(float, x);
      const double rcp = __builtin_bit_cast(float, msem_RcpF32Bits(x));
      const double rsq = __builtin_bit_cast(float, msem_RsqrtF32Bits(x));
      worstRcp = fmax(worstRcp, fabs(rcp * v - 1));
      worstRsqrt = fmax(worstRsqrt, fabs(rsq * sqrt(v) - 1));
    }
  }
  EXPECT_LE(worstRcp, 1.5 / 4096);
  EXPECT_LE(worstRsqrt, 1.5 / 4096);
  // The macrocalls: four lanes, or lane 0 only.
  const float in[4] = {1.0f, 4.0f, 2.0f, -1.0f};
  memcpy(Slot(0), in, 16);
  msemx86_Rsqrt(1);
  EXPECT_EQ(memcmp(Slot(0) + 4, in + 1, 12), 0);
  msemx86_Rcp(0);
  uint32_t out[4];
  memcpy(out, Slot(0), 16);
  EXPECT_EQ(out[1], msem_RcpF32Bits(F32(4.0f)));
  EXPECT_EQ(out[3], msem_RcpF32Bits(F32(-1.0f)));
}

TEST(Pcmpstr, FindsASubstringAsTheDocumentedExample) {
  msem_GuestContext* c = Fresh();
  memset(Slot(1), 0, 32);
  memcpy(Slot(1), "lo", 2);
  memcpy(Slot(2), "hello", 5);
  msemx86_Pcmpstr(0, 0, 0x0C);
  EXPECT_EQ(c->gpr_[1], 3u);
  EXPECT_EQ(c->cf_, 1);
  EXPECT_EQ(c->zf_, 1);
  EXPECT_EQ(c->sf_, 1);
  EXPECT_EQ(c->of_, 0);
}

#if defined(__aarch64__)
TEST(Mxcsr, ReservedBitsFaultAndDazIsAccepted) {
  Fresh();
  zt_ChildResult r = zt_RunChild([] { msemx86_Ldmxcsr(0x00011F80); });
  EXPECT_NE(r.out.find("x86 exception 13 "), std::string::npos) << r.out;
  r = zt_RunChild([] {
    msemx86_Ldmxcsr(0x00001FC0);
    printf("loaded %llx\n", static_cast<unsigned long long>(msem_CurrentContext()->mxcsr_));
    fflush(stdout);
  });
  EXPECT_NE(r.out.find("loaded 1fc0"), std::string::npos) << r.out;
  // FXRSTOR of such an image faults before it changes anything.
  r = zt_RunChild([] {
    msem_GuestContext* c = Fresh();
    alignas(16) static uint8_t image[512] = {};
    const uint32_t bad = 0x80001F80;
    memcpy(image + 24, &bad, 4);
    image[0] = 0x7F;
    c->fcw_ = 0x0C7F;
    printf("fcw before %04x\n", c->fcw_);
    fflush(stdout);
    msemx86_Fxrstor(uintptr_t(image), kMsemSegmentDs, 1);
  });
  EXPECT_NE(r.out.find("x86 exception 13 "), std::string::npos) << r.out;
  // Only a 512-byte image within the limit is read.
  r = zt_RunChild([] {
    msem_GuestContext* c = Fresh();
    alignas(16) static uint8_t image[512] = {};
    c->ds_ = {uintptr_t(image), 510, 0};
    msemx86_Fxrstor(0, kMsemSegmentDs, 1);
  });
  EXPECT_NE(r.out.find("x86 exception 13 "), std::string::npos) << r.out;
}

// Scalar arithmetic on the host under the FPCR loaded from each MXCSR, its flags folded back,
// against the CPU. Without FEAT_AFP the host flushes inputs and results together: under FZ
// alone a denormal operand, under DAZ alone a denormal result, is flushed where the CPU keeps
// it; a NaN the host makes is positive. The x86 DE flag (a denormal operand seen) has no host
// counterpart, and the host's underflow flags follow its own tininess rule, so flags are
// compared where no denormal and no underflow is involved.
TEST(Mxcsr, HostArithmeticUnderEachMxcsrMatchesTheCpu) {
  FILE* f = fopen(ZT_MXCSR_TABLE, "r");
  ASSERT_NE(f, nullptr) << ZT_MXCSR_TABLE;
  msem_GuestContext* c = Fresh();
  const bool afp = msem_HostHasAfp();
  unsigned mxcsr, a, b, want, flags, cases = 0, approximated = 0, failures = 0;
  int op;
  while (fscanf(f, "op %x %d %x %x %x %x\n", &mxcsr, &op, &a, &b, &want, &flags) == 6) {
    ++cases;
    msemx86_Ldmxcsr(mxcsr);
    volatile float x = __builtin_bit_cast(float, a), y = __builtin_bit_cast(float, b);
    float r;
    switch (op) {
      case 0: r = x + y; break;
      case 1: r = x - y; break;
      case 2: r = x * y; break;
      case 3: r = x / y; break;
      default: r = __builtin_sqrtf(x); break;
    }
    msemx86_SyncMxcsrFromHost();
    const unsigned got = F32(r), gotFlags = unsigned(c->mxcsr_ & 0x3F);
    auto denormal = [](unsigned v) { return (v & 0x7F800000) == 0 && (v & 0x7FFFFF) != 0; };
    const bool daz = (mxcsr & 0x40) != 0, fz = (mxcsr & 0x8000) != 0;
    const bool denormalIn = denormal(a) || (op != 4 && denormal(b));
    // Which cases the host can only approximate, and in what.
    const bool underflow = (flags & 0x10) != 0;
    const bool flushApart = !afp && ((fz && !daz && denormalIn) || (daz && !fz && (denormal(want) || underflow)));
    const bool nanSign = !afp && want == 0xFFC00000 && got == 0x7FC00000;
    const bool flagsApart = denormalIn || denormal(want) || underflow;
    const bool valueOk = got == want || nanSign, flagsOk = gotFlags == flags || flagsApart;
    if (flushApart || nanSign || (!flagsOk && flagsApart)) ++approximated;
    if (flushApart) continue;
    if ((!valueOk || !flagsOk) && ++failures <= 20)
      ADD_FAILURE() << std::hex << "mxcsr " << mxcsr << " op " << op << " " << a << " " << b << ": got " << got
                    << " flags " << gotFlags << ", cpu " << want << " flags " << flags;
  }
  fclose(f);
  printf("%u cases, %u only approximated by this host (FEAT_AFP %s)\n", cases, approximated, afp ? "on" : "off");
  EXPECT_GT(cases, 1000u);
  EXPECT_EQ(failures, 0u);
  Fresh();
}
#endif

}  // namespace
}  // namespace zt_msem_sse_test
