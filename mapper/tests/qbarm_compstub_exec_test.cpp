// Compensation stubs run on the (emulated) CPU the way the runtime runs them: on a guest
// context as the stack pointer, with translated code's X30 in the save slot, entered with a
// branch-and-link. From random register-cache states the guest state afterwards (context
// memory, fixed guest registers, XMM home registers, lazy-flag operands and OCP) must be
// exactly the guest's, and nothing else may change.
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <random>
#include <string>

#include "tests/support/zt_test.h"

#include "defs/trap_cpu.h"
#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_compstub.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_state.h"
#include "mapper/qbarm_vregcache.h"
#include "mapper/tests/zt_mapper_box.h"
#include "msem/msem_context.h"
#include "tests/support/zt_block.h"

namespace {

constexpr uint32_t kScratchSlot = MSEM_CTX_MCALL_SCRATCH;  // the harness keeps its return here

// AArch64 condition c on the flags NZCV (bits 31-28).
bool Holds(uint32_t c, uint64_t nzcv) {
  const bool n = nzcv >> 31 & 1, z = nzcv >> 30 & 1, cf = nzcv >> 29 & 1, v = nzcv >> 28 & 1;
  bool r = false;
  switch (c >> 1) {
    case 0: r = z; break;
    case 1: r = cf; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = cf && !z; break;
    case 5: r = n == v; break;
    case 6: r = n == v && !z; break;
    default: return true;
  }
  return (c & 1) && c != 15 ? !r : r;
}

zt_MapperBox gBox;

void RandomFill(std::mt19937_64& rng, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(rng());
}

const uint32_t kAllocatable[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 30};

// Value a host register holds as translated code sees it (X30's is in the save slot).
uint64_t HostValue(const zt_ContextFrame& f, uint64_t saveSlot, int32_t r) {
  return r == 30 ? saveSlot : f.x[r];
}

// A random description in the shapes the caches produce: distinct allocatable registers
// for guest registers, lane slots that do not overlap, operands anywhere (their homes,
// swapped homes, X30, allocatable, fixed).
void RandomDesc(std::mt19937_64& rng, qbarm_HostContextDesc* d) {
  d->takenTarget_ = rng();
  d->condition_ = rng() % 2 ? kQbarmNoCondition : uint32_t(rng() % 15);
  d->pendingOcp_ = int32_t(rng() % 95);
  d->flagsDirty_ = rng() % 2;
  uint32_t used = 0;
  for (uint32_t qg = 0; qg < kQbarmDescGuestRegs; ++qg) {
    d->guestRegs_[qg] = -1;
    if (rng() % 5 >= 2) continue;
    const uint32_t r = kAllocatable[rng() % 12];
    if (used >> r & 1) continue;
    used |= 1u << r;
    d->guestRegs_[qg] = int32_t(r);
  }
  auto pickOperand = [&]() -> int32_t {
    switch (rng() % 7) {
      case 0: return -1;
      case 1: return 19;
      case 2: return 20;
      case 3: return 30;
      case 4: return int32_t(kAllocatable[rng() % 12]);
      default: return int32_t(11 + rng() % 19);
    }
  };
  d->flagArg1Reg_ = pickOperand();
  d->flagArg2Reg_ = pickOperand();
  if (rng() % 8 == 0) {
    d->flagArg1Reg_ = 20;
    d->flagArg2Reg_ = 19;
  }
  for (uint32_t slot = 0; slot < 64; ++slot) {
    d->laneRegs_[slot] = -1;
    d->laneBytes_[slot] = 4;
  }
  for (uint32_t k = 0; k < 16; ++k) {
    // Lane layouts: nothing, 16, 8+8, 8+4+4, 4+4+8, 4 x 4, each slot dirty or clean.
    static const int32_t layouts[6][4] = {{0, 0, 0, 0}, {16, 0, 0, 0}, {8, 0, 8, 0},
                                          {8, 0, 4, 4}, {4, 4, 8, 0},  {4, 4, 4, 4}};
    const int32_t* l = layouts[rng() % 6];
    for (uint32_t j = 0; j < 4; ++j)
      if (l[j] && rng() % 3) {
        d->laneRegs_[4 * k + j] = int32_t(rng() % 16);
        d->laneBytes_[4 * k + j] = l[j];
      }
  }
}

// What the stub must leave: the context with every named guest register and the OCP
// stored, X18-X20 and V16-V31 as the guest has them, everything else as it was.
void ExpectGuestState(const qbarm_HostContextDesc& d, const zt_ContextFrame& f,
                      const uint8_t* ctxBefore, const msem_GuestContext* ctx, uint64_t saveSlot,
                      const std::string& where) {
  static uint8_t expect[MSEM_CONTEXT_SIZE];
  memcpy(expect, ctxBefore, sizeof expect);
  auto put64 = [&](uint32_t off, uint64_t v) { memcpy(expect + off, &v, 8); };
  for (uint32_t qg = 0; qg < kQbarmDescGuestRegs; ++qg)
    if (d.guestRegs_[qg] >= 0) put64(MSEM_CTX_GPR + 8 * qg, HostValue(f, saveSlot, d.guestRegs_[qg]));
  if (d.flagsDirty_) put64(MSEM_CTX_FLAGS_OPCODE, uint32_t(d.pendingOcp_));
  ASSERT_EQ(memcmp(expect, ctx, sizeof expect), 0) << where;
  for (uint32_t r = 1; r < 30; ++r) {
    uint64_t want = f.x[r];
    if (r == 18 && d.condition_ != kQbarmNoCondition && Holds(d.condition_, f.nzcv))
      want = d.takenTarget_;
    if (r == 19 && d.flagArg1Reg_ >= 0) want = HostValue(f, saveSlot, d.flagArg1Reg_);
    if (r == 20 && d.flagArg2Reg_ >= 0) want = HostValue(f, saveSlot, d.flagArg2Reg_);
    ASSERT_EQ(f.xOut[r], want) << where << " X" << r;
  }
  ASSERT_EQ(f.nzcvOut >> 28, f.nzcv >> 28) << where;
  uint8_t v[32][16];
  memcpy(v, f.v, sizeof v);
  for (uint32_t slot = 0; slot < 64; ++slot)
    if (d.laneRegs_[slot] >= 0)
      memcpy(&v[16 + slot / 4][4 * (slot % 4)], f.v[d.laneRegs_[slot]], size_t(d.laneBytes_[slot]));
  for (uint32_t r = 0; r < 32; ++r) ASSERT_EQ(memcmp(v[r], f.vOut[r], 16), 0) << where << " V" << r;
}

void RandomRegisters(std::mt19937_64& rng, zt_ContextFrame* f) {
  RandomFill(rng, f->x, sizeof f->x);
  RandomFill(rng, f->v, sizeof f->v);
  f->nzcv = (rng() & 0xF) << 28;
}

TEST(QbarmCompStubExec, RandomDescriptionsLeaveExactlyTheGuestState) {
  zt_ExecArea ex;
  ASSERT_NE(ex.code, nullptr);
  std::mt19937_64 rng(77);
  static uint8_t before[MSEM_CONTEXT_SIZE];
  for (int i = 0; i < 3000; ++i) {
    qbarm_HostContextDesc d;
    RandomDesc(rng, &d);
    gBox.Reset(0);
    qbarm_EmitCompCodeStub(&gBox.s, d);
    ASSERT_FALSE(qbarm_Overflowed(&gBox.s));
    zt_ContextFrame f{};
    RandomRegisters(rng, &f);
    memset(ex.ctx, 0, sizeof *ex.ctx);
    RandomFill(rng, ex.ctx, 0x600);
    const uint64_t saveSlot = ex.ctx->async_lr_;
    memcpy(before, ex.ctx, sizeof before);
    ex.Run(gBox.main, gBox.s.mainLength_, &f);
    ExpectGuestState(d, f, before, ex.ctx, saveSlot, "case " + std::to_string(i));
    if (HasFatalFailure()) return;
  }
}

// ---- Stubs of entries made from the register caches ----------------------------------

// What the guest state is, kept apart from the caches: the test sets a value up through
// the caches' own operations and remembers it here.
struct Truth {
  bool qg16Dirty = false;
  uint64_t qg16 = 0;
  int flagsState = -1;  // -1: flags untouched
  uint64_t ocp = 0;
  int32_t arg1 = -1, arg2 = -1;  // host registers whose entry values the operands are
  uint32_t flagByte = 0;
  int32_t byteReg = -1;
  int32_t laneReg[16];
  uint32_t laneBytes[16];
};

qir_Oper MakeOper(uint16_t opcode, qir_Arg op2) {
  qir_Oper o{};
  o.opcode_ = opcode;
  o.op2_ = op2;
  return o;
}

// A random register-cache state, built with the caches' operations into gBox.s. Values are
// loaded into registers by the main code emitted along the way.
void RandomCacheState(std::mt19937_64& rng, const zt_ContextFrame& f, Truth* t) {
  qbarm_MapperState* s = &gBox.s;
  for (int32_t& r : t->laneReg) r = -1;
  if (rng() % 3) {
    const uint32_t r = uint32_t(qbarm_AllocGuestReg(16, s));
    if (rng() % 4) {  // defined in the block: newer than its slot
      t->qg16Dirty = true;
      t->qg16 = rng();
      qbarm_EmitMovImm64(t->qg16, r, s);
      s->regs_.dirty_ |= zt_Bit(r);
    } else {  // only read: the slot is right
      qbarm_EmitWord(s, qbarm_FillWord(16, r));
    }
  }
  const uint32_t writes = uint32_t(rng() % 7);
  for (uint32_t i = 0; i < writes; ++i) {
    const uint32_t k = uint32_t(rng() % 16);
    if (t->laneReg[k] >= 0) continue;
    const uint32_t bytes = 4u << (rng() % 3);
    qbarm_DiscardXmmLanes(&s->regs_.vec_, k, bytes);
    const uint32_t r = qbarm_AllocVectorTemp(&s->regs_.vec_);
    qbarm_SetXmmLaneSlot(&s->regs_.vec_, k, r, bytes);
    t->laneReg[k] = int32_t(r);
    t->laneBytes[k] = bytes;
  }
  // Operand registers: a temporary (the flags keep a copy at home), a fixed guest register
  // (kept where it is), or the cached guest register.
  auto operand = [&](int32_t* truthReg) -> int32_t {
    switch (rng() % 3) {
      case 0: {
        const int32_t r = qbarm_AllocTempReg(s);
        *truthReg = r;
        return r;
      }
      case 1: {
        const int32_t r = int32_t(21 + rng() % 9);
        *truthReg = r;
        return r;
      }
      default: {
        const int32_t r = s->regs_.guestMap_[16];
        if (r < 0) {
          *truthReg = 26;
          return 26;
        }
        *truthReg = r;
        return r;
      }
    }
  };
  t->flagsState = int(rng() % 4) - 1;
  if (t->flagsState < 0) return;
  if (t->flagsState == 2) {
    t->flagByte = uint32_t(rng() % 7);
    const qir_Oper o = MakeOper(QIR_CALCFLAGS, qir_ArgS(t->flagByte));
    int32_t dummy;
    t->byteReg = operand(&dummy);
    qbarm_SetLazyFlags(QIR_OCP_SETFLAG, &o, -1, t->byteReg, s);
    t->ocp = 0;
    return;
  }
  // An OCP of two operands.
  uint32_t ocp;
  do ocp = uint32_t(rng() % kQirOcpCount);
  while (kQirOcpDescs[ocp].operands_ != 2 || ocp == QIR_OCP_SETFLAG);
  t->ocp = ocp;
  const qir_Oper o = MakeOper(QIR_ADD64, 0);
  const int32_t r1 = operand(&t->arg1);
  const int32_t r2 = operand(&t->arg2);
  qbarm_SetLazyFlags(ocp, &o, r1, r2, s);
  if (t->flagsState == 0) qbarm_CommitLazyFlags(s);
  (void)f;
}

// The trap side of a guest fault: the faulting pc is looked up among the block's CompCode
// entries by its main-code offset, and execution continues at a recovery sequence that runs
// the entry's stub with the registers exactly as the fault left them.
struct FaultRoute {
  const uint8_t* code;
  const qbarm_CompCodeEntry* entries;
  uint32_t count;
  uint64_t recovery;
  int found;
} gFault;

void OnFault(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  const uint64_t offset = uc->uc_mcontext.pc - uintptr_t(gFault.code);
  for (uint32_t i = 0; i < gFault.count; ++i)
    if (gFault.entries[i].mainOffset_ == offset) {
      ++gFault.found;
      uc->uc_mcontext.pc = gFault.recovery;
      return;
    }
  abort();  // a fault with no entry: the guest state could not be recovered
}

TEST(QbarmCompStubExec, EntriesFromCacheStatesRestoreTheGuestState) {
  struct sigaction sa {}, old {};
  sa.sa_sigaction = OnFault;
  sa.sa_flags = SA_SIGINFO;
  ASSERT_EQ(sigaction(SIGSEGV, &sa, &old), 0);
  zt_ExecArea ex;
  ASSERT_NE(ex.code, nullptr);
  std::mt19937_64 rng(4242);
  static uint8_t before[MSEM_CONTEXT_SIZE], expect[MSEM_CONTEXT_SIZE];
  for (int i = 0; i < 1500; ++i) {
    const std::string where = "case " + std::to_string(i);
    zt_ContextFrame f{};
    RandomRegisters(rng, &f);
    gBox.Reset(0);
    qbarm_MapperState* s = &gBox.s;
    // The harness keeps its own return address while the block's code runs.
    qbarm_EmitLoadStoreGpr(s, 8, 0, 31, kScratchSlot, 30);
    Truth t;
    RandomCacheState(rng, f, &t);
    // Odd cases reach the stub through a guest fault at the entry, even ones as the
    // asynchronous path does, through the entry's sequence at its position.
    const bool viaFault = i % 2 == 1;
    uint32_t address = 0;
    if (viaFault) {
      address = uint32_t(qbarm_AllocTempReg(s));
      qbarm_EmitMovImm64(0x10, address, s);
    }
    const uint64_t guest = 0x400000 + uint64_t(i);
    qbarm_AddCompCodeEntry(s, guest);
    ASSERT_EQ(s->compCodeCount_, 1u);
    const qbarm_CompCodeEntry e = s->compCode_[0];
    ASSERT_EQ(e.mainOffset_, s->mainLength_);
    ASSERT_EQ(e.compOffset_, kQbarmCompCodeAsyncMark);
    ASSERT_EQ(e.guestAddr_, guest);
    ASSERT_EQ(e.length_, s->compLength_);
    if (viaFault) qbarm_EmitLoadStoreGpr(s, 8, 1, address, 0, address);  // LDR from page 0
    const uint32_t recoveryAt = s->mainLength_;
    // What the runtime does at the entry: translated code's X30 to the save slot, then a
    // branch-and-link to the stub.
    qbarm_EmitLoadStoreGpr(s, 8, 0, 31, kQbarmStubSaveSlot, 30);
    const uint32_t bl = s->mainLength_;
    qbarm_EmitWord(s, 0);
    qbarm_EmitLoadStoreGpr(s, 8, 1, 31, kScratchSlot, 30);
    qbarm_EmitWord(s, kZtRet);
    const uint32_t stubAt = s->mainLength_;
    const uint32_t blWord = 0x94000000u | ((stubAt - bl) / 4);
    memcpy(gBox.main + bl, &blWord, 4);
    memcpy(gBox.main + stubAt, gBox.comp, e.length_);
    ASSERT_FALSE(qbarm_Overflowed(s));

    memset(ex.ctx, 0, sizeof *ex.ctx);
    RandomFill(rng, ex.ctx, 0x600);
    memcpy(before, ex.ctx, sizeof before);
    gFault = {ex.code, s->compCode_, s->compCodeCount_, uintptr_t(ex.code) + recoveryAt, 0};
    ex.Run(gBox.main, stubAt + e.length_, &f);
    ASSERT_EQ(gFault.found, viaFault ? 1 : 0) << where;

    memcpy(expect, before, sizeof expect);
    // A register caching QG 16 holds the block's value, or the slot's when only read.
    auto valueOf = [&](int32_t r) {
      if (r != s->regs_.guestMap_[16]) return f.x[r];
      uint64_t slot;
      memcpy(&slot, before + MSEM_CTX_GPR + 8 * 16, 8);
      return t.qg16Dirty ? t.qg16 : slot;
    };
    auto put64 = [&](uint32_t off, uint64_t v) { memcpy(expect + off, &v, 8); };
    if (t.qg16Dirty) put64(MSEM_CTX_GPR + 8 * 16, t.qg16);
    if (t.flagsState >= 0) put64(MSEM_CTX_FLAGS_OPCODE, t.ocp);
    if (t.flagsState == 2) {
      const uint64_t v = valueOf(t.byteReg);
      expect[MSEM_CTX_FLAG_BYTES + t.flagByte] = uint8_t(v);
    }
    // The harness's two words.
    memcpy(expect + kScratchSlot, reinterpret_cast<uint8_t*>(ex.ctx) + kScratchSlot, 8);
    memcpy(expect + kQbarmStubSaveSlot, reinterpret_cast<uint8_t*>(ex.ctx) + kQbarmStubSaveSlot, 8);
    for (uint32_t off = 0; off < MSEM_CONTEXT_SIZE; ++off)
      ASSERT_EQ(reinterpret_cast<uint8_t*>(ex.ctx)[off], expect[off]) << where << " offset 0x" << std::hex << off;
    if (t.flagsState == 0 || t.flagsState == 1) {
      ASSERT_EQ(f.xOut[19], valueOf(t.arg1)) << where;
      ASSERT_EQ(f.xOut[20], valueOf(t.arg2)) << where;
    }
    for (uint32_t r = 11; r <= 29; ++r)
      if (r != 19 && r != 20) {
        ASSERT_EQ(f.xOut[r], f.x[r]) << where << " X" << r;
      }
    for (uint32_t k = 0; k < 16; ++k) {
      uint8_t want[16];
      memcpy(want, f.v[16 + k], 16);
      if (t.laneReg[k] >= 0) memcpy(want, f.v[t.laneReg[k]], t.laneBytes[k]);
      ASSERT_EQ(memcmp(want, f.vOut[16 + k], 16), 0) << where << " XMM" << k;
    }
  }
  sigaction(SIGSEGV, &old, nullptr);
}

// The inline probe of the per-thread jump and call caches, run: a hit loads the entry's
// value, a miss takes the placeholder's branch.
TEST(QbarmCompCodeExec, CacheProbeHitsAndMisses) {
  zt_ExecArea ex;
  ASSERT_NE(ex.code, nullptr);
  struct {
    uint32_t shift, table;
  } caches[] = {{2, MSEM_BLK_JDYN_CACHE - MSEM_BLOCK_CONTEXT},
                {4, MSEM_BLK_CDYN_CACHE - MSEM_BLOCK_CONTEXT}};
  std::mt19937_64 rng(9);
  for (const auto& c : caches)
    for (int i = 0; i < 200; ++i) {
      gBox.Reset(0);
      qbarm_MapperState* s = &gBox.s;
      int32_t value = i % 2 ? 7 : -1;
      const uint32_t freeBefore = s->regs_.free_;
      uint32_t* miss = qbarm_EmitCacheProbe(c.shift, c.table, 21, &value, s);
      ASSERT_GE(value, 0);
      // Three temporaries back to free; only the value register (when taken) is held.
      EXPECT_EQ(s->regs_.temps_, i % 2 ? 0u : zt_Bit(uint32_t(value)));
      EXPECT_EQ(s->regs_.free_ | s->regs_.temps_ | (i % 2 ? zt_Bit(7) : 0), freeBefore);
      EXPECT_EQ(s->compCodeCount_, 1u);
      const uint32_t missAt = uint32_t(reinterpret_cast<uint8_t*>(miss) - gBox.main);
      qbarm_EmitLogicalReg64(s, 1, 0, 31, uint32_t(value), 22);  // hit: X22 = value
      qbarm_EmitWord(s, kZtRet);
      const uint32_t missTarget = s->mainLength_;
      qbarm_EmitMovImm64(0xDEAD, 22, s);  // miss
      qbarm_EmitWord(s, kZtRet);
      *miss = 0x54000000u | ((missTarget - missAt) / 4) << 5 | 1u;  // B.NE
      const uint64_t key = rng();
      const bool hit = rng() % 2;
      msem_HostGuestPair* table =
          reinterpret_cast<msem_HostGuestPair*>(reinterpret_cast<uint8_t*>(ex.ctx) + c.table);
      memset(table, 0, 512 * sizeof *table);
      const uint32_t index = uint32_t(key >> c.shift) & 511;
      table[index] = {0x1234567800000000ull + uint64_t(i), hit ? key : key ^ 4};
      zt_ContextFrame f{};
      f.x[21] = key;
      ex.Run(gBox.main, s->mainLength_, &f);
      EXPECT_EQ(f.xOut[22], hit ? table[index].host_ : 0xDEADu) << i;
    }
}

}  // namespace
