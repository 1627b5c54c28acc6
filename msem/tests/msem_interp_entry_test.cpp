// The interpreter's entry and loop over real guest code: traces acquired from guest pages
// recorded in the guest address space, the translated-code gate around the run, one
// instruction per call while single-stepping, the code check, faults at their instruction
// and the fatal stops. Guest exceptions end a call here through a stand-in of the trap
// path (linked with --wrap), which leaves the gate as the real one does.
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include "tests/support/zt_test.h"

#include "cache/tc_gate.h"
#include "defs/msem_macrocall.h"
#include "defs/trap_cpu.h"
#include "frontend/qfx86_frontend.h"
#include "lkvbase/lkv_mman.h"
#include "lkvbase/tests/zt_guestmman.h"
#include "mapper/tests/zt_x86run.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "msem/msem_eflags.h"
#include "msem/msem_hostfp.h"
#include "msem/msem_interp.h"
#include "tests/support/zt_block.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

constexpr uint64_t kCode = 0x10000000;
constexpr uint64_t kData = 0x10010000;
constexpr uint64_t kUnmapped = 0x10020000;

sigjmp_buf gEscape;
int gVector = -1;
bool gInRun;

[[noreturn]] void EscapeAtGuestException(uint32_t vector, uint64_t guestRip) {
  if (guestRip != 0) msem_CurrentContext()->rip_ = guestRip;
  gVector = int(vector);
  tc_LeaveTranslatedMode();
  siglongjmp(gEscape, 1);
}
// The harness wraps the routine (zt_guestexc.cpp); this test takes every raise.
const bool gEscapeHooked = (gZtGuestExceptionHook = EscapeAtGuestException, true);

void OnHostFault(int sig, siginfo_t*, void*) {
  if (!gInRun) {
    signal(sig, SIG_DFL);
    return;
  }
  // What the host-trap path does for a fault in guest code: leave the gate, report it.
  tc_LeaveTranslatedMode();
  gVector = 14;
  siglongjmp(gEscape, 2);
}

enum class End { kReturned0, kReturned1, kTrap, kFault };

struct Outcome {
  End end;
  int vector;
};

Outcome Interpret(uint64_t rip) {
  gVector = -1;
  const int how = sigsetjmp(gEscape, 0);
  if (how != 0) {
    gInRun = false;
    return {how == 1 ? End::kTrap : End::kFault, gVector};
  }
  gInRun = true;
  const int r = msem_InterpretTrace(rip);
  gInRun = false;
  return {r == 0 ? End::kReturned0 : End::kReturned1, -1};
}

// The flags image the way a guest reads it: CF PF AF ZF SF OF and DF.
uint64_t Flags() { return msemx86_GetFullFlags() & 0xcd5; }

class InterpEntry : public zt::Test {
 protected:
  static void SetUpTestSuite() { qfx86_InitHandlerTable(); }
  void SetUp() override {
    zt_FreshGuestMman(0x7f0000000000, 0x800000000000, 0, 0x10000);
    area_ = msem_CurrentThreadArea();
    ctx_ = &area_->context_;
    area_->exec_mode_ = 1;
    area_->acq_unlocked_ = 0;
    area_->single_step_ = 0;
    area_->interpret_ = 0;
    HostStack_t::current()->mode_flags_ = 1;
    for (int r = 0; r < 16; ++r) ctx_->gpr_[r] = 0;
    ctx_->flags_opcode_ = 0;
    msemx86_SetFullFlags(2);
    for (msem_SegmentRecord* s : {&ctx_->es_, &ctx_->cs_, &ctx_->ss_, &ctx_->ds_, &ctx_->fs_, &ctx_->gs_})
      *s = {0, ~uint64_t(0), 0};
    ctx_->sp_mask_ = ~uint64_t(0);
    const uintptr_t block = reinterpret_cast<uintptr_t>(ctx_) - MSEM_BLOCK_CONTEXT;
    ctx_->ras_base_ = block + MSEM_BLK_RAS_BASE;
    ctx_->ras_top_ = ctx_->ras_base_ - 16;
    ctx_->ras_limit_ = block + MSEM_BLK_RAS_AREA;
    Map(kData, 0x10000, "", 3);
    ctx_->gpr_[4] = kData + 0x8000;  // rsp
    struct sigaction sa {};
    sa.sa_sigaction = OnHostFault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
  }
  void TearDown() override {
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
    // Nothing is left inside the gate.
    EXPECT_EQ(gTranslatedCodeGate.count_, 0);
    EXPECT_EQ(area_->in_translated_code_, 0);
  }

  // Guest pages with the bytes at their start, recorded in the guest address space.
  static void Map(uint64_t at, uint64_t size, const std::string& bytes, int32_t prot = 5,
                  uint32_t flags = LKV_MAP_ANONYMOUS | 0x2) {
    void* p = mmap(reinterpret_cast<void*>(at), size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                   -1, 0);
    ASSERT_EQ(p, reinterpret_cast<void*>(at));
    memset(p, 0x90, size);
    memcpy(p, bytes.data(), bytes.size());
    gLkvGuestMman.addMapping(at, size, prot, flags, &gLkvGuestMman.anon_file_info_, 0, -1);
  }
  static void Code(const std::string& bytes) { Map(kCode, 0x1000, bytes); }

  msem_ThreadArea* area_;
  msem_GuestContext* ctx_;
};

// mov $1,%eax; add $2,%eax; jmp .+0x12
const std::string kMovAddJmp("\xb8\x01\x00\x00\x00\x83\xc0\x02\xeb\x10", 10);

TEST_F(InterpEntry, RunsATraceToItsExitAndClearsTheRequest) {
  Code(kMovAddJmp);
  area_->interpret_ = 1;
  const Outcome o = Interpret(kCode);
  ASSERT_EQ(o.end, End::kReturned1);
  EXPECT_EQ(ctx_->gpr_[0], 3u);
  EXPECT_EQ(ctx_->rip_, kCode + 0x1a);
  EXPECT_EQ(Flags(), 0x004u);  // 3: PF, nothing else
  EXPECT_EQ(ctx_->flags_opcode_, 0u);
  EXPECT_EQ(area_->interpret_, 0);
}

// A first run takes the first block alone: add $5,%eax; jmp L; L: adc $1,%eax; jmp .+0x20.
// A full trace goes on through the jump (the flags add leaves are read after it); the first
// run stops there. Code on a page the guest may write is refused and left as it was.
TEST_F(InterpEntry, AFirstRunRunsTheFirstBlockAndRefusesWritableCode) {
  const std::string code("\x83\xc0\x05\xeb\x00\x83\xd0\x01\xeb\x1e", 10);
  struct Case {
    const char* name;
    uint8_t request;
    int32_t prot;
    End end;
    uint64_t eax, rip;
  };
  const Case cases[] = {
      {"first run", kMsemInterpretFirstRun, 5, End::kReturned1, 5, kCode + 5},
      {"whole trace", 1, 5, End::kReturned1, 6, kCode + 0x28},
      {"first run, writable code", kMsemInterpretFirstRun, 7, End::kReturned0, 0, kCode},
      {"whole trace, writable code", 1, 7, End::kReturned1, 6, kCode + 0x28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Map(kCode, 0x1000, code, c.prot);
    ctx_->gpr_[0] = 0;
    ctx_->rip_ = kCode;
    area_->interpret_ = c.request;
    const Outcome o = Interpret(kCode);
    EXPECT_EQ(o.end, c.end);
    EXPECT_EQ(ctx_->gpr_[0], c.eax);
    EXPECT_EQ(ctx_->rip_, c.rip);
    area_->interpret_ = 0;
  }
}

// A first block that runs from a read-only page onto the next one (add $5,%eax at the end
// of the first, jmp .+2 at the start of the second) runs when that page is read-only too,
// and is refused when the guest may write it.
TEST_F(InterpEntry, AFirstRunRefusesABlockRunningOntoAWritablePage) {
  struct Case {
    const char* name;
    int32_t secondProt;
    End end;
    uint64_t eax, rip;
  };
  const Case cases[] = {
      {"read-only", 5, End::kReturned1, 5, kCode + 0x1002},
      {"writable", 7, End::kReturned0, 0, kCode + 0xffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Map(kCode, 0x1000, "");
    memcpy(reinterpret_cast<void*>(kCode + 0xffd), "\x83\xc0\x05", 3);
    Map(kCode + 0x1000, 0x1000, std::string("\xeb\x00", 2), c.secondProt);
    ctx_->gpr_[0] = 0;
    ctx_->rip_ = kCode + 0xffd;
    area_->interpret_ = kMsemInterpretFirstRun;
    const Outcome o = Interpret(kCode + 0xffd);
    EXPECT_EQ(o.end, c.end);
    EXPECT_EQ(ctx_->gpr_[0], c.eax);
    EXPECT_EQ(ctx_->rip_, c.rip);
    area_->interpret_ = 0;
  }
}

// Floating-point instructions whose results or exception flags the interpreter once had
// wrong, each with what the CPU gives: roundss's precision flag only without the suppress
// bit (a subnormal rounds inexactly), comiss's invalid flag for a quiet NaN (ucomiss only
// for a signalling one), and fldt/fstpt, whose 80-bit values pass through the runtime's
// routines. Each case ends with jmp .+0x100.
TEST_F(InterpEntry, FloatingPointResultsAndFlagsAreTheCpus) {
  struct Case {
    const char* name;
    std::string code;
    uint32_t xmm0, xmm1;   // low lanes as float bits
    uint32_t result;       // xmm0's low lane after, for the rounding cases
    uint32_t exceptions;   // x86 exception bits raised
  };
  const std::string jmp("\xe9\xfb\x00\x00\x00", 5);
  const std::string roundss8("\x66\x0f\x3a\x0a\xc1\x08", 6), roundss0("\x66\x0f\x3a\x0a\xc1\x00", 6);
  const std::string comiss("\x0f\x2f\xc1", 3), ucomiss("\x0f\x2e\xc1", 3);
  const Case cases[] = {
      {"roundss $8 of a subnormal", roundss8 + jmp, 0, 1, 0, 0x00},
      {"roundss $0 of a subnormal", roundss0 + jmp, 0, 1, 0, 0x20},
      {"roundss $8 of 2.5", roundss8 + jmp, 0, 0x40200000, 0x40000000, 0x00},
      {"roundss $0 of 2.5", roundss0 + jmp, 0, 0x40200000, 0x40000000, 0x20},
      {"roundss $0 of 3", roundss0 + jmp, 0, 0x40400000, 0x40400000, 0x00},
      {"roundss $8 of a signalling NaN", roundss8 + jmp, 0, 0x7fa00000, 0x7fe00000, 0x01},
      {"comiss with a quiet NaN", comiss + jmp, 0x3f800000, 0x7fc00000, 0x3f800000, 0x01},
      {"ucomiss with a quiet NaN", ucomiss + jmp, 0x3f800000, 0x7fc00000, 0x3f800000, 0x00},
      {"ucomiss with a signalling NaN", ucomiss + jmp, 0x3f800000, 0x7fa00000, 0x3f800000, 0x01},
      {"comiss of equals", comiss + jmp, 0x3f800000, 0x3f800000, 0x3f800000, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Map(kCode, 0x1000, c.code);
    memset(ctx_->xmm_, 0, sizeof ctx_->xmm_);
    memcpy(ctx_->xmm_[0], &c.xmm0, 4);
    memcpy(ctx_->xmm_[1], &c.xmm1, 4);
    ctx_->mxcsr_ = 0x1f80;
    msem_WriteHostFpsr(0);
    area_->interpret_ = 1;
    const Outcome o = Interpret(kCode);
    // The run's flags go into MXCSR when the trace ends (the host's FPSR holds none then).
    const uint32_t raised = uint32_t(ctx_->mxcsr_ & 0x3f) | msem_X86ExceptionsOfFpsr(msem_ReadHostFpsr());
    msem_WriteHostFpsr(0);
    ASSERT_EQ(o.end, End::kReturned1);
    EXPECT_EQ(ctx_->rip_, kCode + c.code.size() + 0xfb);
    uint32_t got;
    memcpy(&got, ctx_->xmm_[0], 4);
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(raised, c.exceptions);
  }
  // fldt (%rdi); fstpt (%rsi): the 80-bit value comes back unchanged, the stack as it was.
  const uint8_t value[10] = {0, 0, 0, 0, 0, 0, 0, 0xc0, 0xff, 0x3f};  // 1.5
  SetUp();
  Map(kCode, 0x1000, std::string("\xdb\x2f\xdb\x3e", 4) + jmp);
  memcpy(reinterpret_cast<void*>(kData), value, sizeof value);
  memset(reinterpret_cast<void*>(kData + 0x10), 0, 10);
  ctx_->gpr_[7] = kData;
  ctx_->gpr_[6] = kData + 0x10;
  const uint32_t top = ctx_->fpsr_top_;
  area_->interpret_ = 1;
  ASSERT_EQ(Interpret(kCode).end, End::kReturned1);
  EXPECT_EQ(memcmp(reinterpret_cast<void*>(kData + 0x10), value, sizeof value), 0);
  EXPECT_EQ(ctx_->fpsr_top_, top);
}

TEST_F(InterpEntry, NoTraceOnAnUnmappedPageChangesNothing) {
  area_->interpret_ = 1;
  ctx_->gpr_[0] = 77;
  const Outcome o = Interpret(kUnmapped);
  EXPECT_EQ(o.end, End::kReturned0);
  EXPECT_EQ(ctx_->gpr_[0], 77u);
  EXPECT_EQ(area_->interpret_, 1);
}

// A pending lazy-flags operation left by translated code is computed before the first oper.
TEST_F(InterpEntry, PendingLazyFlagsAreMaterialisedFirst) {
  Code(std::string("\x74\x02", 2));  // je .+4
  ctx_->zf_ = 0;
  ctx_->flags_opcode_ = QIR_OCP_SUB32;  // result 0: ZF
  ctx_->flags_arg1_ = 0;
  ctx_->flags_arg2_ = 5;
  ASSERT_EQ(Interpret(kCode).end, End::kReturned1);
  EXPECT_EQ(ctx_->rip_, kCode + 4);
  EXPECT_EQ(ctx_->flags_opcode_, 0u);
}

// A taken branch ends the call even when its target lies inside the trace.
TEST_F(InterpEntry, ABranchBackIntoTheTraceEndsTheCall) {
  Code(std::string("\xff\xc1\xeb\xfc", 4));  // inc %ecx; jmp .-2
  ASSERT_EQ(Interpret(kCode).end, End::kReturned1);
  EXPECT_EQ(ctx_->gpr_[1], 1u);
  EXPECT_EQ(ctx_->rip_, kCode);
  ASSERT_EQ(Interpret(kCode).end, End::kReturned1);
  EXPECT_EQ(ctx_->gpr_[1], 2u);
}

struct StepCase {
  const char* name;
  std::string code;
  uint64_t rax, rcx;
  uint64_t nextRip;  // offset of the trap's rip
};

TEST_F(InterpEntry, SingleSteppingRunsOneInstructionThenTraps) {
  const StepCase cases[] = {
      {"mov", kMovAddJmp, 0, 0, 5},
      {"jcc not taken", std::string("\x74\x02\x90\x90", 4), 0, 0, 2},
      {"jmp taken", std::string("\xeb\x10", 2), 0, 0, 0x12},
      {"rep stosb", std::string("\xf3\xaa\x90", 3), 0x5a, 3, 2},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Code(c.code);
    ctx_->gpr_[0] = c.rax;
    ctx_->gpr_[1] = c.rcx;
    ctx_->gpr_[7] = kData;  // rdi
    ctx_->zf_ = 0;
    area_->single_step_ = 1;
    const Outcome o = Interpret(kCode);
    ASSERT_EQ(o.end, End::kTrap);
    EXPECT_EQ(o.vector, 1);
    EXPECT_EQ(ctx_->rip_, kCode + c.nextRip);
    if (c.rcx != 0) {
      // The whole REP instruction is the one instruction.
      EXPECT_EQ(ctx_->gpr_[1], 0u);
      EXPECT_EQ(memcmp(reinterpret_cast<void*>(kData), "\x5a\x5a\x5a\x90", 4), 0);
    }
  }
  // The second instruction of a trace in a call of its own.
  Code(kMovAddJmp);
  area_->single_step_ = 1;
  ASSERT_EQ(Interpret(kCode).end, End::kTrap);
  ASSERT_EQ(Interpret(ctx_->rip_).end, End::kTrap);
  EXPECT_EQ(ctx_->gpr_[0], 3u);
  EXPECT_EQ(ctx_->rip_, kCode + 8);
}

// POPF with TF: the trap flag is sampled as an instruction starts, so the POPF that sets it
// (the Popf routine turns TF into the thread's single-step byte) runs untrapped and the
// next instruction traps; one that clears it still traps.
TEST_F(InterpEntry, TheTrapFlagCountsFromTheInstructionAfterPopf) {
  // pushf; orq $0x100,(%rsp); popf; nop; nop
  Code(std::string("\x9c\x48\x81\x0c\x24\x00\x01\x00\x00\x9d\x90\x90", 12));
  Outcome o = Interpret(kCode);
  EXPECT_EQ(o.end, End::kReturned1);  // popf ends the trace
  EXPECT_EQ(ctx_->rip_, kCode + 10);
  EXPECT_EQ(area_->single_step_, 1);
  o = Interpret(ctx_->rip_);
  EXPECT_EQ(o.end, End::kTrap);
  EXPECT_EQ(ctx_->rip_, kCode + 11);

  // popf clearing TF while single-stepping: the trap still comes after it.
  memcpy(reinterpret_cast<void*>(kCode + 0x100), "\x9d\x90", 2);
  *reinterpret_cast<uint64_t*>(ctx_->gpr_[4]) = 2;
  o = Interpret(kCode + 0x100);
  EXPECT_EQ(o.end, End::kTrap);
  EXPECT_EQ(ctx_->rip_, kCode + 0x101);
  EXPECT_EQ(area_->single_step_, 0);
}

TEST_F(InterpEntry, ABadAccessFaultsAtItsInstruction) {
  const struct {
    const char* name;
    std::string code;
    uint64_t at;
  } cases[] = {
      {"load", std::string("\xb8\x01\x00\x00\x00\x8b\x03", 7), 5},   // mov $1,%eax; mov (%rbx),%eax
      {"store", std::string("\xb8\x01\x00\x00\x00\x89\x03", 7), 5},  // ...; mov %eax,(%rbx)
      // A load into rip itself reports its own instruction too.
      {"jmp through memory", std::string("\xb8\x01\x00\x00\x00\xff\x23", 7), 5},
      {"first instruction", std::string("\x8b\x03", 2), 0},
      // A locked add through the atomic routine, as an interpreted thread runs it.
      {"lock add", std::string("\xb8\x01\x00\x00\x00\xf0\x01\x03", 8), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Code(c.code);
    ctx_->gpr_[3] = kUnmapped + 8;  // rbx
    area_->interpret_ = 1;
    const Outcome o = Interpret(kCode);
    ASSERT_EQ(o.end, End::kFault);
    EXPECT_EQ(ctx_->rip_, kCode + c.at);
    if (c.at != 0) {
      EXPECT_EQ(ctx_->gpr_[0], 1u);
    }
  }
}

// 16-byte moves at a page's end: all their bytes move when they fit the page (4080: the last
// byte is the page's last), across two mapped pages too; one byte into an unmapped page faults
// at the instruction, for the load and for the store.
TEST_F(InterpEntry, PackedMovesAtAPageEndMoveEveryByteOrFaultAtTheirInstruction) {
  const std::string load("\xf3\x0f\x6f\x03", 4), store("\xf3\x0f\x7f\x03", 4);  // movdqu (%rbx) <-> %xmm0
  const struct {
    const char* name;
    bool isStore;
    uint64_t rbx;
    bool faults;
  } cases[] = {
      {"load fitting the page", false, kUnmapped - 16, false},
      {"store fitting the page", true, kUnmapped - 16, false},
      {"load across two mapped pages", false, kData + 0x1000 - 7, false},
      {"store across two mapped pages", true, kData + 0x1000 - 7, false},
      {"load one byte into an unmapped page", false, kUnmapped - 15, true},
      {"store one byte into an unmapped page", true, kUnmapped - 15, true},
      {"load at an odd address inside a page", false, kData + 0x233, false},
      {"store at an odd address inside a page", true, kData + 0x233, false},
  };
  uint8_t pattern[16];
  for (int i = 0; i < 16; ++i) pattern[i] = uint8_t(0xa1 + 7 * i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Code(c.isStore ? store : load);
    ctx_->gpr_[3] = c.rbx;
    uint8_t* mem = reinterpret_cast<uint8_t*>(c.rbx);
    const size_t inMap = c.faults ? size_t(kUnmapped - c.rbx) : 16;
    if (c.isStore) {
      memcpy(ctx_->xmm_[0], pattern, 16);
      memset(mem, 0, inMap);
    } else {
      memset(ctx_->xmm_[0], 0, 16);
      memcpy(mem, pattern, inMap);
    }
    area_->interpret_ = 1;
    const Outcome o = Interpret(kCode);
    if (c.faults) {
      ASSERT_EQ(o.end, End::kFault);
      EXPECT_EQ(ctx_->rip_, kCode);
      continue;
    }
    ASSERT_EQ(o.end, End::kReturned1);
    EXPECT_EQ(memcmp(c.isStore ? static_cast<const void*>(mem) : ctx_->xmm_[0], pattern, 16), 0);
  }
}

// ---- Runs of hand-built or front-end blocks -------------------------------------------------

// Large: one static instance, reset for each use.
struct BlockRun {
  qir_Block block;
  msem_InterpState state;
  void Reset() {
    qir_ResetBlock(&block);
    state.block_ = &block;
    state.trace_ = nullptr;
  }
  qir_Oper* Add(uint16_t op, qir_Arg a, qir_Arg b, qir_Arg res, uint64_t guest) {
    qir_Oper* o = qir_Emit2(&block, op, a, b, res);
    o->guestAddr_ = guest;
    return o;
  }
  msem_InterpExit Run() {
    qir_Emit1(&block, QIR_END, kQirNoArg, kQirNoArg);
    return msem_InterpRunBlock(&state);
  }
};

// The last macrocall result is per instruction: getres in a later instruction reads 0.
TEST_F(InterpEntry, TheLastMacrocallResultStartsEachInstructionAtZero) {
  static BlockRun r;
  r.Reset();
  const qir_Arg v0 = qir_NewVreg(&r.block), v1 = qir_NewVreg(&r.block);
  r.Add(QIR_MCALL, qir_ArgS(kMsemGetFullFlags), kQirNoArg, kQirNoArg, 0x1000);
  r.Add(QIR_GETRES, kQirNoArg, kQirNoArg, v0, 0x1000);
  r.Add(QIR_MOV64, v0, kQirNoArg, qir_ArgQG(QIR_QG_RCX), 0x1000);
  r.Add(QIR_GETRES, kQirNoArg, kQirNoArg, v1, 0x1002);
  r.Add(QIR_MOV64, v1, kQirNoArg, qir_ArgQG(QIR_QG_RDX), 0x1002);
  ctx_->gpr_[2] = 99;
  EXPECT_EQ(r.Run(), msem_InterpExit::kEnd);
  EXPECT_EQ(ctx_->gpr_[1] & 2, 2u);  // the flags image, bit 1 always set
  EXPECT_EQ(ctx_->gpr_[2], 0u);
}

// A code check that finds the guest bytes changed stops the trace at the instruction and,
// since nothing of the new code ran, raises no single-step trap.
TEST_F(InterpEntry, ModifiedCodeStopsTheTraceWithoutATrap) {
  Code(kMovAddJmp);
  static zt_X86Translation x;
  zt_X86Options opts;
  opts.checkCode = true;
  opts.passes = false;
  opts.map = false;
  ASSERT_EQ(x.Translate(reinterpret_cast<const uint8_t*>(kCode), 10, kCode, opts), zt_X86Status::kOk);
  static msem_InterpState s;
  s.block_ = const_cast<qir_Block*>(&x.block());
  s.trace_ = &x.trace();
  area_->single_step_ = 1;
  ctx_->gpr_[0] = 0;
  EXPECT_EQ(msem_InterpRunBlock(&s), msem_InterpExit::kSingleStep);  // unchanged: one instruction
  EXPECT_EQ(ctx_->gpr_[0], 1u);
  reinterpret_cast<uint8_t*>(kCode)[1] = 0x07;  // mov $7,%eax
  ctx_->gpr_[0] = 0;
  EXPECT_EQ(msem_InterpRunBlock(&s), msem_InterpExit::kCodeModified);
  EXPECT_EQ(ctx_->rip_, kCode);
  EXPECT_EQ(ctx_->gpr_[0], 0u);
}

// A store that rewrites the rest of its own block is caught by the check behind it, and the
// check's mask is the bytes' own: 32-bit code's store and register moves read their ModRM
// register fields at run time, so those bits of those bytes are left out of the compare,
// and no others. Here the store's own ModRM bits (0x38 of its second byte) must not hide a
// change to the second byte of the instruction after it.
TEST_F(InterpEntry, CheckBehindAStoreMasksTheBytesItChecks) {
  // mov %eax,(%ebx); mov $1,%ecx; jmp .+0x12
  Code(std::string("\x89\x03\xb9\x01\x00\x00\x00\xeb\x10", 9));
  static zt_X86Translation x;
  zt_X86Options opts;
  opts.mode = kQfx86Mode32;
  opts.checkCode = true;
  opts.passes = false;
  opts.map = false;
  ASSERT_EQ(x.Translate(reinterpret_cast<const uint8_t*>(kCode), 9, kCode, opts), zt_X86Status::kOk);
  static msem_InterpState s;
  s.block_ = const_cast<qir_Block*>(&x.block());
  s.trace_ = &x.trace();
  struct Case {
    uint32_t stored;  // the new immediate of the second instruction
    msem_InterpExit want;
    uint64_t rcx;
  } cases[] = {
      {1, msem_InterpExit::kTaken, 1},         // the bytes it had: on to the jump
      {9, msem_InterpExit::kCodeModified, 0},  // bit 3 of its low byte: 0x38 is the store's mask, not its
      {0x100, msem_InterpExit::kCodeModified, 0},
  };
  for (const Case& c : cases) {
    memcpy(reinterpret_cast<void*>(kCode + 3), "\x01\x00\x00\x00", 4);
    ctx_->gpr_[0] = c.stored;
    ctx_->gpr_[3] = kCode + 3;
    ctx_->gpr_[1] = 0;
    ctx_->rip_ = kCode;
    EXPECT_EQ(msem_InterpRunBlock(&s), c.want) << c.stored;
    EXPECT_EQ(ctx_->gpr_[1], c.rcx) << c.stored;
    if (c.want == msem_InterpExit::kCodeModified) {
      EXPECT_EQ(ctx_->rip_, kCode + 2) << c.stored;
    }
  }
}

// ---- Locked instructions on misaligned operands, eight threads --------------------------------

// lock addl %eax,(%rbx); lock xaddl %edx,(%rdi); movl $1,%edx; lock btsl %ecx,(%r8);
// retry: movl (%rsi),%eax; leal 1(%rax),%r9d; lock cmpxchgl %r9d,(%rsi); jne retry;
// movl $1,%eax; jmp end; end:
const std::string kLocked(
    "\xf0\x01\x03\xf0\x0f\xc1\x17\xba\x01\x00\x00\x00\xf0\x41\x0f\xab\x08\x8b\x06\x44\x8d\x48\x01\xf0"
    "\x44\x0f\xb1\x0e\x75\xf3\xb8\x01\x00\x00\x00\xeb\x00",
    37);
constexpr uint64_t kLockedEnd = kCode + 0x25;
// Operands that straddle a page (add), cache lines (xadd, cmpxchg) and a line (bts).
constexpr uint64_t kAddAt = kData + 0x1000 - 2, kXaddAt = kData + 0x40 - 1, kBtsAt = kData + 0x80 - 3,
                   kCasAt = kData + 0xC0 - 2;
constexpr int kThreads = 8, kRounds = 4000;

int gLockedReady;

struct LockedThread {
  int index;
  bool ok;
};

// What the engine does for a thread whose inline atomic faulted on a misaligned operand:
// the one-shot request, then the interpreter, round after round up to the end of the code.
void RunLockedRounds(void* p) {
  auto* t = static_cast<LockedThread*>(p);
  msem_ThreadArea* area = msem_CurrentThreadArea();
  msem_GuestContext* ctx = &area->context_;
  area->exec_mode_ = 1;
  HostStack_t::current()->mode_flags_ = 1;
  for (msem_SegmentRecord* r : {&ctx->es_, &ctx->cs_, &ctx->ss_, &ctx->ds_, &ctx->fs_, &ctx->gs_})
    *r = {0, ~uint64_t(0), 0};
  ctx->sp_mask_ = ~uint64_t(0);
  const uintptr_t block = reinterpret_cast<uintptr_t>(ctx) - MSEM_BLOCK_CONTEXT;
  ctx->ras_base_ = block + MSEM_BLK_RAS_BASE;
  ctx->ras_top_ = ctx->ras_base_ - 16;
  ctx->ras_limit_ = block + MSEM_BLK_RAS_AREA;
  t->ok = true;
  // All threads start their rounds together, so that each operation overlaps the others'
  // and a missing lock loses updates.
  __atomic_add_fetch(&gLockedReady, 1, __ATOMIC_ACQ_REL);
  while (__atomic_load_n(&gLockedReady, __ATOMIC_ACQUIRE) < kThreads) {
  }
  for (int round = 0; round < kRounds && t->ok; ++round) {
    ctx->gpr_[0] = 1, ctx->gpr_[2] = 1, ctx->gpr_[1] = uint64_t(t->index);
    ctx->gpr_[3] = kAddAt, ctx->gpr_[7] = kXaddAt, ctx->gpr_[8] = kBtsAt, ctx->gpr_[6] = kCasAt;
    ctx->rip_ = kCode;
    for (int calls = 0; ctx->rip_ != kLockedEnd && t->ok; ++calls) {
      area->interpret_ = 1;
      t->ok = msem_InterpretTrace(ctx->rip_) == 1 && calls < 1000;
    }
  }
}

TEST_F(InterpEntry, MisalignedLockedInstructionsGiveExactTotalsOnEightThreads) {
  Code(kLocked);
  // With the host's atomics available the request alone keeps them out of the QIR.
  const uint32_t features = gTrapHostFeatures;
  gTrapHostFeatures = kTrapHostFeatureLse;
  for (uint64_t a : {kAddAt, kXaddAt, kBtsAt, kCasAt}) memset(reinterpret_cast<void*>(a), 0, 4);
  gLockedReady = 0;
  LockedThread threads[kThreads];
  zt_BlockThread handles[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    threads[i] = {i, false};
    zt_StartThreadOnBlock(&handles[i], RunLockedRounds, &threads[i]);
  }
  for (int i = 0; i < kThreads; ++i) zt_JoinThreadOnBlock(&handles[i]);
  gTrapHostFeatures = features;
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(threads[i].ok) << i;
  auto at = [](uint64_t a) {
    uint32_t v;
    memcpy(&v, reinterpret_cast<void*>(a), 4);
    return v;
  };
  EXPECT_EQ(at(kAddAt), uint32_t(kThreads * kRounds));
  EXPECT_EQ(at(kXaddAt), uint32_t(kThreads * kRounds));
  EXPECT_EQ(at(kBtsAt), (1u << kThreads) - 1);
  EXPECT_EQ(at(kCasAt), uint32_t(kThreads * kRounds));
}

using InterpEntryDeathTest = InterpEntry;

TEST_F(InterpEntryDeathTest, OpersWithoutInterpretationStopTheProcess) {
  const struct {
    uint16_t op;
    const char* message;
  } cases[] = {
      {QIR_COUNTANDINV, "Can't interp QIR instruction countandinv"},
      {QIR_BB_PROLOG, "Can't interp QIR instruction bb_prolog"},
      {QIR_ATOMIC_RES_32, "QIR_ATOMIC_RES operations are forbidden in interpreter."},
      {QIR_ATOMIC_ARG_64, "QIR_ATOMIC_ARG operations are forbidden in interpreter."},
      {QIR_PNOT, "Can't interp packed SIMD QIR instruction pnot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(
        {
          static BlockRun r;
          r.Reset();
          r.Add(c.op, qir_ArgS(1), kQirNoArg, kQirNoArg, 0x1000);
          r.Run();
        },
        zt::ExitedWithCode(1), c.message);
  }
}

}  // namespace
