// The register caches' code run on the (emulated) CPU the way translated code runs: SP is a
// guest CPU state in a per-thread block, the fixed registers hold the guest registers, and
// after the code the whole state must equal what a plain interpretation of the same QIR
// gives. A wrong spill or fill offset, a lost dirty mark or a missed write-back shows as a
// difference in the state.
#include <string.h>
#include <sys/mman.h>

#include <random>
#include <string>

#include "tests/support/zt_test.h"

#include "ir/msem_calcflags.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_patch.h"
#include "mapper/tests/qbarm_regtest.h"
#include "mapper/tests/zt_runstub.h"
#include "msem/msem_context.h"
#include "tests/support/zt_block.h"

namespace {

constexpr uint32_t kReturnSlot = MSEM_CTX_ASYNC_LR;  // where the code keeps its X30

msem_GuestContext* Context() {
  static msem_GuestContext* ctx =
      reinterpret_cast<msem_GuestContext*>(zt_MapBlock() + MSEM_BLOCK_CONTEXT);
  return ctx;
}

uint8_t* ExecArea() {
  static uint8_t* area = [] {
    void* p = mmap(nullptr, zt_MapperRig::kMainBytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }();
  return area;
}

// Entry of translated code: keep X30, load every fixed register and V16-V31 from their slots.
void EmitEntry(qbarm_MapperState* s) {
  qbarm_EmitLoadStoreGpr(s, 8, 0, 31, kReturnSlot, 30);
  for (uint32_t i = 0; i < kQbarmFixedRegs.count_; ++i)
    qbarm_EmitWord(s, qbarm_FillWord(kQbarmFixedRegs.entries_[i].qg_, kQbarmFixedRegs.entries_[i].host_));
  qbarm_ReloadGuestXmm(&s->regs_.vec_);
}

// Leaving: what an exit writes back, then only the fixed registers the cache marks dirty, so
// that a definition it failed to mark is lost and shows.
void EmitExit(qbarm_MapperState* s) {
  qbarm_WriteBackDirtyRegs(s);
  qbarm_FlushCachedRegs(s);
  qbarm_FlushVectorSlots(&s->regs_.vec_);
  qbarm_StoreGuestXmm(&s->regs_.vec_);
  for (uint32_t i = 0; i < kQbarmFixedRegs.count_; ++i) {
    const qbarm_FixedReg& f = kQbarmFixedRegs.entries_[i];
    if (s->regs_.dirty_ & (1u << f.host_)) qbarm_EmitWord(s, qbarm_SpillWord(f.qg_, f.host_));
  }
  qbarm_EmitLoadStoreGpr(s, 8, 1, 31, kReturnSlot, 30);
  qbarm_EmitWord(s, 0xD65F03C0u);  // RET
}

void RunCode(zt_MapperRig& rig) {
  ASSERT_FALSE(qbarm_Overflowed(&rig.st));
  uint8_t* area = ExecArea();
  ASSERT_NE(area, nullptr);
  memcpy(area, rig.main, rig.st.mainLength_);
  // Macrocall addresses, as the installer writes them.
  ASSERT_TRUE(qbarm_RelocateMcalls(reinterpret_cast<const qbarm_RelocList*>(rig.relocs), area));
  qbarm_SyncCacheRange(uintptr_t(area), uintptr_t(area) + rig.st.mainLength_, 1);
  static zt_ContextFrame frame;
  frame = zt_ContextFrame{};
  frame.code = uintptr_t(area);
  frame.context = uintptr_t(Context());
  frame.x[kQbarmRasReg] = Context()->ras_top_;
  zt_RunOnContext(&frame);
}

// A call as a macrocall makes it: cached registers and lanes written back and forgotten,
// call-clobbered fixed registers stored, every call-clobbered register that holds no live
// value overwritten, the fixed ones reloaded.
void EmitCall(qbarm_MapperState* s, uint32_t garbage) {
  qbarm_FlushCachedRegs(s);
  qbarm_FlushVectorSlots(&s->regs_.vec_);
  qbarm_SaveFixedRegs(s);
  const uint32_t clobbered = (kQbarmAllocatableMask & ~s->regs_.virtual_) | 0x7F800u | 1u << kQbarmRasReg;
  for (uint32_t m = clobbered; m; m &= m - 1)
    qbarm_EmitMoveWide(s, 2, garbage + uint32_t(__builtin_ctz(m)), uint32_t(__builtin_ctz(m)));
  qbarm_ReloadFixedRegs(s);
  qbarm_ReleaseTempRegs(s);
}

struct Program {
  uint64_t initial[kQirGuestRegCount];
  std::vector<uint32_t> callBefore;  // oper indexes preceded by a call
};

uint64_t Eval(uint16_t opcode, uint64_t a, uint64_t b) {
  switch (opcode) {
    case QIR_MUL64: return a * b;
    case QIR_MUL32: return uint32_t(a * b);
    case QIR_REV64: return __builtin_bswap64(a);
    case QIR_REV32: return __builtin_bswap32(uint32_t(a));
    case QIR_LZCNT64: return a ? uint64_t(__builtin_clzll(a)) : 64;
    case QIR_LZCNT32: return uint32_t(a) ? uint64_t(__builtin_clz(uint32_t(a))) : 32;
    case QIR_MOV64: return a;
    case QIR_MOV32: return uint32_t(a);
  }
  return 0;
}

class RegExec : public zt::Test {
 protected:
  zt_MapperRig& rig = zt_Rig();
  qbarm_MapperState* s = &zt_Rig().st;
};

// Random straight-line programs over fixed, deferred (QG 16) and cached guest registers, V
// values and constants, with calls in between, under enough pressure that cached registers
// are evicted; each checked against an interpretation of its QIR.
TEST_F(RegExec, RandomProgramsLeaveTheGuestStateAnInterpreterComputes) {
  std::mt19937_64 rng(0xC2);
  // Guest registers the programs use: all fixed ones but the flag operands, QG 16, and a
  // spread of cached ones (more than the twelve allocatable registers).
  std::vector<uint32_t> pool;
  for (uint32_t qg = 0; qg <= QIR_QG_EIP; ++qg) pool.push_back(qg);
  for (uint32_t qg = QIR_QG_FLAGS_OPCODE; qg < kQirGuestRegCount; ++qg) pool.push_back(qg);
  const uint16_t ops[] = {QIR_MUL64, QIR_MUL32, QIR_REV64, QIR_REV32, QIR_LZCNT64, QIR_LZCNT32, QIR_MOV64, QIR_MOV32};
  uint64_t evictions = 0, programs = 0;
  for (int round = 0; round < 150; ++round) {
    msem_GuestContext* ctx = Context();
    std::vector<uint8_t> before(sizeof *ctx);
    for (auto& byte : before) byte = uint8_t(rng());
    memcpy(ctx, before.data(), sizeof *ctx);
    uint64_t model[kQirGuestRegCount];
    for (uint32_t qg = 0; qg < kQirGuestRegCount; ++qg) model[qg] = ctx->guestReg(int(qg));
    if (round % 3 == 0)  // small values too, so that lzcnt and the 32-bit forms vary
      for (uint32_t qg = 0; qg < kQirGuestRegCount; ++qg) ctx->guestReg(int(qg)) = model[qg] >>= rng() % 64;

    rig.Clear();
    qir_Block* b = &rig.block;
    std::vector<uint64_t> vvals;  // model values of the V registers, by number
    std::vector<uint32_t> calls;
    const int n = 20 + int(rng() % 60);
    for (int i = 0; i < n; ++i) {
      const uint16_t op = ops[rng() % 8];
      const bool move = op == QIR_MOV64 || op == QIR_MOV32;
      auto source = [&](uint64_t* value) -> qir_Arg {
        const uint32_t pick = uint32_t(rng() % 10);
        if (pick < 6) {
          const uint32_t qg = pool[rng() % pool.size()];
          *value = model[qg];
          return qir_ArgQG(qir_GuestReg(qg));
        }
        if (pick < 8 && !vvals.empty()) {
          // Only the latest few: a V lives a short while, as the front end's do.
          const size_t lo = vvals.size() > 4 ? vvals.size() - 4 : 0;
          const uint32_t v = uint32_t(lo + rng() % (vvals.size() - lo));
          *value = vvals[v];
          return qir_MakeArg(QIR_ARG_V, v);
        }
        const uint64_t c = pick == 8 ? rng() % 0x10000 : rng();
        *value = c;
        return qir_MakeLiteral(b, c);
      };
      uint64_t a = 0, c = 0;
      const qir_Arg s1 = source(&a);
      const bool binary = op == QIR_MUL64 || op == QIR_MUL32;
      const qir_Arg s2 = binary ? source(&c) : kQirNoArg;
      const uint64_t value = Eval(op, a, c);
      qir_Arg res;
      if (move) {
        // Moves go to a fixed register: the copy is the whole lowering.
        const uint32_t qg = uint32_t(rng() % 16);
        res = qir_ArgQG(qir_GuestReg(qg));
        model[qg] = value;
      } else if (rng() % 3 == 0) {
        res = qir_NewVreg(b);
        vvals.push_back(value);
      } else {
        const uint32_t qg = pool[rng() % pool.size()];
        res = qir_ArgQG(qir_GuestReg(qg));
        model[qg] = value;
      }
      if (binary)
        qir_Emit2(b, op, s1, s2, res);
      else
        qir_Emit1(b, op, s1, res);
      if (rng() % 16 == 0) calls.push_back(uint32_t(i));
    }
    ASSERT_EQ(qir_BlockFailures(b), 0u);
    rig.Start();
    EmitEntry(s);
    size_t nextCall = 0;
    for (uint32_t i = 0; i < b->operCount_; ++i) {
      qir_Oper* o = &b->opers_[i];
      if (nextCall < calls.size() && calls[nextCall] == i) {
        EmitCall(s, 0xBAD0 + i);
        ++nextCall;
      }
      const bool is64 = o->opcode_ == QIR_MUL64 || o->opcode_ == QIR_REV64 || o->opcode_ == QIR_LZCNT64 ||
                        o->opcode_ == QIR_MOV64;
      const uint32_t free0 = rig.regs().free_;
      if (o->opcode_ == QIR_MOV64 || o->opcode_ == QIR_MOV32)
        qbarm_EmitMovOperand(is64, o->op1_, uint32_t(rig.regs().guestMap_[qir_ArgNumber(o->res_)]), s);
      else if (o->opcode_ == QIR_MUL64 || o->opcode_ == QIR_MUL32)
        qbarm_MapMultiply(o, is64, s);
      else if (o->opcode_ == QIR_REV64 || o->opcode_ == QIR_REV32)
        qbarm_MapByteReverse(o, is64, s);
      else
        qbarm_MapCountLeadingZeros(o, is64, s);
      evictions += free0 == 0;
      qbarm_EndInstructionUses(o, s);
      qbarm_ReleaseTempRegs(s);
      rig.regs().reserved_ = 0;
    }
    EXPECT_EQ(rig.regs().virtual_, 0u) << "every V released after its last use";
    EmitExit(s);
    RunCode(rig);
    ++programs;
    // The whole state: the guest registers as interpreted, every other byte untouched (the
    // code's own return-address slot aside).
    std::vector<uint8_t> expected = before;
    msem_GuestContext* want = reinterpret_cast<msem_GuestContext*>(expected.data());
    for (uint32_t qg = 0; qg < kQirGuestRegCount; ++qg) want->guestReg(int(qg)) = model[qg];
    want->async_lr_ = ctx->async_lr_;
    for (uint32_t qg = 0; qg < kQirGuestRegCount; ++qg)
      ASSERT_EQ(ctx->guestReg(int(qg)), model[qg]) << "round " << round << " " << kQirGuestRegNames[qg];
    ASSERT_EQ(memcmp(ctx, expected.data(), sizeof *ctx), 0) << "round " << round;
  }
  EXPECT_EQ(programs, 150u);
  EXPECT_GT(evictions, 50u) << "the programs must put the cache under pressure";
}

// Scalar results of 4, 8 and 16 bytes written to lane 0 of a few XMM registers, kept in
// lane slots, discarded, spilled under pressure and flushed: the guest XMM registers end as
// a plain sequence of the same writes leaves them.
TEST_F(RegExec, ScalarLaneWritesReachTheGuestXmmRegisters) {
  std::mt19937_64 rng(0x5105);
  for (int round = 0; round < 120; ++round) {
    msem_GuestContext* ctx = Context();
    std::vector<uint8_t> before(sizeof *ctx);
    for (auto& byte : before) byte = uint8_t(rng());
    memcpy(ctx, before.data(), sizeof *ctx);
    uint8_t model[16][16];
    memcpy(model, ctx->xmm_, sizeof model);

    rig.Clear();
    rig.Start();
    EmitEntry(s);
    const uint32_t regsUsed = 2 + uint32_t(rng() % 15);  // few registers: overlapping writes
    const int steps = 10 + int(rng() % 50);
    for (int i = 0; i < steps; ++i) {
      const uint32_t pick = uint32_t(rng() % 20);
      const uint32_t k = uint32_t(rng() % regsUsed);
      if (pick == 0) {
        qbarm_FlushVectorSlots(&rig.vec());
        continue;
      }
      if (pick == 1) {
        // The whole register as an operand: a slot holding all 16 bytes is read where it
        // is, else the lanes are inserted first.
        qir_Oper o{};
        o.opcode_ = QIR_PXOR;
        o.op1_ = qir_ArgSimdG(k);
        const qbarm_LaneSlot& l = s->regs_.lanes_[4 * k];
        const int32_t whole = s->regs_.vec_.laneHolding_ && l.reg_ >= 0 && l.bytes_ == 16 ? l.reg_ : -1;
        EXPECT_EQ(qbarm_GetVectorOperandReg(&o, s), whole >= 0 ? whole : int32_t(16 + k));
        qbarm_ReleaseVectorTemps(&rig.vec());
        continue;
      }
      const uint32_t bytes = 4u << (rng() % 3);
      if (pick <= 4) {
        // A scalar operation reading lane 0 of XMMk (from its slot when one holds a value
        // of that size) and writing its result there: the register read stays out of
        // reach of the result's temporary although its slot is gone. The result doubles
        // each 64-bit half (ADD .2D), so a clobbered source shows.
        qir_Oper o{};
        o.opcode_ = QIR_PADD;
        o.extra_ = qir_MakeSimdFormatArg(__builtin_ctz(bytes), 1, 0, 0, 0, 1);
        o.op1_ = qir_ArgSimdG(k);
        const int32_t in = qbarm_GetVectorOperandReg(&o, s);
        qbarm_DiscardXmmLanes(&rig.vec(), k, bytes);
        const uint32_t t = qbarm_AllocVectorTemp(&rig.vec());
        EXPECT_NE(int32_t(t), in);
        qbarm_EmitSimdThreeSameSized(s, 23, 16, 8, uint32_t(in), uint32_t(in), t);
        qbarm_SetXmmLaneSlot(&rig.vec(), k, t, bytes);
        qbarm_ReleaseVectorTemps(&rig.vec());
        for (uint32_t half = 0; half < 16; half += 8) {
          uint64_t x;
          memcpy(&x, model[k] + half, 8);
          x *= 2;
          if (half < bytes) memcpy(model[k] + half, &x, bytes < 8 ? bytes : 8);
        }
        continue;
      }
      const uint32_t source = uint32_t(rng() % 16);  // a 16-byte line of the scratch area
      const uint32_t r = qbarm_AllocVectorTemp(&rig.vec());
      qbarm_EmitLoadStore(s, bytes, 1, 1, 31, MSEM_CTX_MCALL_SCRATCH + 16 * source, r);
      qbarm_DiscardXmmLanes(&rig.vec(), k, bytes);
      qbarm_SetXmmLaneSlot(&rig.vec(), k, r, bytes);
      qbarm_ReleaseVectorTemps(&rig.vec());
      memcpy(model[k], ctx->mcall_scratch_ + 16 * source, bytes);
    }
    EmitExit(s);
    RunCode(rig);
    std::vector<uint8_t> expected = before;
    msem_GuestContext* want = reinterpret_cast<msem_GuestContext*>(expected.data());
    memcpy(want->xmm_, model, sizeof model);
    want->async_lr_ = ctx->async_lr_;
    for (uint32_t k = 0; k < 16; ++k)
      ASSERT_EQ(memcmp(ctx->xmm_[k], model[k], 16), 0) << "round " << round << " xmm" << k;
    ASSERT_EQ(memcmp(ctx, expected.data(), sizeof *ctx), 0) << "round " << round;
  }
}

// The lazy-flag operands survive the registers they were recorded in: a temporary copied
// home at once, a cached guest register copied home when it is evicted and then overwritten;
// the commit leaves OCP and both operands in the guest state.
TEST_F(RegExec, CommittedLazyFlagsDescribeTheOperation) {
  msem_GuestContext* ctx = Context();
  memset(ctx, 0, sizeof *ctx);
  ctx->fs_.base_ = 0x1122334455667788ull;
  rig.Clear();
  rig.Start();
  EmitEntry(s);
  const int32_t t = qbarm_AllocTempReg(s);
  qbarm_EmitMovImm64(0xA5A5000012345678ull, uint32_t(t), s);
  const int32_t g = qbarm_GetSourceReg(qir_ArgQG(QIR_QG_FS_BASE), s, true);
  qbarm_SetLazyFlags(QIR_OCP_SUB64, nullptr, t, g, s);
  qbarm_ReleaseTempRegs(s);
  // Every other register taken: the next temporary evicts fs.base's register.
  rig.regs().evictable_ = rig.regs().cached_;
  std::vector<int32_t> taken;
  while (rig.regs().free_) taken.push_back(qbarm_AllocTempReg(s));
  const int32_t again = qbarm_AllocTempReg(s);
  EXPECT_EQ(again, g);
  qbarm_EmitMovImm64(0xDEAD, uint32_t(again), s);  // the register's new owner writes it
  for (int32_t r : taken) qbarm_EmitMovImm64(0xBEEF, uint32_t(r), s);
  qbarm_ReleaseTempRegs(s);
  qbarm_CommitLazyFlags(s);
  EmitExit(s);
  RunCode(rig);
  EXPECT_EQ(ctx->flags_opcode_, uint64_t(QIR_OCP_SUB64));
  EXPECT_EQ(ctx->flags_arg1_, 0xA5A5000012345678ull);
  EXPECT_EQ(ctx->flags_arg2_, 0x1122334455667788ull);
  EXPECT_EQ(ctx->fs_.base_, 0x1122334455667788ull);
}

// setflag stores its byte; TestFlagByte sets EQ exactly when the stored byte is 1.
TEST_F(RegExec, FlagBytesAreWrittenAndTested) {
  rig.Clear();
  qir_Oper* setOf = qir_Emit3(&rig.block, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_SETFLAG), qir_ArgS(4), kQirNoArg, kQirNoArg);
  for (uint32_t flag = 0; flag < kQirFlagBitCount; ++flag) {
    for (uint8_t stored : {0, 1, 2, 0xFF}) {
      msem_GuestContext* ctx = Context();
      memset(ctx, 0, sizeof *ctx);
      ctx->flagByte(int(flag)) = stored;
      rig.Start();
      EmitEntry(s);
      qbarm_TestFlagByte(flag, s);
      // CSET X21 (rax), EQ: CSINC X21, XZR, XZR, NE
      qbarm_EmitWord(s, 0x9A9F17E0u | 21);
      const int32_t one = qbarm_AllocTempReg(s);
      qbarm_EmitMovImm64(1, uint32_t(one), s);
      qbarm_SetLazyFlags(QIR_OCP_SETFLAG, setOf, -1, one, s);
      EmitExit(s);
      RunCode(rig);
      EXPECT_EQ(ctx->gpr_[QIR_QG_RAX], stored == 1 ? 1u : 0u) << "flag " << flag << " byte " << int(stored);
      EXPECT_EQ(ctx->of_, 1) << "setflag of OF";
      if (flag != 4) {
        EXPECT_EQ(ctx->flagByte(int(flag)), stored);
      }
    }
  }
}

// An entry point whose flags mask is not the block's live-out mask computes those flags from
// the guest state there and then: through the semantics runtime's calcflags macrocalls, with
// the operands the guest state holds. The flag bytes must be what the runtime's own
// routines (checked against the x86 CPU in their tests) give for the same operation.
TEST_F(RegExec, EnterMaterialisesFlagsFromTheGuestState) {
  std::mt19937_64 rng(0x5107);
  const uint32_t ocps[] = {QIR_OCP_ADD64, QIR_OCP_SUB32, QIR_OCP_SUB8, QIR_OCP_LOGIC64, QIR_OCP_CMP16,
                           QIR_OCP_X86_INC32, QIR_OCP_X86_SHL32, QIR_OCP_UMUL64};
  const uint32_t masks[] = {QIR_FLAG_XC, QIR_FLAG_Z, QIR_FLAG_S | QIR_FLAG_O, kQirX86Flags & ~QIR_FLAG_A};
  msem_GuestContext* mine = msem_CurrentContext();
  for (uint32_t ocp : ocps) {
    for (uint32_t mask : masks) {
      for (int i = 0; i < 6; ++i) {
        uint64_t a = rng(), b = rng();
        if (i == 0) b = a;  // equal operands: ZF of a subtraction
        if (i == 1) a = b = 0;
        if (ocp == QIR_OCP_X86_SHL32) b &= 31;
        msem_GuestContext* ctx = Context();
        memset(ctx, 0, sizeof *ctx);
        ctx->flags_opcode_ = ocp;
        ctx->flags_arg1_ = a;
        ctx->flags_arg2_ = b;
        for (int n = 0; n < 7; ++n) ctx->flagByte(n) = 0xEE;  // untouched bytes show
        // The expected bytes: the runtime's routines on this thread's own guest state.
        const msem_GuestContext saved = *mine;
        mine->flags_opcode_ = ocp;
        for (int n = 0; n < 7; ++n) mine->flagByte(n) = 0xEE;
        if (mask == QIR_FLAG_XC)
          mine->cf_ = uint8_t(msem_CalcFlagsOcpCf(a, b));
        else if (mask == QIR_FLAG_Z)
          mine->zf_ = uint8_t(msem_CalcFlagsOcpZf(a, b));
        else
          msem_CalcFlagsOcp(a, b, mask);
        uint8_t want[7];
        for (int n = 0; n < 7; ++n) want[n] = mine->flagByte(n);
        *mine = saved;

        rig.Clear();
        rig.block.liveOutFlags_ = kQirX86Flags;
        rig.Start();
        EmitEntry(s);
        qbarm_EnterLazyFlags(mask, s);
        EXPECT_EQ(s->flags_.state_, kQbarmFlagsMaterialized);
        EmitExit(s);
        RunCode(rig);
        for (int n = 0; n < 7; ++n)
          ASSERT_EQ(ctx->flagByte(n), want[n]) << kQirOcpDescs[ocp].name_ << " mask 0x" << std::hex << mask
                                               << " flag " << kQirFlagNames[n] << " a " << a << " b " << b;
        EXPECT_EQ(ctx->flags_opcode_, ocp) << "the pending code stays in the guest state";
        EXPECT_EQ(ctx->flags_arg1_, a);
        EXPECT_EQ(ctx->flags_arg2_, b);
      }
    }
  }
}

// The widening multiply with unzip takes its two intermediate registers from the vector
// cache: with V0 and V1 holding the operands, the intermediates are V2 and V3, and the
// result is the high (UZP2) or low (UZP1) halves of the 16x16 -> 32-bit products, lane by
// lane as the C++ multiplication gives them.
TEST_F(RegExec, WidenUnzipTakesItsIntermediatesFromTheCache) {
  std::mt19937_64 rng(0x5101);
  for (uint32_t high : {0u, 1u}) {
    for (uint32_t isSigned : {0u, 1u}) {
      msem_GuestContext* ctx = Context();
      memset(ctx, 0, sizeof *ctx);
      int16_t a[8], b[8];
      for (int i = 0; i < 8; ++i) {
        a[i] = int16_t(rng());
        b[i] = int16_t(rng());
      }
      a[0] = b[0] = -32768;
      memcpy(ctx->mcall_scratch_, a, 16);
      memcpy(ctx->mcall_scratch_ + 16, b, 16);
      rig.Clear();
      rig.Start();
      EmitEntry(s);
      qbarm_VectorMasks& v = rig.vec();
      const uint32_t ra = qbarm_AllocVectorTemp(&v), rb = qbarm_AllocVectorTemp(&v);
      qbarm_EmitLoadStore(s, 16, 1, 1, 31, MSEM_CTX_MCALL_SCRATCH, ra);
      qbarm_EmitLoadStore(s, 16, 1, 1, 31, MSEM_CTX_MCALL_SCRATCH + 16, rb);
      const uint32_t row = isSigned ? 8 : 17;  // smull, umull
      const uint32_t m = rig.Mark();
      qbarm_EmitSimdWidenUnzip(s, 2, row, high, 2, ra, rb, ra);
      const std::vector<uint32_t> w = rig.WordsSince(m);
      ASSERT_EQ(w.size(), 3u);
      EXPECT_EQ(w[0] & 31, 2u);
      EXPECT_EQ(w[1] & 31, 3u);
      EXPECT_EQ(v.temps_, 0xFull) << "both intermediates are temporaries of the instruction";
      qbarm_EmitLoadStore(s, 16, 0, 1, 31, MSEM_CTX_MCALL_SCRATCH + 32, ra);
      qbarm_ReleaseVectorTemps(&v);
      EmitExit(s);
      RunCode(rig);
      uint16_t got[8];
      memcpy(got, ctx->mcall_scratch_ + 32, 16);
      for (int i = 0; i < 8; ++i) {
        const uint32_t p = isSigned ? uint32_t(int32_t(a[i]) * int32_t(b[i]))
                                    : uint32_t(uint16_t(a[i])) * uint32_t(uint16_t(b[i]));
        EXPECT_EQ(got[i], uint16_t(high ? p >> 16 : p)) << "lane " << i << " high " << high << " signed " << isSigned;
      }
    }
  }
}

}  // namespace
