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

#include "tests/support/zt_test.h"

#include "defs/trap_cpu.h"
#include "frontend/qfx86_frontend.h"
#include "mapper/qbarm_memory.h"
#include "mapper/qbarm_state.h"
#include "mapper/tests/zt_translate.h"
#include "msem/msem_atomic.h"
#include "qlibc/qlibc_crt.h"
#include "tests/support/zt_block.h"
#include "tests/support/zt_child.h"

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
// Each thread sets, complements twice and clears its own bit (edx) of one shared dword,
// the old bit of each step kept in r8b .. r11b.
const std::vector<uint8_t> kBits = {
    0xf0, 0x0f, 0xab, 0x57, 0x48,        // lock bts dword [rdi+72], edx
    0x41, 0x0f, 0x92, 0xc0,              // setc r8b
    0xf0, 0x0f, 0xbb, 0x57, 0x48,        // lock btc dword [rdi+72], edx
    0x41, 0x0f, 0x92, 0xc1,              // setc r9b
    0xf0, 0x0f, 0xbb, 0x57, 0x48,        // lock btc dword [rdi+72], edx
    0x41, 0x0f, 0x92, 0xc2,              // setc r10b
    0xf0, 0x0f, 0xb3, 0x57, 0x48,        // lock btr dword [rdi+72], edx
    0x41, 0x0f, 0x92, 0xc3,              // setc r11b
};
// The register pairs' compare-and-swap, always a runtime routine: aligned, and 8 bytes at
// +139, across a cache line, on the unaligned-atomic lock. 16 bytes at +120 are not 16-byte
// aligned, which CMPXCHG16B refuses with #GP.
const std::vector<uint8_t> kCas8b = {0xf0, 0x0f, 0xc7, 0x4f, 0x50};            // lock cmpxchg8b [rdi+80]
const std::vector<uint8_t> kCas8bOdd = {0xf0, 0x0f, 0xc7, 0x8f, 0x8b, 0, 0, 0};  // lock cmpxchg8b [rdi+139]
const std::vector<uint8_t> kCas16b = {0xf0, 0x48, 0x0f, 0xc7, 0x4f, 0x60};     // lock cmpxchg16b [rdi+96]
const std::vector<uint8_t> kCas16bOdd = {0xf0, 0x48, 0x0f, 0xc7, 0x4f, 0x78};  // lock cmpxchg16b [rdi+120]
// A dword across the cache-line boundary at +192.
const std::vector<uint8_t> kLineCross = {0xf0, 0x01, 0xb7, 0xbe, 0x00, 0x00, 0x00};  // lock add [rdi+190], esi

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
  uint32_t bits_;     // +72: bit i belongs to thread i
  uint32_t pad76_;
  uint64_t cas8b_;    // +80
  uint8_t pad88_[8];
  uint64_t cas16b_[2];  // +96: low half the count, high half its complement
  uint8_t pad112_[8];   // a 128-bit counter at +120 across the line at +128
  uint8_t pad120_[64];  // and a 64-bit counter at +139
  uint8_t pad184_[16];  // a dword counter at +190 across the line at +192
};
static_assert(offsetof(Counters, inc_) == 64 && offsetof(Counters, cas16b_) == 96);
static_assert(sizeof(Counters) == 200);

void SetRoute(Route route) {
  // The runtime's probe of the host, then what the front end reads of it.
  qlibc_auxv = kAuxv;
  trap_ProbeCpuExtensions();
  if (route == Route::kRoutines) gTrapHostFeatures &= ~uint32_t(kTrapHostFeatureLse);
}

constexpr uint32_t kXRax = 21, kXRdx = 22;

// One translation of a piece of x86 code, on a translator (code area and thread block) of
// its own, so that each thread runs its own copy on its own guest state.
struct Program {
  std::unique_ptr<qir_Block> block_{new qir_Block};
  zt_Translator t_;
  uint32_t inlineAtomics_ = 0, atomicCalls_ = 0, pairCalls_ = 0;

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
           (id >= uint64_t(kMsemLockCmpxchgFirst) && id <= uint64_t(kMsemLockCmpxchgLast)) ||
           (id >= uint64_t(kMsemLockBitFirst) && id <= uint64_t(kMsemLockBitLast))))
        ++atomicCalls_;
      if (o.opcode_ == QIR_MCALL && (id == uint64_t(kMsemLockCmpxchg8b) || id == uint64_t(kMsemLockCmpxchg16b)))
        ++pairCalls_;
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
  // CMPXCHG8B/16B at offset: expected (lo, hi) in RDX:RAX, lo + 1 and hi - 1 in RCX:RBX
  // (8 bytes: the halves of a 64-bit count, hi unused). True when the swap took place; the
  // registers a failure leaves must be the old operand (upper halves clear for 8 bytes).
  bool casPair(Counters* c, bool wide, uint64_t& lo, uint64_t& hi, bool& upperClear) {
    uint64_t gpr[16] = {};
    gpr[QIR_QG_RDI] = uintptr_t(c);
    if (wide) {
      gpr[QIR_QG_RAX] = lo;
      gpr[QIR_QG_RDX] = hi;
      gpr[QIR_QG_RBX] = lo + 1;
      gpr[QIR_QG_RCX] = hi - 1;
    } else {
      // Garbage above the halves: ignored on input, kept on success, cleared on failure.
      gpr[QIR_QG_RAX] = 0xDEAD000000000000ull | uint32_t(lo);
      gpr[QIR_QG_RDX] = 0xBEEF000000000000ull | (lo >> 32);
      gpr[QIR_QG_RBX] = 0xDEAD000000000000ull | uint32_t(lo + 1);
      gpr[QIR_QG_RCX] = 0xBEEF000000000000ull | ((lo + 1) >> 32);
    }
    const zt_TranslatedRun r = t_.Run(gpr, kCodeAddr);
    const uint64_t rax = r.frame.xOut[kXRax], rdx = r.frame.xOut[kXRdx];
    if (wide) {
      const bool swapped = rax == lo && rdx == hi;
      lo = rax;
      hi = rdx;
      return swapped;
    }
    const uint64_t seen = rdx << 32 | uint32_t(rax);
    if (seen == lo) return true;
    upperClear &= (rax >> 32) == 0 && (rdx >> 32) == 0;
    lo = seen;
    return false;
  }
};
// Hosts of r8-r11.
constexpr uint32_t kXR8 = 29, kXR9 = 17, kXR10 = 16, kXR11 = 15;

constexpr int kThreads = 8;
constexpr int kIterations = 1500;

// The work of one thread: its own translations of every piece, run kIterations times.
struct Worker {
  Counters* c_;
  bool misaligned_;
  std::unique_ptr<Program> counters_, cas_, xchg_, misaligned_prog_;
  bool xaddSeen_ = true;  // every xadd returned an old value below the final total
  Route routes_[4];
  uint32_t index_ = 0;
  bool wide_ = false;  // CMPXCHG16B offered: the host has the 16-byte compare-and-swap
  std::unique_ptr<Program> bits_, cas8b_, cas8bOdd_, cas16b_, lineCross_;
  bool bitsSeen_ = true;    // every bit step found this thread's bit as it had left it
  bool upperClear_ = true;  // every failed CMPXCHG8B cleared the upper halves

  void CasLoop(Program* p, bool wide, const uint8_t* at) {
    uint64_t lo, hi = 0;
    memcpy(&lo, at, 8);  // a stale or torn guess only costs a retry
    if (wide) memcpy(&hi, at + 8, 8);
    while (!p->casPair(c_, wide, lo, hi, upperClear_)) {
    }
  }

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
      const zt_TranslatedRun b = w->bits_->run(w->c_, 0, 0, w->index_, 0);
      if ((b.frame.xOut[kXR8] & 0xFF) != 0 || (b.frame.xOut[kXR9] & 0xFF) != 1 ||
          (b.frame.xOut[kXR10] & 0xFF) != 0 || (b.frame.xOut[kXR11] & 0xFF) != 1)
        w->bitsSeen_ = false;
      const uint8_t* base = reinterpret_cast<const uint8_t*>(w->c_);
      w->CasLoop(w->cas8b_.get(), false, base + 80);
      if (w->misaligned_) {
        w->CasLoop(w->cas8bOdd_.get(), false, base + 139);
        w->lineCross_->run(w->c_, 0, 0, 0, 1);
      }
      if (w->wide_) w->CasLoop(w->cas16b_.get(), true, base + 96);
    }
  }
};

void Hammer(Route route) {
  SetRoute(route);
  alignas(64) static Counters c;
  memset(&c, 0, sizeof c);
  c.cas16b_[1] = ~uint64_t(0);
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
    w->bits_.reset(new Program(kBits, route));
    w->lineCross_.reset(new Program(kLineCross, route));
    const Program* more[2] = {w->bits_.get(), w->lineCross_.get()};
    for (const Program* q : p) {
      // The route is the one the feature word asks for, and nothing mixes the two.
      EXPECT_EQ(q->route(), route);
      EXPECT_EQ(q->inlineAtomics_ == 0, q->atomicCalls_ != 0);
    }
    for (const Program* q : more) EXPECT_EQ(q->route(), route);
    w->cas8b_.reset(new Program(kCas8b, route));
    w->cas8bOdd_.reset(new Program(kCas8bOdd, route));
    w->cas16b_.reset(new Program(kCas16b, route));
    for (const Program* q : {w->cas8b_.get(), w->cas8bOdd_.get(), w->cas16b_.get()})
      EXPECT_EQ(q->pairCalls_, 1u);  // whatever the route
    w->index_ = uint32_t(&w - &workers[0]);
    w->wide_ = (gTrapHostFeatures & kTrapHostFeatureLse) != 0;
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
  for (auto& w : workers) {
    EXPECT_TRUE(w->xaddSeen_);
    EXPECT_TRUE(w->bitsSeen_);
    EXPECT_TRUE(w->upperClear_);
  }
  EXPECT_EQ(c.bits_, 0u);
  EXPECT_EQ(c.cas8b_, n);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(&c);
  uint64_t odd8, lo, hi;
  uint32_t cross;
  memcpy(&odd8, base + 139, 8);
  memcpy(&cross, base + 190, 4);
  EXPECT_EQ(odd8, misaligned ? n : 0u);
  EXPECT_EQ(cross, misaligned ? uint32_t(n) : 0u);
  const bool wide = (gTrapHostFeatures & kTrapHostFeatureLse) != 0;
  memcpy(&lo, base + 96, 8);
  memcpy(&hi, base + 104, 8);
  EXPECT_EQ(lo, wide ? n : 0u);
  EXPECT_EQ(hi, ~lo);
}

class AtomicExec : public zt::Test {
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

// Without the host's 16-byte compare-and-swap the virtual CPU offers no CMPXCHG16B: the
// instruction raises #GP at itself (a guest SIGSEGV once signals are delivered; until then
// the run stops naming the exception), and never reaches a host instruction it lacks.
TEST_F(AtomicExec, Cmpxchg16bWithoutTheHostCasRaisesGp) {
  static std::unique_ptr<Program> p;
  p.reset(new Program(kCas16b, Route::kRoutines));
  ASSERT_EQ(p->pairCalls_, 1u);
  const zt_ChildResult r = zt_RunChild([] {
    alignas(64) static Counters c;
    bool upperClear = true;
    uint64_t lo = 0, hi = 0;
    p->casPair(&c, true, lo, hi, upperClear);
    printf("no fault\n");
  });
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("x86 exception 13 (guest signal 11, code 128) at 0x401000"), std::string::npos) << r.out;
}

// CMPXCHG16B on an operand aligned to 8 bytes but not 16 raises #GP at itself, as the CPU
// does, instead of swapping under the unaligned-atomic lock.
TEST_F(AtomicExec, Cmpxchg16bOnEightByteAlignmentRaisesGp) {
  if (!HostHasLse()) GTEST_SKIP() << "no 16-byte compare-and-swap on this host";
  static std::unique_ptr<Program> p;
  p.reset(new Program(kCas16bOdd, Route::kInline));
  ASSERT_EQ(p->pairCalls_, 1u);
  const zt_ChildResult r = zt_RunChild([] {
    alignas(64) static Counters c;
    bool upperClear = true;
    uint64_t lo = 0, hi = 0;
    p->casPair(&c, true, lo, hi, upperClear);
    printf("no fault\n");
  });
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("x86 exception 13 (guest signal 11, code 128) at 0x401000"), std::string::npos) << r.out;
}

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
