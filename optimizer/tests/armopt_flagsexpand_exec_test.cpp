// Flag expansion, run: the opers it emits are encoded, executed with SP at a guest context
// as compiled code runs, and compared with the runtime's own lazy-flags routines (the
// materialisers of msem) over edge and random operands:
// - every x86 and AArch64-sense condition over every flag-computation kind (the shift kinds
//   with counts 1, 5 and width - 1): the host condition chosen is true exactly when the
//   condition holds on the flags the runtime computes, and where no condition is chosen no
//   oper is emitted;
// - ZF and CF computed into their bytes, and whole flag computations materialised by the
//   stage (masks ZF, CF, ZF+CF and all flags), byte for byte;
// - every condition read from the flag bytes, through a select of 1 and 0 and a general one.
// Conditions that read a flag the kind leaves undefined (the runtime keeps whatever the
// byte held) are left out: they show as a different truth over two different old bytes.
#include "tests/support/zt_test.h"
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "ir/msem_calcflags.h"
#include "ir/qir_tables.h"
#include "mapper/tests/zt_mapper_box.h"
#include "msem/msem_context.h"
#include "optimizer/armir_query.h"
#include "optimizer/mem_alloc.h"
#include "optimizer/passes/armopt_flagsexpand.h"
#include "optimizer/tests/zt_armir_exec.h"

namespace {

constexpr uint32_t kP0Host = 19, kP1Host = 20;

// The truth of QIR condition c over flag bytes f (qir flag numbering, aC in f[1]).
bool Holds(uint32_t c, const uint8_t f[7]) {
  const bool cf = f[0], ac = f[1], zf = f[2], sf = f[3], of = f[4], pf = f[5];
  bool t;
  switch (c & ~1u) {
    case QIR_COND_Z_X86: case QIR_COND_EQ_ARM: t = zf; break;
    case QIR_COND_O_X86: case QIR_COND_VS_ARM: t = of; break;
    case QIR_COND_S_X86: case QIR_COND_MI_ARM: t = sf; break;
    case QIR_COND_C_X86: t = cf; break;
    case QIR_COND_A_X86: t = !cf && !zf; break;
    case QIR_COND_L_X86: t = sf != of; break;
    case QIR_COND_G_X86: t = !zf && sf == of; break;
    case QIR_COND_P_X86: t = pf; break;
    case QIR_COND_CS_ARM: t = ac; break;
    case QIR_COND_HI_ARM: t = ac && !zf; break;
    case QIR_COND_GE_ARM: t = sf == of; break;  // ge is the pair's first member
    case QIR_COND_GT_ARM: t = !zf && sf == of; break;
    default: t = false; break;
  }
  return (c & 1) ? !t : t;
}

// Kinds whose runtime routine stops the program: no flag computation to compare with.
bool RuntimeHasNoRoutine(uint32_t kind) {
  return kind == QIR_OCP_INOCP || kind == QIR_OCP_MUL32 || kind == QIR_OCP_MUL64;
}
bool IsShiftKind(uint32_t kind) { return kind >= QIR_OCP_X86_SAR8 && kind <= QIR_OCP_X86_SHD64; }
uint32_t ShiftWidth(uint32_t kind) {
  if (kind >= QIR_OCP_X86_SHD16) return 16u << (kind - QIR_OCP_X86_SHD16);
  return 8u << ((kind - QIR_OCP_X86_SAR8) & 3);
}

// The seven flag bytes of a context, as the generated code addresses them.
uint8_t* FlagBytes(msem_GuestContext* c) { return reinterpret_cast<uint8_t*>(c) + MSEM_CTX_CF; }

// The flag bytes the runtime's materialiser leaves, from `old` bytes and, for the
// carry-reading kinds, the carry-in `cin`.
struct Oracle {
  msem_GuestContext* here = msem_CurrentContext();
  void Run(uint32_t kind, uint64_t a1, uint64_t a2, uint64_t mask, const uint8_t old[7], uint8_t out[7]) {
    memcpy(FlagBytes(here), old, 7);
    kCalcFlagsTable.materialise_[kind](a1, a2, mask);
    memcpy(out, FlagBytes(here), 7);
  }
};

// Operand pairs for a kind: edges against edges, then random pairs; the fcmp operand is the
// truth table of the conditions it stands for, the shift kinds take their count.
std::vector<std::pair<uint64_t, uint64_t>> Operands(uint32_t kind, int64_t count, std::mt19937_64& rng, int randoms) {
  static const uint64_t kEdges[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000,
                                    0xFFFFFFFF, 0x100000000, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, ~uint64_t(0)};
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (kind == QIR_OCP_FCMP) {
    for (uint32_t bits = 0; bits < 8; ++bits) {
      uint8_t f[7] = {uint8_t(bits & 1), 0, uint8_t(bits >> 1 & 1), 0, 0, uint8_t(bits >> 2 & 1), 0};
      uint64_t a = 0;
      for (uint32_t k = 0; k < 15; ++k) a |= uint64_t(Holds(2 * k, f)) << k;
      out.push_back({a, rng()});
    }
    return out;
  }
  auto random = [&]() { return rng() >> (rng() % 64); };
  if (count >= 0) {
    for (uint64_t a : kEdges) out.push_back({a, uint64_t(count)});
    for (int i = 0; i < randoms; ++i) out.push_back({random(), uint64_t(count)});
    return out;
  }
  for (uint64_t a : kEdges)
    for (uint64_t b : kEdges) out.push_back({a, b});
  for (int i = 0; i < randoms; ++i) out.push_back({random(), random()});
  return out;
}

int Randoms() {
  const char* full = getenv("ZT_FLAGS_FULL");
  return full && *full == '1' ? 5000 : 200;
}

// A region with one node between START and STOP for the opers under test.
struct OneNode {
  armir_Region region;
  armir_Node* node = nullptr;
  OneNode() {
    mem_ResetArena();
    region.init(nullptr);
    gArmirCurrentRegion = &region;
    node = region.cfg_.createNode();
    armir_Oper* begin = region.createOperN(ARMIR_OP_BEGIN, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, nullptr);
    armir_Oper* end = region.createOperN(ARMIR_OP_END, gArmirDefaultAttrs, nullptr, 0, nullptr, 0, nullptr);
    begin->next_ = end;
    end->prev_ = begin;
    begin->node_ = end->node_ = node;
    node->first_ = begin;
    node->last_ = end;
  }
  ~OneNode() {
    gArmirCurrentRegion = nullptr;
    region.releasePools();
    mem_ResetArena();
  }
  armir_Reg NewV() {
    const armir_Reg v = region.newVReg();
    region.regs_.makePresent(v);
    return v;
  }
  uint32_t Count() const {
    uint32_t n = 0;
    for (armir_Oper* o = node->first_->next_; o != node->last_; o = o->next_) ++n;
    return n;
  }
  armir_Oper* Add(uint32_t opcode, armir_OperAttrs attrs, std::initializer_list<armir_Reg> srcs,
                  std::initializer_list<armir_Reg> dsts) {
    return region.createOperN(opcode, attrs, srcs.begin(), uint32_t(srcs.size()), dsts.begin(),
                              uint32_t(dsts.size()), node->last_);
  }
};

struct Exec : zt_ExecArea {
  // The code runs many times: it is copied once, so the emulator translates it once.
  void Load(const std::vector<uint32_t>& words) {
    memcpy(code, words.data(), words.size() * 4);
    qbarm_SyncCacheRange(uintptr_t(code), uintptr_t(code) + words.size() * 4, 1);
  }
  // Runs the loaded code with x19 = a1, x20 = a2 and the given flag bytes in the context.
  void Go(uint64_t a1, uint64_t a2, const uint8_t bytes[7], zt_ContextFrame* f) {
    memset(f, 0, sizeof *f);
    f->x[kP0Host] = a1;
    f->x[kP1Host] = a2;
    memcpy(FlagBytes(ctx), bytes, 7);
    f->code = uintptr_t(code);
    f->context = uintptr_t(ctx);
    zt_RunOnContext(f);
  }
};

std::string What(uint32_t kind, uint32_t cond, int64_t count, uint64_t a1, uint64_t a2) {
  char buf[200];
  snprintf(buf, sizeof buf, "%s %s count %lld a1=%llx a2=%llx", kQirOcpDescs[kind].name_, kQirConds[cond].name_,
           (long long)count, (unsigned long long)a1, (unsigned long long)a2);
  return buf;
}

std::vector<int64_t> Counts(uint32_t kind) {
  if (!IsShiftKind(kind)) return {-1};
  const int64_t w = ShiftWidth(kind);
  return {1, 5, w - 1, -1};
}

TEST(FlagsExpandExec, HostConditionsMatchTheRuntimeFlags) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  Oracle oracle;
  std::mt19937_64 rng(60102);
  const int randoms = Randoms();
  uint32_t sequences = 0, runs = 0, failures = 0;
  uint32_t answered[kQirOcpCount] = {};
  for (uint32_t kind = 0; kind < kQirOcpCount; ++kind)
    for (int64_t count : Counts(kind))
      for (uint32_t cond = 0; cond < kQirCondCount; ++cond) {
        OneNode t;
        const armir_Reg ops[2] = {t.NewV(), t.NewV()};
        const uint32_t asked = armopt_ChooseHostCondition(cond, kind, count, false, ops, &t.region, t.node->last_);
        ASSERT_EQ(t.Count(), 0u) << What(kind, cond, count, 0, 0) << ": emitted while only asked";
        const uint32_t code = armopt_ChooseHostCondition(cond, kind, count, true, ops, &t.region, t.node->last_);
        ASSERT_EQ(asked, code) << What(kind, cond, count, 0, 0);
        if (code == kArmoptNoHostCond) {
          EXPECT_EQ(t.Count(), 0u) << What(kind, cond, count, 0, 0) << ": emitted without a condition";
          continue;
        }
        ASSERT_LT(code, 14u);
        ASSERT_GT(t.Count(), 0u) << What(kind, cond, count, 0, 0);
        ASSERT_FALSE(RuntimeHasNoRoutine(kind)) << kQirOcpDescs[kind].name_;
        ++answered[kind];
        zt_ArmirEncoder enc(&t.region);
        enc.Bind(ops[0], kP0Host);
        enc.Bind(ops[1], kP1Host);
        ASSERT_TRUE(enc.Encode(t.node->first_->next_, t.node->last_)) << What(kind, cond, count, 0, 0) << ": " << enc.error();
        ex.Load(enc.words());
        ++sequences;
        for (const auto& [a1, a2] : Operands(kind, count, rng, randoms)) {
          static const uint8_t kZeros[7] = {}, kOnes[7] = {1, 1, 1, 1, 1, 1, 1};
          uint8_t f0[7], f1[7];
          const uint8_t cin = uint8_t(rng() & 1);
          for (const uint8_t* old : {kZeros, kOnes}) {
            uint8_t in[7];
            memcpy(in, old, 7);
            if (kind >= QIR_OCP_X86_ADC8 && kind <= QIR_OCP_X86_SBB64) in[0] = cin;
            oracle.Run(kind, a1, a2, 0x7F, in, old == kZeros ? f0 : f1);
          }
          const bool expect = Holds(cond, f0);
          if (expect != Holds(cond, f1)) continue;  // reads a flag the kind leaves undefined
          zt_ContextFrame f;
          ex.Go(a1, a2, f0, &f);
          const bool got = armir_EvalCondition(code, uint32_t(f.nzcvOut >> 28));
          ++runs;
          if (got != expect && failures++ < 20)
            ADD_FAILURE() << What(kind, cond, count, a1, a2) << ": host condition " << code << " gives " << got;
        }
      }
  EXPECT_EQ(failures, 0u);
  // Every family the conditions can be recomputed for answers for some condition.
  for (uint32_t kind : {QIR_OCP_ADD8, QIR_OCP_SUB64, QIR_OCP_LOGIC16, QIR_OCP_CMP8, QIR_OCP_TEST32, QIR_OCP_X86_SHL32,
                        QIR_OCP_X86_SAR64, QIR_OCP_X86_SHR32, QIR_OCP_X86_ADC8, QIR_OCP_X86_SBB64, QIR_OCP_X86_INC16,
                        QIR_OCP_X86_DEC32, QIR_OCP_X86_BSX64, QIR_OCP_FCMP})
    EXPECT_GT(answered[kind], 0u) << kQirOcpDescs[kind].name_;
  EXPECT_GT(sequences, 500u);
  EXPECT_GT(runs, 100000u);
}

// ZF and CF into their bytes: where the flag can be computed with host instructions, the
// byte stored equals the runtime's; the other bytes are untouched.
TEST(FlagsExpandExec, FlagBytesMatchTheRuntimeFlags) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  Oracle oracle;
  std::mt19937_64 rng(60103);
  const int randoms = Randoms();
  uint32_t expanded = 0, failures = 0;
  for (uint32_t kind = 1; kind < kQirOcpCount; ++kind) {
    if (RuntimeHasNoRoutine(kind) || kind == QIR_OCP_SETFLAG) continue;
    for (int64_t count : Counts(kind))
      for (uint32_t cond : {uint32_t(QIR_COND_Z_X86), uint32_t(QIR_COND_C_X86)}) {
        OneNode t;
        const armir_Reg a = t.NewV();
        const armir_Reg b = count >= 0 ? t.region.makeLiteral(uint64_t(count)) : t.NewV();
        const uint32_t byte = cond == QIR_COND_Z_X86 ? 2 : 0;
        armir_Oper* g = t.Add(ARMIR_OP_CALCGF, gArmirDefaultAttrs,
                              {t.region.makeLiteral(kind), a, b, t.region.makeLiteral(1u << byte)}, {});
        const bool can = armopt_ExpandFlagToByte(cond, false, &t.region, g);
        ASSERT_EQ(t.Count(), 1u) << What(kind, cond, count, 0, 0) << ": emitted while only asked";
        if (!can) continue;
        ASSERT_TRUE(armopt_ExpandFlagToByte(cond, true, &t.region, g)) << What(kind, cond, count, 0, 0);
        t.region.deleteOper(g);
        zt_ArmirEncoder enc(&t.region);
        enc.Bind(a, kP0Host);
        if (count < 0) enc.Bind(b, kP1Host);
        ASSERT_TRUE(enc.Encode(t.node->first_->next_, t.node->last_)) << What(kind, cond, count, 0, 0) << ": " << enc.error();
        ex.Load(enc.words());
        ++expanded;
        for (const auto& [a1, a2] : Operands(kind, count, rng, randoms)) {
          uint8_t old[7], want[7];
          for (int n = 0; n < 7; ++n) old[n] = uint8_t(rng() & 1);
          oracle.Run(kind, a1, a2, 1u << byte, old, want);
          zt_ContextFrame f;
          ex.Go(a1, a2, old, &f);
          for (int n = 0; n < 7; ++n)
            if (FlagBytes(ex.ctx)[n] != want[n] && failures++ < 20)
              ADD_FAILURE() << What(kind, cond, count, a1, a2) << ": byte " << n << " is " << int(FlagBytes(ex.ctx)[n])
                            << ", the runtime's " << int(want[n]);
        }
      }
  }
  EXPECT_EQ(failures, 0u);
  EXPECT_GT(expanded, 100u);
}

// Whole flag computations materialised by the stage, by host instructions or through the
// kind's materialising macrocall: every byte equals the runtime's, and the lazy kind
// (QG22) is 0 afterwards.
TEST(FlagsExpandExec, MaterialisedCalcgfMatchesTheRuntime) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  Oracle oracle;
  std::mt19937_64 rng(60104);
  const int randoms = Randoms() / 4;
  uint32_t failures = 0, cases = 0;
  for (uint32_t kind = 1; kind < kQirOcpCount; ++kind) {
    if (RuntimeHasNoRoutine(kind) || kind == QIR_OCP_SETFLAG) continue;
    for (int64_t count : Counts(kind))
      for (uint64_t mask : {uint64_t(0x04), uint64_t(0x01), uint64_t(0x05), uint64_t(0x7D)}) {
        OneNode t;
        const armir_Reg a = t.NewV();
        const armir_Reg b = count >= 0 ? t.region.makeLiteral(uint64_t(count)) : t.NewV();
        t.Add(ARMIR_OP_CALCGF, gArmirDefaultAttrs, {t.region.makeLiteral(kind), a, b, t.region.makeLiteral(mask)}, {});
        armopt_FlagsExpand(&t.region);
        zt_ArmirEncoder enc(&t.region);
        enc.Bind(a, kP0Host);
        if (count < 0) enc.Bind(b, kP1Host);
        ASSERT_TRUE(enc.Encode(t.node->first_->next_, t.node->last_)) << What(kind, 0, count, 0, 0) << ": " << enc.error();
        ex.Load(enc.words());
        for (const auto& [a1, a2] : Operands(kind, count, rng, randoms)) {
          uint8_t old[7], want[7];
          for (int n = 0; n < 7; ++n) old[n] = uint8_t(rng() & 1);
          oracle.Run(kind, a1, a2, mask, old, want);
          ex.ctx->flags_opcode_ = kind;
          zt_ContextFrame f;
          ex.Go(a1, a2, old, &f);
          ++cases;
          bool ok = ex.ctx->flags_opcode_ == 0;
          for (int n = 0; n < 7; ++n) ok &= FlagBytes(ex.ctx)[n] == want[n];
          if (!ok && failures++ < 20) {
            std::string got, exp;
            for (int n = 0; n < 7; ++n) got += char('0' + FlagBytes(ex.ctx)[n]), exp += char('0' + want[n]);
            ADD_FAILURE() << What(kind, 0, count, a1, a2) << " mask " << mask << ": bytes " << got << ", the runtime's "
                          << exp << ", QG22 " << ex.ctx->flags_opcode_;
          }
        }
      }
  }
  EXPECT_EQ(failures, 0u);
  EXPECT_GT(cases, 10000u);
}

// Every condition read from the flag bytes, through the select of 1 and 0 the converter
// makes (a single byte where one holds the condition) and through any other select, over
// all 128 combinations of the seven bytes.
TEST(FlagsExpandExec, ConditionsFromFlagBytes) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  uint32_t failures = 0;
  for (uint32_t cond = 0; cond < kQirCondCount; ++cond)
    for (bool zeroOne : {true, false}) {
      OneNode t;
      const armir_Reg fl = armir_MakeReg(ARMIR_REG_FLAGS, 0), res = t.NewV();
      t.region.regs_.makePresent(fl);
      t.Add(ARMIR_OP_GF2ZF, gArmirDefaultAttrs, {t.region.makeLiteral(cond)}, {fl});
      const uint64_t yes = zeroOne ? 1 : 5, no = zeroOne ? 0 : 7;
      t.Add(ARMIR_OP_CSEL, gArmirDefaultAttrs | ARMIR_ATTR_HAS_COND,
            {t.region.makeLiteral(yes), t.region.makeLiteral(no), fl}, {res});
      armopt_FlagsExpand(&t.region);
      zt_ArmirEncoder enc(&t.region);
      const uint32_t out = enc.HostOf(res);
      ASSERT_TRUE(enc.Encode(t.node->first_->next_, t.node->last_)) << kQirConds[cond].name_ << ": " << enc.error();
      ex.Load(enc.words());
      for (uint32_t bits = 0; bits < 128; ++bits) {
        uint8_t bytes[7];
        for (int n = 0; n < 7; ++n) bytes[n] = uint8_t(bits >> n & 1);
        zt_ContextFrame f;
        ex.Go(0, 0, bytes, &f);
        const uint64_t want = Holds(cond, bytes) ? yes : no;
        if (f.xOut[out] != want && failures++ < 20)
          ADD_FAILURE() << kQirConds[cond].name_ << (zeroOne ? " (1/0)" : "") << " bytes " << bits << ": " << f.xOut[out];
      }
    }
  EXPECT_EQ(failures, 0u);
}

// A lazy flag computation and its reader through the whole stage: the calcgf moves its
// operands to the lazy state (".l", QG20-QG22) or the region's lazy-operand registers
// (".ll"), the gf2zf recomputes its condition from there, and the select gives what the
// runtime's flags say.
TEST(FlagsExpandExec, LazyDefinitionAndReaderAgreeWithTheRuntime) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  Oracle oracle;
  std::mt19937_64 rng(60105);
  struct Web {
    uint32_t kind;
    int64_t count;
  };
  const Web webs[] = {{QIR_OCP_SUB32, -1}, {QIR_OCP_CMP8, -1},  {QIR_OCP_ADD64, -1},     {QIR_OCP_LOGIC16, -1},
                      {QIR_OCP_TEST64, -1}, {QIR_OCP_X86_DEC32, -1}, {QIR_OCP_X86_SHL32, 5}, {QIR_OCP_X86_SAR64, 63}};
  uint32_t failures = 0, readers = 0;
  for (const Web& w : webs)
    for (uint32_t state : {uint32_t(ARMOPT_GF_LAZY_STATE), uint32_t(ARMOPT_GF_LAZY_REGS)})
      for (uint32_t cond = 0; cond < kQirCondCount; ++cond) {
        OneNode t;
        const armir_Reg a = t.NewV();
        const armir_Reg b = w.count >= 0 ? t.region.makeLiteral(uint64_t(w.count)) : t.NewV();
        const armir_Reg none[2] = {a, a};
        if (armopt_ChooseHostCondition(cond, w.kind, w.count, false, none, &t.region, t.node->last_) ==
            kArmoptNoHostCond)
          continue;
        const armir_Reg fl = armir_MakeReg(ARMIR_REG_FLAGS, 0), res = t.NewV();
        t.region.regs_.makePresent(fl);
        const armir_OperAttrs lazy = gArmirDefaultAttrs | armir_OperAttrs(state) << ARMIR_ATTR_GFSTATE_SHIFT;
        t.Add(ARMIR_OP_CALCGF, lazy, {t.region.makeLiteral(w.kind), a, b, t.region.makeLiteral(kQirX86Flags)}, {});
        if (w.count >= 0)
          t.Add(ARMIR_OP_GF2ZF, lazy, {t.region.makeLiteral(cond), t.region.makeLiteral(w.kind), b}, {fl});
        else
          t.Add(ARMIR_OP_GF2ZF, lazy, {t.region.makeLiteral(cond), t.region.makeLiteral(w.kind)}, {fl});
        t.Add(ARMIR_OP_CSEL, gArmirDefaultAttrs | ARMIR_ATTR_HAS_COND,
              {t.region.makeLiteral(1), t.region.makeLiteral(0), fl}, {res});
        armopt_FlagsExpand(&t.region);
        zt_ArmirEncoder enc(&t.region);
        enc.Bind(a, kP0Host);
        if (w.count < 0) enc.Bind(b, kP1Host);
        const uint32_t out = enc.HostOf(res);
        ASSERT_TRUE(enc.Encode(t.node->first_->next_, t.node->last_)) << What(w.kind, cond, w.count, 0, 0) << ": " << enc.error();
        ex.Load(enc.words());
        ++readers;
        for (const auto& [a1, a2] : Operands(w.kind, w.count, rng, 50)) {
          static const uint8_t kZeros[7] = {}, kOnes[7] = {1, 1, 1, 1, 1, 1, 1};
          uint8_t f0[7], f1[7];
          oracle.Run(w.kind, a1, a2, 0x7F, kZeros, f0);
          oracle.Run(w.kind, a1, a2, 0x7F, kOnes, f1);
          const bool expect = Holds(cond, f0);
          if (expect != Holds(cond, f1)) continue;  // reads a flag the kind leaves undefined
          ex.ctx->flags_opcode_ = 0;
          zt_ContextFrame f;
          ex.Go(a1, a2, f0, &f);
          bool ok = f.xOut[out] == uint64_t(expect);
          // ".l" leaves the lazy state for the runtime: kind and operands.
          if (state == ARMOPT_GF_LAZY_STATE)
            ok &= ex.ctx->flags_opcode_ == w.kind && ex.ctx->flags_arg1_ == a1 &&
                  (kQirOcpDescs[w.kind].operands_ < 2 || ex.ctx->flags_arg2_ == a2);
          if (!ok && failures++ < 20)
            ADD_FAILURE() << What(w.kind, cond, w.count, a1, a2) << (state == ARMOPT_GF_LAZY_STATE ? " .l" : " .ll")
                          << ": select " << f.xOut[out] << ", QG22 " << ex.ctx->flags_opcode_;
        }
      }
  EXPECT_EQ(failures, 0u);
  EXPECT_GT(readers, 150u);
}

}  // namespace
