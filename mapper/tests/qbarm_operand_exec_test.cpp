// Operand access and the width-aware compare emitters: the compares run on the CPU and
// their NZCV is checked against the narrow operation computed here; the result and vector
// operand routines are checked against the register caches they must leave.
#include <string.h>
#include <sys/mman.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_state.h"
#include "mapper/qbarm_vregcache.h"
#include "mapper/tests/zt_runstub.h"
#include "msem/msem_context.h"
#include "tests/support/zt_block.h"
#include "trap/trap_cpu.h"

namespace {

constexpr uint32_t kRet = 0xD65F03C0u;

struct Box {
  alignas(8) uint8_t main[1 << 12];
  alignas(8) uint8_t comp[1 << 12];
  qir_Block block;
  qbarm_MapperState s;
  void Reset() {
    qbarm_InitCodeBuffers(&s, main, sizeof main, comp, sizeof comp, nullptr, 0, nullptr, 0);
    qir_ResetBlock(&block);
    block.vregCount_ = 64;
    qbarm_InitMapperState(&s, &block, nullptr);
  }
};
Box gBox;

struct Exec {
  uint8_t* code = nullptr;
  uintptr_t block = 0;
  Exec() {
    trap_ProbeCpuExtensions();
    void* p = mmap(nullptr, 1 << 14, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    code = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    block = zt_MapBlock();
  }
  ~Exec() {
    if (code) munmap(code, 1 << 14);
    munmap(reinterpret_cast<void*>(block), MSEM_BLOCK_SIZE);
  }
  // Runs the state's main code (plus RET) with X3 = a, X4 = b; returns NZCV >> 28.
  uint32_t Nzcv(uint64_t a, uint64_t b) {
    qbarm_EmitWord(&gBox.s, kRet);
    memcpy(code, gBox.main, gBox.s.mainLength_);
    qbarm_SyncCacheRange(uintptr_t(code), uintptr_t(code) + gBox.s.mainLength_, 1);
    zt_ContextFrame f{};
    f.x[3] = a;
    f.x[4] = b;
    f.code = uintptr_t(code);
    f.context = block + MSEM_BLOCK_CONTEXT;
    zt_RunOnContext(&f);
    return uint32_t(f.nzcvOut >> 28);
  }
};

// NZCV of a narrow subtract, add or and of `bytes` bytes, computed from the values.
uint32_t NarrowFlags(uint32_t kind, uint32_t bytes, uint64_t a, uint64_t b) {
  const unsigned bits = 8 * bytes;
  const uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
  const uint64_t sign = 1ull << (bits - 1);
  a &= mask;
  b &= mask;
  uint64_t r;
  bool c = false, v = false;
  if (kind == 0) {
    r = (a - b) & mask;
    c = a >= b;
    v = ((a ^ b) & (a ^ r) & sign) != 0;
  } else if (kind == 1) {
    r = (a + b) & mask;
    c = bits == 64 ? r < a : ((a + b) >> bits) != 0;
    v = (~(a ^ b) & (a ^ r) & sign) != 0;
  } else {
    r = a & b;
  }
  const bool n = (r & sign) != 0, z = r == 0;
  return uint32_t(n) << 3 | uint32_t(z) << 2 | uint32_t(c) << 1 | uint32_t(v);
}

TEST(QbarmOperandExec, WidthCompareSetsTheNarrowOperationsFlags) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  std::mt19937_64 rng(5);
  const uint64_t edges[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF,
                            0x80000000, 0xFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000,
                            ~0ull};
  for (uint32_t bytes : {1u, 2u, 4u, 8u})
    for (uint32_t kind = 0; kind < 3; ++kind)
      for (int i = 0; i < 300; ++i) {
        const uint64_t a = i < 196 ? edges[i % 14] ^ (rng() & ~0ull << (8 * (bytes % 8))) : rng();
        const uint64_t b = i < 196 ? edges[i / 14] : rng();
        gBox.Reset();
        qbarm_EmitWidthCompare(bytes, kind, 3, 4, &gBox.s);
        EXPECT_EQ(gBox.s.regs_.temps_, 0u);
        ASSERT_EQ(ex.Nzcv(a, b), NarrowFlags(kind, bytes, a, b))
            << "bytes " << bytes << " kind " << kind << " a " << std::hex << a << " b " << b;
      }
}

TEST(QbarmOperandExec, WidthTestReadsTheNarrowValue) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  std::mt19937_64 rng(6);
  for (uint32_t cond : {uint32_t(QIR_COND_Z_X86), uint32_t(QIR_COND_S_X86), uint32_t(QIR_COND_P_X86),
                        uint32_t(QIR_COND_NE_ARM), uint32_t(QIR_COND_GT_ARM)})
    for (uint32_t bytes : {1u, 2u, 4u, 8u})
      for (int i = 0; i < 200; ++i) {
        uint64_t x = rng();
        if (i % 4 == 0) x &= ~((bytes == 8 ? 0 : 1ull << (8 * bytes)) - 1);  // narrow zero
        if (i % 4 == 1) x |= 1ull << (8 * bytes - 1);                         // narrow negative
        gBox.Reset();
        qbarm_EmitWidthTest(cond, bytes, 3, &gBox.s);
        EXPECT_EQ(gBox.s.regs_.temps_, 0u);
        const uint32_t got = ex.Nzcv(x, 0);
        const std::string where = "cond " + std::to_string(cond) + " bytes " + std::to_string(bytes);
        if (cond == QIR_COND_P_X86) {
          ASSERT_EQ(got >> 2 & 1, uint32_t(__builtin_parity(uint32_t(x & 0xFF)) == 0)) << where;
          continue;
        }
        const uint32_t want = NarrowFlags(0, bytes, x, 0);  // compare with 0: N, Z of the value
        ASSERT_EQ(got >> 2 & 1, want >> 2 & 1) << where << " Z";
        if (bytes >= 4 || (cond != QIR_COND_Z_X86 && cond != QIR_COND_NE_ARM)) {
          ASSERT_EQ(got, want) << where << std::hex << " x " << x;
        }
      }
}

qir_Oper PackedOper(uint16_t opcode, uint16_t format, qir_Arg op1, qir_Arg op2, qir_Arg res,
                    uint8_t used) {
  qir_Oper o{};
  o.opcode_ = opcode;
  o.extra_ = format;
  o.op1_ = op1;
  o.op2_ = op2;
  o.res_ = res;
  o.used_ = used;
  o.nonzero_ = used;
  return o;
}

// Format word: log2 vector bytes 4, element code, float, scalar.
constexpr uint16_t Format(uint32_t elementCode, bool isFloat, bool scalar) {
  return uint16_t(4 | elementCode << 3 | (isFloat ? 0x40 : 0) | (scalar ? 0x80 : 0));
}

TEST(QbarmOperand, ScalarResultsStayInLanesOnlyWhenTheUpperBytesMatter) {
  // A scalar single padd on XMM3 whose whole 16 bytes are used later: a fresh register,
  // recorded as lane slot 12 of 4 bytes.
  gBox.Reset();
  qbarm_MapperState* s = &gBox.s;
  qir_Oper o = PackedOper(QIR_PADD, Format(2, true, true), qir_ArgSimdG(3), qir_ArgSimdG(4),
                          qir_ArgSimdG(3), 16);
  const uint32_t r = qbarm_GetVectorResultReg(&o, 16, s, false);
  EXPECT_LT(r, 16u);
  EXPECT_EQ(s->regs_.lanes_[12].reg_, int32_t(r));
  EXPECT_EQ(s->regs_.lanes_[12].bytes_, 4);
  EXPECT_EQ(s->regs_.lanes_[12].dirty_, 1);
  EXPECT_NE(s->regs_.vec_.laneHolding_ & (1ull << r), 0u);
  EXPECT_NE(s->regs_.vec_.inUse_ & (1ull << r), 0u);
  EXPECT_EQ(s->regs_.vec_.free_ & (1ull << r), 0u);
  // The same oper reading XMM3 next time gets the lane register back, not V19.
  qir_Oper next = PackedOper(QIR_PMUL, Format(2, true, true), qir_ArgSimdG(5), qir_ArgSimdG(3),
                             qir_ArgSimdG(5), 4);
  EXPECT_EQ(qbarm_GetVectorSourceReg(&next, 1, s), int32_t(r));
  // Only 4 bytes used: straight into V19.
  gBox.Reset();
  o.used_ = o.nonzero_ = 4;
  EXPECT_EQ(qbarm_GetVectorResultReg(&o, 16, s, false), 19u);
  EXPECT_EQ(s->regs_.lanes_[12].reg_, -1);
  // An integer packed oper and a vector float oper always write the home register.
  gBox.Reset();
  qir_Oper i = PackedOper(QIR_PADD, Format(2, false, true), qir_ArgSimdG(3), qir_ArgSimdG(4),
                          qir_ArgSimdG(3), 16);
  EXPECT_EQ(qbarm_GetVectorResultReg(&i, 16, s, false), 19u);
  qir_Oper vec = PackedOper(QIR_PADD, Format(2, true, false), qir_ArgSimdG(3), qir_ArgSimdG(4),
                            qir_ArgSimdG(3), 16);
  EXPECT_EQ(qbarm_GetVectorResultReg(&vec, 16, s, false), 19u);
  // Reading XMM3 as a whole vector inserts a dirty lane into V19 first.
  gBox.Reset();
  o.used_ = o.nonzero_ = 16;
  const uint32_t held = qbarm_GetVectorResultReg(&o, 16, s, false);
  const uint32_t before = s->mainLength_;
  EXPECT_EQ(qbarm_GetVectorSourceReg(&vec, 0, s), 19);
  ASSERT_EQ(s->mainLength_, before + 4);
  uint32_t w;
  memcpy(&w, gBox.main + before, 4);
  EXPECT_EQ(w, qbarm_InsElementWord(4, 0, 0, held, 19));
  EXPECT_EQ(s->regs_.lanes_[12].reg_, -1);
}

TEST(QbarmOperand, ResultRegistersLeaveTheFreeSetAndMoveFlagOperandsHome) {
  gBox.Reset();
  qbarm_MapperState* s = &gBox.s;
  // Two V results of one instruction never share a register.
  const int32_t a = qbarm_GetResultReg(qir_MakeArg(QIR_ARG_V, 1), s);
  const int32_t b = qbarm_GetResultReg(qir_MakeArg(QIR_ARG_V, 2), s);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(s->regs_.free_ & (1u << a), 0u);
  EXPECT_NE(s->regs_.virtual_ & (1u << a), 0u);
  EXPECT_EQ(s->regs_.vregs_[1].reg_, uint32_t(a));
  // A fixed guest register result is its home.
  EXPECT_EQ(qbarm_GetResultReg(qir_ArgQG(QIR_QG_RAX), s), 21);
  // A result written over lazy-flag operand 1's register: the operand goes home first.
  gBox.Reset();
  qir_Oper add{};
  add.opcode_ = QIR_ADD64;
  uint32_t ocp = 0;
  while (kQirOcpDescs[ocp].operands_ != 2 || ocp == QIR_OCP_SETFLAG) ++ocp;
  qbarm_SetLazyFlags(ocp, &add, 21, 22, s);  // rax and rdx stay where they are
  const uint32_t before = s->mainLength_;
  EXPECT_EQ(qbarm_GetResultReg(qir_ArgQG(QIR_QG_RAX), s), 21);
  ASSERT_EQ(s->mainLength_, before + 4);
  uint32_t w;
  memcpy(&w, gBox.main + before, 4);
  EXPECT_EQ(w, qbarm_LogicalReg64Word(1, 0, 31, 21, 19));  // MOV X19, X21
  EXPECT_EQ(s->flags_.arg1Reg_, 19);
  // Other kinds have no result register.
  EXPECT_EQ(qbarm_GetResultReg(qir_ArgS(5), s), -1);
}

}  // namespace
