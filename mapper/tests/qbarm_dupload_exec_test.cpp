// Scalar 8-byte loads into XMM registers whose loaded lane is then duplicated, with pointer
// steps around them (qbarm_dupload_oracle.c), translated as one block and run against the
// CPU: the registers and pointers must come out as x86 leaves them, where the load became a
// post-indexed LD1R and where something between kept the load, the step or the duplicate
// apart. A load that faults leaves its pointer and the registers stepped after it as they
// were: the fault is the load's own, with no step after it done.
#include "tests/support/zt_test.h"
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "mapper/tests/zt_x86run.h"

namespace {

constexpr uint64_t kAt = 0x70000000;
constexpr uint64_t kData = 0x74000000;  // one mapped page; the page after it is not
constexpr uint32_t kWords = 64, kRegs = 7;
// RAX RCX RDX RSI RDI R8 R9 in zt_X86State's order.
constexpr uint32_t kGpr[kRegs] = {0, 1, 2, 6, 7, 8, 9};
constexpr bool IsPointer(uint32_t r) { return r != 1; }

zt_X86Runner& Runner() {
  static zt_X86Runner r;
  return r;
}

// LD1R {Vt.2D}, [Xn] with and without the post-index by 8, in the block's main code.
uint32_t CountLd1r(const zt_X86Translation& x, bool post) {
  uint32_t n = 0;
  for (uint32_t at = 0; at + 4 <= x.mainLength(); at += 4) {
    uint32_t w;
    memcpy(&w, x.mainCode() + at, 4);
    n += (w & 0xFFFFFC00u) == (post ? 0x4DDFCC00u : 0x4D40CC00u);
  }
  return n;
}

// ORR Vd.16B, Vn.16B, Vn.16B: a whole-register copy.
uint32_t CountRegisterCopies(const zt_X86Translation& x) {
  uint32_t n = 0;
  for (uint32_t at = 0; at + 4 <= x.mainLength(); at += 4) {
    uint32_t w;
    memcpy(&w, x.mainCode() + at, 4);
    n += (w & 0xFFE0FC00u) == 0x4EA01C00u && ((w >> 16) & 31) == ((w >> 5) & 31);
  }
  return n;
}

class DupLoadExec : public zt::Test {
 protected:
  void SetUp() override {
    static const bool mapped = zt_X86Runner::MapGuest(kData, 0x1000) &&
                               munmap(reinterpret_cast<void*>(kData + 0x1000), 0x1000) == 0;
    ASSERT_TRUE(mapped);
    f_ = fopen(ZT_DUPLOAD_TABLE, "r");
    ASSERT_NE(f_, nullptr) << ZT_DUPLOAD_TABLE;
    ASSERT_TRUE(zt_TranslateOracleBlock(Runner(), f_, kAt));
  }
  void TearDown() override {
    if (f_ != nullptr) fclose(f_);
  }
  FILE* f_ = nullptr;
};

TEST_F(DupLoadExec, EveryRegisterMatchesTheCpu) {
  // The matrix product's load and the integer form fold whole; the other two loads keep
  // their step or their duplicate apart.
  EXPECT_EQ(CountLd1r(Runner().translation(), true), 2u);
  EXPECT_EQ(CountLd1r(Runner().translation(), false), 1u);
  // The multiply reads the duplicated load from the register it was loaded into and writes
  // XMM0's own: the sum's is the block's only whole-register copy (a result computed apart
  // from its operands for the NaN fix-up).
  if (!zt_HostHasAfp()) {
    EXPECT_EQ(CountRegisterCopies(Runner().translation()), 1u);
  }
  uint64_t* data = reinterpret_cast<uint64_t*>(kData);
  uint32_t cases = 0;
  for (;;) {
    uint64_t words[kWords + 2 * (kRegs + 12)];
    bool complete = true;
    for (uint64_t& w : words) complete = complete && fscanf(f_, "%lx", &w) == 1;
    if (!complete) break;
    const uint64_t* regsIn = words + kWords;
    const uint64_t* xmmIn = regsIn + kRegs;
    const uint64_t* regsOut = xmmIn + 12;
    const uint64_t* xmmOut = regsOut + kRegs;
    memcpy(data, words, 8 * kWords);
    zt_X86State s{};
    s.rip = kAt;
    s.rflags = 2;
    for (uint32_t r = 0; r < kRegs; ++r) s.gpr[kGpr[r]] = regsIn[r] + (IsPointer(r) ? kData : 0);
    memcpy(s.xmm, xmmIn, 8 * 12);
    const zt_X86RunResult r = Runner().Run(s);
    ASSERT_EQ(r.exit, zt_X86Exit::kDirect);
    for (uint32_t k = 0; k < kRegs; ++k)
      EXPECT_EQ(r.out.gpr[kGpr[k]] - (IsPointer(k) ? kData : 0), regsOut[k])
          << "case " << cases << " register " << kGpr[k];
    for (uint32_t h = 0; h < 12; ++h) {
      uint64_t got;
      memcpy(&got, &r.out.xmm[h / 2][8 * (h % 2)], 8);
      EXPECT_EQ(got, xmmOut[h]) << "case " << cases << " xmm" << h / 2 << " half " << h % 2 << std::hex
                                << ": in " << xmmIn[h];
    }
    ++cases;
  }
  EXPECT_EQ(cases, 100u);
}

// The first load (movsd (%rdx), %xmm0, the block's first instruction) reads the unmapped
// page: the fault is the load's, at the start of the code, with RDX and RAX not yet
// stepped (the harness reports the general registers at a fault in translated code).
TEST_F(DupLoadExec, AFaultingLoadStepsNothing) {
  zt_X86State s{};
  s.rip = kAt;
  s.rflags = 2;
  s.gpr[0] = kData;
  s.gpr[2] = kData + 0x1000;
  for (uint32_t r : {6u, 7u, 9u}) s.gpr[r] = kData;
  const zt_X86RunResult r = Runner().Run(s);
  ASSERT_EQ(r.exit, zt_X86Exit::kHostFault);
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_EQ(r.faultAddr, kData + 0x1000);
  EXPECT_EQ(r.faultOffset, int64_t(Runner().translation().insn(0).hostStart));
  EXPECT_EQ(r.out.gpr[2], kData + 0x1000);
  EXPECT_EQ(r.out.gpr[0], kData);
}

}  // namespace
