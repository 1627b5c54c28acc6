// Conditions and flags evaluated from lazy operands, run: for every case of the host CPU's
// flags table (every flag-defining x86 instruction over edge and random operands at every
// width), every QIR condition is evaluated inline, set into a register and stored, and the
// stored truth is compared with what the CPU's EFLAGS say. Where the evaluator finds no
// inline form it must say so exactly where the condition maps have no code.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/tests/zt_mapper_box.h"

#include "defs/trap_cpu.h"
#include "ir/msem_calcflags.h"
#include "mapper/qbarm_cond.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_flags.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_state.h"
#include "mapper/tests/zt_runstub.h"
#include "msem/msem_context.h"
#include "tests/support/zt_block.h"

namespace {

constexpr uint32_t kReturnSlot = MSEM_CTX_MCALL_SCRATCH;
constexpr uint32_t kOutReg = 24;  // a callee-saved guest home: survives the flags routines
constexpr uint32_t kZfSlot = 30, kCfSlot = 31;
constexpr uint8_t kNotRun = 0xEE;

zt_MapperBox gBox;

struct Exec : zt_ExecArea {
};

// EFLAGS bit of each qir flag bit number (CF, -, ZF, SF, OF, PF, AF).
constexpr int kEflagsBit[7] = {0, -1, 6, 7, 11, 2, 4};

// The truth of QIR condition c over flag values f[n] (qir flag numbering, aC in f[1]).
bool Holds(uint32_t c, const int f[7]) {
  const int cf = f[0], ac = f[1], zf = f[2], sf = f[3], of = f[4], pf = f[5];
  bool t;
  switch (c & ~1u) {
    case QIR_COND_Z_X86: t = zf; break;
    case QIR_COND_O_X86: t = of; break;
    case QIR_COND_S_X86: t = sf; break;
    case QIR_COND_C_X86: t = cf; break;
    case QIR_COND_A_X86: t = !cf && !zf; break;
    case QIR_COND_L_X86: t = sf != of; break;
    case QIR_COND_G_X86: t = !zf && sf == of; break;
    case QIR_COND_P_X86: t = pf; break;
    case QIR_COND_EQ_ARM: t = zf; break;
    case QIR_COND_CS_ARM: t = ac; break;
    case QIR_COND_MI_ARM: t = sf; break;
    case QIR_COND_VS_ARM: t = of; break;
    case QIR_COND_HI_ARM: t = ac && !zf; break;
    case QIR_COND_GE_ARM: t = sf == of; break;
    case QIR_COND_GT_ARM: t = !zf && sf == of; break;
    default: t = false; break;
  }
  const bool negated = (c & 1) != 0;
  return negated ? !t : t;
}

// The condition maps as they are documented, column by column: "-" where no single AArch64
// code serves. The evaluator must answer "none" exactly there.
constexpr const char* kResultTestCol =
    "EQ NE - - LT GE - - - - - - - - EQ NE EQ NE - - LT GE - - - - - - - -";
constexpr const char* kResultTestLogicCol =
    "EQ NE - - LT GE - - HI LS LT GE GT LE EQ NE EQ NE - - LT GE - - - - - - - -";
constexpr const char* kSubCol =
    "EQ NE VS VC MI PL LO HS HI LS LT GE GT LE - - EQ NE HS LO MI PL VS VC HI LS GE LT GT LE";
constexpr const char* kAddCol =
    "EQ NE VS VC MI PL HS LO - - LT GE GT LE - - EQ NE HS LO MI PL VS VC HI LS GE LT GT LE";
constexpr const char* kLogicCol =
    "EQ NE - - MI PL - - NE EQ MI PL - - - - - - - - - - - - - - - - - -";

bool ColumnHas(const char* col, uint32_t c) {
  uint32_t i = 0;
  for (const char* p = col; *p;) {
    const char* e = p;
    while (*e && *e != ' ') ++e;
    if (i++ == c) return !(e - p == 1 && *p == '-');
    p = *e ? e + 1 : e;
  }
  return false;
}

// Which conditions have an inline form after an OCP (count: the shift count, -1 when not a
// constant).
bool HasInlineForm(uint32_t ocp, uint32_t c, int64_t count) {
  const uint32_t w = qbarm_OcpWidth(ocp);
  const bool rt = ColumnHas(kResultTestCol, c), rtl = ColumnHas(kResultTestLogicCol, c);
  const bool sub = ColumnHas(kSubCol, c), add = ColumnHas(kAddCol, c), logic = ColumnHas(kLogicCol, c);
  const bool carryCond = c == QIR_COND_CS_ARM || c == QIR_COND_CC_ARM;
  auto in = [&](uint32_t first) { return ocp >= first && ocp < first + 4; };
  if (in(QIR_OCP_ADD8)) return rt || (w >= 4 && add);
  if (in(QIR_OCP_SUB8)) return rt || (w >= 4 && sub);
  if (in(QIR_OCP_LOGIC8)) return rtl;
  if (in(QIR_OCP_CMP8)) return sub;
  if (in(QIR_OCP_CMN8)) return add;
  if (in(QIR_OCP_TEST8)) return logic || rtl;
  if (in(QIR_OCP_X86_SAR8) || in(QIR_OCP_X86_SHL8) || in(QIR_OCP_X86_SHR8))
    return w >= 4 && count > 0 && count < 8 * int64_t(w) && rt;
  if (in(QIR_OCP_X86_ADC8) || in(QIR_OCP_X86_SBB8) || in(QIR_OCP_X86_INC8)) return rt;
  if (in(QIR_OCP_X86_DEC8)) return rt || (w >= 4 && sub && !(kQirConds[c].reads_ & QIR_FLAG_XC));
  if (in(QIR_OCP_X86_BSX8)) return c == QIR_COND_Z_X86 || c == QIR_COND_NZ_X86;
  switch (ocp) {
    case QIR_OCP_ARM_SHL32: return rt || carryCond;
    case QIR_OCP_ARM_SHR32:
    case QIR_OCP_ARM_SAR32: return rt;
    case QIR_OCP_ARM_LOGIC32: return rt || carryCond;
    case QIR_OCP_FCMP: return true;
    case QIR_OCP_X86_PTEST: return c < kQirFirstArmCond;
    default: return false;
  }
}

bool IsShift(uint32_t ocp) { return ocp >= QIR_OCP_X86_SAR8 && ocp <= QIR_OCP_X86_SHR64; }

struct Case {
  uint32_t ocp;
  uint64_t a, b;
  int flags[7];    // expected flag values (aC in [1])
  uint32_t known;  // qir flag bits whose value the expectation knows
  uint64_t storedFlags;  // EFLAGS before the operation, as flag bytes
  uint8_t storedAc;
  std::string what;
};

struct Outcome {
  uint8_t out[32];
  int32_t codes[30];
};

// A constant second operand left out of its register: the immediate's encoding, or -1.
struct Literal {
  int64_t imm = -1;
};

// The lazy state of case k set again, operand 2 as the constant of `lit` when there is one.
void SetCaseFlags(qbarm_MapperState* s, const Case& k, qir_Oper* o, uint32_t ra, uint32_t rb, Literal lit) {
  qbarm_SetLazyFlags(k.ocp, o, int32_t(ra), lit.imm >= 0 ? kQbarmNoReg : int32_t(rb), s);
  if (lit.imm < 0) return;
  s->flags_.arg2Literal_ = 1;
  s->flags_.arg2Imm_ = uint32_t(lit.imm);
  s->flags_.arg2Value_ = k.b;
}

// Places the operands (in their homes, or in two other guest registers), emits every
// condition's evaluation plus CSET and a store, then ZF and CF, runs it all once. With a
// literal the second operand's register holds garbage and every evaluation starts from the
// constant again.
Outcome Run(Exec& ex, const Case& k, bool elsewhere, Literal lit = {}) {
  gBox.Reset();
  qbarm_MapperState* s = &gBox.s;
  const int64_t count = IsShift(k.ocp) ? int64_t(k.b) : -1;
  qir_Oper o{};
  o.opcode_ = QIR_CALCFLAGS;
  o.op1_ = qir_ArgS(k.ocp);
  o.op3_ = count >= 0 ? qir_ArgS(uint32_t(count)) : qir_Arg(kQirNoArg);
  const uint32_t ra = elsewhere ? 21 : kQbarmFlagArg1Home, rb = elsewhere ? 22 : kQbarmFlagArg2Home;
  qbarm_EmitLoadStoreGpr(s, 8, 0, 31, kReturnSlot, 30);
  SetCaseFlags(s, k, &o, ra, rb, lit);
  Outcome r{};
  for (uint32_t c = 0; c < kQirCondCount; ++c) {
    SetCaseFlags(s, k, &o, ra, rb, lit);
    const uint32_t before = s->mainLength_;
    const uint32_t reservedBefore = s->regs_.reserved_;
    r.codes[c] = qbarm_EvalLazyCondition(c, k.ocp, s);
    EXPECT_EQ(s->regs_.temps_, 0u) << k.what;
    EXPECT_EQ(s->regs_.reserved_, reservedBefore) << k.what;
    if (r.codes[c] == kQbarmNoCond) {
      // A constant that found no immediate form went to its register (one MOVZ or MOVN
      // for these values, two for a few 64-bit ones).
      if (lit.imm < 0) {
        EXPECT_EQ(s->mainLength_, before) << k.what << " c " << kQirConds[c].name_;
      }
      continue;
    }
    const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
    qbarm_EmitCondSelect(s, 1, uint32_t(r.codes[c]) ^ 1, 2, 31, 31, t);
    qbarm_EmitLoadStoreGpr(s, 1, 0, kOutReg, c, t);
    qbarm_ReleaseTempRegs(s);
  }
  // Only flags the OCP defines: the runtime has no CF routine for the ARM-flavoured codes.
  for (uint32_t which : {kZfSlot, kCfSlot}) {
    if (!(kQirOcpDescs[k.ocp].defined_ & (which == kZfSlot ? QIR_FLAG_Z : QIR_FLAG_XC))) continue;
    SetCaseFlags(s, k, &o, ra, rb, lit);
    const int32_t reg = which == kZfSlot ? qbarm_EvalLazyZf(k.ocp, s) : qbarm_EvalLazyCf(k.ocp, s);
    qbarm_EmitLoadStoreGpr(s, 1, 0, kOutReg, which, uint32_t(reg));
    qbarm_ReleaseTempRegs(s);
    s->regs_.reserved_ = 0;
  }
  qbarm_EmitLoadStoreGpr(s, 8, 1, 31, kReturnSlot, 30);
  qbarm_EmitWord(s, kZtRet);
  EXPECT_FALSE(qbarm_Overflowed(s));
  EXPECT_TRUE(qbarm_RelocateMcalls(gBox.Relocs(), gBox.main));
  memcpy(ex.code, gBox.main, s->mainLength_);
  qbarm_SyncCacheRange(uintptr_t(ex.code), uintptr_t(ex.code) + s->mainLength_, 1);
  memset(r.out, kNotRun, sizeof r.out);
  zt_ContextFrame f{};
  f.x[ra] = k.a;
  f.x[rb] = lit.imm >= 0 ? 0x5A5A5A5A5A5A5A5Aull : k.b;
  f.x[kOutReg] = uintptr_t(r.out);
  f.code = uintptr_t(ex.code);
  f.context = uintptr_t(ex.ctx);
  for (int n : {0, 2, 3, 4, 5, 6}) ex.ctx->flagByte(n) = uint8_t((k.storedFlags >> kEflagsBit[n]) & 1);
  ex.ctx->arm_carry_ = k.storedAc;
  zt_RunOnContext(&f);
  return r;
}

int gFailures = 0;

void Check(Exec& ex, const Case& k, bool elsewhere, Literal lit = {}) {
  const Outcome r = Run(ex, k, elsewhere, lit);
  const int64_t count = IsShift(k.ocp) ? int64_t(k.b) : -1;
  const std::string where = k.what + (elsewhere ? " (operands in X21/X22)" : "") +
                            (lit.imm >= 0 ? " (operand 2 a constant)" : "");
  for (uint32_t c = 0; c < kQirCondCount; ++c) {
    const bool inlineForm = r.codes[c] != kQbarmNoCond;
    if (inlineForm != HasInlineForm(k.ocp, c, count) && gFailures++ < 30)
      ADD_FAILURE() << where << ": " << kQirConds[c].name_ << (inlineForm ? " has" : " lacks")
                    << " an inline form";
    if (!inlineForm) continue;
    if ((kQirConds[c].reads_ & ~k.known) != 0) continue;
    if (r.out[c] != uint8_t(Holds(c, k.flags)) && gFailures++ < 30)
      ADD_FAILURE() << where << ": " << kQirConds[c].name_ << " gives " << int(r.out[c])
                    << " (code " << r.codes[c] << ")";
  }
  if ((k.known & QIR_FLAG_Z) && r.out[kZfSlot] != k.flags[2] && gFailures++ < 30)
    ADD_FAILURE() << where << ": ZF gives " << int(r.out[kZfSlot]);
  if ((k.known & QIR_FLAG_XC) && r.out[kCfSlot] != k.flags[0] && gFailures++ < 30)
    ADD_FAILURE() << where << ": CF gives " << int(r.out[kCfSlot]);
}

bool IsAddLike(uint32_t ocp) {
  return (ocp >= QIR_OCP_ADD8 && ocp <= QIR_OCP_ADD64) || (ocp >= QIR_OCP_CMN8 && ocp <= QIR_OCP_CMN64);
}
bool IsSubLike(uint32_t ocp) {
  return (ocp >= QIR_OCP_SUB8 && ocp <= QIR_OCP_SUB64) || (ocp >= QIR_OCP_CMP8 && ocp <= QIR_OCP_CMP64);
}

TEST(QbarmCondExec, EveryConditionAfterEveryCpuCaseMatchesTheCpu) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  FILE* f = fopen(ZT_FLAGS_TABLE, "r");
  ASSERT_NE(f, nullptr) << ZT_FLAGS_TABLE;
  std::mt19937_64 rng(108);
  unsigned ocp;
  unsigned long long a1, a2, pre, post;
  unsigned mask;
  int cases = 0;
  bool seen[kQirOcpCount] = {};
  while (fscanf(f, "%u %llx %llx %llx %llx %x", &ocp, &a1, &a2, &pre, &post, &mask) == 6) {
    ASSERT_LT(ocp, kQirOcpCount);
    if (ocp == QIR_OCP_SETFLAG) continue;  // sets a flag byte at once, never evaluated lazily
    Case k{};
    k.ocp = ocp;
    k.a = a1;
    k.b = a2;
    const uint32_t w = qbarm_OcpWidth(ocp);
    if (IsShift(ocp)) k.b &= w == 8 ? 63 : 31;  // the front end records the masked count
    // Narrow operands may carry anything above their width (a 64-bit guest register as
    // the second source of a 32-bit operation, a carry out of a byte add): half the cases
    // get random upper bits, except in a shift count.
    const bool dirtyUpper = w != 0 && w < 8 && (cases & 1);
    if (dirtyUpper) {
      const uint64_t upper = ~0ull << (8 * w);
      k.a |= rng() & upper;
      if (!IsShift(ocp)) k.b |= rng() & upper;
    }
    for (int n = 0; n < 7; ++n) k.flags[n] = n == 1 ? 0 : int((post >> kEflagsBit[n]) & 1);
    k.known = mask & uint32_t(kQirOcpDescs[ocp].defined_);
    // The AArch64-sense carry of a compare-like operation: the carry of an add, the
    // inverted borrow of a subtract.
    if ((k.known & QIR_FLAG_XC) && (IsAddLike(ocp) || IsSubLike(ocp))) {
      k.flags[1] = IsAddLike(ocp) ? k.flags[0] : !k.flags[0];
      k.known |= QIR_FLAG_AC;
    }
    // fcmp's operand is one bit per condition pair: bit k when condition 2k holds.
    if (ocp == QIR_OCP_FCMP) {
      k.a = 0;
      for (uint32_t bit = 0; bit < 15; ++bit) k.a |= uint64_t(Holds(2 * bit, k.flags)) << bit;
    }
    k.storedFlags = pre;
    k.storedAc = uint8_t(rng() & 1);
    char buf[160];
    snprintf(buf, sizeof buf, "%s a=%llx b=%llx pre=%llx cpu=%llx", kQirOcpDescs[ocp].name_,
             (unsigned long long)k.a, (unsigned long long)k.b, pre, post);
    k.what = buf;
    seen[ocp] = true;
    Check(ex, k, cases % 7 == 3);
    ++cases;
    if (gFailures > 30) break;
  }
  fclose(f);
  EXPECT_EQ(gFailures, 0);
  EXPECT_GT(cases, 20000);
  for (uint32_t code : {QIR_OCP_ADD8, QIR_OCP_SUB16, QIR_OCP_X86_SHL32, QIR_OCP_X86_ADC8,
                        QIR_OCP_X86_DEC64, QIR_OCP_X86_BSX32, QIR_OCP_FCMP, QIR_OCP_X86_PTEST})
    EXPECT_TRUE(seen[code]) << kQirOcpDescs[code].name_;
}

// A compare or test whose constant second operand never reached a register: the conditions
// with an immediate form (CMP or TST with the constant) and, through the constant moved
// home first, every other condition, ZF and CF, against the CPU, for each case of the flags
// table whose constant has an immediate encoding.
TEST(QbarmCondExec, ConstantSecondOperandMatchesTheCpu) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  FILE* f = fopen(ZT_FLAGS_TABLE, "r");
  ASSERT_NE(f, nullptr) << ZT_FLAGS_TABLE;
  unsigned ocp;
  unsigned long long a1, a2, pre, post;
  unsigned mask;
  int cases = 0, logical = 0;
  gFailures = 0;
  while (fscanf(f, "%u %llx %llx %llx %llx %x", &ocp, &a1, &a2, &pre, &post, &mask) == 6) {
    const bool test = ocp == QIR_OCP_TEST32 || ocp == QIR_OCP_TEST64;
    if (!test && ocp != QIR_OCP_CMP32 && ocp != QIR_OCP_CMP64) continue;
    const bool is64 = ocp == QIR_OCP_CMP64 || ocp == QIR_OCP_TEST64;
    Case k{};
    k.ocp = ocp;
    k.a = a1;
    k.b = is64 ? a2 : a2 & 0xFFFFFFFFu;
    Literal lit;
    if (test) {
      lit.imm = k.b != 0 ? qbarm_EncodeLogicalImm(k.b, is64) : -1;
    } else if (k.b < 4096) {
      lit.imm = int64_t(k.b);
    } else if ((k.b & 0xFFF) == 0 && k.b < (1u << 24)) {
      lit.imm = int64_t(k.b >> 12 | 0x80000000u);
    }
    if (lit.imm < 0) continue;
    for (int n = 0; n < 7; ++n) k.flags[n] = n == 1 ? 0 : int((post >> kEflagsBit[n]) & 1);
    k.known = mask & uint32_t(kQirOcpDescs[ocp].defined_);
    if ((k.known & QIR_FLAG_XC) && !test) {
      k.flags[1] = !k.flags[0];
      k.known |= QIR_FLAG_AC;
    }
    k.storedFlags = pre;
    char buf[160];
    snprintf(buf, sizeof buf, "%s a=%llx b=%llx cpu=%llx", kQirOcpDescs[ocp].name_, a1, a2, post);
    k.what = buf;
    Check(ex, k, cases % 3 == 1, lit);
    ++cases;
    logical += test;
    if (gFailures > 30) break;
  }
  fclose(f);
  EXPECT_EQ(gFailures, 0);
  EXPECT_GT(cases, 200);
  EXPECT_GT(logical, 50);
}

// The ARM-flavoured codes no x86 instruction produces: the runtime's own flag routines give
// the expected ZF and SF.
TEST(QbarmCondExec, ArmCodesMatchTheRuntimeFlagRoutines) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  std::mt19937_64 rng(1113);
  msem_GuestContext* here = msem_CurrentContext();
  const uint64_t counts[] = {0, 1, 2, 31, 32, 33, 40, 255, 256, 257, 0x120};
  const uint64_t values[] = {0, 1, 0x80000000, 0x80000001, 0xFFFFFFFF, 0x7FFFFFFF, 0x12345678};
  int cases = 0;
  for (uint32_t ocp : {uint32_t(QIR_OCP_ARM_SHL32), uint32_t(QIR_OCP_ARM_SHR32),
                       uint32_t(QIR_OCP_ARM_SAR32), uint32_t(QIR_OCP_ARM_LOGIC32)})
    for (int i = 0; i < 160; ++i) {
      Case k{};
      k.ocp = ocp;
      k.a = i < 77 ? values[i % 7] : rng();
      k.a |= rng() << 32;  // above the 32-bit operation
      k.b = i < 77 ? counts[i / 7] : rng() & 0x1FF;
      if (ocp == QIR_OCP_ARM_LOGIC32) k.b = rng() & 0xFF;  // bit 0: the carry
      k.storedFlags = rng() & 0x8d5;
      k.storedAc = uint8_t(rng() & 1);
      for (int n = 0; n < 7; ++n) here->flagByte(n) = 0;
      here->arm_carry_ = k.storedAc;
      kCalcFlagsTable.materialise_[ocp](k.a, k.b, QIR_FLAG_AC | QIR_FLAG_Z | QIR_FLAG_S);
      k.flags[2] = here->flagByte(2);
      k.flags[3] = here->flagByte(3);
      k.known = QIR_FLAG_Z | QIR_FLAG_S;
      // The runtime's routines leave the AArch64 carry byte alone for these codes, so the
      // carry comes from the architecture's definition: the last bit shifted out of an LSL
      // by register (none past 32, unchanged for 0), and bit 0 of B for arm_logic32.
      const uint32_t n = uint32_t(k.b & 0xFF), a32 = uint32_t(k.a);
      if (ocp == QIR_OCP_ARM_SHL32) {
        k.flags[1] = n == 0 ? k.storedAc : n <= 32 ? int((a32 >> (32 - n)) & 1) : 0;
        k.known |= QIR_FLAG_AC;
      } else if (ocp == QIR_OCP_ARM_LOGIC32) {
        k.flags[1] = int(k.b & 1);
        k.known |= QIR_FLAG_AC;
      }
      k.what = std::string(kQirOcpDescs[ocp].name_) + " a=" + std::to_string(k.a) +
               " b=" + std::to_string(k.b) + " carry " + std::to_string(k.storedAc);
      Check(ex, k, i % 5 == 2);
      ++cases;
    }
  EXPECT_EQ(gFailures, 0);
  EXPECT_EQ(cases, 640);
}


// ---- Flag reads, conditions and materialisation through the lazy state -------------------

// The host CPU's cases, one in `stride`, with expectations as in the condition test (the
// AArch64 carry left out: the x86 codes do not define it).
std::vector<Case> CpuCases(int stride) {
  std::vector<Case> out;
  FILE* f = fopen(ZT_FLAGS_TABLE, "r");
  if (!f) return out;
  unsigned ocp, mask;
  unsigned long long a1, a2, pre, post;
  int line = 0;
  while (fscanf(f, "%u %llx %llx %llx %llx %x", &ocp, &a1, &a2, &pre, &post, &mask) == 6) {
    if (line++ % stride != 0 || ocp == QIR_OCP_SETFLAG || ocp >= kQirOcpCount) continue;
    Case k{};
    k.ocp = ocp;
    k.a = a1;
    k.b = a2;
    if (IsShift(ocp)) k.b &= qbarm_OcpWidth(ocp) == 8 ? 63 : 31;
    for (int n = 0; n < 7; ++n) k.flags[n] = n == 1 ? 0 : int((post >> kEflagsBit[n]) & 1);
    if (ocp == QIR_OCP_FCMP) {
      k.a = 0;
      for (uint32_t bit = 0; bit < 15; ++bit) k.a |= uint64_t(Holds(2 * bit, k.flags)) << bit;
    }
    k.known = mask & uint32_t(kQirOcpDescs[ocp].defined_);
    k.storedFlags = pre;
    char buf[160];
    snprintf(buf, sizeof buf, "%s a=%llx b=%llx pre=%llx cpu=%llx", kQirOcpDescs[ocp].name_,
             (unsigned long long)k.a, (unsigned long long)k.b, pre, post);
    k.what = buf;
    out.push_back(k);
  }
  fclose(f);
  return out;
}

constexpr uint32_t kVreg = 7;

// Brings the mapper and the guest state to flags state `state` for case k: 1 through a
// calcflags oper on guest registers rax/rbx (a constant count for the x86 shifts), 0 with
// the OCP in the guest state and the operands in X19/X20, 2 with the CPU's flags as bytes.
// Returns the registers that must hold a and b.
std::pair<uint32_t, uint32_t> EnterState(const Case& k, int state, qbarm_MapperState* s) {
  qbarm_EmitLoadStoreGpr(s, 8, 0, 31, kReturnSlot, 30);
  s->block_->liveOutFlags_ = kQirX86Flags;
  if (state == 1) {
    qir_Oper o{};
    o.opcode_ = QIR_CALCFLAGS;
    o.op1_ = qir_ArgS(k.ocp);
    o.op2_ = qir_ArgQG(QIR_QG_RAX);
    o.op3_ = IsShift(k.ocp) ? qir_ArgS(uint32_t(k.b)) : qir_ArgQG(QIR_QG_RBX);
    o.flagsMask_ = 0;
    qbarm_MapQirCalcflags(&o, s);
    return {21, IsShift(k.ocp) ? 20u : 27u};
  }
  if (state == 2) s->flags_.state_ = kQbarmFlagsMaterialized;
  return {19, 20};
}

void Prepare(Exec& ex, const Case& k, int state, zt_ContextFrame* f, std::pair<uint32_t, uint32_t> regs,
             uint8_t* out) {
  qbarm_MapperState* s = &gBox.s;
  qbarm_EmitLoadStoreGpr(s, 8, 1, 31, kReturnSlot, 30);
  qbarm_EmitWord(s, kZtRet);
  EXPECT_FALSE(qbarm_Overflowed(s));
  EXPECT_TRUE(qbarm_RelocateMcalls(gBox.Relocs(), gBox.main));
  memcpy(ex.code, gBox.main, s->mainLength_);
  qbarm_SyncCacheRange(uintptr_t(ex.code), uintptr_t(ex.code) + s->mainLength_, 1);
  *f = {};
  f->x[regs.first] = k.a;
  f->x[regs.second] = k.b;
  f->x[kOutReg] = uintptr_t(out);
  f->code = uintptr_t(ex.code);
  f->context = uintptr_t(ex.ctx);
  const uint64_t bytesFrom = state == 2 ? [&] {
    uint64_t e = 0;
    for (int n : {0, 2, 3, 4, 5, 6}) e |= uint64_t(k.flags[n]) << kEflagsBit[n];
    return e;
  }() : k.storedFlags;
  for (int n : {0, 2, 3, 4, 5, 6}) ex.ctx->flagByte(n) = uint8_t((bytesFrom >> kEflagsBit[n]) & 1);
  ex.ctx->arm_carry_ = 0;
  ex.ctx->guestReg(QIR_QG_FLAGS_OPCODE) = state == 0 ? k.ocp : 0;
}

const char* kStateNames[3] = {"in the guest state", "pending", "materialised"};

TEST(QbarmFlagsExec, GetflagAndConditionsInEveryStateMatchTheCpu) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  const std::vector<Case> cases = CpuCases(9);
  ASSERT_GT(cases.size(), 2000u);
  int failures = 0;
  constexpr uint32_t kFlags[6] = {0, 2, 3, 4, 5, 6};
  for (const Case& k : cases)
    for (int state = 0; state < 3; ++state) {
      const std::string where = k.what + ", flags " + kStateNames[state];
      // getflag of each x86 flag, in turn, from the same starting state.
      gBox.Reset();
      qbarm_MapperState* s = &gBox.s;
      auto regs = EnterState(k, state, s);
      for (uint32_t n : kFlags) {
        qir_Oper g{};
        g.opcode_ = QIR_GETFLAG;
        g.op1_ = qir_ArgS(n);
        g.res_ = qir_MakeArg(QIR_ARG_V, kVreg);
        EXPECT_EQ(qbarm_MapQirGetflag(&g, s), 1u);
        qbarm_EmitLoadStoreGpr(s, 1, 0, kOutReg, n, s->regs_.vregs_[kVreg].reg_);
        qbarm_ReleaseVreg(kVreg, s);
        qbarm_ReleaseTempRegs(s);
        s->regs_.reserved_ = 0;
      }
      uint8_t out[32];
      memset(out, kNotRun, sizeof out);
      zt_ContextFrame f;
      Prepare(ex, k, state, &f, regs, out);
      zt_RunOnContext(&f);
      for (uint32_t n : kFlags)
        if (((k.known >> n) & 1) && out[n] != k.flags[n] && failures++ < 30)
          ADD_FAILURE() << where << ": getflag " << kQirFlagNames[n] << " gives " << int(out[n]);
      // Every condition, kept (the lazy state stays for the next one).
      gBox.Reset();
      regs = EnterState(k, state, s);
      for (uint32_t c = 0; c < kQirCondCount; ++c) {
        const int32_t h = qbarm_EvalCondition(c, true, s);
        if (h < 0 || h > kQbarmLe) {
          if (failures++ < 30) ADD_FAILURE() << where << ": " << kQirConds[c].name_ << " code " << h;
          continue;
        }
        const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
        qbarm_EmitCondSelect(s, 1, uint32_t(h) ^ 1, 2, 31, 31, t);
        qbarm_EmitLoadStoreGpr(s, 1, 0, kOutReg, c, t);
        qbarm_ReleaseTempRegs(s);
        s->regs_.reserved_ = 0;
      }
      memset(out, kNotRun, sizeof out);
      Prepare(ex, k, state, &f, regs, out);
      zt_RunOnContext(&f);
      for (uint32_t c = 0; c < kQirCondCount; ++c) {
        if (kQirConds[c].reads_ & ~k.known) continue;
        if (out[c] != uint8_t(Holds(c, k.flags)) && failures++ < 30)
          ADD_FAILURE() << where << ": " << kQirConds[c].name_ << " gives " << int(out[c]);
      }
      if (failures > 30) return;
    }
  EXPECT_EQ(failures, 0);
}

// Materialisation of a flags mask, and before a new definition overwrites the lazy state:
// after each, the flag bytes of the mask hold the CPU's flags. Each step starts again from
// the pending state of the case within the same run.
TEST(QbarmFlagsExec, MaterialisedBytesMatchTheCpu) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  const std::vector<Case> cases = CpuCases(5);
  int failures = 0;
  struct Step {
    uint32_t mask;   // qbarm_MaterializeFlags(mask), or with a define:
    uint32_t ocp;    // qbarm_SettleFlagsBeforeDefine(all live, ocp, oper), 0: none
    qir_Arg op2, op3;
    uint32_t expect;  // the flags it must have made real
  };
  const Step steps[] = {
      {QIR_FLAG_XC, 0, 0, 0, QIR_FLAG_XC},
      {QIR_FLAG_Z, 0, 0, 0, QIR_FLAG_Z},
      {QIR_FLAG_S, 0, 0, 0, QIR_FLAG_S},
      {QIR_FLAG_O, 0, 0, 0, QIR_FLAG_O},
      {QIR_FLAG_P, 0, 0, 0, QIR_FLAG_P},
      {QIR_FLAG_A, 0, 0, 0, QIR_FLAG_A},
      {QIR_FLAG_XC | QIR_FLAG_Z, 0, 0, 0, QIR_FLAG_XC | QIR_FLAG_Z},
      {kQirX86Flags, 0, 0, 0, kQirX86Flags},
      // inc leaves CF: it must be made real first.
      {0, QIR_OCP_X86_INC32, 0, 0, QIR_FLAG_XC},
      // A shift by a register count may leave every flag.
      {0, QIR_OCP_X86_SHL32, qir_ArgQG(QIR_QG_RAX), qir_MakeArg(QIR_ARG_V, 3), kQirX86Flags},
      // setflag of ZF keeps every other flag.
      {0, QIR_OCP_SETFLAG, qir_ArgS(2), qir_MakeArg(QIR_ARG_V, 3), kQirX86Flags & ~QIR_FLAG_Z},
  };
  constexpr uint32_t kSteps = sizeof steps / sizeof steps[0];
  for (const Case& k : cases) {
    gBox.Reset();
    qbarm_MapperState* s = &gBox.s;
    const auto regs = EnterState(k, 1, s);
    const qbarm_LazyFlags pending = s->flags_;
    const uint32_t pendingMask = s->regs_.flagArgRegs_;
    for (uint32_t i = 0; i < kSteps; ++i) {
      const Step& st = steps[i];
      s->flags_ = pending;
      s->regs_.flagArgRegs_ = pendingMask;
      if (st.ocp == 0) {
        qbarm_MaterializeFlags(st.mask, s);
      } else {
        qir_Oper o{};
        o.op2_ = st.op2;
        o.op3_ = st.op3;
        EXPECT_EQ(qbarm_SettleFlagsBeforeDefine(kQirX86Flags, st.ocp, &o, s), -1);
      }
      EXPECT_EQ(s->flags_.arg1Reg_, kQbarmNoReg);
      qbarm_ReleaseTempRegs(s);
      s->regs_.reserved_ = 0;
      // Copy the flag bytes out, then put the case's stored flags back for the next step.
      const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
      for (uint32_t n : {0u, 2u, 3u, 4u, 5u, 6u}) {
        qbarm_EmitLoadStoreGpr(s, 1, 1, 31, qbarm_FlagByteOffset(n), t);
        qbarm_EmitLoadStoreGpr(s, 1, 0, kOutReg, 8 * i + n, t);
        qbarm_EmitMovImm64((k.storedFlags >> kEflagsBit[n]) & 1, t, s);
        qbarm_EmitLoadStoreGpr(s, 1, 0, 31, qbarm_FlagByteOffset(n), t);
      }
      qbarm_ReleaseTempRegs(s);
    }
    uint8_t out[8 * kSteps];
    memset(out, kNotRun, sizeof out);
    zt_ContextFrame f;
    Prepare(ex, k, 1, &f, regs, out);
    zt_RunOnContext(&f);
    for (uint32_t i = 0; i < kSteps; ++i)
      for (uint32_t n : {0u, 2u, 3u, 4u, 5u, 6u}) {
        if (!((steps[i].expect & k.known) >> n & 1)) continue;
        if (out[8 * i + n] != k.flags[n] && failures++ < 30)
          ADD_FAILURE() << k.what << ": step " << i << " flag " << kQirFlagNames[n] << " gives "
                        << int(out[8 * i + n]);
      }
    if (failures > 30) return;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(cases.size(), 4000u);
}

}  // namespace
