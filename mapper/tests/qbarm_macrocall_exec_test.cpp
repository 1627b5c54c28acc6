// Macrocall calls over the register caches, run: a recording routine stands in for the
// macrocall. For every placement of the argument values (allocatable registers, fixed guest
// registers, X0-X2 themselves, swapped, the same register twice, lazy-flag operands) the
// routine must receive them in X0-X2, and every live value, cached guest register and
// fixed guest register must survive the call.
#include <string.h>
#include <sys/mman.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "defs/msem_macrocall.h"
#include "defs/trap_cpu.h"
#include "ir/msem_macrocall_desc.h"
#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_macrocall.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_state.h"
#include "mapper/tests/zt_mapper_box.h"
#include "msem/msem_context.h"
#include "tests/support/zt_block.h"

namespace {

constexpr uint32_t kReturnSlot = MSEM_CTX_MCALL_SCRATCH;  // the harness's return address
constexpr uint32_t kX30Slot = MSEM_CTX_MCALL_SCRATCH + 8;  // X30 after the call, for the check
constexpr uint64_t kResult = 0x5EC0D0000000ABCull;

// Macrocalls by their argument count, each with one result and returning to the block.
constexpr int32_t kOneArg = 32;    // "Lar"
constexpr int32_t kTwoArgs = 43;   // "Popcnt"
constexpr int32_t kThreeArgs = 44;  // "Crc32"

struct Recorded {
  int calls;
  uint64_t a[3];
} gRecorded;

uint64_t Recorder(uint64_t a0, uint64_t a1, uint64_t a2) {
  ++gRecorded.calls;
  gRecorded.a[0] = a0;
  gRecorded.a[1] = a1;
  gRecorded.a[2] = a2;
  return kResult;
}

zt_MapperBox gBox;

struct Scenario {
  int32_t id;
  int32_t first, second;  // first = -1: the lazy-flag operands
  int32_t lazy1, lazy2;   // where the lazy-flag operands are recorded (first = -1)
  uint64_t constant;
  uint32_t liveMask;      // allocatable registers holding live V values before the call
  bool cacheQg16;         // a dirty cached guest register
};

std::string Describe(const Scenario& sc) {
  return "id " + std::to_string(sc.id) + " first " + std::to_string(sc.first) + " second " +
         std::to_string(sc.second) + " lazy " + std::to_string(sc.lazy1) + "/" +
         std::to_string(sc.lazy2) + " constant " + std::to_string(sc.constant) + " live 0x" +
         std::to_string(sc.liveMask) + (sc.cacheQg16 ? " qg16" : "");
}

void RunScenario(zt_ExecArea& ex, std::mt19937_64& rng, const Scenario& sc) {
  const std::string where = Describe(sc);
  gBox.Reset(64);
  qbarm_MapperState* s = &gBox.s;
  zt_ContextFrame f{};
  for (uint64_t& x : f.x) x = rng();
  // X30 is the harness's return address on entry: keep it and give X30 a value of its own.
  const uint64_t x30 = rng();
  qbarm_EmitLoadStoreGpr(s, 8, 0, 31, kReturnSlot, 30);
  qbarm_EmitMovImm64(x30, 30, s);
  uint64_t value[32];
  for (uint32_t r = 0; r < 31; ++r) value[r] = f.x[r];
  value[30] = x30;
  std::vector<std::pair<uint32_t, uint64_t>> live;  // V number, value
  uint32_t v = 1;
  for (uint32_t m = sc.liveMask; m; m &= m - 1) {
    const uint32_t r = uint32_t(__builtin_ctz(m));
    zt_BindVreg(s, v, r);
    live.push_back({v++, value[r]});
  }
  // A source the caches do not hold as a live value is a temporary of the instruction (a
  // constant, an address) as the operand routines hand it out.
  for (int32_t src : {sc.first, sc.second, sc.lazy1, sc.lazy2}) {
    if (src < 0 || !(zt_Bit(uint32_t(src)) & kQbarmAllocatableMask) || (zt_Bit(uint32_t(src)) & sc.liveMask))
      continue;
    s->regs_.free_ &= ~zt_Bit(uint32_t(src));
    s->regs_.temps_ |= zt_Bit(uint32_t(src));
  }
  int32_t qgReg = -1;
  const uint64_t qg16 = rng();
  if (sc.cacheQg16) {
    qgReg = qbarm_AllocGuestReg(16, s);
    // Only where no argument and no live value is, so that the values stay the test's.
    if ((zt_Bit(uint32_t(qgReg)) & (sc.liveMask | (sc.first >= 0 ? zt_Bit(uint32_t(sc.first)) : 0) |
                                 (sc.second >= 0 ? zt_Bit(uint32_t(sc.second)) : 0))) == 0) {
      qbarm_EmitMovImm64(qg16, uint32_t(qgReg), s);
      s->regs_.dirty_ |= zt_Bit(uint32_t(qgReg));
    } else {
      qbarm_EmitWord(s, qbarm_FillWord(16, uint32_t(qgReg)));
      qgReg = -1;
    }
  }
  if (sc.first < 0) {
    qir_Oper o{};
    o.opcode_ = QIR_ADD64;
    uint32_t ocp;
    for (ocp = 0; ocp < kQirOcpCount; ++ocp)
      if (kQirOcpDescs[ocp].operands_ == 2 && ocp != QIR_OCP_SETFLAG) break;
    qbarm_SetLazyFlags(ocp, &o, sc.lazy1, sc.lazy2, s);
  }
  const uint32_t mainBefore = s->mainLength_;
  qbarm_EmitMacrocallArgs(sc.id, sc.first, sc.second, sc.constant, s);
  const uint32_t callBytes = s->mainLength_ - mainBefore;
  EXPECT_EQ(s->regs_.reserved_, 1u) << where;  // X0 holds the result
  EXPECT_EQ(s->pollPending_, 1u) << where;
  qbarm_EmitLoadStoreGpr(s, 8, 0, 31, kX30Slot, 30);
  qbarm_EmitLoadStoreGpr(s, 8, 1, 31, kReturnSlot, 30);
  qbarm_EmitWord(s, kZtRet);
  ASSERT_FALSE(qbarm_Overflowed(s)) << where;
  ASSERT_TRUE(qbarm_RelocateMcalls(gBox.Relocs(), gBox.main)) << where;

  memset(ex.ctx, 0, sizeof *ex.ctx);
  gRecorded = {};
  ex.Run(gBox.main, s->mainLength_, &f);

  const uint32_t n = kMacrocallDescs[sc.id].argCount_;
  ASSERT_EQ(gRecorded.calls, 1) << where;
  auto valueOf = [&](int32_t r) { return r == qgReg ? qg16 : value[r]; };
  const int32_t src0 = sc.first >= 0 ? sc.first : sc.lazy1;
  const int32_t src1 = sc.first >= 0 ? sc.second : sc.lazy2;
  EXPECT_EQ(gRecorded.a[0], valueOf(src0)) << where << " (" << callBytes / 4 << " words)";
  if (n >= 2 && src1 >= 0) {
    EXPECT_EQ(gRecorded.a[1], valueOf(src1)) << where;
  }
  if (sc.constant) {
    EXPECT_EQ(gRecorded.a[2], sc.constant) << where;
  }
  EXPECT_EQ(f.xOut[0], kResult) << where;
  // Live values: wherever the cache has them now, with their values.
  for (const auto& [vn, val] : live) {
    const qbarm_VregRecord& rec = s->regs_.vregs_[vn];
    ASSERT_EQ(rec.kind_, uint32_t(kQbarmVregGpr)) << where;
    ASSERT_NE(rec.reg_, 0u) << where << " V" << vn << " left in the result register";
    uint64_t got = f.xOut[rec.reg_];
    if (rec.reg_ == 30) memcpy(&got, reinterpret_cast<uint8_t*>(ex.ctx) + kX30Slot, 8);
    EXPECT_EQ(got, val) << where << " V" << vn << " in X" << rec.reg_;
  }
  // Guest registers: fixed ones keep their values; the cached one reached its slot.
  for (uint32_t r = 11; r <= 29; ++r) {
    if (sc.first < 0 && (r == 19 || r == 20)) continue;
    EXPECT_EQ(f.xOut[r], f.x[r]) << where << " X" << r;
  }
  if (qgReg >= 0) {
    EXPECT_EQ(ex.ctx->guestReg(16), qg16) << where;
  }
}

// Every allocatable register, and fixed guest registers of both kinds (call-clobbered X11,
// callee-saved X21 and X29).
const int32_t kSources[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 30, 11, 21, 29};

TEST(QbarmMacrocallExec, EveryArgumentPlacementReachesTheRoutine) {
  zt_ExecArea ex;
  ASSERT_NE(ex.code, nullptr);
  const uint64_t saved[3] = {gMacrocallTable[kOneArg], gMacrocallTable[kTwoArgs],
                             gMacrocallTable[kThreeArgs]};
  for (int32_t id : {kOneArg, kTwoArgs, kThreeArgs}) gMacrocallTable[id] = uintptr_t(Recorder);
  std::mt19937_64 rng(31337);
  int runs = 0;
  for (int32_t id : {kOneArg, kTwoArgs, kThreeArgs})
    for (int32_t first : kSources)
      for (int32_t second = -1; second < int32_t(sizeof kSources / sizeof *kSources); ++second)
        for (int layout = 0; layout < 3; ++layout) {
          Scenario sc{};
          sc.id = id;
          sc.first = first;
          sc.second = second < 0 ? -1 : kSources[second];
          if (id == kOneArg && sc.second >= 0) continue;
          sc.constant = layout == 1 ? 0 : (rng() >> (rng() % 64)) | 1;
          // Layout 0: no live values; 1: live values everywhere but the sources and the
          // four registers a call needs at most (the address and three values moved out of
          // X0-X2); 2: random live values, the sources among them, and a cached guest
          // register taking one more.
          const uint32_t sources = zt_Bit(uint32_t(first)) | (sc.second >= 0 ? zt_Bit(uint32_t(sc.second)) : 0);
          auto spare = [&](uint32_t count) {
            uint32_t m = 0;
            for (uint32_t r : {4u, 5u, 6u, 7u, 8u, 9u, 10u, 30u})
              if (__builtin_popcount(m) < int(count) && !(sources & zt_Bit(r))) m |= zt_Bit(r);
            return m;
          };
          if (layout == 1) {
            sc.liveMask = kQbarmAllocatableMask & ~sources & ~spare(4);
          } else if (layout == 2) {
            sc.liveMask = uint32_t(rng()) & kQbarmAllocatableMask & ~spare(5);
            sc.cacheQg16 = true;
          }
          RunScenario(ex, rng, sc);
          ++runs;
          if (HasFatalFailure()) return;
        }
  EXPECT_GT(runs, 500);
  // The lazy-flag operands, wherever they are recorded.
  for (int32_t lazy1 : {19, 21, 0, 5, 30})
    for (int32_t lazy2 : {20, 22, 1, 0, 7}) {
      if (lazy1 == lazy2) continue;
      Scenario sc{};
      sc.id = kTwoArgs;
      sc.first = sc.second = -1;
      sc.lazy1 = lazy1;
      sc.lazy2 = lazy2;
      sc.liveMask = (lazy1 < 11 || lazy1 == 30 ? zt_Bit(uint32_t(lazy1)) : 0) |
                    (lazy2 < 11 ? zt_Bit(uint32_t(lazy2)) : 0) | zt_Bit(4);
      RunScenario(ex, rng, sc);
      if (HasFatalFailure()) return;
    }
  gMacrocallTable[kOneArg] = saved[0];
  gMacrocallTable[kTwoArgs] = saved[1];
  gMacrocallTable[kThreeArgs] = saved[2];
}

}  // namespace
