// Thread-local storage as the guest reaches it: after arch_prctl sets FS or GS, translated
// code addressing %fs: and %gs: reads the words at the new base, below and above 4 GB.
#include <string.h>

#include "tests/support/zt_test.h"

#include "lkv/tests/zt_syscall.h"
#include "mapper/tests/zt_x86run.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

constexpr uint64_t kCodeAt = 0x401000;
constexpr uint64_t kArchSetGs = 0x1001, kArchSetFs = 0x1002;
constexpr uint64_t kNrArchPrctl = 158;

// mov %fs:0x28,%rax; mov %fs:0,%rbx; mov %gs:8,%rcx; mov %fs:(%rdx),%rsi; jmp .+0x40
constexpr uint8_t kTlsReads[] = {0x64, 0x48, 0x8b, 0x04, 0x25, 0x28, 0x00, 0x00, 0x00,
                                 0x64, 0x48, 0x8b, 0x1c, 0x25, 0x00, 0x00, 0x00, 0x00,
                                 0x65, 0x48, 0x8b, 0x0c, 0x25, 0x08, 0x00, 0x00, 0x00,
                                 0x64, 0x48, 0x8b, 0x32, 0xeb, 0x3e};

uint64_t gFsBase, gGsBase;
long gSetFs, gSetGs;

void SetBases() {
  gSetFs = zt_Sys(kNrArchPrctl, kArchSetFs, gFsBase);
  gSetGs = zt_Sys(kNrArchPrctl, kArchSetGs, gGsBase);
}

TEST(ArchPrctl, TranslatedFsAndGsReadsSeeTheBasesSet) {
  static zt_X86Runner run;
  run.beforeRun_ = SetBases;
  ASSERT_EQ(run.Translate(kTlsReads, sizeof kTlsReads, kCodeAt), zt_X86Status::kOk);
  const uint64_t kBelow = 0x23450000, kAbove = 0x7f0012340000ull;
  ASSERT_TRUE(zt_X86Runner::MapGuest(kBelow, 0x2000));
  ASSERT_TRUE(zt_X86Runner::MapGuest(kAbove, 0x2000));
  const struct {
    uint64_t fs, gs;
  } cases[] = {{kBelow, kAbove + 0x100}, {kAbove, kBelow + 0x100}, {kAbove + 0x1000, kAbove},
               {kBelow + 0xff8, kBelow}};
  for (const auto& c : cases) {
    // Distinct words at each place a read could land.
    for (uint64_t base : {kBelow, kAbove})
      for (uint64_t off = 0; off < 0x2000; off += 8) *reinterpret_cast<uint64_t*>(base + off) = base ^ (off << 40) ^ 0x5a5a;
    gFsBase = c.fs;
    gGsBase = c.gs;
    zt_X86State in{};
    in.rip = kCodeAt;
    in.rflags = 2;
    in.gpr[2] = 0x10;  // rdx
    const zt_X86RunResult r = run.Run(in);
    SCOPED_TRACE(zt::Message() << std::hex << "fs " << c.fs << " gs " << c.gs);
    EXPECT_EQ(gSetFs, 0);
    EXPECT_EQ(gSetGs, 0);
    ASSERT_EQ(r.exit, zt_X86Exit::kDirect);
    EXPECT_EQ(r.out.gpr[0], *reinterpret_cast<uint64_t*>(c.fs + 0x28));
    EXPECT_EQ(r.out.gpr[3], *reinterpret_cast<uint64_t*>(c.fs));
    EXPECT_EQ(r.out.gpr[1], *reinterpret_cast<uint64_t*>(c.gs + 8));
    EXPECT_EQ(r.out.gpr[6], *reinterpret_cast<uint64_t*>(c.fs + 0x10));
  }
}

}  // namespace
