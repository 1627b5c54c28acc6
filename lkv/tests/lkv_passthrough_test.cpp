// The pass-through family's guards as one table: pointers at the low and high bounds, the
// null rules, private descriptors, 32-bit narrowing and the per-call checks, each case
// either refused with its errno (and no host call) or reaching the host, whose result must
// come back unchanged (compared with the same call made directly; a pointer that fails its
// guard reaches the host as an unreachable address).
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "defs/msem_macrocall.h"
#include "engine/msem_syscall.h"
#include "ir/qir_tables.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_passthrough.h"
#include "lkv/lkv_quickcall.h"
#include "lkv/lkv_strace.h"
#include "lkv/tests/zt_syscall.h"
#include "msem/msem_context.h"
#include "msem/msem_eflags.h"

extern "C" void zt_RunQuickSyscall(uint64_t* regs, void* context);

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

constexpr uint64_t kLo = 0x60000000;
constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kHi = kLo + 3 * kPage;  // inclusive; the page at kHi is mapped too
constexpr int32_t kHiFdBase = 1000;
constexpr long kSame = 0x5a5a5a5a;  // expect the direct host call's result
constexpr uint64_t kUnreachable = 0xfffffffffffff000ull;  // what a refused pointer becomes

class PassThrough : public zt::Test {
 protected:
  void SetUp() override {
    void* p = mmap(reinterpret_cast<void*>(kLo), 5 * kPage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    ASSERT_EQ(p, reinterpret_cast<void*>(kLo));
    zt_SetGuestBounds(kLo, kHi);
    gLkvHifdBase = kHiFdBase;
  }
  void TearDown() override {
    munmap(reinterpret_cast<void*>(kLo), 5 * kPage);
    zt_SetGuestBounds();
    gLkvHifdBase = -1;
  }
};

struct Case {
  const char* what;
  uint64_t nr;
  uint64_t a[6];
  long expect;     // a result, or kSame
  long direct_nr;  // with kSame: the host call that must give the same result
  uint64_t d[6];   // ... and its arguments
};

TEST_F(PassThrough, GuardTable) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const uint64_t rd = uint64_t(pipefd[0]), wr = uint64_t(pipefd[1]);
  // A real descriptor inside the private range: the host would accept it.
  const uint64_t priv = kHiFdBase - 3;
  ASSERT_EQ(dup2(pipefd[1], int(priv)), int(priv));
  const uint64_t below_private = kHiFdBase - 8;
  ASSERT_EQ(dup2(pipefd[1], int(below_private)), int(below_private));
  char tmpl[] = "/tmp/lkv_passXXXXXX";
  const int file = mkstemp(tmpl);
  ASSERT_GE(file, 0);
  unlink(tmpl);
  // Capability headers: version 3 at kLo, version 1 at kLo + 8, pid 0.
  const uint32_t v3[2] = {0x20080522, 0}, v1[2] = {0x19980330, 0};
  memcpy(reinterpret_cast<void*>(kLo), v3, 8);
  memcpy(reinterpret_cast<void*>(kLo + 8), v1, 8);
  const uint64_t cap3 = kLo, cap1 = kLo + 8;
  const uint64_t buf = kLo + 0x100;
  const mode_t saved_umask = umask(0x12);
  const long ngroups = syscall(SYS_getgroups, 0, nullptr);
  ASSERT_GE(ngroups, 0);
  const uint64_t ng = uint64_t(ngroups);

  const Case cases[] = {
      // Descriptor guard: [base - 7, base] refused even when open; negative and lower pass.
      {"write private", 1, {priv, buf, 1}, -9},
      {"write base", 1, {uint64_t(kHiFdBase), buf, 1}, -9},
      {"write base-7", 1, {uint64_t(kHiFdBase - 7), buf, 1}, -9},
      {"write base-8", 1, {below_private, buf, 1}, 1},
      {"write fd as int", 1, {0xffffffff00000000ull | below_private, buf, 1}, 1},
      {"read fd -1 reaches host", 0, {~0ull, buf, 1}, -9},
      {"read fd 0xffffffff is -1", 0, {0xffffffffull, buf, 1}, -9},
      {"pread64 private (mended)", 17, {priv, buf, 1, 0}, -9},
      {"pwrite64 private (mended)", 18, {priv, buf, 1, 0}, -9},
      {"fsync private", 74, {priv}, -9},
      {"ftruncate private", 77, {priv, 0}, -9},
      {"tee second fd private", 276, {rd, priv, 1, 0}, -9},
      // Buffer guard: p in [lo, hi], length <= hi - p.
      {"write at lo", 1, {wr, kLo, 1}, 1},
      {"write below lo", 1, {wr, kLo - 1, 1}, -14},
      {"write ending at hi", 1, {wr, kHi - 4, 4}, 4},
      {"write past hi", 1, {wr, kHi - 3, 4}, -14},
      {"write empty at hi", 1, {wr, kHi, 0}, 0},
      {"write empty past hi", 1, {wr, kHi + 1, 0}, -14},
      {"write null", 1, {wr, 0, 0}, -14},
      {"write 64-bit length past hi", 1, {wr, kLo, 0x100000001ull}, -14},
      {"write 2 GB length past hi", 1, {wr, kLo, 0x80000000ull}, -14},
      {"getrandom at hi", 318, {kHi - 8, 8, 0}, 8},
      {"getrandom past hi", 318, {kHi - 7, 8, 0}, -14},
      {"msync unaligned", 26, {kLo + 1, kPage, 0}, -22},
      {"msync past hi", 26, {kLo, 4 * kPage, 0}, -12},  // unmapped, as the kernel says
      {"msync unknown flag before the range", 26, {kHi + kPage, kPage, 8}, -22},
      {"msync range that wraps", 26, {kLo, ~uint64_t(0) - kPage + 1, 1}, -12},
      {"madvise unknown advice before the range", 28, {kHi + kPage, kPage, 1000}, -22},
      {"munlock range that wraps", 150, {2 * kPage, ~uint64_t(0) - kPage + 1}, -22},
      {"mlock length that wraps to zero", 149, {kHi + kPage, ~uint64_t(0)}, 0},
      {"mlock2 unknown flag before the range", 325, {kHi + kPage, kPage, 2}, -22},
      {"madvise past hi", 28, {kLo, 4 * kPage, 0}, -12},
      {"madvise unaligned", 28, {kLo + 8, kPage, 0}, -22},
      {"madvise empty past hi", 28, {kHi + kPage + 1 - 1, 0, 0}, kSame, SYS_madvise, {kHi + kPage, 0, 0}},
      {"mlock past hi", 149, {kLo, 4 * kPage}, -12},
      {"mlock empty below lo", 149, {0x1000, 0}, kSame, SYS_mlock, {0x1000, 0}},
      {"flistxattr null 0", 196, {uint64_t(file), 0, 0}, kSame, SYS_flistxattr, {uint64_t(file), 0, 0}},
      {"flistxattr null 16", 196, {uint64_t(file), 0, 16}, -14},
      {"sched_getaffinity unsigned length", 204, {0, 0x100000080ull, kHi - 128},
       kSame, SYS_sched_getaffinity, {0, 128, kHi - 128}},
      {"sched_getaffinity past hi", 204, {0, 128, kHi - 127}, -14},
      // Object guards: n bytes with hi - p >= n; null only where allowed.
      {"gettimeofday null null", 96, {0, 0}, 0},
      {"gettimeofday at hi", 96, {kHi - 16, 0}, 0},
      {"gettimeofday past hi", 96, {kHi - 15, 0}, -14},
      {"clock_gettime null", 228, {0, 0}, -14},
      {"clock_gettime at hi", 228, {0, kHi - 16}, 0},
      {"clock_gettime clock as int", 228, {0xabcd00000000ull, kHi - 16}, 0},
      {"clock_getres null", 229, {0, 0}, 0},
      {"nanosleep null request", 35, {0, 0}, -14},
      {"getrusage who 2", 98, {2, buf}, -22},
      {"getrusage who -1", 98, {~0ull, kHi - 144}, 0},
      {"getrusage past hi", 98, {0, kHi - 143}, -14},
      // A pointer past the bounds reaches the host as the unreachable address, so that the
      // kernel's own order decides: no child to wait for comes before the pointers.
      {"wait4 status past hi", 61, {~0ull, kHi - 3, 0, 0}, kSame, SYS_wait4, {~0ull, kUnreachable, 0, 0}},
      {"wait4 rusage past hi", 61, {~0ull, 0, 0, kHi - 143}, kSame, SYS_wait4, {~0ull, 0, 0, kUnreachable}},
      {"wait4 nulls reach host", 61, {~0ull, 0, 0, 0}, -10},
      {"getresuid past hi", 118, {buf, buf, kHi - 3}, -14},
      {"getresuid at hi", 118, {buf, buf, kHi - 4}, 0},
      {"times null", 100, {0}, kSame, SYS_times, {0}},
      // Strings: lo <= p < hi.
      {"sethostname at hi", 170, {kHi, 1}, -14},
      {"sethostname below lo", 170, {kLo - 1, 1}, -14},
      {"fremovexattr null name", 199, {uint64_t(file), 0}, kSame, SYS_fremovexattr, {uint64_t(file), 0}},
      {"fgetxattr name at hi", 193, {uint64_t(file), kHi, 0, 0}, -14},
      {"io_cancel null", 210, {0, 0, buf}, kSame, SYS_io_cancel, {0, kUnreachable, buf}},
      {"io_cancel at hi", 210, {0, buf, kHi}, kSame, SYS_io_cancel, {0, buf, kUnreachable}},
      // Arrays over their full extent (mended): getgroups' list, io_getevents' events.
      {"getgroups list at hi", 115, {ng, kHi - 4 * ng}, ngroups},
      {"getgroups list past hi", 115, {ng + 1, kHi - 4 * ng}, -14},
      {"getgroups null size 0", 115, {0, 0}, ngroups},
      {"getgroups negative size", 115, {~0ull, buf}, -22},
      {"getgroups size as int", 115, {0xffffffff00000000ull | ng, kHi - 4 * ng}, ngroups},
      {"io_getevents events at hi", 208, {0, 1, 4, kHi - 128, 0}, kSame, SYS_io_getevents, {0, 1, 4, kHi - 128, 0}},
      {"io_getevents events past hi", 208, {0, 1, 4, kHi - 127, 0}, kSame, SYS_io_getevents, {0, 1, 4, kUnreachable, 0}},
      {"io_getevents null events", 208, {0, 1, 4, 0, 0}, kSame, SYS_io_getevents, {0, 1, 4, 0, 0}},
      // capget/capset data by the header's version (mended).
      {"capget v3 at hi", 125, {cap3, kHi - 24}, 0},
      {"capget v3 past hi", 125, {cap3, kHi - 23}, -14},
      {"capget v1 at hi", 125, {cap1, kHi - 12}, 0},
      {"capget v1 past hi", 125, {cap1, kHi - 11}, -14},
      {"capget null data", 125, {cap3, 0}, 0},
      {"capget header past hi", 125, {kHi - 7, buf}, -14},
      {"capset null data", 126, {cap3, 0}, -14},
      // Per-call checks.
      {"mlockall 8", 151, {8}, -22},
      {"mlockall 0x100000001", 151, {0x100000001ull}, -22},
      {"getpgrp", 111, {0x1234}, kSame, SYS_getpgid, {0}},
      {"getpgid as int", 121, {0xffffffff00000000ull}, kSame, SYS_getpgid, {0}},
      {"getcpu ignores a third argument", 309, {buf, buf + 4, 0x10}, 0},
      {"getcpu past hi", 309, {kHi - 3, 0, 0}, -14},
      {"lseek whence as int", 8, {uint64_t(file), 0, 0x100000000ull}, 0},
      {"flock operation unsigned", 73, {uint64_t(file), 0xffffffff00000008ull}, 0},
      {"getpriority who as int", 140, {0x100000000ull, 0}, kSame, SYS_getpriority, {0, 0}},
      {"umask as int", 95, {0x100000017ull}, 0x12},
      {"umask back", 95, {0x12}, 0x17},
      {"getpid", 39, {}, kSame, SYS_getpid, {}},
      {"gettid", 186, {}, kSame, SYS_gettid, {}},
  };
  for (const Case& c : cases) {
    const long got = zt_Sys(c.nr, c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5]);
    long want = c.expect;
    if (want == kSame) {
      want = syscall(c.direct_nr, c.d[0], c.d[1], c.d[2], c.d[3], c.d[4], c.d[5]);
      if (want == -1) want = -errno;
    }
    if (c.direct_nr == SYS_times) {
      // A clock: the host call comes after ours, so it may have ticked on under load.
      EXPECT_LE(got, want) << c.what;
      EXPECT_LE(want - got, 100) << c.what;
      continue;
    }
    EXPECT_EQ(got, want) << c.what;
  }
  for (int fd : {pipefd[0], pipefd[1], int(priv), int(below_private), file}) close(fd);
  umask(saved_umask);
}

// The mended read and write lengths: the whole 64-bit size_t reaches the host.
TEST_F(PassThrough, ReadLengthIsTheFullSizeT) {
  zt_SetGuestBounds();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "12345678", 8), 8);
  // The buffer really is that large (reserved, untouched), as the emulator checks it whole.
  const size_t size = 0x100001000ull;
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  char* big = static_cast<char*>(m);
  EXPECT_EQ(zt_Sys(0, uint64_t(p[0]), uint64_t(big), 0x80000000ull), 8);
  ASSERT_EQ(write(p[1], "abc", 3), 3);
  EXPECT_EQ(zt_Sys(0, uint64_t(p[0]), uint64_t(big), 0x100000005ull), 3);
  EXPECT_EQ(std::string(big, 3), "abc");
  munmap(m, size);
  close(p[0]);
  close(p[1]);
}

// The quick calls against the long way through the dispatcher: the same RAX and RIP for
// every argument form (a pid_t with garbage above it, an argument the call ignores) and
// for numbers with bits above the low 32; every other number, and every call while calls
// are traced, is left to the long way with the guest state untouched.
TEST_F(PassThrough, QuickCallsAnswerAsTheLongWay) {
  const uint64_t pid = uint64_t(getpid());
  const uint64_t kPidArgs[] = {0, pid, pid | 0xdead000000000000ull, 0x100000000ull, ~0ull,
                               0xffffffffull, 0x7ffffff0};
  struct Call {
    uint64_t rax;
    uint64_t a0;
  };
  std::vector<Call> calls;
  for (uint64_t nr : {39ull, 102ull, 104ull, 107ull, 108ull, 110ull, 186ull, 0xffffffff00000000ull | 110})
    calls.push_back({nr, 0x5a5a5a5a5a5a5a5aull});
  calls.push_back({111, ~0ull});  // getpgrp: the argument is not read
  for (uint64_t a : kPidArgs) {
    calls.push_back({121, a});  // getpgid
    calls.push_back({124, a});  // getsid
  }
  msem_GuestContext* c = msem_CurrentContext();
  auto load = [&](const Call& k) {
    c->gpr_[kLkvRegRax] = k.rax;
    c->gpr_[kLkvSyscallArgReg[0]] = k.a0;
    c->rip_ = kZtSyscallRip;
  };
  for (const Call& k : calls) {
    const zt_SyscallOutcome want = zt_Syscall(k.rax, k.a0);
    load(k);
    ASSERT_TRUE(lkv_QuickSyscall(c, kZtNextRip)) << std::hex << k.rax;
    EXPECT_EQ(long(c->gpr_[kLkvRegRax]), want.rax) << std::hex << k.rax << " " << k.a0;
    EXPECT_EQ(c->rip_, want.rip) << std::hex << k.rax;
  }

  // sched_yield and pause take no argument either, but wait; the others are no id calls,
  // lie past the table, or belong to the private range.
  for (uint64_t nr : {0ull, 24ull, 34ull, 57ull, 191ull, 192ull, 335ull, 0x420000ull, 0xffffffffull}) {
    load({nr, 7});
    EXPECT_FALSE(lkv_QuickSyscall(c, kZtNextRip)) << std::hex << nr;
    EXPECT_EQ(c->gpr_[kLkvRegRax], nr);
    EXPECT_EQ(c->rip_, kZtSyscallRip);
  }
  gLkvStraceConfig.enabled_ = true;
  load({39, 0});
  const bool quick_while_traced = lkv_QuickSyscall(c, kZtNextRip);
  gLkvStraceConfig.enabled_ = false;
  EXPECT_FALSE(quick_while_traced);
  EXPECT_EQ(c->gpr_[kLkvRegRax], 39u);
}

// A guest context at its place in a thread block of its own, as translated code has it at
// SP: the quick-call routine reads the flags there, and the runtime's materialiser it may
// call finds the same context from SP.
class QuickContext {
 public:
  QuickContext() {
    map_ = mmap(nullptr, 2 * MSEM_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const uintptr_t block = (reinterpret_cast<uintptr_t>(map_) + MSEM_BLOCK_SIZE - 1) & ~uintptr_t(MSEM_BLOCK_SIZE - 1);
    context_ = reinterpret_cast<msem_GuestContext*>(block + MSEM_BLOCK_CONTEXT);
  }
  ~QuickContext() { munmap(map_, 2 * MSEM_BLOCK_SIZE); }
  msem_GuestContext* get() const { return context_; }

 private:
  void* map_;
  msem_GuestContext* context_;
};

// The lazy-flags part of a guest state: the pending code and its operands (x19, x20 at the
// site), the flag bytes (CF, host carry, ZF, SF, OF, PF, AF), DF and the other bits.
struct FlagsState {
  uint32_t code;
  uint64_t arg1, arg2;
  uint8_t bytes[7];
  uint64_t d, other;
};

void PutFlags(msem_GuestContext* c, const FlagsState& f) {
  c->flags_opcode_ = f.code;
  c->flags_arg1_ = f.arg1;
  c->flags_arg2_ = f.arg2;
  for (int b = 0; b < 7; ++b) c->flagByte(b) = f.bytes[b];
  c->eflags_d_ = f.d;
  c->eflags_other_ = f.other;
}

// RFLAGS as the runtime makes it for a pushf from the same state (the thread's own context
// serves, and is given back as it was).
uint64_t RuntimeFlags(const FlagsState& f) {
  msem_GuestContext* c = msem_CurrentContext();
  const msem_GuestContext saved = *c;
  PutFlags(c, f);
  const uint64_t image = msemx86_GetFullFlags();
  *c = saved;
  return image;
}

// The quick-call routine through gMsemQuickSyscallEntry, as translated sites call it with
// the guest registers in their homes (RAX in x21, RDI in x24): the quick calls answered as
// the long way answers them, back at the link with R11 (x15) RFLAGS and RCX (x26) RIP (x18)
// + 2; every other number back MSEM_QUICK_REFUSED_SKIP bytes on with RAX, RCX and R11 as
// they were; and either way no
// other register changed but x0-x9. A traced run gets no routine: its sites leave for
// every call.
TEST_F(PassThrough, TranslatedSitesQuickRoutineAnswersAsTheLongWay) {
  const uint64_t pid = uint64_t(getpid());
  struct Case {
    uint64_t rax, rdi;
    bool quick;
  };
  const Case kCases[] = {
      {39, 0x5a5a5a5a5a5a5a5aull, true},  {102, 0, true},          {104, 0, true},
      {107, 0, true},  {108, 0, true},    {110, 0, true},           {186, 0, true},
      {0xffffffff00000000ull | 110, 0, true},  {111, ~0ull, true},
      {121, pid | 0xdead000000000000ull, true}, {121, 0x7ffffff0, true}, {124, ~0ull, true},
      {124, 0x100000000ull, true},        {0, 7, false},            {24, 0, false},
      {34, 0, false},  {191, 0, false},   {192, 0, false},          {0x420000, 0, false},
      {0xffffffffull, 0, false},          {0x100000000ull, 0, false},
  };
  gLkvStraceConfig.enabled_ = true;
  msemx86_SetSyscallMacrocall();
  gLkvStraceConfig.enabled_ = false;
  EXPECT_EQ(gMsemQuickSyscallEntry, 0u);
  msemx86_SetSyscallMacrocall();
  ASSERT_EQ(gMsemQuickSyscallEntry, reinterpret_cast<uint64_t>(&msemx86_QuickSyscall));
  QuickContext ctx;
  // Nothing pending: CF ZF PF set, DF set, AC among the other bits.
  const FlagsState kState = {0, 0, 0, {1, 0, 1, 0, 0, 1, 0}, 1, 0x40200};
  const uint64_t kRflags = RuntimeFlags(kState);
  ASSERT_EQ(kRflags, 0x40200u | 0x400 | 0x45 | 0x2);
  for (const Case& k : kCases) {
    PutFlags(ctx.get(), kState);
    uint64_t regs[32];
    for (uint32_t r = 0; r < 32; ++r) regs[r] = 0x0101010101010101ull * r ^ 0x8000000000000000ull;
    regs[21] = k.rax;
    regs[24] = k.rdi;
    uint64_t want[32];
    memcpy(want, regs, sizeof want);
    if (k.quick) {
      want[21] = uint64_t(zt_Syscall(k.rax, k.rdi).rax);
      want[15] = kRflags;
      want[26] = want[18] + 2;
    }
    zt_RunQuickSyscall(regs, ctx.get());
    EXPECT_EQ(regs[31], k.quick ? 1u : 2u) << std::hex << k.rax;
    for (uint32_t r = 10; r < 30; ++r)
      EXPECT_EQ(regs[r], want[r]) << "x" << r << " after " << std::hex << k.rax << " " << k.rdi;
  }
}

// R11 of a quick call for each way the flags can stand: nothing pending, a pending logic
// or test code of each width (worked out in the routine) with results on the width's sign
// and zero edges and both parities, and other codes (the runtime's materialiser, reached
// from the routine): each equals what the runtime's pushf gives for the same state. The
// guest state stays as it was, but for a materialised code (cleared, its flags stored).
TEST_F(PassThrough, QuickCallsPutRflagsInR11) {
  msemx86_SetSyscallMacrocall();
  ASSERT_NE(gMsemQuickSyscallEntry, 0u);
  const uint8_t kOld[7] = {1, 1, 0, 1, 1, 0, 1};  // CF SF OF AF before the code
  const FlagsState kStates[] = {
      {0, 0, 0, {0, 0, 0, 0, 0, 0, 0}, 0, 0x200},
      {0, 0, 0, {1, 1, 1, 1, 1, 1, 1}, 1, 0x240300},
      {0, 0, 0, {0, 1, 0, 0, 1, 0, 0}, 0, 0x200},
      {QIR_OCP_LOGIC8, 0x100, 0, {}, 0, 0x200},
      {QIR_OCP_LOGIC8, 0xff80, 0, {}, 0, 0x200},
      {QIR_OCP_LOGIC8, 0x7f, 0, {}, 1, 0x200},
      {QIR_OCP_LOGIC16, 0x10000, 0, {}, 0, 0x200},
      {QIR_OCP_LOGIC16, 0x8001, 0, {}, 0, 0x200},
      {QIR_OCP_LOGIC32, 0, 0, {}, 0, 0x200},
      {QIR_OCP_LOGIC32, 0xffffffff00000000ull, 0, {}, 0, 0x200},
      {QIR_OCP_LOGIC32, 0x80000003, 0, {}, 0, 0x40200},
      {QIR_OCP_LOGIC32, 0x7fffff01, 0, {}, 0, 0x200},
      {QIR_OCP_LOGIC64, 0x8000000000000000ull, 0, {}, 0, 0x200},
      {QIR_OCP_LOGIC64, 0x100000000ull, 0, {}, 1, 0x200},
      {QIR_OCP_LOGIC64, 0, 0, {}, 0, 0x200},
      {QIR_OCP_TEST8, 0xf0, 0x3c, {}, 0, 0x200},
      {QIR_OCP_TEST8, 0xf0, 0x0f, {}, 0, 0x200},
      {QIR_OCP_TEST16, 0x8000, 0xffff, {}, 0, 0x200},
      {QIR_OCP_TEST32, 0xffffffff, 0x80000000, {}, 0, 0x200},
      {QIR_OCP_TEST64, ~0ull, 0x8000000000000007ull, {}, 0, 0x200},
      {QIR_OCP_TEST64, 0xff00, 0x00ff, {}, 0, 0x200},
      {QIR_OCP_ADD32, 0, 1, {}, 0, 0x200},
      {QIR_OCP_SUB64, 0x7fffffffffffffffull, 0xffffffffffffffffull, {}, 1, 0x200},
      {QIR_OCP_CMP8, 0x10, 0x21, {}, 0, 0x40200},
      {QIR_OCP_X86_INC32, 0, 0, {}, 0, 0x200},
      {QIR_OCP_X86_ADC64, 5, 4, {}, 0, 0x200},
      {QIR_OCP_X86_SHL16, 0x4000, 2, {}, 0, 0x200},
  };
  QuickContext ctx;
  for (FlagsState f : kStates) {
    if (f.code != 0) memcpy(f.bytes, kOld, sizeof kOld);
    const uint64_t want = RuntimeFlags(f);
    const bool inRoutine = f.code == 0 || (f.code >= QIR_OCP_LOGIC8 && f.code <= QIR_OCP_LOGIC64) ||
                           (f.code >= QIR_OCP_TEST8 && f.code <= QIR_OCP_TEST64);
    // The guest state afterwards: as it was, or with the code materialised.
    msem_GuestContext* c = msem_CurrentContext();
    const msem_GuestContext saved = *c;
    PutFlags(c, f);
    if (!inRoutine) msemx86_GetFullFlags();
    msem_GuestContext after = *c;
    *c = saved;
    PutFlags(ctx.get(), f);
    if (!inRoutine) ctx.get()->flags_arg1_ = ctx.get()->flags_arg2_ = 0;  // the routine stores them
    uint64_t regs[32];
    for (uint32_t r = 0; r < 32; ++r) regs[r] = 0x0101010101010101ull * r ^ 0x8000000000000000ull;
    regs[21] = 110;  // getppid
    regs[19] = f.arg1;
    regs[20] = f.arg2;
    zt_RunQuickSyscall(regs, ctx.get());
    msem_GuestContext* q = ctx.get();
    EXPECT_EQ(regs[31], 1u) << "code " << f.code << " arg1 " << std::hex << f.arg1;
    EXPECT_EQ(regs[15], want) << "code " << f.code << " arg1 " << std::hex << f.arg1 << " arg2 " << f.arg2;
    EXPECT_EQ(regs[21], uint64_t(getppid()));
    for (uint32_t r = 10; r < 30; ++r) {
      if (r != 15 && r != 21 && r != 26) {
        EXPECT_EQ(regs[r], r == 19 ? f.arg1 : r == 20 ? f.arg2 : 0x0101010101010101ull * r ^ 0x8000000000000000ull)
            << "x" << r << " code " << f.code;
      }
    }
    EXPECT_EQ(q->flags_opcode_, after.flags_opcode_) << "code " << f.code;
    EXPECT_EQ(q->flags_arg1_, after.flags_arg1_) << "code " << f.code;
    EXPECT_EQ(q->flags_arg2_, after.flags_arg2_) << "code " << f.code;
    for (int b = 0; b < 7; ++b) EXPECT_EQ(q->flagByte(b), after.flagByte(b)) << "code " << f.code << " byte " << b;
  }
}

}  // namespace
