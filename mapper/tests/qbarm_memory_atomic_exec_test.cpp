// LOCK-prefixed x86 instructions translated by the front end, mapped and run by several
// threads on shared counters: the totals must be exact. The front end takes the route the
// runtime takes (inline large-system atomics when the host has them, else the exclusive-loop
// routines), decided by the host feature word that the runtime's own probe fills; ctest runs
// this program once on a CPU with those atomics and once on one without.
#include <signal.h>
#include <string.h>
#include <sys/auxv.h>
#include <ucontext.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/qfx86_frontend.h"
#include "mapper/qbarm_memory.h"
#include "mapper/qbarm_state.h"
#include "mapper/tests/zt_translate.h"
#include "msem/msem_atomic.h"
#include "qlibc/qlibc_crt.h"
#include "tests/support/zt_block.h"
#include "tests/support/zt_child.h"
#include "trap/trap_cpu.h"

namespace {

constexpr uint64_t kCodeAddr = 0x401000;

// The auxiliary vector as the kernel passed it: the test program is started by the C
// library, so the runtime's probe is pointed at it here.
qlibc_AuxvEntry* const kAuxv = qlibc_CrtFindAuxv(environ);

bool HostHasLse() { return (getauxval(AT_HWCAP) & HWCAP_ATOMICS) != 0; }

enum class Route { kInline, kRoutines };

// x86 code, as the host assembler encodes it (objdump -M intel in the comments).
const std::vector<uint8_t> kCounters = {
    0xf0, 0x48, 0x01, 0x37,              // lock add qword [rdi], rsi
    0xf0, 0x0f, 0xc1, 0x57, 0x08,        // lock xadd dword [rdi+8], edx
    0x66, 0xf0, 0x29, 0x4f, 0x10,        // lock sub word [rdi+16], cx
    0xf0, 0x48, 0xff, 0x47, 0x40,        // lock inc qword [rdi+64]
};
const std::vector<uint8_t> kCas = {
    0xf0, 0x48, 0x0f, 0xb1, 0x4f, 0x18,  // lock cmpxchg qword [rdi+24], rcx
};
const std::vector<uint8_t> kXchg = {
    0x87, 0x47, 0x20,                    // xchg dword [rdi+32], eax
};
const std::vector<uint8_t> kMisaligned = {
    0xf0, 0x48, 0x01, 0x77, 0x29,        // lock add qword [rdi+41], rsi
};

struct Counters {
  uint64_t add_;      // +0
  uint64_t xadd_;     // +8 (32-bit counter, upper half must stay)
  uint64_t sub_;      // +16 (16-bit counter)
  uint64_t cas_;      // +24
  uint64_t lock_;     // +32 (32-bit spin lock word)
  uint8_t pad_[8];    // +40: a 64-bit counter at +41
  uint64_t tail_;     // +48
  uint64_t plain_;    // +56: changed only under the spin lock
  uint64_t inc_;      // +64
};
static_assert(offsetof(Counters, inc_) == 64);

void SetRoute(Route route) {
  // The runtime's probe of the host, then what the front end reads of it.
  qlibc_auxv = kAuxv;
  trap_ProbeCpuExtensions();
  if (route == Route::kRoutines) gTrapHostFeatures &= ~uint32_t(kTrapHostFeatureLse);
}

// One translation of a piece of x86 code, on a translator (code area and thread block) of
// its own, so that each thread runs its own copy on its own guest state.
struct Program {
  std::unique_ptr<qir_Block> block_{new qir_Block};
  zt_Translator t_;
  uint32_t inlineAtomics_ = 0, atomicCalls_ = 0;

  Program(const std::vector<uint8_t>& code, Route route) {
    // After the translator's own probe of the host: the route this translation takes.
    SetRoute(route);
    qfx86_InitHandlerTable();
    qir_Block* b = block_.get();
    qir_ResetBlock(b);
    b->liveOutFlags_ = kQirX86Flags;
    b->guestStart_ = kCodeAddr;
    b->flat_ = 1;
    qfx86_Context ctx{};
    ctx.block_ = b;
    ctx.modeFlags_ = QFX86_MODE_FLAT;
    ctx.callCounter_ = 1;
    qfx86_X87InitCache(&ctx);
    uint8_t mask[16] = {};
    size_t pos = 0;
    while (pos < code.size()) {
      qfx86_DecodedInsn insn{};
      qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
      qfx86_DecodeInstruction(&insn, &code[pos], uint32_t(code.size() - pos));
      ctx.insnAddr_ = kCodeAddr + pos;
      const uint32_t from = b->operCount_;
      qfx86_TranslateInstruction(b, &ctx, &insn, false, mask);
      for (uint32_t i = from; i < b->operCount_; ++i) b->opers_[i].guestAddr_ = ctx.insnAddr_;
      pos += insn.length ? insn.length : 1;
    }
    const uint32_t from = b->operCount_;
    qir_Emit1(b, QIR_JMP, qir_MakeCodeLiteral(b, kCodeAddr + pos), kQirNoArg);
    qir_Emit1(b, QIR_END, kQirNoArg, kQirNoArg);
    for (uint32_t i = from; i < b->operCount_; ++i) b->opers_[i].guestAddr_ = kCodeAddr + pos;
    EXPECT_EQ(qir_BlockFailures(b), 0u);
    for (const qir_Oper& o : qir_LiveOpers(b)) {
      if (o.opcode_ >= QIR_ATOMIC_RES_8 && o.opcode_ <= QIR_ATOMIC_ARG_64) ++inlineAtomics_;
      const uint64_t id = qir_GetArgValue(b, o.op1_);
      if (o.opcode_ == QIR_MCALL &&
          ((id >= uint64_t(kMsemAtomicFirst) && id <= uint64_t(kMsemAtomicLast)) ||
           (id >= uint64_t(kMsemLockCmpxchgFirst) && id <= uint64_t(kMsemLockCmpxchgLast))))
        ++atomicCalls_;
    }
    EXPECT_EQ(t_.Translate(b, nullptr), kQbarmMapOk);
  }
  Route route() const { return inlineAtomics_ ? Route::kInline : Route::kRoutines; }
  // Runs from the block's start with rdi = counters and the given registers.
  zt_TranslatedRun run(Counters* c, uint64_t rax, uint64_t rcx, uint64_t rdx, uint64_t rsi) {
    uint64_t gpr[16] = {};
    gpr[QIR_QG_RAX] = rax;
    gpr[QIR_QG_RCX] = rcx;
    gpr[QIR_QG_RDX] = rdx;
    gpr[QIR_QG_RSI] = rsi;
    gpr[QIR_QG_RDI] = uintptr_t(c);
    return t_.Run(gpr, kCodeAddr);
  }
};
constexpr uint32_t kXRax = 21, kXRdx = 22;

constexpr int kThreads = 4;
constexpr int kIterations = 1500;

// The work of one thread: its own translations of every piece, run kIterations times.
struct Worker {
  Counters* c_;
  bool misaligned_;
  std::unique_ptr<Program> counters_, cas_, xchg_, misaligned_prog_;
  bool xaddSeen_ = true;  // every xadd returned an old value below the final total
  Route routes_[4];

  static void Body(void* p) {
    Worker* w = static_cast<Worker*>(p);
    for (int i = 0; i < kIterations; ++i) {
      const zt_TranslatedRun r = w->counters_->run(w->c_, 0, 1, 1, 1);
      if (uint32_t(r.frame.xOut[kXRdx]) >= uint32_t(kThreads * kIterations)) w->xaddSeen_ = false;
      // A compare-and-swap loop driven from here: retry with the value the failure returned.
      uint64_t expected = __atomic_load_n(&w->c_->cas_, __ATOMIC_RELAXED);
      for (;;) {
        const uint64_t seen = w->cas_->run(w->c_, expected, expected + 1, 0, 0).frame.xOut[kXRax];
        if (seen == expected) break;
        expected = seen;
      }
      // A spin lock taken with xchg guards a plain increment.
      while (uint32_t(w->xchg_->run(w->c_, 1, 0, 0, 0).frame.xOut[kXRax]) != 0) {
      }
      w->c_->plain_ = w->c_->plain_ + 1;
      __atomic_store_n(reinterpret_cast<uint32_t*>(&w->c_->lock_), 0u, __ATOMIC_RELEASE);
      if (w->misaligned_) w->misaligned_prog_->run(w->c_, 0, 0, 0, 1);
    }
  }
};

void Hammer(Route route) {
  SetRoute(route);
  alignas(64) static Counters c;
  memset(&c, 0, sizeof c);
  c.xadd_ = 0xAAAAAAAA00000000ull;
  c.sub_ = 0xBBBBBBBBBBBB0000ull;
  c.tail_ = 0x5555555555555500ull;  // its low byte is the misaligned counter's top byte
  // Misaligned operands are atomic only on the routine route (the inline instructions fault).
  const bool misaligned = route == Route::kRoutines;
  std::unique_ptr<Worker> workers[kThreads];
  for (auto& w : workers) {
    w.reset(new Worker{&c, misaligned, {}, {}, {}, {}, true, {}});
    w->counters_.reset(new Program(kCounters, route));
    w->cas_.reset(new Program(kCas, route));
    w->xchg_.reset(new Program(kXchg, route));
    w->misaligned_prog_.reset(new Program(kMisaligned, route));
    const Program* p[4] = {w->counters_.get(), w->cas_.get(), w->xchg_.get(), w->misaligned_prog_.get()};
    for (const Program* q : p) {
      // The route is the one the feature word asks for, and nothing mixes the two.
      EXPECT_EQ(q->route(), route);
      EXPECT_EQ(q->inlineAtomics_ == 0, q->atomicCalls_ != 0);
    }
  }
  zt_BlockThread threads[kThreads];
  for (int i = 0; i < kThreads; ++i) zt_StartThreadOnBlock(&threads[i], &Worker::Body, workers[i].get());
  for (zt_BlockThread& t : threads) zt_JoinThreadOnBlock(&t);

  const uint64_t n = uint64_t(kThreads) * kIterations;
  EXPECT_EQ(c.add_, n);
  EXPECT_EQ(c.xadd_, 0xAAAAAAAA00000000ull | n);
  EXPECT_EQ(c.sub_, 0xBBBBBBBBBBBB0000ull | uint16_t(0 - n));
  EXPECT_EQ(c.inc_, n);
  EXPECT_EQ(c.cas_, n);
  EXPECT_EQ(c.plain_, n);
  EXPECT_EQ(uint32_t(c.lock_), 0u);
  uint64_t mis;
  memcpy(&mis, c.pad_ + 1, 8);
  EXPECT_EQ(mis, misaligned ? n : 0u);
  EXPECT_EQ(c.tail_ >> 8, 0x0055555555555555ull);
  for (auto& w : workers) EXPECT_TRUE(w->xaddSeen_);
}

class AtomicExec : public ::testing::Test {
 protected:
  void TearDown() override { gTrapHostFeatures = 0; }
};

// The route the runtime would take on this host, asserted against the C library's view of
// the host's capabilities.
TEST_F(AtomicExec, ThreadsOnTheHostsRoute) {
  SetRoute(Route::kInline);
  const bool lse = (gTrapHostFeatures & kTrapHostFeatureLse) != 0;
  ASSERT_EQ(lse, HostHasLse());
  printf("host atomics: %s\n", lse ? "LSE (inline atomic instructions)" : "none (exclusive-loop routines)");
  Hammer(lse ? Route::kInline : Route::kRoutines);
}

// The routine route runs on every host.
TEST_F(AtomicExec, ThreadsOnTheRoutineRoute) { Hammer(Route::kRoutines); }

// The known limitation of the inline route: x86 allows a LOCK operand that is not naturally
// aligned, the LSE instructions fault on it. The fault lands on the atomic instruction that
// the fault site names, where the trap side can tell it apart from other accesses.
TEST_F(AtomicExec, MisalignedInlineAtomicFaultsAtItsFaultSite) {
  if (!HostHasLse()) GTEST_SKIP() << "no inline atomics on this host";
  SetRoute(Route::kInline);
  static std::unique_ptr<Program> p;
  p.reset(new Program(kMisaligned, Route::kInline));
  ASSERT_EQ(p->route(), Route::kInline);
  const zt_ChildResult r = zt_RunChild([] {
    struct sigaction sa {};
    sa.sa_flags = SA_SIGINFO;
    sa.sa_sigaction = [](int sig, siginfo_t*, void* uc) {
      const uint64_t pc = static_cast<ucontext_t*>(uc)->uc_mcontext.pc;
      const uint8_t* code = p->t_.code_;
      const uint32_t offset = uint32_t(pc - uintptr_t(code));
      uint32_t word;
      memcpy(&word, code + offset, 4);
      const rgnacq_CompiledRegion& img = p->t_.image_;
      const auto* cc = reinterpret_cast<const qbarm_CompCodeEntry*>(
          reinterpret_cast<const uint8_t*>(&img) + img.compCodeOffset_);
      bool site = false;
      for (uint32_t i = 0; i < img.compCodeCount_; ++i)
        site |= cc[i].mainOffset_ == offset && cc[i].guestAddr_ == kCodeAddr;
      printf("signal %d, atomic word %d, fault site %d\n", sig, qbarm_IsInlineAtomicWord(word) ? 1 : 0,
             site ? 1 : 0);
      fflush(stdout);
      _exit(3);
    };
    sigaction(SIGBUS, &sa, nullptr);
    sigaction(SIGSEGV, &sa, nullptr);
    alignas(16) static Counters c;
    p->run(&c, 0, 0, 0, 1);
    printf("no fault\n");
  });
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_EQ(r.out, "signal " + std::to_string(SIGBUS) + ", atomic word 1, fault site 1\n");
}

}  // namespace
