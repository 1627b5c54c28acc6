// Scalar floating-point lowerings translated and run against the host x86 CPU: every case of
// the table that zt_fp_oracle.c writes from native SSE runs (conversions under each MXCSR
// rounding mode, comiss flags, fused multiply-add, minss/maxss) is executed through a
// hand-built QIR block on the same operands and must give the same bits.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/qbarm_fpscalar.h"
#include "mapper/qbarm_state.h"
#include "ir/qir_passes.h"
#include "mapper/tests/zt_translate.h"

namespace {

qir_Block gBlock;

qir_Arg QG(qir_GuestReg r) { return qir_ArgQG(r); }
qir_Arg Lit(uint64_t v) { return qir_MakeLiteral(&gBlock, v); }
qir_Oper* At(qir_Oper* o, uint64_t guest) {
  o->guestAddr_ = guest;
  return o;
}

// ---- The CPU's table ------------------------------------------------------------------------

struct ConvCase {
  uint64_t in, out;
  uint32_t mxcsrFlags;  // 0x100: not known
};
struct CmpCase {
  uint64_t a, b, eflags;
};
struct FmaCase {
  uint64_t a, b, c, out;
};
struct MinMaxCase {
  uint64_t a, b, min, max;
};
struct Table {
  bool cpuUnsigned = false;
  std::map<std::pair<std::string, int>, std::vector<ConvCase>> conv;  // (op, rc)
  std::vector<CmpCase> cmp[2];                                         // [double]
  std::map<int, std::vector<FmaCase>> fma[2];                          // rc
  std::vector<MinMaxCase> minmax[2];
};

const Table& CpuTable() {
  static Table t;
  static bool loaded = false;
  if (loaded) return t;
  loaded = true;
  FILE* f = fopen(ZT_FP_TABLE, "r");
  if (!f) return t;
  char line[256], name[32];
  unsigned rc, bytes, u;
  unsigned long long a, b, c, d;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "U %u", &u) == 1) {
      t.cpuUnsigned = u != 0;
    } else if (sscanf(line, "C %31s %x %llx %llx %x", name, &rc, &a, &b, &u) == 5) {
      t.conv[{name, int(rc)}].push_back({a, b, u});
    } else if (sscanf(line, "F %x %llx %llx %llx", &bytes, &a, &b, &c) == 4) {
      t.cmp[bytes == 8].push_back({a, b, c});
    } else if (sscanf(line, "M %x %x %llx %llx %llx %llx", &bytes, &rc, &a, &b, &c, &d) == 6) {
      t.fma[bytes == 8][int(rc)].push_back({a, b, c, d});
    } else if (sscanf(line, "N %x %llx %llx %llx %llx", &bytes, &a, &b, &c, &d) == 5) {
      t.minmax[bytes == 8].push_back({a, b, c, d});
    }
  }
  fclose(f);
  return t;
}

uint16_t OpcodeNamed(const std::string& name) {
  for (uint16_t i = 0; i < kQirOperCount; ++i)
    if (name == kQirOperDescs[i].name_) return i;
  ADD_FAILURE() << "no opcode " << name;
  return QIR_DELETED;
}

// MXCSR.RC (nearest, down, up, toward zero) as FPCR.RMode (nearest, up, down, toward zero).
constexpr uint64_t kFpcrOfRc[4] = {0, 2ull << 22, 1ull << 22, 3ull << 22};

bool IsNan(uint64_t bits, bool isDouble) {
  return isDouble ? (bits & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull
                  : (bits & 0x7FFFFFFFu) > 0x7F800000u;
}

// Guest register roles in the blocks: rsi, rbx, rbp point at the operands, rdi at the
// result slot, rdx holds the FPCR image for the block, rcx 0 (the FPCR restored at the end).
struct Slots {
  alignas(16) uint64_t in[3][2];
  alignas(16) uint64_t out[2];
};
Slots gSlots;

class FpScalarExec : public zt::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(t.code_, nullptr);
    qir_ResetBlock(&gBlock);
  }
  void TearDown() override { __asm__ volatile("msr fpcr, %0" : : "r"(uint64_t(0))); }

  void Begin() {
    qir_ResetBlock(&gBlock);
    At(qir_Emit1(&gBlock, QIR_SETFPCONTROLREG, QG(QIR_QG_RDX), kQirNoArg), 0x500000);
  }
  // The block as the translation driver hands it to the mapper: after dead-flags
  // elimination, which only runs when the block says which flags leave it.
  void Finish() {
    At(qir_Emit1(&gBlock, QIR_SETFPCONTROLREG, QG(QIR_QG_RCX), kQirNoArg), 0x500100);
    At(qir_Emit1(&gBlock, QIR_JMP, qir_MakeCodeLiteral(&gBlock, 0x500200), kQirNoArg), 0x500100);
    qir_Emit1(&gBlock, QIR_END, kQirNoArg, kQirNoArg);
    if (gBlock.liveOutFlags_ != 0) qir_DFE(&gBlock);
    ASSERT_EQ(t.Translate(&gBlock, nullptr), kQbarmMapOk);
  }
  // A V loaded from operand slot i.
  qir_Arg Load(uint32_t i, bool isDouble) {
    static const qir_GuestReg kPtr[3] = {QIR_QG_RSI, QIR_QG_RBX, QIR_QG_RBP};
    const qir_Arg v = qir_NewVreg(&gBlock);
    At(qir_Emit1(&gBlock, isDouble ? QIR_FLOAD64H : QIR_FLOAD32H, QG(kPtr[i]), v), 0x500010 + i);
    return v;
  }
  void Store(qir_Arg v, bool isDouble) {
    At(qir_Emit2(&gBlock, isDouble ? QIR_FSTORE64H : QIR_FSTORE32H, QG(QIR_QG_RDI), v, kQirNoArg),
       0x500080);
  }
  zt_TranslatedRun Go(int rc, uint64_t rax = 0x5A5A5A5A5A5A5A5Aull) {
    uint64_t regs[16] = {};
    regs[QIR_QG_RAX] = rax;
    regs[QIR_QG_RSI] = uintptr_t(gSlots.in[0]);
    regs[QIR_QG_RBX] = uintptr_t(gSlots.in[1]);
    regs[QIR_QG_RBP] = uintptr_t(gSlots.in[2]);
    regs[QIR_QG_RDI] = uintptr_t(gSlots.out);
    regs[QIR_QG_RDX] = kFpcrOfRc[rc & 3];
    regs[QIR_QG_RCX] = 0;
    gSlots.out[0] = gSlots.out[1] = 0xA5A5A5A5A5A5A5A5ull;
    const zt_TranslatedRun r = t.Run(regs, 0x500000);
    EXPECT_EQ(r.exitTarget, 0x500200u);
    return r;
  }
  static zt_Translator t;
};
zt_Translator FpScalarExec::t;

// ---- Conversions ---------------------------------------------------------------------------

struct ConvOp {
  const char* name;
  uint32_t srcBytes, dstBytes;
  bool toInt;
};
constexpr ConvOp kConvOps[] = {
    {"f32tosi32", 4, 4, true},   {"f64tosi32", 8, 4, true},   {"f32tosi64", 4, 8, true},
    {"f64tosi64", 8, 8, true},   {"f32toui32", 4, 4, true},   {"f64toui32", 8, 4, true},
    {"f32toui64", 4, 8, true},   {"f64toui64", 8, 8, true},   {"f32tosi32z", 4, 4, true},
    {"f64tosi32z", 8, 4, true},  {"f32tosi64z", 4, 8, true},  {"f64tosi64z", 8, 8, true},
    {"f32toui32z", 4, 4, true},  {"f64toui32z", 8, 4, true},  {"f32toui64z", 4, 8, true},
    {"f64toui64z", 8, 8, true},  {"si32tof32", 4, 4, false},  {"si64tof32", 8, 4, false},
    {"si32tof64", 4, 8, false},  {"si64tof64", 8, 8, false},  {"ui32tof32", 4, 4, false},
    {"ui64tof32", 8, 4, false},  {"ui32tof64", 4, 8, false},  {"ui64tof64", 8, 8, false},
};

// Every conversion, both directions, every size and signedness, rounding and truncating,
// under each rounding mode: the register (or stored) bits equal the CPU's, and so do the
// invalid and inexact exceptions raised. Float to integer gives the integer-indefinite
// value where x86 does (NaN, out of range): the most negative integer for the signed forms,
// all ones for the unsigned ones (as AVX-512's vcvt*2usi).
TEST_F(FpScalarExec, ConversionsMatchTheCpuUnderEveryRoundingMode) {
  const Table& table = CpuTable();
  ASSERT_FALSE(table.conv.empty()) << ZT_FP_TABLE;
  int cases = 0, failures = 0;
  for (const ConvOp& op : kConvOps)
    for (int rc = 0; rc < 4; ++rc) {
      const auto it = table.conv.find({op.name, rc});
      ASSERT_NE(it, table.conv.end()) << op.name << " rc " << rc;
      Begin();
      if (op.toInt) {
        const qir_Arg v = Load(0, op.srcBytes == 8);
        At(qir_Emit1(&gBlock, OpcodeNamed(op.name), v, QG(QIR_QG_RAX)), 0x500040);
      } else {
        const qir_Arg v = qir_NewVreg(&gBlock);
        At(qir_Emit1(&gBlock, OpcodeNamed(op.name), QG(QIR_QG_RAX), v), 0x500040);
        Store(v, op.dstBytes == 8);
      }
      Finish();
      for (const ConvCase& k : it->second) {
        uint64_t got;
        __asm__ volatile("msr fpsr, xzr");
        if (op.toInt) {
          gSlots.in[0][0] = k.in;
          got = Go(rc).frame.xOut[21];
        } else {
          Go(rc, k.in);
          got = op.dstBytes == 8 ? gSlots.out[0] : uint32_t(gSlots.out[0]);
          // A single result is stored as 4 bytes: the rest of the slot stays.
          if (op.dstBytes == 4) {
            EXPECT_EQ(gSlots.out[0] >> 32, 0xA5A5A5A5u) << op.name;
          }
        }
        uint64_t fpsr;
        __asm__ volatile("mrs %0, fpsr" : "=r"(fpsr));
        ++cases;
        if (got != k.out && failures++ < 30)
          ADD_FAILURE() << op.name << " rc " << rc << " of 0x" << std::hex << k.in << ": cpu 0x"
                        << k.out << ", translated 0x" << got;
        // The exceptions the guest sees through the host status: invalid (IOC as IE), and
        // inexact (IXC as PE) where the conversion is valid; an invalid one may raise both.
        if (k.mxcsrFlags == 0x100) continue;
        const bool ie = fpsr & 1, pe = fpsr & 0x10;
        const bool wantIe = k.mxcsrFlags & 1, wantPe = k.mxcsrFlags & 0x20;
        if ((ie != wantIe || (!wantIe && pe != wantPe)) && failures++ < 30)
          ADD_FAILURE() << op.name << " rc " << rc << " of 0x" << std::hex << k.in << ": mxcsr flags 0x"
                        << k.mxcsrFlags << ", fpsr 0x" << fpsr;
      }
    }
  EXPECT_EQ(failures, 0) << "of " << cases;
  EXPECT_GT(cases, 15000);
  if (!table.cpuUnsigned) printf("note: unsigned conversions compared with the C library's rounding\n");
}

// The edges the x86 rule turns on, straight from the table: the CPU gives the indefinite
// value there, so the cases must be in it (and the conversion test compares them).
TEST_F(FpScalarExec, TableHoldsTheIndefiniteEdges) {
  const Table& table = CpuTable();
  const struct {
    const char* op;
    uint64_t in, out;
  } edges[] = {
      {"f64tosi32", 0x41DFFFFFFFE00000ull, 0x80000000},          // 2147483647.5 rounds out
      {"f64tosi32", 0x41DFFFFFFFD9999Aull, 0x7FFFFFFF},          // 2147483647.4
      {"f64tosi32z", 0x41DFFFFFFFE00000ull, 0x7FFFFFFF},         // truncated, in range
      {"f64tosi32", 0x7FF8000000000000ull, 0x80000000},          // NaN
      {"f32tosi32", 0x4F000000, 0x80000000},                     // 2^31
      {"f32tosi64z", 0x5F000000, 0x8000000000000000ull},         // 2^63
      {"f32tosi64z", 0xDF000000, 0x8000000000000000ull},         // -2^63 itself
      {"f64tosi64z", 0x7FF0000000000000ull, 0x8000000000000000ull},  // +inf
      {"f64toui64z", 0x43F0000000000000ull, ~0ull},               // 2^64
      {"f64toui32z", 0xBFE0000000000000ull, 0},                   // -0.5 truncates to 0
  };
  for (const auto& e : edges) {
    const auto it = table.conv.find({e.op, 0});
    ASSERT_NE(it, table.conv.end());
    bool found = false;
    for (const ConvCase& k : it->second)
      if (k.in == e.in) {
        found = true;
        EXPECT_EQ(k.out, e.out) << e.op << " 0x" << std::hex << e.in;
      }
    EXPECT_TRUE(found) << e.op << " 0x" << std::hex << e.in;
  }
}

// ---- Compares -----------------------------------------------------------------------------

// Truth of x86 condition c (QIR numbering, z_x86 .. np_x86) over EFLAGS.
bool Holds(uint32_t c, uint64_t fl) {
  const bool cf = fl & 1, pf = fl & 4, zf = fl & 0x40, sf = fl & 0x80, of = fl & 0x800;
  bool v = false;
  switch (c & ~1u) {
    case QIR_COND_Z_X86: v = zf; break;
    case QIR_COND_O_X86: v = of; break;
    case QIR_COND_S_X86: v = sf; break;
    case QIR_COND_C_X86: v = cf; break;
    case QIR_COND_A_X86: v = !cf && !zf; break;
    case QIR_COND_L_X86: v = sf != of; break;
    case QIR_COND_G_X86: v = !zf && sf == of; break;
    case QIR_COND_P_X86: v = pf; break;
    default: break;
  }
  return (c & 1) ? !v : v;
}

// EFLAGS bit of each QIR flag number (xC, -, Z, S, O, P, A).
constexpr int kEflagsBit[7] = {0, -1, 6, 7, 11, 2, 4};
constexpr qir_GuestReg kFlagOut[7] = {QIR_QG_R8, QIR_QG_R8, QIR_QG_R9, QIR_QG_R10,
                                      QIR_QG_R11, QIR_QG_R12, QIR_QG_R13};
constexpr uint32_t kFlagHost[7] = {29, 29, 17, 16, 15, 14, 13};

uint16_t SimdFormat(bool isDouble) {
  return qir_MakeSimdFormatArg(isDouble ? 3 : 2, qir_SimdFormatArg::kPackTypeFloat, 0, 0, 0, 1);
}

// The compare of a and b into a V: fcmp32/fcmp64 or pfcmp.
qir_Arg EmitCompare(bool packed, bool isDouble, qir_Arg a, qir_Arg b) {
  const qir_Arg r = qir_NewVreg(&gBlock);
  if (packed)
    At(qir_Emit2Fmt(&gBlock, QIR_PFCMP, SimdFormat(isDouble), a, b, r), 0x500030);
  else
    At(qir_Emit2(&gBlock, isDouble ? QIR_FCMP64 : QIR_FCMP32, a, b, r), 0x500030);
  return r;
}
void EmitCalcflags(qir_Arg code, uint8_t mask) {
  At(qir_Emit3Flags(&gBlock, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_FCMP), code, kQirNoArg, kQirNoArg, mask),
     0x500030);
}

// Each flag read from the comparison code after fcmp32/fcmp64 (full code) and after pfcmp
// for every flags mask its reduced codes serve: the flags comiss sets, OF, SF and AF clear.
TEST_F(FpScalarExec, FlagsOfEveryCompareMatchComiss) {
  const Table& table = CpuTable();
  const uint8_t masks[] = {0x01, 0x08, 0x10, 0x18, 0x04, 0x24, 0x20, 0x05, 0x2d, 0x7d};
  int cases = 0, failures = 0;
  for (int isDouble = 0; isDouble < 2; ++isDouble) {
    ASSERT_GT(table.cmp[isDouble].size(), 500u);
    for (int packed = 0; packed < 2; ++packed)
      for (const uint8_t mask : masks) {
        if (!packed && mask != 0x7d) continue;  // fcmp32/64 always write the full code
        Begin();
        const qir_Arg a = Load(0, isDouble), b = Load(1, isDouble);
        EmitCalcflags(EmitCompare(packed, isDouble, a, b), mask);
        for (uint32_t n = 0; n < 7; ++n)
          if (n != 1 && (mask >> n & 1))
            At(qir_Emit1(&gBlock, QIR_GETFLAG, qir_ArgS(n), QG(kFlagOut[n])), 0x500050);
        Finish();
        for (const CmpCase& k : table.cmp[isDouble]) {
          gSlots.in[0][0] = k.a;
          gSlots.in[1][0] = k.b;
          const zt_TranslatedRun r = Go(0);
          ++cases;
          for (uint32_t n = 0; n < 7; ++n) {
            if (n == 1 || !(mask >> n & 1)) continue;
            const uint64_t want = k.eflags >> kEflagsBit[n] & 1;
            if (r.frame.xOut[kFlagHost[n]] != want && failures++ < 30)
              ADD_FAILURE() << (packed ? "pfcmp" : "fcmp") << (isDouble ? "64" : "32") << " mask 0x"
                            << std::hex << int(mask) << " flag " << kQirFlagNames[n] << " of 0x"
                            << k.a << ", 0x" << k.b << ": cpu " << want << ", translated "
                            << r.frame.xOut[kFlagHost[n]];
          }
        }
      }
  }
  EXPECT_EQ(failures, 0) << "of " << cases;
}

// pfcmp on guest XMM registers (as comiss xmm0, xmm1 leaves it): the operands come from
// the guest state through sgetres; the flags are comiss's and the registers keep their bits.
TEST_F(FpScalarExec, PfcmpOnGuestXmmRegisters) {
  const Table& table = CpuTable();
  int failures = 0;
  // FP result slots 4 and 5 (slot 0 is where the harness keeps its return address).
  uint8_t* slots = reinterpret_cast<uint8_t*>(t.ctx_) + (33 + 4) * 16;
  for (int isDouble = 0; isDouble < 2; ++isDouble) {
    Begin();
    At(qir_Emit1(&gBlock, QIR_SGETRES, qir_ArgS(4), qir_ArgSimdG(0)), 0x500020);
    At(qir_Emit1(&gBlock, QIR_SGETRES, qir_ArgS(5), qir_ArgSimdG(1)), 0x500020);
    EmitCalcflags(EmitCompare(true, isDouble, qir_ArgSimdG(0), qir_ArgSimdG(1)), 0x25);
    for (const uint32_t n : {0u, 2u, 5u})
      At(qir_Emit1(&gBlock, QIR_GETFLAG, qir_ArgS(n), QG(kFlagOut[n])), 0x500050);
    Finish();
    for (const CmpCase& k : table.cmp[isDouble]) {
      memset(slots, 0x3C, 32);
      memcpy(slots, &k.a, isDouble ? 8 : 4);
      memcpy(slots + 16, &k.b, isDouble ? 8 : 4);
      const zt_TranslatedRun r = Go(0);
      for (const uint32_t n : {0u, 2u, 5u}) {
        const uint64_t want = k.eflags >> kEflagsBit[n] & 1;
        if (r.frame.xOut[kFlagHost[n]] != want && failures++ < 20)
          ADD_FAILURE() << "xmm pfcmp flag " << kQirFlagNames[n] << " of 0x" << std::hex << k.a
                        << ", 0x" << k.b;
      }
      EXPECT_EQ(memcmp(r.frame.vOut[16], slots, 16), 0);
      EXPECT_EQ(memcmp(r.frame.vOut[17], slots + 16, 16), 0);
    }
  }
  EXPECT_EQ(failures, 0);
}

// fmergecc on the flags of an integer compare: a select that keeps the lazy flags (flags
// mask set) leaves them for the next one.
TEST_F(FpScalarExec, FmergeccOnIntegerCompareFlags) {
  const uint64_t values[][2] = {{5, 5}, {1, 2}, {2, 1}, {~0ull, 1}, {1, ~0ull}, {0x8000000000000000ull, 1}};
  for (int isDouble = 0; isDouble < 2; ++isDouble) {
    Begin();
    At(qir_Emit3Flags(&gBlock, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_CMP64), QG(QIR_QG_RAX), QG(QIR_QG_R9),
                      kQirNoArg, 0x7d), 0x500020);
    const qir_Arg a = Load(0, isDouble), b = Load(1, isDouble);
    const qir_Arg r1 = qir_NewVreg(&gBlock), r2 = qir_NewVreg(&gBlock);
    const uint16_t op = isDouble ? QIR_FMERGECC64 : QIR_FMERGECC32;
    qir_Oper* keep = At(qir_Emit3(&gBlock, op, a, b, qir_ArgS(QIR_COND_L_X86), r1), 0x500060);
    keep->flagsMask_ = 0x7d;
    At(qir_Emit3(&gBlock, op, a, b, qir_ArgS(QIR_COND_C_X86), r2), 0x500061);
    Store(r1, isDouble);
    At(qir_Emit2(&gBlock, isDouble ? QIR_FSTORE64H : QIR_FSTORE32H, QG(QIR_QG_R8), r2, kQirNoArg), 0x500081);
    Finish();
    for (const auto& v : values) {
      gSlots.in[0][0] = isDouble ? 0x4000000000000000ull : 0x40000000;
      gSlots.in[1][0] = isDouble ? 0xC008000000000000ull : 0xC0400000;
      uint64_t second = 0;
      uint64_t regs[16] = {};
      regs[QIR_QG_RAX] = v[0];
      regs[QIR_QG_R9] = v[1];
      regs[QIR_QG_RSI] = uintptr_t(gSlots.in[0]);
      regs[QIR_QG_RBX] = uintptr_t(gSlots.in[1]);
      regs[QIR_QG_RDI] = uintptr_t(gSlots.out);
      regs[QIR_QG_R8] = uintptr_t(&second);
      gSlots.out[0] = 0;
      EXPECT_EQ(t.Run(regs, 0x500000).exitTarget, 0x500200u);
      const bool less = int64_t(v[0]) < int64_t(v[1]), below = v[0] < v[1];
      EXPECT_EQ(gSlots.out[0], less ? gSlots.in[0][0] : gSlots.in[1][0]) << v[0] << " " << v[1];
      EXPECT_EQ(second, below ? gSlots.in[0][0] : gSlots.in[1][0]) << v[0] << " " << v[1];
    }
  }
}

// Every x86 condition on the compare result, through fmergecc: after pfcmp with only the
// flags the condition reads (the reduced codes) and after fcmp with the full code.
TEST_F(FpScalarExec, ConditionsSelectAsComissFlagsSay) {
  const Table& table = CpuTable();
  int cases = 0, failures = 0;
  constexpr uint32_t kOne = 0x3F800000, kTwo = 0x40000000;
  for (int isDouble = 0; isDouble < 2; ++isDouble)
    for (int packed = 0; packed < 2; ++packed)
      for (uint32_t c = QIR_COND_Z_X86; c <= QIR_COND_NP_X86; ++c) {
        Begin();
        const qir_Arg a = Load(0, isDouble), b = Load(1, isDouble);
        EmitCalcflags(EmitCompare(packed, isDouble, a, b), uint8_t(kQirConds[c].reads_));
        // The values selected: two literals, one an L, one an S.
        const qir_Arg one = qir_NewVreg(&gBlock), two = qir_NewVreg(&gBlock), pick = qir_NewVreg(&gBlock);
        At(qir_Emit1(&gBlock, QIR_FMOV32, Lit(kOne), one), 0x500060);
        At(qir_Emit1(&gBlock, QIR_FMOV32, qir_ArgS(kTwo >> 16), two), 0x500060);
        // The S literal holds the low 16 bits: 0x4000 is a denormal, not 2.0.
        At(qir_Emit3(&gBlock, QIR_FMERGECC32, one, two, qir_ArgS(c), pick), 0x500060);
        Store(pick, false);
        Finish();
        for (const CmpCase& k : table.cmp[isDouble]) {
          gSlots.in[0][0] = k.a;
          gSlots.in[1][0] = k.b;
          Go(0);
          ++cases;
          const uint32_t want = Holds(c, k.eflags) ? kOne : kTwo >> 16;
          const uint32_t got = uint32_t(gSlots.out[0]);
          if (got != want && failures++ < 30)
            ADD_FAILURE() << (packed ? "pfcmp" : "fcmp") << (isDouble ? "64 " : "32 ") << kQirConds[c].name_
                          << " of 0x" << std::hex << k.a << ", 0x" << k.b << ": want 0x" << want
                          << ", translated 0x" << got;
        }
      }
  EXPECT_EQ(failures, 0) << "of " << cases;
}

// lahf after comiss: the EFLAGS image lands in AH (and, with another field spec, in AL),
// the rest of rax keeps its bits; the image is the CPU's low EFLAGS byte. Also when the
// flags are redefined afterwards (cmp after lahf), so that dead-flags elimination drops the
// compare's calcflags and the loadflags follows the pfcmp at once.
TEST_F(FpScalarExec, LoadflagsAfterPfcmpTakesTheComissImage) {
  const Table& table = CpuTable();
  int failures = 0;
  for (int isDouble = 0; isDouble < 2; ++isDouble)
    for (const uint32_t spec : {0x80800u, 0x80000u})
      for (const bool flagsDeadAfter : {false, true}) {
      Begin();
      if (flagsDeadAfter) gBlock.liveOutFlags_ = kQirX86Flags;
      const qir_Arg a = Load(0, isDouble), b = Load(1, isDouble);
      const qir_Arg code = EmitCompare(true, isDouble, a, b);
      const uint32_t calcflagsAt = gBlock.operCount_;
      EmitCalcflags(code, kQirX86Flags);
      At(qir_Emit1(&gBlock, QIR_LOADFLAGS, Lit(spec), QG(QIR_QG_RAX)), 0x500070);
      if (flagsDeadAfter)
        At(qir_Emit3Flags(&gBlock, QIR_CALCFLAGS, qir_ArgS(QIR_OCP_CMP64), QG(QIR_QG_R9), QG(QIR_QG_R9),
                          kQirNoArg, kQirX86Flags), 0x500078);
      Finish();
      ASSERT_EQ(gBlock.opers_[calcflagsAt].opcode_, flagsDeadAfter ? QIR_DELETED : QIR_CALCFLAGS);
      const uint32_t position = (spec >> 8) & 0xFF;
      for (const CmpCase& k : table.cmp[isDouble]) {
        gSlots.in[0][0] = k.a;
        gSlots.in[1][0] = k.b;
        const uint64_t rax = 0x1122334455667788ull;
        const uint64_t got = Go(0, rax).frame.xOut[21];
        const uint64_t want = (rax & ~(0xFFull << position)) | (k.eflags & 0xFF) << position;
        if (got != want && failures++ < 20)
          ADD_FAILURE() << "spec 0x" << std::hex << spec << " of 0x" << k.a << ", 0x" << k.b
                        << ": want 0x" << want << ", translated 0x" << got;
      }
    }
  EXPECT_EQ(failures, 0);
}

// pfcmp without a calcflags after it writes nothing beyond the FCMP; with one that keeps no
// flag its result is still a register a reader can take.
TEST_F(FpScalarExec, PfcmpWithoutFlagReadersEmitsOnlyTheCompare) {
  for (const bool withCalcflags : {false, true}) {
    Begin();
    const qir_Arg a = Load(0, false), b = Load(1, false);
    const uint32_t before = gBlock.operCount_;
    const qir_Arg r = EmitCompare(true, false, a, b);
    if (withCalcflags) EmitCalcflags(r, 0);
    Finish();
    const uint32_t from = gBlock.opers_[before].hostOffset_;
    const uint32_t to = gBlock.opers_[before + 1].hostOffset_;
    const uint32_t* words = reinterpret_cast<const uint32_t*>(t.code_);
    if (!withCalcflags) {
      ASSERT_EQ(to - from, 4u);
      EXPECT_EQ(words[from / 4] & 0xFFE0FC1Fu, 0x1E202000u);  // FCMP S, S
    } else {
      EXPECT_EQ(to - from, 8u);  // FCMP, MOVZ r, #0
    }
    gSlots.in[0][0] = 0x3F800000;
    gSlots.in[1][0] = 0x7FC00000;
    Go(0);
  }
}

// ---- Min/max ---------------------------------------------------------------------------------

bool IsZero(uint64_t bits, bool isDouble) {
  return (bits & (isDouble ? 0x7FFFFFFFFFFFFFFFull : 0x7FFFFFFFull)) == 0;
}

// minss/maxss as a front end can express them exactly: a < b ? a : b is fcmp(b, a) with
// the "above" condition selecting a; a > b ? a : b is fcmp(a, b) with "above".
TEST_F(FpScalarExec, CompareAndSelectGiveMinssAndMaxssExactly) {
  const Table& table = CpuTable();
  int failures = 0, cases = 0;
  for (int isDouble = 0; isDouble < 2; ++isDouble)
    for (const bool isMax : {false, true}) {
      Begin();
      const qir_Arg a = Load(0, isDouble), b = Load(1, isDouble);
      const qir_Arg code = isMax ? EmitCompare(false, isDouble, a, b) : EmitCompare(false, isDouble, b, a);
      EmitCalcflags(code, uint8_t(kQirConds[QIR_COND_A_X86].reads_));
      const qir_Arg r = qir_NewVreg(&gBlock);
      At(qir_Emit3(&gBlock, isDouble ? QIR_FMERGECC64 : QIR_FMERGECC32, a, b, qir_ArgS(QIR_COND_A_X86), r),
         0x500060);
      Store(r, isDouble);
      Finish();
      for (const MinMaxCase& k : table.minmax[isDouble]) {
        gSlots.in[0][0] = k.a;
        gSlots.in[1][0] = k.b;
        Go(0);
        ++cases;
        const uint64_t got = isDouble ? gSlots.out[0] : uint32_t(gSlots.out[0]);
        const uint64_t want = isMax ? k.max : k.min;
        if (got != want && failures++ < 20)
          ADD_FAILURE() << (isMax ? "max" : "min") << " of 0x" << std::hex << k.a << ", 0x" << k.b
                        << ": cpu 0x" << want << ", translated 0x" << got;
      }
    }
  EXPECT_EQ(failures, 0) << "of " << cases;
}

// The scalar fmin/fmax/fminnum/fmaxnum opers are the host's FMIN/FMAX/FMINNM/FMAXNM: they
// agree with minss/maxss except where x86 returns its second operand (a NaN operand, or two
// zeros of either sign). A front end must not use them for minss/maxss; the table shows
// where they part.
TEST_F(FpScalarExec, HostMinMaxOpersDifferFromMinssOnlyOnNanAndZeros) {
  const Table& table = CpuTable();
  const struct {
    uint16_t op32, op64;
    bool isMax;
    const char* name;
  } ops[] = {{QIR_FMIN32, QIR_FMIN64, false, "fmin"},
             {QIR_FMAX32, QIR_FMAX64, true, "fmax"},
             {QIR_FMINNUM32, QIR_FMINNUM64, false, "fminnum"},
             {QIR_FMAXNUM32, QIR_FMAXNUM64, true, "fmaxnum"}};
  for (const auto& op : ops)
    for (int isDouble = 0; isDouble < 2; ++isDouble) {
      Begin();
      const qir_Arg a = Load(0, isDouble), b = Load(1, isDouble), r = qir_NewVreg(&gBlock);
      At(qir_Emit2(&gBlock, isDouble ? op.op64 : op.op32, a, b, r), 0x500060);
      Store(r, isDouble);
      Finish();
      int nanDiffs = 0, zeroDiffs = 0, otherDiffs = 0, cases = 0;
      for (const MinMaxCase& k : table.minmax[isDouble]) {
        gSlots.in[0][0] = k.a;
        gSlots.in[1][0] = k.b;
        Go(0);
        ++cases;
        const uint64_t got = isDouble ? gSlots.out[0] : uint32_t(gSlots.out[0]);
        const uint64_t want = op.isMax ? k.max : k.min;
        if (got == want) continue;
        if (IsNan(k.a, isDouble) || IsNan(k.b, isDouble)) {
          ++nanDiffs;
        } else if (IsZero(k.a, isDouble) && IsZero(k.b, isDouble)) {
          ++zeroDiffs;
        } else if (otherDiffs++ < 10) {
          ADD_FAILURE() << op.name << " of 0x" << std::hex << k.a << ", 0x" << k.b << ": cpu 0x"
                        << want << ", translated 0x" << got;
        }
      }
      EXPECT_GT(nanDiffs, 0) << op.name;
      printf("%s%d: %d of %d cases differ from x86 (NaN operand %d, signed zeros %d)\n", op.name,
             isDouble ? 64 : 32, nanDiffs + zeroDiffs + otherDiffs, cases, nanDiffs, zeroDiffs);
    }
}

// ---- Fused multiply-add, literals, memory --------------------------------------------------

// ffma rounds once like vfmadd231 under every rounding mode. Where the result is a NaN the
// two architectures pick the NaN by different rules (AArch64 prefers a signalling NaN over
// a quiet one that comes first and returns the default NaN for 0 * inf + quiet NaN; x86
// takes the first NaN operand): there only NaN-ness must agree, and the count is shown.
TEST_F(FpScalarExec, FusedMultiplyAddRoundsOnceAsVfmadd) {
  const Table& table = CpuTable();
  int failures = 0;
  for (int isDouble = 0; isDouble < 2; ++isDouble) {
    int nanPayloadDiffs = 0, nanCases = 0;
    for (int rc = 0; rc < 4; ++rc) {
      const auto it = table.fma[isDouble].find(rc);
      ASSERT_NE(it, table.fma[isDouble].end());
      Begin();
      const qir_Arg a = Load(0, isDouble), b = Load(1, isDouble), c = Load(2, isDouble);
      const qir_Arg r = qir_NewVreg(&gBlock);
      At(qir_Emit3(&gBlock, isDouble ? QIR_FFMA64 : QIR_FFMA32, a, b, c, r), 0x500060);
      Store(r, isDouble);
      Finish();
      for (const FmaCase& k : it->second) {
        gSlots.in[0][0] = k.a;
        gSlots.in[1][0] = k.b;
        gSlots.in[2][0] = k.c;
        Go(rc);
        const uint64_t got = isDouble ? gSlots.out[0] : uint32_t(gSlots.out[0]);
        if (IsNan(k.out, isDouble)) {
          ++nanCases;
          if (got != k.out) ++nanPayloadDiffs;
          if (!IsNan(got, isDouble) && failures++ < 20)
            ADD_FAILURE() << "ffma not NaN: 0x" << std::hex << got;
          continue;
        }
        if (got != k.out && failures++ < 20)
          ADD_FAILURE() << "ffma" << (isDouble ? 64 : 32) << " rc " << rc << " of 0x" << std::hex << k.a
                        << ", 0x" << k.b << ", 0x" << k.c << ": cpu 0x" << k.out << ", translated 0x"
                        << got;
      }
    }
    printf("ffma%d: NaN results %d, NaN bits differing from x86 %d\n", isDouble ? 64 : 32, nanCases,
           nanPayloadDiffs);
  }
  EXPECT_EQ(failures, 0);
}

// fmov32/fmov64 of literals (S and L) load their bits exactly; a register operand is a move.
TEST_F(FpScalarExec, FmovLiteralsAndMovesKeepTheBits) {
  const uint64_t values[] = {0x3FF0000000000000ull, 0x7FF4000000000001ull, 0x8000000000000000ull,
                             0x0000000000000001ull, 0x000000007F800001ull, 0x1234, 0xFFFFFFFFFFFFFFFFull};
  for (const uint64_t v : values)
    for (int isDouble = 0; isDouble < 2; ++isDouble) {
      Begin();
      const qir_Arg lit = v < 0x10000 ? qir_ArgS(uint32_t(v)) : Lit(v);
      const qir_Arg x = qir_NewVreg(&gBlock), y = qir_NewVreg(&gBlock);
      At(qir_Emit1(&gBlock, isDouble ? QIR_FMOV64 : QIR_FMOV32, lit, x), 0x500060);
      At(qir_Emit1(&gBlock, isDouble ? QIR_FMOV64 : QIR_FMOV32, x, y), 0x500061);
      Store(y, isDouble);
      Finish();
      Go(0);
      const uint64_t want = isDouble ? v : (0xA5A5A5A500000000ull | uint32_t(v));
      EXPECT_EQ(gSlots.out[0], want) << std::hex << v << " double " << isDouble;
      // From a general register: the bits move across.
      Begin();
      const qir_Arg z = qir_NewVreg(&gBlock);
      At(qir_Emit1(&gBlock, isDouble ? QIR_FMOV64 : QIR_FMOV32, QG(QIR_QG_RAX), z), 0x500060);
      Store(z, isDouble);
      Finish();
      Go(0, v);
      EXPECT_EQ(gSlots.out[0], want) << std::hex << v << " from rax, double " << isDouble;
    }
}

// Guest loads and stores record a fault site right at the access, tied to the oper's guest
// address; the host forms record none. Values pass through bit for bit.
TEST_F(FpScalarExec, GuestAccessesRecordTheirFaultSites) {
  const struct {
    uint16_t op;
    bool load, host;
    uint32_t bytes;
  } forms[] = {{QIR_FLOAD32, true, false, 4},   {QIR_FLOAD64, true, false, 8},
               {QIR_FLOAD32H, true, true, 4},   {QIR_FLOAD64H, true, true, 8},
               {QIR_FSTORE32, false, false, 4}, {QIR_FSTORE64, false, false, 8},
               {QIR_FSTORE32H, false, true, 4}, {QIR_FSTORE64H, false, true, 8}};
  for (const auto& f : forms) {
    Begin();
    constexpr uint64_t kGuest = 0x500044;
    const qir_Arg v = qir_NewVreg(&gBlock);
    uint32_t index;
    if (f.load) {
      index = gBlock.operCount_;
      At(qir_Emit1(&gBlock, f.op, QG(QIR_QG_RSI), v), kGuest);
      Store(v, f.bytes == 8);
    } else {
      At(qir_Emit1(&gBlock, f.bytes == 8 ? QIR_FLOAD64H : QIR_FLOAD32H, QG(QIR_QG_RSI), v), 0x500010);
      index = gBlock.operCount_;
      At(qir_Emit2(&gBlock, f.op, QG(QIR_QG_RDI), v, kQirNoArg), kGuest);
    }
    Finish();
    const qbarm_CompCodeEntry* entries = reinterpret_cast<const qbarm_CompCodeEntry*>(
        reinterpret_cast<const uint8_t*>(&t.image_) + t.image_.compCodeOffset_);
    const uint32_t from = gBlock.opers_[index].hostOffset_, to = gBlock.opers_[index + 1].hostOffset_;
    const uint32_t* words = reinterpret_cast<const uint32_t*>(t.code_);
    int sites = 0;
    for (uint32_t i = 0; i < t.image_.compCodeCount_; ++i) {
      if (entries[i].guestAddr_ != kGuest) continue;
      ++sites;
      ASSERT_GE(entries[i].mainOffset_, from);
      ASSERT_LT(entries[i].mainOffset_, to);
      const uint32_t w = words[entries[i].mainOffset_ / 4];
      EXPECT_EQ(w & 0x3F400000u, f.load ? 0x3D400000u : 0x3D000000u) << std::hex << w;  // LDR/STR S/D
      EXPECT_EQ(w >> 30, f.bytes == 8 ? 3u : 2u);
    }
    EXPECT_EQ(sites, f.host ? 0 : 1) << kQirOperDescs[f.op].name_;
    gSlots.in[0][0] = 0x7FF4000000000001ull;  // a signalling NaN passes unchanged
    Go(0);
    EXPECT_EQ(gSlots.out[0], f.bytes == 8 ? 0x7FF4000000000001ull : 0xA5A5A5A500000001ull)
        << kQirOperDescs[f.op].name_;
  }
}

}  // namespace
