// Regions compiled by zoropt's code generator, run inside the runtime: the image of a
// hand-built region on host registers is installed as the runtime installs an optimizer's
// reply and entered through the real dispatcher; the guest state it leaves is the CPU's.
#include "tests/support/zt_test.h"
#include <string.h>

#include <vector>

#include "cache/tests/tc_fixture.h"
#include "optimizer/codegen/tests/zt_codegen.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/tests/harness/zt_copycheck.h"
#include "optimizer/tests/harness/zt_region_run.h"
#include "regions/rgnacq_profiler.h"

namespace {

// The runtime's lock ranking, static objects and memory reservation: the thread block the
// runner builds takes the memory managers' locks in the runtime's order only once these
// are in place.
zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_TcEnvironment);

constexpr uint64_t kRip = 0x3F000000;
// add rax, 7; add rcx, rax (the x86 code the region stands for).
constexpr uint8_t kGuest[] = {0x48, 0x83, 0xC0, 0x07, 0x48, 0x01, 0xC1};

class RegionGenCodeExecTest : public zt_CodegenTest {
 protected:
  static void SetUpTestSuite() {
    mapped_ = zt_X86Runner::MapGuest(kRip & ~uint64_t(0xFFF), 0x1000);
    runner_ = new zt_RegionRunner;
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  static zt_RegionRunner* runner_;
  static bool mapped_;
};
bool RegionGenCodeExecTest::mapped_ = false;
zt_RegionRunner* RegionGenCodeExecTest::runner_ = nullptr;

TEST_F(RegionGenCodeExecTest, CompiledRegionRunsInTheRuntime) {
  ASSERT_TRUE(mapped_);
  memcpy(reinterpret_cast<void*>(kRip), kGuest, sizeof kGuest);
  const uint32_t rax = uint32_t(gZorOptGuestHostRegs[0]), rcx = uint32_t(gZorOptGuestHostRegs[1]);
  node_->guestEntry_ = 1;
  armir_Oper* add = Make(ARMIR_OP_ADD, {R(rax), L(7)}, {R(rax)});
  add->guestAddr_ = kRip;
  Make(ARMIR_OP_ADD, {R(rcx), R(rax)}, {R(rcx)})->guestAddr_ = kRip + 4;
  armir_Oper* leave = Make(ARMIR_OP_LEAVE, {L(kRip + sizeof kGuest)}, {});
  leave->guestAddr_ = kRip + 4;
  // As the converter gives every exit: its words are where an interrupted thread stops.
  region_.attachCompCode(leave);
  ASSERT_EQ(Refusal([&] { armopt_GenCode(&region_, image()); }), nullptr);
  EXPECT_EQ(zt_CheckCopiedCode(image()), "");

  std::vector<rgnacq_GuestRange> ranges;
  std::vector<uint8_t> copy;
  ASSERT_TRUE(zt_OneBlockRanges(kRip, kGuest, sizeof kGuest, &ranges, &copy));
  zt_RegionRunner& runner = *runner_;
  ASSERT_TRUE(runner.Install(image(), ranges, copy));
  runner.ends_ = {kRip + sizeof kGuest};
  zt_X86State in{};
  in.rip = kRip;
  in.gpr[0] = 5;
  in.gpr[1] = 100;
  const zt_RegionRunResult r = runner.Run(in);
  ASSERT_EQ(r.exit, zt_RegionExit::kEnd) << "signal " << r.signal << " at " << std::hex << r.faultAddr;
  EXPECT_EQ(r.out.rip, kRip + sizeof kGuest);
  EXPECT_EQ(r.out.gpr[0], 12u);
  EXPECT_EQ(r.out.gpr[1], 112u);
  EXPECT_EQ(r.lookups, 2u);
}

}  // namespace
