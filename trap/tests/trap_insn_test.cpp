// Decoding of faulting loads and stores, checked against the CPU: every form faults on an
// inaccessible page and the address recomputed from the registers must be the one the
// kernel reports; run on writable zeroed memory, the bytes a form changes are its store size.
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "tests/support/zt_child.h"
#include "trap/trap_insn.h"

extern "C" {
#define ZT_CASES(X)                                                                          \
  X(LdrImm, 0) X(LdrbMax, 0) X(StrhImm, 0) X(StrWImm, 0) X(LdurNeg, 0) X(SturX, 0)            \
  X(StrPre, 0) X(LdrPost, 0) X(StrbPost, 0) X(StrRegLsl, 24) X(LdrRegUxtw, 0xFFFFFFFF00000018) \
  X(LdrRegSxtw, 0x12345678FFFFFFF8) X(StrhReg, 0x31) X(StrQImm, 0) X(StrQReg, 24) X(StrDImm, 0) \
  X(StrSUnscaled, 0) X(LdrQImm, 0) X(StpX, 0) X(StpWNeg, 0) X(LdpPost, 0) X(StpPre, 0)        \
  X(StpQ, 0) X(StpD, 0) X(Ldxr, 0) X(Ldar, 0) X(Stlr, 0) X(Stlrh, 0) X(Stxr, 0) X(Stxp, 0)    \
  X(Casal, 0) X(Casb, 0) X(Ldaddal, 0) X(SwpW, 0) X(St1One, 0) X(St1Two, 0) X(St1D8, 0)        \
  X(St4, 0) X(Ld1Lane, 0) X(St1LaneD, 0) X(St1LaneB, 0) X(St2LaneH, 0) X(St1Post, 0)         \
  X(Ldpsw, 0) X(Ld1Two, 0) X(Ld1r, 0) X(Ldrsw, 0) X(LdurQ, 0) X(LdrhReg, 6)
#define ZT_DECLARE(n, i) void zt_##n(uint8_t* base, uint64_t index);
ZT_CASES(ZT_DECLARE)
}

namespace {

struct Case {
  const char* name;
  void (*fn)(uint8_t*, uint64_t);
  uint64_t index;
};
#define ZT_ROW(n, i) {#n, zt_##n, uint64_t(i)},
const Case kCases[] = {ZT_CASES(ZT_ROW)};

// The form under test: the instruction before the function's ret.
uint32_t FormWord(const Case& c) {
  const auto* p = reinterpret_cast<const uint32_t*>(c.fn);
  while (*p != 0xd65f03c0u) ++p;
  return p[-1];
}

struct Fault {
  uint32_t word;
  uint64_t reported;
  uint64_t recomputed;
  bool decoded;
};
std::vector<Fault>* gFaults;

void OnSegv(int, siginfo_t* si, void* ucv) {
  auto* uc = static_cast<ucontext_t*>(ucv);
  uint64_t regs[32];
  memcpy(regs, uc->uc_mcontext.regs, 31 * 8);
  regs[31] = uc->uc_mcontext.sp;
  const uint32_t word = *reinterpret_cast<const uint32_t*>(uc->uc_mcontext.pc);
  Fault f{word, uint64_t(si->si_addr), 0, false};
  f.decoded = trap_AccessAddressOfWord(word, regs, &f.recomputed);
  gFaults->push_back(f);
  uc->uc_mcontext.pc += 4;
}

TEST(TrapInsn, RecomputedAddressIsTheFaultAddress) {
  const size_t size = 64 * 1024;
  auto* region = static_cast<uint8_t*>(
      mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(region, MAP_FAILED);
  struct sigaction sa = {}, old;
  sa.sa_sigaction = OnSegv;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &sa, &old);
  std::vector<Fault> faults;
  gFaults = &faults;
  for (const Case& c : kCases) {
    faults.clear();
    c.fn(region + size / 2, c.index);
    ASSERT_FALSE(faults.empty()) << c.name;
    for (const Fault& f : faults) {
      EXPECT_TRUE(f.decoded) << c.name;
      EXPECT_EQ(f.recomputed, f.reported) << c.name << std::hex << " word 0x" << f.word;
    }
  }
  sigaction(SIGSEGV, &old, nullptr);
  munmap(region, size);
}

TEST(TrapInsn, StoreSizeIsTheBytesTheCpuWrites) {
  const size_t size = 64 * 1024;
  auto* mem = static_cast<uint8_t*>(
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  for (const Case& c : kCases) {
    memset(mem, 0, size);
    c.fn(mem + size / 2, c.index);
    uint32_t changed = 0;
    for (size_t i = 0; i < size; ++i) changed += mem[i] != 0;
    EXPECT_EQ(trap_StoreSizeOfWord(FormWord(c)), changed) << c.name;
  }
  munmap(mem, size);
}

// The bytes a form reads, against the CPU: with its access ending at the last byte of a
// readable page it runs, one byte later it faults on the inaccessible page after. The
// exclusive, ordered and atomic forms are left out: they fault on an unaligned address
// before any page is reached.
TEST(TrapInsn, LoadSizeIsTheBytesTheCpuReads) {
  const size_t page = 4096;
  auto* mem = static_cast<uint8_t*>(mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  uint8_t* const end = mem + 2 * page;
  mprotect(end, 2 * page, PROT_NONE);
  struct sigaction sa = {}, old;
  sa.sa_sigaction = OnSegv;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &sa, &old);
  std::vector<Fault> faults;
  gFaults = &faults;
  const std::string unaligned[] = {"Ldxr", "Ldar", "Stlr", "Stlrh", "Stxr", "Stxp", "Casal", "Casb", "Ldaddal", "SwpW"};
  int measured = 0;
  for (const Case& c : kCases) {
    const uint32_t w = FormWord(c), n = trap_LoadSizeOfWord(w);
    bool skip = trap_StoreSizeOfWord(w) != 0;
    for (const auto& u : unaligned) skip |= u == c.name;
    if (skip) {
      EXPECT_TRUE(trap_StoreSizeOfWord(w) != 0 || n != 0) << c.name;
      continue;
    }
    ASSERT_NE(n, 0u) << c.name;
    // Where the form reads relative to its base: its fault address deep in the closed pages.
    faults.clear();
    c.fn(end + page, c.index);
    ASSERT_EQ(faults.size(), 1u) << c.name;
    const int64_t offset = int64_t(faults[0].reported) - int64_t(uintptr_t(end + page));
    faults.clear();
    c.fn(end - n - offset, c.index);
    EXPECT_TRUE(faults.empty()) << c.name << ": " << n << " bytes ending at the page end";
    faults.clear();
    c.fn(end - n - offset + 1, c.index);
    EXPECT_EQ(faults.size(), 1u) << c.name << ": " << n << " bytes one past the page end";
    ++measured;
  }
  EXPECT_GE(measured, 12);
  sigaction(SIGSEGV, &old, nullptr);
  munmap(mem, 4 * page);
}

TEST(TrapInsn, FormPredicates) {
  const std::string multi[] = {"StpX", "StpWNeg", "LdpPost", "StpPre", "StpQ", "StpD",
                               "Casal", "Casb", "Ldaddal", "SwpW", "Ldpsw"};
  const std::string ordered[] = {"Ldar", "Stlr", "Stlrh"};
  for (const Case& c : kCases) {
    const uint32_t w = FormWord(c);
    bool m = false, o = false;
    for (const auto& n : multi) m |= n == c.name;
    for (const auto& n : ordered) o |= n == c.name;
    EXPECT_EQ(trap_IsMultiAccess(w), m) << c.name;
    EXPECT_EQ(trap_IsOrderedAccess(w), o) << c.name;
    EXPECT_EQ(trap_IsStorePairPreIndex64(w), std::string(c.name) == "StpPre") << c.name;
  }
}

TEST(TrapInsn, UnknownInstructionIsFatal) {
  zt_ChildResult r = zt_RunChild([] { trap_StoreSizeOfWord(0xd503201f); });
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("trap_GetFaultStoreSize: Unknown oper class, oper 0xd503201f"),
            std::string::npos)
      << r.out;
}

TEST(TrapInsn, SynchronousOrAsynchronous) {
  constexpr int32_t kMarker = kTrapQueuedSignalMarker;
  struct Row {
    int32_t signo, errno_, code;
    bool sync;
    int32_t errnoAfter;
  } rows[] = {
      {SIGSEGV, 0, SEGV_MAPERR, true, 0},     // a fault
      {SIGSEGV, 0, SI_USER, false, 0},        // kill
      {SIGSEGV, 0, SI_QUEUE, false, 0},       // sigqueue
      {SIGSEGV, kMarker, SEGV_MAPERR, false, 0},  // queued by the guest as a fault
      {SIGBUS, kMarker, BUS_ADRALN, false, 0},
      {SIGTRAP, 0, TRAP_BRKPT, true, 0},
      {SIGSYS, 0, 1, true, 0},
      {SIGFPE, 0, FPE_INTDIV, true, 0},
      {SIGILL, 0, ILL_ILLOPC, true, 0},
      {SIGCHLD, 0, CLD_EXITED, false, 0},     // kernel-made, not a trap
      {SIGUSR1, kMarker, 1, false, kMarker},  // the marker only means something on faults
      {SIGVTALRM, 0, SI_KERNEL, false, 0},
      {70, 0, 1, true, 0},
  };
  for (const Row& r : rows) {
    int32_t e = r.errno_;
    EXPECT_EQ(trap_IsSynchronousSignal(r.signo, &e, r.code), r.sync) << r.signo << "/" << r.code;
    EXPECT_EQ(e, r.errnoAfter) << r.signo;
  }
}

}  // namespace
