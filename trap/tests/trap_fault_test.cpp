// Guest faults in real translated code: x86 code translated by the test harness runs through
// the dispatcher with the runtime's host signal handler installed; a fault must come back as
// the guest instruction that made it, with the address the guest used.
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <map>
#include <string>

#include "tests/support/zt_test.h"

#include "cache/tc_dispatch.h"
#include "cache/tc_events.h"
#include "cache/tc_gate.h"
#include "cache/tc_table.h"
#include "cache/tests/tc_fixture.h"
#include "cache/tests/zt_dispatch_run.h"
#include "defs/trap_cpu.h"
#include "defs/trap_ldstoverflow.h"
#include "engine/trap_signal.h"
#include "lkv/tests/zt_sigstate.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "tests/support/zt_block.h"
#include "tests/support/zt_child.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_TcEnvironment);

constexpr uint64_t kGuest = kZtTcGuest;
constexpr uint64_t kStop = 0x10fff000;
constexpr uint64_t kNoAccess = kGuest + 0x90000;  // an inaccessible guest page

std::map<uint64_t, uint32_t> gTraceLength;
int gInterpretedAt;

void Put(uint64_t at, std::initializer_list<uint8_t> bytes) {
  memcpy(zt_TcGuestMemory() + (at - kGuest), bytes.begin(), bytes.size());
  // jmp kStop after the bytes.
  const uint64_t j = at + bytes.size();
  const int32_t rel = int32_t(kStop - (j + 5));
  uint8_t b[5] = {0xe9};
  memcpy(b + 1, &rel, 4);
  memcpy(zt_TcGuestMemory() + (j - kGuest), b, 5);
  gTraceLength[at] = uint32_t(bytes.size() + 5);
}

// A thread block in shared memory, so that what a child's run leaves there stays visible.
HostStack_t* SharedBlock() {
  static HostStack_t* b = [] {
    void* p = mmap(nullptr, 2 * kHostStackBlockSize, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto* blk = reinterpret_cast<HostStack_t*>(
        (uintptr_t(p) + kHostStackBlockSize - 1) & ~uintptr_t(kHostStackBlockSize - 1));
    lkv_InstallThreadObjects();
    HostStack_t::initializeStack(blk, nullptr, 0);
    blk->signal_state_ = zt_SigState();  // shared as well
    return blk;
  }();
  return b;
}
HostStack_t* PrivateBlock() {
  static HostStack_t* b = [] {
    auto* blk = reinterpret_cast<HostStack_t*>(zt_MapBlock());
    lkv_InstallThreadObjects();
    HostStack_t::initializeStack(blk, nullptr, 0);
    return blk;
  }();
  return b;
}
msem_ThreadArea* AreaOf(HostStack_t* b) {
  return reinterpret_cast<msem_ThreadArea*>(reinterpret_cast<uint8_t*>(b) + MSEM_BLOCK_CONTEXT);
}
tc_InternalEvents* EventsOf(HostStack_t* b) { return tc_EventsOf(b->signal_state_); }

}  // namespace

// The translation driver as far as these tests need it; a thread sent to interpretation
// stops here instead.
extern "C" uint64_t zor_LookupOrTranslate() {
  msem_ThreadArea* ta = msem_CurrentThreadArea();
  const uint64_t rip = ta->context_.rip_;
  if (ta->interpret_) {
    gInterpretedAt = int(rip - kGuest);
    return reinterpret_cast<uint64_t>(&zt_DispatcherStop);
  }
  if (rip == kStop) return reinterpret_cast<uint64_t>(&zt_DispatcherStop);
  if (const uint64_t host = tc_TableLookup(rip, tc_CurrentMode())) return host;
  auto it = gTraceLength.find(rip);
  if (it == gTraceLength.end()) return 0;
  tc_LeaveTranslatedMode();
  static zt_TcTrace t;
  const bool ok = t.Translate(rip, it->second);
  if (ok) t.Install(0, tc_CurrentMode());
  tc_EnterTranslatedMode();
  return ok ? tc_TableLookup(rip, tc_CurrentMode()) : 0;
}

extern "C" void zor_HandleNoTranslation() {
  ADD_FAILURE() << "no translation at 0x" << std::hex << msem_CurrentContext()->rip_;
  msem_CurrentContext()->rip_ = kStop;
}

namespace {

class TranslatedFault : public zt::Test {
 protected:
  void SetUp() override {
    zt_TcGuestMemory();
    trap_ProbeCpuExtensions();
    gTraceLength.clear();
    gInterpretedAt = -1;
    trap_ClearLdStOverflow();
    area_ = new zt_TcArea;
    mprotect(reinterpret_cast<void*>(kNoAccess), 0x1000, PROT_NONE);
    trap_InstallHostHandlers();
  }
  void TearDown() override {
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
    signal(SIGILL, SIG_DFL);
    mprotect(reinterpret_cast<void*>(kNoAccess), 0x1000, PROT_READ | PROT_WRITE);
    delete area_;
  }
  static void Run(HostStack_t* b, uint64_t rip) {
    msem_GuestContext* c = &AreaOf(b)->context_;
    for (int r = 0; r < 16; ++r) c->gpr_[r] = 0x1000 * uint64_t(r + 1);
    c->gpr_[4] = kGuest + 0x80000;
    c->rip_ = rip;
    zt_RunDispatcher(c);
  }
  zt_TcArea* area_;
};

std::string Hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

TEST_F(TranslatedFault, LoadFaultBecomesTheGuestInstructionsFault) {
  const uint64_t at = kGuest + 0x1000;
  Put(at, {0x48, 0x83, 0xc1, 0x05, 0x48, 0x8b, 0x03});  // add $5,%rcx; mov (%rbx),%rax
  HostStack_t* b = SharedBlock();
  memset(EventsOf(b), 0, sizeof(tc_InternalEvents));
  const zt_ChildResult r = zt_RunChild([b] {
    msem_GuestContext* c = &AreaOf(b)->context_;
    for (int i = 0; i < 16; ++i) c->gpr_[i] = 0x1000 * uint64_t(i + 1);
    c->gpr_[3] = kNoAccess + 0x18;
    c->gpr_[4] = kGuest + 0x80000;
    c->rip_ = at;
    zt_RunDispatcher(c);
  });
  // The event handler turns the kept fault into the guest's SIGSEGV; without a guest
  // handler it ends the process.
  EXPECT_NE(r.out.find("Killed by SIGSEGV at 0x" + Hex(at + 4) + ", addr 0x" + Hex(kNoAccess + 0x18)),
            std::string::npos) << r.out;
  tc_InternalEvents* ev = EventsOf(b);
  EXPECT_EQ(ev->sync_fault_, 0);
  int32_t signo;
  uint64_t addr;
  memcpy(&signo, ev->sync_fault_info_, 4);
  memcpy(&addr, ev->sync_fault_info_ + 16, 8);
  EXPECT_EQ(signo, SIGSEGV);
  EXPECT_EQ(addr, kNoAccess + 0x18);
  EXPECT_NE(ev->sync_fault_access_, 2);  // a read
  msem_GuestContext* c = &AreaOf(b)->context_;
  // The guest state is that of the faulting instruction: the add before it is done.
  EXPECT_EQ(c->rip_, at + 4);
  EXPECT_EQ(c->gpr_[1], 0x2000u + 5);
  EXPECT_EQ(c->gpr_[0], 0x1000u);
}

TEST_F(TranslatedFault, AtomicFaultGoesToInterpretation) {
  if (!(gTrapHostFeatures & kTrapHostFeatureLse)) GTEST_SKIP() << "no inline atomics here";
  const uint64_t at = kGuest + 0x2000;
  Put(at, {0xf0, 0x48, 0x0f, 0xc1, 0x03});  // lock xadd %rax,(%rbx)
  HostStack_t* b = PrivateBlock();
  msem_GuestContext* c = &AreaOf(b)->context_;
  for (int i = 0; i < 16; ++i) c->gpr_[i] = 0x1000 * uint64_t(i + 1);
  c->gpr_[3] = kNoAccess + 0x40;
  c->gpr_[4] = kGuest + 0x80000;
  c->rip_ = at;
  zt_RunDispatcher(c);
  EXPECT_EQ(gInterpretedAt, int(at - kGuest));
  EXPECT_EQ(AreaOf(b)->interpret_, 1);
  AreaOf(b)->interpret_ = 0;
  EXPECT_EQ(b->signal_state_->pending_, 0u);  // no guest signal the CPU would not raise
  EXPECT_EQ(EventsOf(b)->sync_fault_, 0);
}

TEST_F(TranslatedFault, OverflowedAddr32AccessIsTranslatedAgain) {
  const uint64_t at = kGuest + 0x3000;
  Put(at, {0x67, 0x8b, 0x04, 0x0b});  // mov (%ebx,%ecx),%eax
  const uint32_t value = 0x5a5a1234;
  memcpy(zt_TcGuestMemory() + 0x100, &value, 4);
  HostStack_t* b = PrivateBlock();
  msem_GuestContext* c = &AreaOf(b)->context_;
  for (int i = 0; i < 16; ++i) c->gpr_[i] = 0x1000 * uint64_t(i + 1);
  c->gpr_[3] = 0xF0000000;  // ebx + ecx wraps to kGuest + 0x100 at 32 bits
  c->gpr_[1] = 0x20000100;
  c->gpr_[4] = kGuest + 0x80000;
  c->rip_ = at;
  zt_RunDispatcher(c);
  EXPECT_EQ(gZtDispatchOut.x[18], kStop);
  EXPECT_TRUE(trap_LdStOverflowInRange(at, at));
  EXPECT_EQ(gZtDispatchOut.x[21], value);  // rax's host register: what the guest's CPU loads
  EXPECT_EQ(b->signal_state_->pending_, 0u);
}

}  // namespace
