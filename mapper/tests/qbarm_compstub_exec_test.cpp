// Compensation stubs run on the (emulated) CPU the way the runtime runs them: on a guest
// context as the stack pointer, with translated code's X30 in the save slot, entered with a
// branch-and-link. From random register-cache states the guest state afterwards (context
// memory, fixed guest registers, XMM home registers, lazy-flag operands and OCP) must be
// exactly the guest's, and nothing else may change.
#include <string.h>
#include <sys/mman.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_compstub.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_state.h"
#include "mapper/qbarm_vregcache.h"
#include "mapper/tests/zt_runstub.h"
#include "msem/msem_context.h"
#include "tests/support/zt_block.h"
#include "trap/trap_cpu.h"

namespace {

constexpr uint32_t kRet = 0xD65F03C0u;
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

struct Exec {
  uint8_t* code = nullptr;
  uintptr_t block = 0;
  msem_GuestContext* ctx = nullptr;
  Exec() {
    trap_ProbeCpuExtensions();
    void* p = mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    code = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    block = zt_MapBlock();
    ctx = reinterpret_cast<msem_GuestContext*>(block + MSEM_BLOCK_CONTEXT);
  }
  ~Exec() {
    if (code) munmap(code, 1 << 16);
    munmap(reinterpret_cast<void*>(block), MSEM_BLOCK_SIZE);
  }
  void Run(const uint8_t* words, uint32_t bytes, zt_ContextFrame* f) {
    memcpy(code, words, bytes);
    qbarm_SyncCacheRange(uintptr_t(code), uintptr_t(code) + bytes, 1);
    f->code = uintptr_t(code);
    f->context = uintptr_t(ctx);
    zt_RunOnContext(f);
  }
};

// A mapper state with its own buffers, in static storage (the record is large).
struct StateBox {
  alignas(8) uint8_t main[1 << 14];
  alignas(8) uint8_t comp[1 << 14];
  alignas(8) uint8_t relocs[qbarm_RelocListBytes(64)];
  qir_Block block;
  qbarm_MapperState s;
  void Reset() {
    qbarm_InitCodeBuffers(&s, main, sizeof main, comp, sizeof comp,
                          reinterpret_cast<qbarm_RelocList*>(relocs), 64, nullptr, 0);
    qir_ResetBlock(&block);
    qbarm_InitMapperState(&s, &block, nullptr);
  }
};
StateBox gBox;

uint32_t Word(const uint8_t* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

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
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  std::mt19937_64 rng(77);
  static uint8_t before[MSEM_CONTEXT_SIZE];
  for (int i = 0; i < 3000; ++i) {
    qbarm_HostContextDesc d;
    RandomDesc(rng, &d);
    gBox.Reset();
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

qbarm_HostContextDesc EmptyDesc() {
  qbarm_HostContextDesc d{};
  d.condition_ = kQbarmNoCondition;
  d.flagArg1Reg_ = d.flagArg2Reg_ = -1;
  for (int32_t& r : d.guestRegs_) r = -1;
  for (int32_t& r : d.laneRegs_) r = -1;
  for (int32_t& b : d.laneBytes_) b = 4;
  return d;
}

std::vector<uint32_t> StubWords(const qbarm_HostContextDesc& d) {
  gBox.Reset();
  qbarm_EmitCompCodeStub(&gBox.s, d);
  std::vector<uint32_t> w;
  for (uint32_t i = 0; i < gBox.s.mainLength_; i += 4) w.push_back(Word(gBox.main + i));
  return w;
}

TEST(QbarmCompStub, ShapesOfSmallStubs) {
  qbarm_HostContextDesc d = EmptyDesc();
  EXPECT_EQ(StubWords(d), std::vector<uint32_t>{kRet});
  // A dirty 8-byte lane in slot 6 (XMM1, lane 2): INS V17.D[1], V5.D[0].
  d.laneRegs_[6] = 5;
  d.laneBytes_[6] = 8;
  EXPECT_EQ(StubWords(d), (std::vector<uint32_t>{qbarm_InsElementWord(8, 0, 1, 5, 17), kRet}));
  EXPECT_EQ((qbarm_InsElementWord(8, 0, 1, 5, 17) >> 16) & 0x1F, 0b11000u);
  // rbx and operand 1 both in X30: the save slot is read twice.
  d = EmptyDesc();
  d.guestRegs_[3] = 30;
  d.flagArg1Reg_ = 30;
  const uint32_t ldrSlot = qbarm_LoadStoreWord(8, 1, 0, 31, kQbarmStubSaveSlot, 0);
  EXPECT_EQ(StubWords(d), (std::vector<uint32_t>{ldrSlot, qbarm_SpillWord(3, 0), ldrSlot,
                                                 qbarm_LogicalReg64Word(1, 0, 31, 0, 19), kRet}));
}

}  // namespace
