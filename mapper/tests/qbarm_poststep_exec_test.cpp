// Integer loads and stores at [reg] with a step of the pointer after them
// (qbarm_poststep_oracle.c), translated as one block and run against the CPU: the
// registers, the data and the final flags must come out as x86 leaves them, where the step
// became the access's post-index and where something between kept the two apart. An
// access that faults leaves its own pointer as it was, and every step before it done.
#include "tests/support/zt_test.h"
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "mapper/tests/zt_x86run.h"

namespace {

constexpr uint64_t kAt = 0x70000000;
constexpr uint64_t kData = 0x74000000;  // two mapped pages; the page after them is not
constexpr uint64_t kUnmapped = kData + 0x2000;
constexpr uint32_t kWords = 128;

constexpr bool PointerIn(uint32_t r) { return r == 3 || r == 6 || r == 7 || r == 8 || r == 14 || r == 15; }
constexpr bool PointerOut(uint32_t r) { return r == 3 || r == 6 || r == 7 || r == 9 || r == 14 || r == 15; }

zt_X86Runner& Runner() {
  static zt_X86Runner r;
  return r;
}

class PostStepExec : public zt::Test {
 protected:
  void SetUp() override {
    static const bool mapped = zt_X86Runner::MapGuest(kData, 0x2000) &&
                               munmap(reinterpret_cast<void*>(kUnmapped), 0x1000) == 0;
    ASSERT_TRUE(mapped);
    f_ = fopen(ZT_POSTSTEP_TABLE, "r");
    ASSERT_NE(f_, nullptr) << ZT_POSTSTEP_TABLE;
    ASSERT_TRUE(zt_TranslateOracleBlock(Runner(), f_, kAt));
  }
  void TearDown() override {
    if (f_ != nullptr) fclose(f_);
  }
  FILE* f_ = nullptr;
};

TEST_F(PostStepExec, RegistersDataAndFlagsMatchTheCpu) {
  const zt_X86Translation& x = Runner().translation();
  ASSERT_EQ(x.insnCount(), 22u);
  // The steps that became a post-index have no code of their own; the others keep theirs.
  for (uint32_t i : {2u, 4u, 6u, 8u, 20u}) EXPECT_EQ(x.insn(i).hostStart, x.insn(i).hostEnd) << "step " << i;
  for (uint32_t i : {11u, 13u, 15u, 18u}) EXPECT_LT(x.insn(i).hostStart, x.insn(i).hostEnd) << "step " << i;

  uint64_t* data = reinterpret_cast<uint64_t*>(kData);
  uint32_t cases = 0;
  for (;;) {
    uint64_t words[2 * (kWords + 17)];
    bool complete = true;
    for (uint64_t& w : words) complete = complete && fscanf(f_, "%lx", &w) == 1;
    if (!complete) break;
    const uint64_t* in = words + kWords;
    const uint64_t* dataOut = in + 17;
    const uint64_t* out = dataOut + kWords;
    memcpy(data, words, 8 * kWords);
    zt_X86State s{};
    s.rip = kAt;
    for (uint32_t r = 0; r < 16; ++r) s.gpr[r] = in[r] + (PointerIn(r) ? kData : 0);
    s.rflags = in[16];
    const zt_X86RunResult r = Runner().Run(s);
    ASSERT_EQ(r.exit, zt_X86Exit::kDirect);
    for (uint32_t g = 0; g < 16; ++g) {
      if (g == 4) continue;
      EXPECT_EQ(r.out.gpr[g] - (PointerOut(g) ? kData : 0), out[g]) << "case " << cases << " register " << g;
    }
    EXPECT_EQ(r.out.rflags & 0x8d5, out[16] & 0x8d5) << "case " << cases;
    for (uint32_t i = 0; i < kWords; ++i) EXPECT_EQ(data[i], dataOut[i]) << "case " << cases << " word " << i;
    ++cases;
  }
  EXPECT_EQ(cases, 100u);
}

// A faulting access writes back nothing: the first load (the block's first instruction)
// from the unmapped page leaves RBX and RBP as they were; the first store, after it, leaves
// R14 as it was, with RBX already stepped and RBP decremented (the harness reports the
// general registers at a fault in translated code).
TEST_F(PostStepExec, AFaultingAccessStepsNothingAfterIt) {
  struct Row {
    uint64_t rbx, r14;
    uint64_t faultAddr;
    uint32_t insn;
    uint64_t rbxAfter, rbpAfter;
  };
  const Row rows[] = {
      {kUnmapped, kData, kUnmapped, 0, kUnmapped, 10},
      {kData, kUnmapped, kUnmapped, 3, kData + 8, 9},
  };
  for (const Row& row : rows) {
    zt_X86State s{};
    s.rip = kAt;
    s.rflags = 2;
    for (uint32_t r : {6u, 7u, 8u, 15u}) s.gpr[r] = kData + 8;
    s.gpr[3] = row.rbx;
    s.gpr[14] = row.r14;
    s.gpr[5] = 10;
    const zt_X86RunResult r = Runner().Run(s);
    ASSERT_EQ(r.exit, zt_X86Exit::kHostFault) << "instruction " << row.insn;
    EXPECT_EQ(r.signal, SIGSEGV);
    EXPECT_EQ(r.faultAddr, row.faultAddr);
    EXPECT_EQ(r.faultOffset, int64_t(Runner().translation().insn(row.insn).hostStart));
    EXPECT_EQ(r.out.gpr[3], row.rbxAfter);
    EXPECT_EQ(r.out.gpr[5], row.rbpAfter);
    EXPECT_EQ(r.out.gpr[14], row.r14);
  }
}

}  // namespace
