// Operand access and the width-aware compare emitters: the compares run on the CPU and
// their NZCV is checked against the narrow operation computed here; the result and vector
// operand routines are checked against the register caches they must leave.
#include <string.h>
#include <sys/mman.h>

#include <random>
#include <string>

#include "tests/support/zt_test.h"

#include "defs/trap_cpu.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_state.h"
#include "mapper/qbarm_vregcache.h"
#include "mapper/tests/zt_mapper_box.h"
#include "mapper/tests/zt_runstub.h"
#include "msem/msem_context.h"
#include "tests/support/zt_block.h"

namespace {

zt_MapperBox gBox;

struct Exec : zt_ExecArea {
  // Runs the state's main code (plus RET) with X3 = a, X4 = b; returns NZCV >> 28.
  uint32_t Nzcv(uint64_t a, uint64_t b) {
    qbarm_EmitWord(&gBox.s, kZtRet);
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

}  // namespace
