// The self-contained sequences run as translated code: inline REP STOS/MOVS against an
// element-by-element model of x86, including faults on a guard page resumed through the
// compensation stub the way the runtime's trap handler does; the host FP status in the x86
// layout; the block prologue's call record and the registers it keeps.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <vector>

#include "tests/support/zt_test.h"

#include "defs/msem_context_offsets.h"
#include "defs/msem_macrocall.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_prolog.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/qbarm_state.h"
#include "mapper/tests/zt_translate.h"

extern "C" {
// What the stand-in Prologue macrocall saw: X0-X7, then SP.
uint64_t gZtProbe[9];
void zt_PrologProbe();
}

// Records its arguments and stack pointer, then clobbers every register a macrocall may
// clobber and the call-clobbered guest homes, so that the test sees what the prologue
// restores.
asm(R"(
        .text
        .globl  zt_PrologProbe
        .p2align 2
zt_PrologProbe:
        adrp    x9, gZtProbe
        add     x9, x9, :lo12:gZtProbe
        stp     x0, x1, [x9]
        stp     x2, x3, [x9, #16]
        stp     x4, x5, [x9, #32]
        stp     x6, x7, [x9, #48]
        mov     x10, sp
        str     x10, [x9, #64]
        mov     x0, #0xbad
        mov     x1, x0
        mov     x2, x0
        mov     x3, x0
        mov     x4, x0
        mov     x5, x0
        mov     x6, x0
        mov     x7, x0
        mov     x8, x0
        mov     x9, x0
        mov     x10, x0
        mov     x11, x0
        mov     x12, x0
        mov     x13, x0
        mov     x14, x0
        mov     x15, x0
        mov     x16, x0
        mov     x17, x0
        mov     x18, x0
        ret
)");

namespace {

constexpr uint64_t kGuest = 0x401000;
constexpr uint64_t kNext = 0x401002;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kDataPages = 4;
constexpr uint32_t kCompBytes = 0x4000;

qir_Block gBlock;

qir_Arg QG(qir_GuestReg r) { return qir_ArgQG(r); }

// The fault the handler resumed: what it found for the faulting host pc.
struct FaultRecord {
  int count;
  bool found;
  uint64_t guestAddr;
  uint64_t hostOffset;
};
FaultRecord gFault;
zt_Translator* gTranslator;
// The comp code of the last translation, executable.
uint8_t* gComp;

// What the runtime's trap handler does on a host fault in translated code: find the
// CompCode entry of the faulting main-code position and run its stub (entered with X30 in
// the save slot); the stub returns to the harness's exit, which stands in for raising the
// guest signal.
void OnSegv(int, siginfo_t*, void* ucv) {
  ucontext_t* uc = static_cast<ucontext_t*>(ucv);
  zt_Translator& t = *gTranslator;
  const uint64_t offset = uc->uc_mcontext.pc - uintptr_t(t.code_);
  gFault.count += 1;
  gFault.hostOffset = offset;
  gFault.found = false;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(&t.image_);
  const auto* cc = reinterpret_cast<const qbarm_CompCodeEntry*>(base + t.image_.compCodeOffset_);
  uint64_t resume = t.MarkerAddress();
  for (uint32_t i = 0; i < t.image_.compCodeCount_; ++i) {
    if (cc[i].mainOffset_ != offset) continue;
    gFault.found = true;
    gFault.guestAddr = cc[i].guestAddr_;
    resume = uintptr_t(gComp) + (cc[i].compOffset_ & ~kQbarmCompCodeAsyncMark);
    break;
  }
  const uint64_t sp = uc->uc_mcontext.sp;
  *reinterpret_cast<uint64_t*>(sp + MSEM_CTX_ASYNC_LR) = uc->uc_mcontext.regs[30];
  uc->uc_mcontext.regs[30] = t.MarkerAddress();
  uc->uc_mcontext.pc = resume;
}

// Guest memory: a guard page, kDataPages read-write pages, a guard page.
struct GuardedArea {
  uint8_t* map = nullptr;
  uint8_t* data = nullptr;
  explicit GuardedArea(void* hint = nullptr) {
    const size_t bytes = (kDataPages + 2) * kPage;
    void* p = mmap(hint, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    map = static_cast<uint8_t*>(p);
    mprotect(map, kPage, PROT_NONE);
    mprotect(map + (kDataPages + 1) * kPage, kPage, PROT_NONE);
    data = map + kPage;
  }
  ~GuardedArea() {
    if (map) munmap(map, (kDataPages + 2) * kPage);
  }
  uint8_t* end() const { return data + kDataPages * kPage; }
};

// x86 REP MOVS/STOS element by element, with the area's read-write pages as the only
// accessible memory: stops at the first element whose load or store would fault.
struct RepModel {
  bool movs;
  uint32_t elem;
  bool addr64;
  uint64_t rcx, rsi, rdi, rax;
  bool df;
  bool faulted = false;
  uint64_t faultDst = 0;  // destination of the element that faulted

  void Run(const GuardedArea& a, std::vector<uint8_t>* mem) {
    const uint64_t mask = addr64 ? ~uint64_t(0) : 0xFFFFFFFFu;
    auto ok = [&](uint64_t p) {
      return p >= uintptr_t(a.data) && p + elem <= uintptr_t(a.end());
    };
    auto at = [&](uint64_t p) { return mem->data() + (p - uintptr_t(a.data)); };
    if ((rcx & mask) == 0) return;
    rcx &= mask;
    if (movs) rsi &= mask;
    rdi &= mask;
    while (rcx != 0) {
      uint8_t v[8];
      if (movs) {
        if (!ok(rsi)) break;
        memcpy(v, at(rsi), elem);
      } else {
        memcpy(v, &rax, elem);
      }
      if (!ok(rdi)) break;
      memcpy(at(rdi), v, elem);
      rcx -= 1;
      rdi = (df ? rdi - elem : rdi + elem) & mask;
      if (movs) rsi = (df ? rsi - elem : rsi + elem) & mask;
    }
    if (rcx != 0) {
      faulted = true;
      faultDst = rdi;
    }
  }
};

class PrologExec : public zt::Test {
 protected:
  static void SetUpTestSuite() {
    gTranslator = &t;
    void* comp = mmap(nullptr, kCompBytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    gComp = comp == MAP_FAILED ? nullptr : static_cast<uint8_t*>(comp);
    static std::vector<uint8_t> altStack(1 << 16);
    stack_t ss{};
    ss.ss_sp = altStack.data();
    ss.ss_size = altStack.size();
    sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_sigaction = OnSegv;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
  }
  static void TearDownTestSuite() {
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
  }
  void SetUp() override {
    ASSERT_NE(t.code_, nullptr);
    ASSERT_NE(gComp, nullptr);
    qir_ResetBlock(&gBlock);
  }

  // Maps a block of the one REP oper followed by a jump, with the comp code in place.
  void TranslateRep(bool movs, uint32_t elem, bool addr64) {
    qir_ResetBlock(&gBlock);
    qir_Oper* o = qir_Emit3(&gBlock, movs ? QIR_X86REP_MOVS : QIR_X86REP_STOS, QG(QIR_QG_RCX),
                            QG(QIR_QG_RDI), QG(movs ? QIR_QG_RSI : QIR_QG_RAX), kQirNoArg);
    o->extra_ = uint16_t(elem | (addr64 ? 8u : 4u) << 8);
    o->guestAddr_ = kGuest;
    qir_Oper* j = qir_Emit1(&gBlock, QIR_JMP, qir_MakeCodeLiteral(&gBlock, kNext), kQirNoArg);
    j->guestAddr_ = kNext - 1;  // a separate instruction, as the REP's own fall-through jump
    qir_Emit1(&gBlock, QIR_END, kQirNoArg, kQirNoArg);
    ASSERT_EQ(t.Translate(&gBlock, nullptr), kQbarmMapOk);
    InstallCompCode();
  }
  void InstallCompCode() {
    ASSERT_LE(t.image_.compLength_, kCompBytes);
    memcpy(gComp, reinterpret_cast<uint8_t*>(&t.image_) + t.image_.compOffset_, t.image_.compLength_);
    qbarm_SyncCacheRange(uintptr_t(gComp), uintptr_t(gComp) + t.image_.compLength_, 1);
  }
  void SetDf(bool df) {
    *reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(t.ctx_) + MSEM_CTX_EFLAGS_D) = df;
  }

  // Runs the mapped REP on the area against the model; true when all matched.
  void Check(const GuardedArea& a, RepModel m, const char* what) {
    SCOPED_TRACE(zt::Message()
                 << what << (m.movs ? " movs" : " stos") << " elem " << m.elem << " df " << m.df
                 << " addr" << (m.addr64 ? 64 : 32) << " rcx 0x" << std::hex << m.rcx << " rsi 0x"
                 << m.rsi << " rdi 0x" << m.rdi);
    const size_t bytes = kDataPages * kPage;
    std::vector<uint8_t> before(bytes), want;
    for (size_t i = 0; i < bytes; ++i) before[i] = uint8_t(i * 7 + (i >> 8) + 1);
    memcpy(a.data, before.data(), bytes);
    want = before;
    uint64_t regs[16] = {};
    regs[QIR_QG_RCX] = m.rcx;
    regs[QIR_QG_RSI] = m.rsi;
    regs[QIR_QG_RDI] = m.rdi;
    regs[QIR_QG_RAX] = m.rax;
    m.Run(a, &want);
    SetDf(m.df);
    gFault = {};
    const zt_TranslatedRun r = t.Run(regs, kGuest);
    if (m.faulted) {
      ASSERT_EQ(gFault.count, 1);
      EXPECT_TRUE(gFault.found) << "no CompCode entry at main offset 0x" << std::hex << gFault.hostOffset;
      EXPECT_EQ(gFault.guestAddr, kGuest);
      EXPECT_EQ(r.exitMacrocall, 5);  // left through the stub, not the block's exit
    } else {
      EXPECT_EQ(gFault.count, 0);
      EXPECT_EQ(r.exitTarget, kNext);
    }
    EXPECT_EQ(r.frame.xOut[qbarm_FixedHostReg(QIR_QG_RCX)], m.rcx);
    EXPECT_EQ(r.frame.xOut[qbarm_FixedHostReg(QIR_QG_RDI)], m.rdi);
    EXPECT_EQ(r.frame.xOut[qbarm_FixedHostReg(QIR_QG_RSI)], m.rsi);
    EXPECT_EQ(r.frame.xOut[qbarm_FixedHostReg(QIR_QG_RAX)], m.rax);
    // A store that straddles into the guard page may have written its first part.
    size_t skipFrom = bytes, skipTo = bytes;
    if (m.faulted && m.faultDst >= uintptr_t(a.data) && m.faultDst < uintptr_t(a.end())) {
      skipFrom = m.faultDst - uintptr_t(a.data);
      skipTo = skipFrom + m.elem;
    }
    size_t bad = 0;
    for (size_t i = 0; i < bytes; ++i) {
      if (i >= skipFrom && i < skipTo) continue;
      if (a.data[i] != want[i] && bad++ < 4)
        ADD_FAILURE() << "byte at data+0x" << std::hex << i << " is 0x" << int(a.data[i])
                      << ", want 0x" << int(want[i]);
    }
  }

  static zt_Translator t;
};
zt_Translator PrologExec::t;

constexpr uint32_t kElems[] = {1, 2, 4, 8};

// Counts around the chunk size and the remainders, misaligned pointers, a copy across a
// page boundary, and every distance between destination and source near the overlap
// bound, both directions.
TEST_F(PrologExec, RepMovsMatchesX86ElementOrder) {
  GuardedArea a;
  ASSERT_NE(a.data, nullptr);
  for (uint32_t elem : kElems) {
    TranslateRep(true, elem, true);
    const uint64_t mid = uintptr_t(a.data) + 2 * kPage;
    for (bool df : {false, true}) {
      for (uint64_t count : {0, 1, 2, 3, 5, 6, 7, 31, 32, 33, 64, 95, 300}) {
        for (int64_t dist : {-4000, -40, -17, -16, -15, -8, -1, 1, 7, 8, 15, 16, 17, 24, 31, 32, 33, 4000}) {
          for (uint64_t misalign : {0, 3}) {
            const uint64_t src = mid + misalign - (df ? 0 : 1000);
            RepModel m{true, elem, true, count, src, uint64_t(int64_t(src) + dist), 0, df};
            Check(a, m, "copy");
            if (HasFailure()) return;
          }
        }
      }
    }
    // Through a page boundary in source and destination at different offsets.
    RepModel m{true, elem, true, 2000 / elem, uintptr_t(a.data) + kPage - 517,
               uintptr_t(a.data) + 2 * kPage - 260, 0, false};
    Check(a, m, "across pages");
  }
}

TEST_F(PrologExec, RepStosMatchesX86ElementOrder) {
  GuardedArea a;
  ASSERT_NE(a.data, nullptr);
  for (uint32_t elem : kElems) {
    TranslateRep(false, elem, true);
    const uint64_t mid = uintptr_t(a.data) + 2 * kPage;
    for (bool df : {false, true})
      for (uint64_t count : {0, 1, 2, 7, 33, 1500})
        for (uint64_t misalign : {0, 5}) {
          RepModel m{false, elem, true, count, 0, mid + misalign - (df ? 0 : 3000),
                     0x8877665544332211ull, df};
          Check(a, m, "fill");
          if (HasFailure()) return;
        }
  }
}

// A fault in the middle of the loop: the guard page lies `off` bytes past the first
// element's start (forward) or before it (backward), so the copy stops inside the leftover
// loop, the chunk loop or the element loop, at an element boundary or in an element that
// straddles the page. The handler resumes through the compensation stub; RCX, RSI and RDI
// then name the faulting element as on x86.
TEST_F(PrologExec, FaultsInTheLoopLeaveTheRegistersAtTheFaultingElement) {
  GuardedArea a;
  ASSERT_NE(a.data, nullptr);
  const uint64_t lo = uintptr_t(a.data), hi = uintptr_t(a.end());
  const uint64_t offs[] = {0, 1, 3, 8, 13, 16, 24, 40, 69, 100, 333, 1000};
  for (bool movs : {false, true}) {
    for (uint32_t elem : kElems) {
      TranslateRep(movs, elem, true);
      for (bool df : {false, true}) {
        for (uint64_t off : offs) {
          for (int side = 0; side < (movs ? 2 : 1); ++side) {
            // The faulting pointer runs into a guard page; the other one stays clear of it.
            const uint64_t bad = df ? lo + off - elem : hi - off;
            const uint64_t good = df ? lo + 3 * kPage + 700 : lo + 300;
            const uint64_t count = off / elem + 50;
            const bool srcFaults = movs && side == 1;
            RepModel m{movs, elem, true, count, srcFaults ? bad : good, srcFaults ? good : bad,
                       0x0102030405060708ull, df};
            Check(a, m, srcFaults ? "source faults" : "destination faults");
            if (HasFailure()) return;
          }
        }
      }
    }
  }
}

// A 32-bit address size counts and steps in 32 bits and addresses through the
// zero-extended pointers (the registers' upper halves are cleared once an element is
// done), while a count of 0 leaves the upper halves alone.
TEST_F(PrologExec, AddressSize32UsesTheLowHalves) {
  GuardedArea a(reinterpret_cast<void*>(0x30000000));
  ASSERT_NE(a.data, nullptr);
  if (uintptr_t(a.end()) > 0xFFFFFFFFu) GTEST_SKIP() << "no memory below 4 GiB";
  const uint64_t garbage = 0xABCD000000000000ull;
  for (bool movs : {false, true}) {
    for (uint32_t elem : {1u, 8u}) {
      TranslateRep(movs, elem, false);
      for (bool df : {false, true}) {
        for (uint64_t count : {uint64_t(0), uint64_t(5), uint64_t(70), garbage | 9}) {
          const uint64_t src = uintptr_t(a.data) + 2 * kPage + 11;
          const uint64_t dst = df ? uintptr_t(a.data) + 3 * kPage + 1 : uintptr_t(a.data) + 100;
          RepModel m{movs, elem, false, count, garbage | src, garbage | dst, 0x5A, df};
          Check(a, m, "addr32");
          if (HasFailure()) return;
        }
        // Into the guard page.
        RepModel m{movs, elem, false, 1000, garbage | (uintptr_t(a.data) + 2 * kPage),
                   garbage | (df ? uintptr_t(a.data) + 45 : uintptr_t(a.end()) - 45), 0x5A, df};
        Check(a, m, "addr32 fault");
      }
    }
  }
}

// FPSR's cumulative exception flags come back in the MXCSR order IE DE ZE OE UE PE. x86
// reports a masked underflow only for an inexact result, so UE brings PE with it.
TEST_F(PrologExec, HostFpStatusInTheX86Layout) {
  qir_Emit2(&gBlock, QIR_HOSTCTXELEM, qir_ArgS(0), qir_ArgS(0), QG(QIR_QG_RAX))->guestAddr_ = kGuest;
  qir_Emit1(&gBlock, QIR_JMP, qir_MakeCodeLiteral(&gBlock, kNext), kQirNoArg)->guestAddr_ = kGuest;
  qir_Emit1(&gBlock, QIR_END, kQirNoArg, kQirNoArg);
  ASSERT_EQ(t.Translate(&gBlock, nullptr), kQbarmMapOk);
  enum : uint64_t { IOC = 1, DZC = 2, OFC = 4, UFC = 8, IXC = 16, IDC = 128, QC = 1u << 27 };
  enum : uint64_t { IE = 1, DE = 2, ZE = 4, OE = 8, UE = 16, PE = 32 };
  const struct {
    uint64_t fpsr, want;
  } cases[] = {{0, 0},          {IOC, IE},       {IDC, DE},       {DZC, ZE},
               {OFC, OE},       {UFC, UE | PE},  {IXC, PE},       {IDC | IXC, 0x22},
               {IOC | DZC | OFC | UFC | IXC | IDC, 0x3F}, {QC | 0xF0000000u | 0x60, 0}};
  for (const auto& k : cases) {
    uint64_t regs[16] = {};
    regs[QIR_QG_RAX] = ~uint64_t(0);
    asm volatile("msr fpsr, %0" ::"r"(k.fpsr));
    const zt_TranslatedRun r = t.Run(regs, kGuest);
    asm volatile("msr fpsr, xzr");
    EXPECT_EQ(r.frame.xOut[qbarm_FixedHostReg(QIR_QG_RAX)], k.want) << std::hex << k.fpsr;
  }
}

// The prologue hands the macrocall the record of every guest register held only in a host
// register, the OCP code from the guest state, the lazy-flag operands, the block's live-out
// flags and its three literals, and comes back with every host register as it was.
TEST_F(PrologExec, BlockPrologueCallsWithTheRecordAndKeepsEveryRegister) {
  const uint64_t saved = gMacrocallTable[kQbarmPrologueMacrocall];
  gMacrocallTable[kQbarmPrologueMacrocall] = uintptr_t(&zt_PrologProbe);
  gBlock.liveOutFlags_ = 0x3F;
  qir_Emit3(&gBlock, QIR_BB_PROLOG, qir_MakeLiteral(&gBlock, 0x123456789ull), qir_ArgS(2),
            qir_ArgS(3), kQirNoArg)->guestAddr_ = kGuest;
  qir_Emit1(&gBlock, QIR_JMP, qir_MakeCodeLiteral(&gBlock, kNext), kQirNoArg)->guestAddr_ = kGuest;
  qir_Emit1(&gBlock, QIR_END, kQirNoArg, kQirNoArg);
  const qbarm_MapResult mapped = t.Translate(&gBlock, nullptr);
  gMacrocallTable[kQbarmPrologueMacrocall] = saved;
  ASSERT_EQ(mapped, kQbarmMapOk);
  uint64_t regs[16];
  for (uint32_t i = 0; i < 16; ++i) regs[i] = 0x1000 * (i + 1) + i;
  *reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(t.ctx_) + MSEM_CTX_FLAGS_OPCODE) = 0x2A;
  const zt_TranslatedRun r = t.Run(regs, kGuest);
  EXPECT_EQ(r.exitTarget, kNext);
  EXPECT_EQ(gZtProbe[0], 0x2Au);  // the OCP code from the guest state
  EXPECT_EQ(gZtProbe[3], 0x3Fu);
  EXPECT_EQ(gZtProbe[4], 0x123456789u);
  EXPECT_EQ(gZtProbe[5], 2u);
  EXPECT_EQ(gZtProbe[6], 3u);
  EXPECT_EQ(gZtProbe[7], 1u);
  // At block start every fixed home is dirty: nineteen pairs in host register order.
  const uint64_t* rec = reinterpret_cast<const uint64_t*>(gZtProbe[8]);
  ASSERT_EQ(rec[0], 0u);
  ASSERT_EQ(rec[1], kQbarmFixedRegCount);
  uint32_t k = 0;
  for (uint32_t host = 11; host <= 29; ++host, ++k) {
    uint32_t qg = 0;
    for (const qbarm_FixedReg& f : kQbarmFixedRegs.entries_)
      if (f.host_ == host) qg = f.qg_;
    EXPECT_EQ(rec[2 + 2 * k], qg) << "X" << host;
    const uint64_t value = qg < 16 ? regs[qg] : qg == QIR_QG_EIP ? kGuest : 0;
    EXPECT_EQ(rec[3 + 2 * k], value) << "X" << host;
  }
  // The record lies right below the 256 bytes of saved registers under the guest state.
  EXPECT_EQ(gZtProbe[8], uintptr_t(t.ctx_) - 256 - 16 * (kQbarmFixedRegCount + 1));
  for (uint32_t x = 0; x < 30; ++x) {
    if (x == 18 || x == 9) continue;  // eip, set by the exit; the harness exit's temporary
    EXPECT_EQ(r.frame.xOut[x], r.frame.x[x]) << "X" << x;
  }
}

}  // namespace
