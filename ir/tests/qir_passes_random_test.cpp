// Random blocks through both passes: after each pass the maintained use and def counts
// equal a recount from scratch, and the block computes the same addresses as before
// folding. The blocks mix flag producers and readers, exits, macrocalls, address
// computations of every shape with their users, register writes and writebacks.
#include <cstdio>
#include <cstring>
#include <string>
#include <random>
#include <utility>
#include <vector>

#include "tests/support/zt_test.h"

#include "defs/msem_macrocall.h"
#include "ir/qir_passes.h"
#include "ir/tests/zt_qir.h"
#include "ir/tests/zt_qir_emit.h"
#include "ir/tests/zt_qir_eval.h"
#include "tests/support/zt_golden.h"

namespace {

struct Gen {
  std::mt19937_64 rng_;
  zt_Ir ir_;
  std::vector<qir_Arg> vals_;  // virtual registers that may still be read
  bool redefine_ = false;  // some opers write a virtual register that already has a value

  explicit Gen(qir_Block* b, uint64_t seed) : rng_(seed), ir_{b} {}

  uint32_t pick(uint32_t n) { return uint32_t(rng_() % n); }
  qir_Arg reg() { return qir_ArgQG(qir_GuestReg(pick(6))); }
  qir_Arg src() {
    if (!vals_.empty() && pick(3) == 0) return vals_[pick(uint32_t(vals_.size()))];
    if (pick(4) == 0) return ir_.lit(pick(2) ? pick(0x100) : 0x10000 + pick(0x1000));
    return reg();
  }
  qir_Arg dst() {
    if (pick(3) == 0) return reg();
    if (redefine_ && !vals_.empty() && pick(6) == 0) return vals_[pick(uint32_t(vals_.size()))];
    qir_Arg v = ir_.v();
    vals_.push_back(v);
    return v;
  }
  // Address registers come from a small set, so that candidates share bases and indexes.
  qir_Arg addrReg() { return qir_ArgQG(qir_GuestReg(pick(8) == 0 ? pick(6) : 1 + pick(2))); }
  int64_t disp() {
    switch (pick(5)) {
      case 4: return int64_t(pick(3)) * 16;
      case 0: return int64_t(pick(512)) - 256;
      case 1: return int64_t(pick(8)) * 8;
      case 2: return int64_t(pick(64)) * 4096 / 7;
      default: return 0x1000 + int64_t(pick(0x20000));
    }
  }
  qir_Arg dispArg() { return ir_.lit(uint64_t(disp())); }
  void address() {
    qir_Arg r = ir_.v();
    uint16_t lea = pick(4) == 0 ? QIR_LEA32 : QIR_LEA64;
    uint16_t shift = uint16_t(pick(3) == 0 ? pick(4) : 3);
    qir_Oper* o;
    switch (pick(4)) {
      case 0: o = ir_.e3(lea, dispArg(), 0, 0, r); shift = 0; break;
      case 1: o = ir_.e3(lea, dispArg(), addrReg(), 0, r); break;
      case 2: o = ir_.e3(lea, addrReg(), addrReg(), dispArg(), r); break;
      default: o = ir_.e3(lea, addrReg(), dispArg(), 0, r); shift = 0; break;
    }
    o->extra_ = shift;
    ir_.stamp(qir_Emit1(ir_.b_, QIR_DELETED, 0, 0));
    uint32_t users = 1 + pick(3);
    uint32_t kind = pick(4);
    static constexpr uint16_t kLoads[] = {QIR_LOAD8, QIR_LOAD16, QIR_LOAD32, QIR_LOAD64, QIR_FLOAD64};
    static constexpr uint16_t kStores[] = {QIR_STORE8, QIR_STORE32, QIR_STORE64, QIR_FSTORE32};
    for (uint32_t u = 0; u < users; ++u) {
      switch (pick(6)) {
        case 0: ir_.e1(lea == QIR_LEA64 ? QIR_MOV64 : QIR_MOV32, r, dst()); break;
        case 1: {
          qir_Arg value = src();
          ir_.e2(kStores[pick(4)], r, value, 0)->extra_ = 1;
          break;
        }
        case 2: ir_.e1(QIR_PLOAD, r, qir_ArgSimdG(pick(16)))->extra_ = uint16_t(4 | pick(5) << 12); break;
        default: ir_.e1(kLoads[kind == 0 ? pick(5) : kind], r, dst())->extra_ = 1; break;
      }
    }
  }
  // Sources are chosen before the result, so an oper never reads its own result.
  void step() {
    ir_.insn(ir_.addr_ + 1 + pick(6));
    qir_Arg a = src(), c = src();
    uint32_t what = pick(24);
    if (what >= 16) what = 0;
    switch (what) {
      case 0: case 1: case 2: case 3: address(); break;
      case 4: ir_.alu(uint16_t(QIR_ADD32 + pick(10)), a, c, dst(), uint8_t(pick(2) ? kQirX86Flags : 0)); break;
      case 5: {
        qir_Arg d = dst();
        ir_.e2(QIR_ADD64, a, c, d);
        ir_.calc(pick(kQirOcpCount), d, pick(3) ? src() : ir_.lit(pick(2)));
        break;
      }
      case 6: ir_.e1(QIR_GETFLAG, qir_ArgS(pick(7)), dst()); break;
      case 7: ir_.e3(QIR_MERGECC64, a, c, qir_ArgS(pick(kQirCondCount)), dst()); break;
      case 8: ir_.e3(QIR_STORECC32, a, c, qir_ArgS(pick(kQirCondCount)), 0); break;
      case 9: if (pick(3) == 0) ir_.jmpcc(pick(kQirCondCount), pick(2)); break;
      case 10: if (pick(3) == 0) ir_.mcall(pick(kMsemMacrocallCount)); break;
      case 11: ir_.e1(QIR_LOADIA64, reg(), dst()); break;
      case 12: ir_.e2(QIR_STOREDB64, reg(), a, 0); break;
      case 13: ir_.e3(QIR_CALCFLAGS, qir_ArgS(QIR_OCP_X86_PTEST), a, c, 0)->flagsMask_ = 0x7d; break;
      case 14: ir_.e3(QIR_MFALLBACKZ, qir_ArgS(pick(300)), a, qir_MakeCodeLiteral(ir_.b_, 0x401000), 0); break;
      default: ir_.e1(QIR_MOV64, a, dst()); break;
    }
  }
};

TEST(QirPasses, RandomBlocksKeepCountsAndAddresses) {
  std::mt19937_64 seeds(20261214);
  for (int iter = 0; iter < 300; ++iter) {
    uint64_t seed = seeds();
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto b = zt_NewBlock();
    Gen g(b.get(), seed);
    g.ir_.enter();
    int n = 10 + int(g.pick(150));
    for (int i = 0; i < n; ++i) g.step();
    g.ir_.jmp(g.pick(2));
    g.ir_.end();
    ASSERT_EQ(zt_CheckCounts(b.get()), "");
    uint64_t regs[16];
    for (uint64_t& r : regs) r = g.rng_() >> 8;
    zt_AddrTrace before = zt_EvalAddrs(b.get(), regs);

    qir_DFE(b.get());
    ASSERT_EQ(zt_CheckCounts(b.get()), "") << "after DFE";
    EXPECT_TRUE(zt_EvalAddrs(b.get(), regs) == before) << "after DFE";
    qir_AddrFold(b.get());
    ASSERT_EQ(zt_CheckCounts(b.get()), "") << "after AddrFold";
    EXPECT_TRUE(zt_EvalAddrs(b.get(), regs) == before) << "after AddrFold";
  }
}

// Address folding visits only the regions the builders recorded; the oracle is the pass
// scanning the same block itself (the record cleared). Blocks of every length, with and
// without virtual registers written twice (whose use counts DFE lowers), with more
// pairable regions than the record holds, folded right after building or after DFE, ending
// in an end, in opers past it, or in no end at all (the last region then runs to the last
// oper).
TEST(QirPasses, AddrFoldOnTheBuildersRecordEqualsItsOwnScan) {
  std::mt19937_64 seeds(20261217);
  int differing = 0, recorded = 0;
  for (int iter = 0; iter < 400; ++iter) {
    uint64_t seed = seeds();
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto b = zt_NewBlock();
    Gen g(b.get(), seed);
    g.redefine_ = iter % 2 == 1;
    g.ir_.enter();
    int n = 10 + int(g.pick(iter % 4 < 2 ? 150 : 1200));
    for (int i = 0; i < n; ++i) g.step();
    const int ending = iter % 5;
    if (ending != 4) {
      g.ir_.jmp(g.pick(2));
      g.ir_.end();
    }
    if (ending == 3)
      for (int i = 0; i < 20; ++i) g.step();
    if (iter % 3 != 2) qir_DFE(b.get());
    recorded += b->foldRecordOk_ != 0;
    auto scanned = zt_NewBlock();
    std::memcpy(static_cast<void*>(scanned.get()), b.get(), sizeof(qir_Block));
    scanned->foldRecordOk_ = 0;
    qir_AddrFold(b.get());
    qir_AddrFold(scanned.get());
    differing += std::memcmp(b->vUseCounts_, scanned->vUseCounts_, sizeof b->vUseCounts_) != 0 ||
              b->vregCount_ != scanned->vregCount_;
    ASSERT_EQ(b->operCount_, scanned->operCount_);
    EXPECT_EQ(std::memcmp(b->opers_, scanned->opers_, b->operCount_ * sizeof(qir_Oper)), 0);
    ASSERT_EQ(b->literalCount_, scanned->literalCount_);
    EXPECT_EQ(std::memcmp(b->literals_, scanned->literals_, b->literalCount_ * sizeof(uint64_t)), 0);
    EXPECT_EQ(b->vregCount_, scanned->vregCount_);
    EXPECT_EQ(std::memcmp(b->vUseCounts_, scanned->vUseCounts_, sizeof b->vUseCounts_), 0);
    EXPECT_EQ(std::memcmp(b->qgUseCounts_, scanned->qgUseCounts_, sizeof b->qgUseCounts_), 0);
    EXPECT_EQ(b->failures_, scanned->failures_);
  }
  // Most blocks go by the record (the longest may hold more regions than it has room for).
  EXPECT_GT(recorded, 250);
  EXPECT_EQ(differing, 0);
}

// A block with more pairable regions than the builders' record holds: no record, and the
// pass scanning the block itself folds every region.
TEST(QirPasses, AddrFoldFoldsEveryRegionPastTheRecordsRoom) {
  auto b = zt_NewBlock();
  Gen g(b.get(), 11);
  g.ir_.enter();
  std::vector<std::pair<qir_Arg, uint32_t>> seconds;  // first lea's result, second lea's index
  for (uint32_t k = 0; k < kQirMaxFoldRegions + 3; ++k) {
    g.ir_.insn(0x401000 + 16 * k);
    qir_Arg r1 = g.ir_.v(), r2 = g.ir_.v(), d1 = g.ir_.v(), d2 = g.ir_.v();
    g.ir_.e3(QIR_LEA64, g.ir_.lit(0x601000 + 64 * k), 0, 0, r1);
    g.ir_.stamp(qir_Emit1(b.get(), QIR_DELETED, 0, 0));
    g.ir_.e1(QIR_LOAD64, r1, d1)->extra_ = 1;
    seconds.push_back({r1, b->operCount_});
    g.ir_.e3(QIR_LEA64, g.ir_.lit(0x601008 + 64 * k), 0, 0, r2);
    g.ir_.stamp(qir_Emit1(b.get(), QIR_DELETED, 0, 0));
    g.ir_.e1(QIR_LOAD64, r2, d2)->extra_ = 1;
    g.ir_.e2(QIR_ADD64, d1, d2, qir_ArgQG(qir_GuestReg(0)));
    g.ir_.mcall(kMsemMacrocallCount - 1);
  }
  g.ir_.jmp(0);
  g.ir_.end();
  EXPECT_EQ(b->foldRecordOk_, 0u);
  qir_DFE(b.get());
  qir_AddrFold(b.get());
  for (const auto& [first, at] : seconds) {
    SCOPED_TRACE("lea at " + std::to_string(at));
    EXPECT_EQ(b->opers_[at].op1_, first);
    EXPECT_EQ(qir_GetArgValue(b.get(), b->opers_[at].op2_), 8u);
  }
}

// Opers appended after DFE join the builders' record: the pass folds them.
TEST(QirPasses, AddrFoldFoldsOpersAppendedAfterDfe) {
  auto b = zt_NewBlock();
  Gen g(b.get(), 7);
  g.ir_.enter();
  g.ir_.insn(0x401000);
  qir_DFE(b.get());
  ASSERT_NE(b->foldRecordOk_, 0u);
  ASSERT_EQ(b->foldRegionCount_, 0u);
  // Two literal addresses 8 apart, each read once by a load: foldable.
  qir_Arg r1 = g.ir_.v(), r2 = g.ir_.v(), d1 = g.ir_.v(), d2 = g.ir_.v();
  g.ir_.e3(QIR_LEA64, g.ir_.lit(0x601000), 0, 0, r1);
  g.ir_.stamp(qir_Emit1(b.get(), QIR_DELETED, 0, 0));
  g.ir_.e1(QIR_LOAD64, r1, d1)->extra_ = 1;
  g.ir_.e3(QIR_LEA64, g.ir_.lit(0x601008), 0, 0, r2);
  g.ir_.stamp(qir_Emit1(b.get(), QIR_DELETED, 0, 0));
  g.ir_.e1(QIR_LOAD64, r2, d2)->extra_ = 1;
  g.ir_.e2(QIR_ADD64, d1, d2, qir_ArgQG(qir_GuestReg(0)));
  g.ir_.jmp(0);
  g.ir_.end();
  // The jump closes the region of the pair.
  ASSERT_EQ(b->foldRegionCount_, 1u);
  EXPECT_EQ(b->foldRegions_[0][0], 0u);
  EXPECT_EQ(b->foldRegions_[0][1], 8u);
  qir_AddrFold(b.get());
  // The second lea now adds 8 to the first one's result.
  const qir_Oper& second = b->opers_[4];
  ASSERT_EQ(second.opcode_, QIR_LEA64);
  EXPECT_EQ(second.op1_, r1);
  EXPECT_EQ(qir_GetArgValue(b.get(), second.op2_), 8u);
}

// Address folding's decisions on random blocks, long ones with many values live at once and
// ones whose virtual registers are written twice among them: a digest per block of the opers,
// literals and counts it leaves, against a golden file per tree
// (ir/tests/golden/addrfold_random_*.txt, BLESS=1: the random blocks come out differently in
// the two trees). A change of the pass that changes any block's code shows as a changed line.
uint64_t Digest(uint64_t h, const void* p, size_t n) {
  const auto* c = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 0x100000001b3ull;
  return h;
}

TEST(QirPasses, AddrFoldDecisionsOnRandomBlocksAreTheGoldenOnes) {
  std::mt19937_64 seeds(20261216);
  int folded = 0;
  std::string text;
  for (int iter = 0; iter < 400; ++iter) {
    uint64_t seed = seeds();
    auto b = zt_NewBlock();
    Gen g(b.get(), seed);
    g.redefine_ = iter % 2 == 1;
    g.ir_.enter();
    int n = 10 + int(g.pick(iter % 4 < 2 ? 150 : 600));
    for (int i = 0; i < n; ++i) g.step();
    g.ir_.jmp(g.pick(2));
    g.ir_.end();
    qir_DFE(b.get());
    auto before = zt_NewBlock();
    std::memcpy(static_cast<void*>(before.get()), b.get(), sizeof(qir_Block));
    qir_AddrFold(b.get());
    uint64_t h = 0xcbf29ce484222325ull;
    h = Digest(h, b->opers_, b->operCount_ * sizeof(qir_Oper));
    h = Digest(h, b->literals_, b->literalCount_ * sizeof(uint64_t));
    h = Digest(h, &b->vregCount_, sizeof b->vregCount_);
    h = Digest(h, b->vUseCounts_, sizeof b->vUseCounts_);
    h = Digest(h, b->qgUseCounts_, sizeof b->qgUseCounts_);
    h = Digest(h, &b->failures_, sizeof b->failures_);
    // Blocks the pass rewrote at all: the comparison is not only of untouched blocks.
    const bool rewritten = std::memcmp(b->vUseCounts_, before->vUseCounts_, sizeof b->vUseCounts_) != 0;
    folded += rewritten;
    char line[96];
    snprintf(line, sizeof line, "%3d %016llx opers %u %s\n", iter, (unsigned long long)h, b->operCount_,
             rewritten ? "folded" : "unchanged");
    text += line;
  }
  EXPECT_GT(folded, 100);
  EXPECT_EQ(zt_CheckGolden(ZT_ADDRFOLD_GOLDEN, text), "");
}

}  // namespace
