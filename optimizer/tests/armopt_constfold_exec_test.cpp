// Constant folding against the CPU: every opcode the constant propagation folds, at 32 and 64
// bits, in its register form (shift counts in a register, shifted second operands with every
// shift type and edge amounts), is run as the AArch64 instruction over edge and random
// values, and the folded value (for compares the NZCV word) must be what the instruction
// gives. ZT_CONSTFOLD_FULL=1 runs many more random values.
#include "tests/support/zt_test.h"
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "mapper/tests/zt_mapper_box.h"
#include "optimizer/armir_tables.h"
#include "optimizer/passes/armopt_constprop.h"

namespace {

struct Exec : zt_ExecArea {
  void Load(uint32_t insn, bool readFlags) {
    uint32_t words[3] = {insn, 0xD65F03C0u, 0};
    if (readFlags) {
      words[1] = 0xD53B4200u;  // mrs x0, nzcv
      words[2] = 0xD65F03C0u;  // ret
    }
    memcpy(code, words, sizeof words);
    qbarm_SyncCacheRange(uintptr_t(code), uintptr_t(code) + sizeof words, 1);
  }
  uint64_t Go(uint64_t a, uint64_t b) {
    zt_ContextFrame f;
    memset(&f, 0, sizeof f);
    f.x[1] = a;
    f.x[2] = b;
    f.code = uintptr_t(code);
    f.context = uintptr_t(ctx);
    zt_RunOnContext(&f);
    return f.xOut[0];
  }
};

// One instruction shape: the armir opcode and attributes the folder sees, and the word that
// computes the same into x0 from x1 and x2 (a compare into NZCV, read back).
struct Shape {
  std::string name;
  uint32_t opcode;
  armir_OperAttrs attrs;
  uint32_t amount;  // shifted operand's amount (third folder input)
  uint32_t word;
  bool flags;
  bool unary;
};

constexpr uint32_t kRd = 0, kRn = 1, kRm = 2;

std::vector<Shape> Shapes() {
  std::vector<Shape> s;
  for (uint32_t sf : {0u, 1u}) {
    const armir_OperAttrs t32 = sf ? armir_OperAttrs(0) : armir_OperAttrs(ARMIR_ATTR_T32);
    const uint32_t width = sf ? 64 : 32;
    const std::string w = sf ? "64" : "32";
    const std::vector<uint32_t> amounts = {0, 1, 4, width / 2 + 3, width - 1};
    struct AddSub {
      const char* name;
      uint32_t opcode, op, s;
    };
    for (const AddSub& a : {AddSub{"add", ARMIR_OP_ADD, 0, 0}, AddSub{"sub", ARMIR_OP_SUB, 1, 0},
                            AddSub{"cmp", ARMIR_OP_CMP, 1, 1}, AddSub{"cmn", ARMIR_OP_CMN, 0, 1}}) {
      const uint32_t rd = a.s ? 31 : kRd;
      const uint32_t base = sf << 31 | a.op << 30 | a.s << 29 | 0x0B000000u | kRm << 16 | kRn << 5 | rd;
      s.push_back({a.name + w, a.opcode, t32, 0, base, a.s != 0, false});
      for (uint32_t type = 0; type < 3; ++type)
        for (uint32_t amt : amounts)
          s.push_back({a.name + w + " shift " + std::to_string(type) + " #" + std::to_string(amt), a.opcode,
                       t32 | ARMIR_ATTR_SHIFTED | armir_OperAttrs(type) << ARMIR_ATTR_SHIFT_SHIFT, amt,
                       base | type << 22 | amt << 10, a.s != 0, false});
    }
    struct Logic {
      const char* name;
      uint32_t opcode, opc, n;
    };
    for (const Logic& l : {Logic{"and", ARMIR_OP_AND, 0, 0}, Logic{"bic", ARMIR_OP_BIC, 0, 1},
                           Logic{"tst", ARMIR_OP_TST, 3, 0}}) {
      const bool flags = l.opcode == ARMIR_OP_TST;
      const uint32_t base = sf << 31 | l.opc << 29 | 0x0A000000u | l.n << 21 | kRm << 16 | kRn << 5 | (flags ? 31 : kRd);
      s.push_back({l.name + w, l.opcode, t32, 0, base, flags, false});
      for (uint32_t type = 0; type < 4; ++type)
        for (uint32_t amt : amounts)
          s.push_back({l.name + w + " shift " + std::to_string(type) + " #" + std::to_string(amt), l.opcode,
                       t32 | ARMIR_ATTR_SHIFTED | armir_OperAttrs(type) << ARMIR_ATTR_SHIFT_SHIFT, amt,
                       base | type << 22 | amt << 10, flags, false});
    }
    // Register-count shifts: lslv, lsrv, asrv, rorv.
    const uint32_t shifts[4] = {ARMIR_OP_LSL, ARMIR_OP_LSR, ARMIR_OP_ASR, ARMIR_OP_ROR};
    for (uint32_t k = 0; k < 4; ++k)
      s.push_back({std::string(kArmirOpInfo[shifts[k]].name_) + w, shifts[k], t32, 0,
                   sf << 31 | 0x1AC02000u | k << 10 | kRm << 16 | kRn << 5 | kRd, false, false});
    // mov is orr with the zero register, mvn orn.
    s.push_back({"mov" + w, ARMIR_OP_MOV, t32, 0, sf << 31 | 1u << 29 | 0x0A000000u | kRn << 16 | 31 << 5 | kRd, false, true});
    s.push_back({"mvn" + w, ARMIR_OP_MVN, t32, 0, sf << 31 | 1u << 29 | 0x0A200000u | kRn << 16 | 31 << 5 | kRd, false, true});
    for (uint32_t log2 = 0; log2 < (sf ? 3u : 2u); ++log2)
      for (uint32_t opc : {0u, 2u}) {
        const armir_OperAttrs size = ARMIR_ATTR_HAS_MEMSIZE | armir_OperAttrs(log2) << ARMIR_ATTR_MEMSIZE_SHIFT;
        s.push_back({std::string(opc ? "uxt" : "sxt") + std::to_string(8u << log2) + "/" + w,
                     opc ? ARMIR_OP_UXT : ARMIR_OP_SXT, t32 | size, 0,
                     sf << 31 | opc << 29 | 0x13000000u | sf << 22 | ((8u << log2) - 1) << 10 | kRn << 5 | kRd, false,
                     true});
      }
  }
  return s;
}

std::vector<uint64_t> EdgeValues() {
  std::vector<uint64_t> v = {0, 1, 2, 3, 31, 32, 33, 63, 64, 65, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF,
                             0x10000, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF, 0x100000000, 0x1FFFFFFFF,
                             0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0x8000000000000001, ~uint64_t(0),
                             ~uint64_t(0) - 1, 0xFFFFFFFF00000000, 0x00000000FFFF0000};
  return v;
}

TEST(ConstFoldExec, FoldedValuesAreWhatTheInstructionsGive) {
  Exec ex;
  ASSERT_NE(ex.code, nullptr);
  const std::vector<uint64_t> edges = EdgeValues();
  std::mt19937_64 rng(0xC0F01D);
  const uint32_t randoms = getenv("ZT_CONSTFOLD_FULL") ? 20000 : 300;
  uint32_t checked = 0, failures = 0;
  for (const Shape& sh : Shapes()) {
    ex.Load(sh.word, sh.flags);
    auto check = [&](uint64_t a, uint64_t b) {
      const uint64_t in[3] = {a, b, sh.amount};
      const uint32_t n = sh.unary ? 1 : (sh.attrs & ARMIR_ATTR_SHIFTED) ? 3 : 2;
      uint64_t folded = 0;
      ASSERT_TRUE(armopt_FoldConstOper(sh.opcode, sh.attrs, in, n, &folded)) << sh.name;
      uint64_t got = ex.Go(a, b);
      if (sh.flags) got >>= 28;
      ++checked;
      if (got != folded && failures++ < 10)
        ADD_FAILURE() << sh.name << " a=0x" << std::hex << a << " b=0x" << b << ": cpu 0x" << got << ", folded 0x"
                      << folded;
    };
    for (uint64_t a : edges)
      for (uint64_t b : edges) check(a, b);
    for (uint32_t i = 0; i < randoms; ++i) {
      const uint64_t a = rng(), b = rng();
      // Small counts matter most for the shifts; mix them in.
      check(a, i % 2 ? b : b % 130);
    }
  }
  EXPECT_EQ(failures, 0u);
  printf("folded %u values against the CPU\n", checked);
}

// Opcodes outside the folded set give no value.
TEST(ConstFoldExec, OtherOpcodesAreNotFolded) {
  const uint64_t in[3] = {6, 3, 0};
  uint64_t r;
  for (uint32_t op : {ARMIR_OP_OR, ARMIR_OP_XOR, ARMIR_OP_MUL, ARMIR_OP_CSEL, ARMIR_OP_NEG, ARMIR_OP_CLZ,
                      ARMIR_OP_EXTR, ARMIR_OP_UBFX, ARMIR_OP_CCMP})
    EXPECT_FALSE(armopt_FoldConstOper(op, 0, in, 2, &r)) << kArmirOpInfo[op].name_;
}

}  // namespace
