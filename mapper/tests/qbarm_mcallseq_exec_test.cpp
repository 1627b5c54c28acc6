// Macrocall runs (putarg ... mcall [getres]) lowered and run: a recording routine stands in
// for the macrocall and must see every argument, the stack arguments must be in the guest
// state's argument area, the result must reach the getres register, and a macrocall that
// writes guest registers must find them in memory and have its writes seen afterwards.
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/tests/zt_mapper_box.h"

#include "defs/msem_macrocall.h"
#include "defs/trap_cpu.h"
#include "ir/msem_macrocall_desc.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_mcallseq.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/qbarm_state.h"
#include "mapper/tests/zt_runstub.h"
#include "msem/msem_context.h"
#include "tests/support/zt_block.h"

namespace {

constexpr uint32_t kReturnSlot = MSEM_CTX_MCALL_SCRATCH;
constexpr uint32_t kOutReg = 28;  // callee-saved guest home, not reloaded by the tests' calls
constexpr uint64_t kResult = 0xC0FFEE0012345678ull;
constexpr uint64_t kNewRax = 0x5A5A5A5A00000001ull;

struct Recorded {
  int calls;
  uint64_t a[3];
  uint64_t raxSeen;
  uint64_t qg16Seen;
  uint8_t cfSeen, zfSeen;
} gRecorded;
msem_GuestContext* gCtx;
bool gWriteRax;

uint64_t Recorder(uint64_t a0, uint64_t a1, uint64_t a2) {
  ++gRecorded.calls;
  gRecorded.a[0] = a0;
  gRecorded.a[1] = a1;
  gRecorded.a[2] = a2;
  gRecorded.raxSeen = gCtx->guestReg(QIR_QG_RAX);
  gRecorded.qg16Seen = gCtx->guestReg(16);
  gRecorded.cfSeen = gCtx->flagByte(0);
  gRecorded.zfSeen = gCtx->flagByte(2);
  if (gWriteRax) gCtx->guestReg(QIR_QG_RAX) = kNewRax;
  return kResult;
}

// Every x86 flag is live out of the test blocks.
struct Box : zt_MapperBox {
  void Reset() { zt_MapperBox::Reset(64, kQirX86Flags); }
};
Box gBox;

struct Exec : zt_ExecArea {
  Exec() {
    gCtx = ctx;
  }
  void Run(zt_ContextFrame* f) {
    qbarm_MapperState* s = &gBox.s;
    qbarm_EmitLoadStoreGpr(s, 8, 1, 31, kReturnSlot, 30);
    qbarm_EmitWord(s, kZtRet);
    ASSERT_FALSE(qbarm_Overflowed(s));
    ASSERT_TRUE(qbarm_RelocateMcalls(gBox.Relocs(), gBox.main));
    memcpy(code, gBox.main, s->mainLength_);
    qbarm_SyncCacheRange(uintptr_t(code), uintptr_t(code) + s->mainLength_, 1);
    f->code = uintptr_t(code);
    f->context = uintptr_t(ctx);
    gRecorded = {};
    zt_RunOnContext(f);
  }
};

// A macrocall that returns to translated code: wantState 1, one that writes guest registers
// and takes at least `args` arguments; otherwise one with exactly `args` arguments, one
// result, no flags and (wantState 0) no use of the guest state.
int32_t FindMacrocall(uint32_t args, int wantState) {
  for (int32_t id = 0; id < kMsemMacrocallCount; ++id) {
    const msem_MacrocallDesc& d = kMacrocallDescs[id];
    if (!d.name_ || (d.category_ & kMcallExits)) continue;
    // A state-writing one with at least the arguments asked for; any other exactly.
    if (wantState == 1 ? d.argCount_ < args : (d.argCount_ != args || d.resCount_ != 1)) continue;
    if (wantState != 1 && (d.flagsRead_ || d.flagsWritten_)) continue;
    const bool writes = (d.category_ & kMcallWritesState) != 0;
    const bool any = (d.category_ & (kMcallReadsState | kMcallWritesState | kMcallTouchesMemory)) != 0;
    if (wantState == 1 && !writes) continue;
    if (wantState == 0 && any) continue;
    return id;
  }
  return -1;
}

struct TableSwap {
  int32_t id;
  uint64_t saved;
  explicit TableSwap(int32_t i) : id(i), saved(gMacrocallTable[i]) { gMacrocallTable[i] = uintptr_t(Recorder); }
  ~TableSwap() { gMacrocallTable[id] = saved; }
};

void BindVreg(qbarm_MapperState* s, uint32_t v, uint32_t r) {
  qbarm_RegCache& c = s->regs_;
  c.vregs_[v] = {kQbarmVregGpr, r};
  c.virtual_ |= 1u << r;
  c.free_ &= ~(1u << r);
  c.reverseMap_[r] = int32_t(v);
}

bool Emitted(uint32_t word) {
  for (uint32_t at = 0; at < gBox.s.mainLength_; at += 4) {
    uint32_t w;
    memcpy(&w, gBox.main + at, 4);
    if (w == word) return true;
  }
  return false;
}

// Whether rax's home X21 is stored to (or loaded from) its slot, alone or paired with rcx's
// X26 in the next one.
bool RaxMoved(bool load) {
  const uint32_t pair = (load ? 0xA9400000u : 0xA9000000u) | (QIR_QG_RAX + 4) << 15 | 26u << 10 | 0x3E0u | 21u;
  return Emitted(load ? qbarm_FillWord(QIR_QG_RAX, 21) : qbarm_SpillWord(QIR_QG_RAX, 21)) || Emitted(pair);
}

TEST(QbarmMcallSeqExec, FiveArgumentsAndAResult) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  // Five arguments: the descriptor may say fewer; the placement does not depend on it, but
  // the call through qbarm_EmitMacrocall needs a routine with a result.
  int32_t id = FindMacrocall(3, 0);
  ASSERT_GE(id, 0);
  TableSwap swap(id);
  gBox.Reset();
  qbarm_MapperState* s = &gBox.s;
  const uint64_t vValue = 0x1111222233334444ull, r13Value = 0x7777000077770000ull;
  const uint64_t big = 0xFEDCBA9876543210ull;
  BindVreg(s, 5, 6);   // V5 in X6, used once
  BindVreg(s, 6, 3);   // V6 in X3, the 5th argument
  gBox.block.vUseCounts_[5] = 1;
  gBox.block.vUseCounts_[6] = 1;
  const qir_Arg lit = qir_MakeLiteral(&gBox.block, big);
  // Slots given out of order: the slot, not the position, names the register.
  gBox.Add(QIR_PUTARG, qir_MakeArg(QIR_ARG_V, 5), qir_ArgS(1), 0);
  gBox.Add(QIR_PUTARG, qir_ArgQG(QIR_QG_RAX), qir_ArgS(0), 0);
  gBox.Add(QIR_DELETED, 0, 0, 0);
  gBox.Add(QIR_PUTARG, lit, qir_ArgS(2), 0);
  gBox.Add(QIR_PUTARG, qir_ArgQG(QIR_QG_R13), qir_ArgS(3), 0);
  gBox.Add(QIR_PUTARG, qir_MakeArg(QIR_ARG_V, 6), qir_ArgS(4), 0);
  gBox.Add(QIR_MCALL, qir_ArgS(uint32_t(id)), 0, 0);
  gBox.Add(QIR_GETRES, 0, 0, qir_MakeArg(QIR_ARG_V, 9));
  qbarm_EmitLoadStoreGpr(s, 8, 0, 31, kReturnSlot, 30);
  EXPECT_EQ(qbarm_MapMacrocallSequence(&gBox.block.opers_[0], s), 7u);
  EXPECT_EQ(s->regs_.reserved_ & 1u, 0u);
  // Both V arguments had their last use.
  EXPECT_EQ(s->regs_.vregs_[5].kind_, uint32_t(kQbarmVregNone));
  EXPECT_EQ(s->regs_.vregs_[6].kind_, uint32_t(kQbarmVregNone));
  ASSERT_EQ(s->regs_.vregs_[9].kind_, uint32_t(kQbarmVregGpr));
  qbarm_EmitLoadStoreGpr(s, 8, 0, kOutReg, 0, s->regs_.vregs_[9].reg_);
  uint64_t out = 0;
  zt_ContextFrame f{};
  f.x[6] = vValue;
  f.x[3] = 0xABCDull;
  f.x[21] = 0x2121212121212121ull;
  f.x[13] = r13Value;
  f.x[kOutReg] = uintptr_t(&out);
  memset(ex.ctx, 0, sizeof *ex.ctx);
  ex.Run(&f);
  ASSERT_EQ(gRecorded.calls, 1);
  EXPECT_EQ(gRecorded.a[0], f.x[21]);
  EXPECT_EQ(gRecorded.a[1], vValue);
  EXPECT_EQ(gRecorded.a[2], big);
  uint64_t stack[2];
  memcpy(stack, reinterpret_cast<uint8_t*>(ex.ctx) + kQbarmStackArgOffset, sizeof stack);
  EXPECT_EQ(stack[0], r13Value);
  EXPECT_EQ(stack[1], 0xABCDull);
  EXPECT_EQ(out, kResult);
  EXPECT_EQ(f.xOut[21], f.x[21]);
}

TEST(QbarmMcallSeq, RunsWithoutArgumentsOrMcall) {
  const int32_t id = FindMacrocall(0, 0) >= 0 ? FindMacrocall(0, 0) : FindMacrocall(1, 0);
  ASSERT_GE(id, 0);
  // mcall alone: one oper, no argument register reserved afterwards.
  gBox.Reset();
  gBox.Add(QIR_MCALL, qir_ArgS(uint32_t(id)), 0, 0);
  EXPECT_EQ(qbarm_MapMacrocallSequence(&gBox.block.opers_[0], &gBox.s), 1u);
  EXPECT_EQ(gBox.s.regs_.reserved_, 0u);
  // putargs ending in mfallbacknz: nothing consumed, nothing emitted.
  gBox.Reset();
  gBox.Add(QIR_PUTARG, qir_ArgQG(QIR_QG_RAX), qir_ArgS(0), 0);
  gBox.Add(QIR_MFALLBACKNZ, qir_ArgS(4), 0, 0);
  EXPECT_EQ(qbarm_MapMacrocallSequence(&gBox.block.opers_[0], &gBox.s), 0u);
  EXPECT_EQ(gBox.s.mainLength_, 0u);
}

TEST(QbarmMcallSeqExec, StateWritingCallsSeeAndChangeTheGuestState) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  const int32_t id = FindMacrocall(1, 1);
  ASSERT_GE(id, 0) << "no state-writing macrocall with one argument";
  TableSwap swap(id);
  gBox.Reset();
  qbarm_MapperState* s = &gBox.s;
  // A dirty cached guest register (QG 16) in X0, the slot of the only argument, which is
  // that same register: no move for it, but the guest state must have it.
  qbarm_RegCache& c = s->regs_;
  c.guestMap_[16] = 0;
  c.reverseMap_[0] = 16;
  c.cached_ |= 1u;
  c.dirty_ |= 1u;
  c.free_ &= ~1u;
  gBox.Add(QIR_PUTARG, qir_ArgQG(qir_GuestReg(16)), qir_ArgS(0), 0);
  gBox.Add(QIR_MCALL, qir_ArgS(uint32_t(id)), 0, 0);
  qbarm_EmitLoadStoreGpr(s, 8, 0, 31, kReturnSlot, 30);
  EXPECT_EQ(qbarm_MapMacrocallSequence(&gBox.block.opers_[0], s), 2u);
  // The register cache forgot every cached guest register; rax is reloaded.
  EXPECT_EQ(c.cached_, 0u);
  EXPECT_EQ(c.guestMap_[16], kQbarmNoReg);
  EXPECT_TRUE(RaxMoved(false));
  EXPECT_TRUE(RaxMoved(true));
  qbarm_EmitLoadStoreGpr(s, 8, 0, kOutReg, 0, 21);
  uint64_t out = 0;
  zt_ContextFrame f{};
  f.x[0] = 0x1616161616161616ull;
  f.x[21] = 0x2121212121212121ull;
  f.x[kOutReg] = uintptr_t(&out);
  memset(ex.ctx, 0, sizeof *ex.ctx);
  gWriteRax = true;
  ex.Run(&f);
  gWriteRax = false;
  ASSERT_EQ(gRecorded.calls, 1);
  EXPECT_EQ(gRecorded.a[0], f.x[0]);
  EXPECT_EQ(gRecorded.qg16Seen, f.x[0]);
  EXPECT_EQ(gRecorded.raxSeen, f.x[21]);
  EXPECT_EQ(out, kNewRax);
}

TEST(QbarmMcallSeq, FastRepCallsKeepTheirRegisters) {
  for (int32_t id = 55; id <= 58; ++id) {
    gBox.Reset();
    gBox.Add(QIR_MCALL, qir_ArgS(uint32_t(id)), 0, 0);
    qbarm_MapMacrocallSequence(&gBox.block.opers_[0], &gBox.s);
    EXPECT_FALSE(RaxMoved(false)) << id;
    EXPECT_FALSE(RaxMoved(true)) << id;
  }
}

// A macrocall that reads flags finds them as flag bytes, computed from the pending
// operation: sub32 with result 0 and second source 5 (5 - 5) has ZF set and CF clear.
TEST(QbarmMcallSeqExec, FlagReadingCallsFindThePendingFlags) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  int32_t id = -1;
  for (int32_t i = 0; i < kMsemMacrocallCount && id < 0; ++i) {
    const msem_MacrocallDesc& d = kMacrocallDescs[i];
    if (d.name_ && !(d.category_ & kMcallExits) && d.argCount_ <= 3 &&
        (d.flagsRead_ & (QIR_FLAG_XC | QIR_FLAG_Z)) == (QIR_FLAG_XC | QIR_FLAG_Z))
      id = i;
  }
  ASSERT_GE(id, 0) << "no macrocall reads CF and ZF";
  TableSwap swap(id);
  gBox.Reset();
  qbarm_MapperState* s = &gBox.s;
  qir_Oper def{};
  def.opcode_ = QIR_SUB32;
  qbarm_SetLazyFlags(QIR_OCP_SUB32, &def, 19, 20, s);
  gBox.Add(QIR_MCALL, qir_ArgS(uint32_t(id)), 0, 0);
  qbarm_EmitLoadStoreGpr(s, 8, 0, 31, kReturnSlot, 30);
  EXPECT_EQ(qbarm_MapMacrocallSequence(&gBox.block.opers_[0], s), 1u);
  EXPECT_EQ(s->flags_.state_, int32_t(kQbarmFlagsMaterialized));
  zt_ContextFrame f{};
  f.x[19] = 0;
  f.x[20] = 5;
  memset(ex.ctx, 0, sizeof *ex.ctx);
  ex.ctx->flagByte(0) = 1;  // stale bytes the call must not see
  ex.ctx->flagByte(2) = 0;
  ex.Run(&f);
  ASSERT_EQ(gRecorded.calls, 1);
  EXPECT_EQ(gRecorded.zfSeen, 1);
  EXPECT_EQ(gRecorded.cfSeen, 0);
}

}  // namespace
