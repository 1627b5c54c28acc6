// The known-bits algebra against plain evaluation: every forward rule's masks hold for every
// (or many) concrete values consistent with its inputs, every backward rule's undemanded
// source bits never reach a demanded result bit; the 4-bit sum test against all values; and
// the access ranges and offset edits on a table of cases.
#include "optimizer/armir_query.h"
#include "optimizer/passes/armopt_knownbits.h"
#include "optimizer/passes/armopt_memaccess.h"
#include "optimizer/tests/zt_armir.h"

#include <cstdlib>

namespace {

constexpr uint64_t kAll = ~uint64_t(0);

// A set of concrete values: base with its free bits set in every combination, and the bits
// of tied (a run of top bits) all equal to one more free choice. With zeroTop, the tied bits
// are all zero but the masks say so only for zeroTop of them (the rest only as sign copies),
// as a rule that learnt the top bits later would describe them.
struct ValueSet {
  uint64_t base, free, tied, zeroTop = 0;
  armopt_Bits masks() const {
    const uint64_t unknown = free | tied;
    return {(~base & ~unknown) | zeroTop, base & ~unknown, tied};
  }
  bool tiedChoice() const { return tied && !zeroTop; }
  uint32_t freeBits() const { return uint32_t(__builtin_popcountll(free)) + (tiedChoice() ? 1 : 0); }
  uint64_t value(uint64_t pick) const {
    uint64_t v = base & ~(free | tied);
    uint64_t f = free;
    while (f) {
      const uint64_t bit = f & -f;
      f &= f - 1;
      if (pick & 1) v |= bit;
      pick >>= 1;
    }
    if (tiedChoice() && (pick & 1)) v |= tied;
    return v;
  }
};

bool Consistent(const armopt_Bits& m, uint64_t v) {
  if (v & m.z_) return false;
  if (~v & m.o_) return false;
  const uint64_t sign = (v >> 63) ? kAll : 0;
  return ((v ^ sign) & m.s_) == 0;
}

uint64_t Width(bool is64) { return is64 ? kAll : 0xFFFFFFFFu; }
uint64_t Sext(uint64_t v, uint32_t bits) { return bits >= 64 ? v : uint64_t(int64_t(v << (64 - bits)) >> (64 - bits)); }

// Plain semantics of the integer opers: operands a, b, c (sources 1-3), at the oper's width.
struct Semantics {
  uint32_t opcode;
  bool is64;
  uint32_t shiftType;   // for a shifted second operand
  int32_t shiftAmount;  // -1 none
  uint32_t lsb, width;  // bit-field opers
  uint32_t extBytes;    // sxt, uxt
  uint64_t shiftOp(uint64_t b) const {
    if (shiftAmount < 0) return b;
    return armir_FoldShift(b, uint64_t(shiftAmount), shiftType, is64);
  }
  uint64_t eval(uint64_t a, uint64_t b, uint64_t c) const {
    const uint32_t w = is64 ? 64 : 32;
    const uint64_t m = Width(is64);
    uint64_t r = 0;
    const uint64_t bs = shiftOp(b);
    switch (opcode) {
      case ARMIR_OP_ADD: r = a + bs; break;
      case ARMIR_OP_SUB: r = a - bs; break;
      case ARMIR_OP_OR: r = a | bs; break;
      case ARMIR_OP_XOR: r = a ^ bs; break;
      case ARMIR_OP_AND: r = a & bs; break;
      case ARMIR_OP_BIC: r = a & ~bs; break;
      case ARMIR_OP_LSL: r = a << (b & (w - 1)); break;
      case ARMIR_OP_LSR: r = (a & m) >> (b & (w - 1)); break;
      case ARMIR_OP_ASR: r = uint64_t(int64_t(Sext(a & m, w)) >> (b & (w - 1))); break;
      case ARMIR_OP_ROR: {
        const uint32_t n = uint32_t(b & (w - 1));
        const uint64_t x = a & m;
        r = n ? (x >> n) | (x << (w - n)) : x;
        break;
      }
      case ARMIR_OP_UBFX: r = (a >> lsb) & ((width >= 64) ? kAll : (uint64_t(1) << width) - 1); break;
      case ARMIR_OP_SBFX: r = Sext(a >> lsb, width); break;
      case ARMIR_OP_BFI: {
        const uint64_t fm = ((width >= 64) ? kAll : (uint64_t(1) << width) - 1) << lsb;
        r = (c & ~fm) | ((a << lsb) & fm);
        break;
      }
      case ARMIR_OP_MOV: r = a; break;
      case ARMIR_OP_MVN: r = ~a; break;
      case ARMIR_OP_CSEL: r = (c & 1) ? a : b; break;  // the choice stands in for the condition
      case ARMIR_OP_UXT: r = extBytes >= 8 ? a : a & ((uint64_t(1) << (8 * extBytes)) - 1); break;
      case ARMIR_OP_SXT: r = Sext(a, 8 * extBytes); break;
      case ARMIR_OP_CMP:
      case ARMIR_OP_TST: return armir_FoldCompareFlags(opcode, a, bs, is64);
      default: ADD_FAILURE() << "no semantics for " << kArmirOpInfo[opcode].name_;
    }
    return r & m;
  }
};

class KnownBitsTest : public zt_ArmirGraphTest {
 protected:
  void SetUp() override {
    zt_ArmirGraphTest::SetUp();
    n_ = NewNode();
    Edge(g().start_, n_);
    Edge(n_, g().stop_);
    const char* full = getenv("ZT_KNOWNBITS_FULL");
    rounds_ = full && *full ? 20 : 1;
  }
  armir_Reg L(uint64_t v) { return region_.makeLiteral(v); }

  // A random value set: up to maxFree free bits, placed low, high or anywhere, sometimes
  // with a tied run of top bits.
  ValueSet RandomSet(std::mt19937_64& rng, uint32_t maxFree, bool lowByteExhaustive = false) {
    ValueSet s{rng(), 0, 0};
    if (lowByteExhaustive) {
      s.free = 0xFF;
      return s;
    }
    const uint32_t k = uint32_t(rng() % (maxFree + 1));
    const uint32_t place = uint32_t(rng() % 4);
    for (uint32_t i = 0; i < k; ++i) {
      uint32_t bit;
      switch (place) {
        case 0: bit = uint32_t(rng() % 16); break;
        case 1: bit = 48 + uint32_t(rng() % 16); break;
        case 2: bit = 24 + uint32_t(rng() % 16); break;
        default: bit = uint32_t(rng() % 64); break;
      }
      s.free |= uint64_t(1) << bit;
    }
    if (rng() % 3 == 0) {
      const uint32_t run = 1 + uint32_t(rng() % 63);
      s.tied = ~((uint64_t(1) << (64 - run)) - 1);
      s.free &= ~s.tied;
      if (run >= 2 && rng() % 2) s.zeroTop = ~((uint64_t(1) << (64 - 1 - uint32_t(rng() % (run - 1)))) - 1);
    }
    return s;
  }

  armir_Node* n_;
  int rounds_;
};

struct ForwardCase {
  uint32_t opcode;
  bool is64;
  int32_t shiftAmount;  // shifted second operand (LSL by this), -1 none
  bool literalSecond;   // the second source is a literal (the shift amount of a shift)
  uint32_t lsb, width, extBytes;
  bool randomLiteral;   // the literal second source is random
};

// For each rule: sources from random value sets, the computed masks hold for every
// combination of concrete values (sampled when there are too many).
TEST_F(KnownBitsTest, ForwardRulesHoldForEveryConsistentValue) {
  const ForwardCase cases[] = {
      {ARMIR_OP_ADD, true, -1, false, 0, 0, 0, false},  {ARMIR_OP_ADD, false, -1, false, 0, 0, 0, false},
      {ARMIR_OP_ADD, true, -1, true, 0, 0, 0, true},    {ARMIR_OP_SUB, true, -1, false, 0, 0, 0, false},
      {ARMIR_OP_SUB, false, -1, true, 0, 0, 0, true},   {ARMIR_OP_OR, true, -1, false, 0, 0, 0, false},
      {ARMIR_OP_OR, false, 3, false, 0, 0, 0, false},   {ARMIR_OP_XOR, true, -1, false, 0, 0, 0, false},
      {ARMIR_OP_XOR, true, 7, false, 0, 0, 0, false},   {ARMIR_OP_AND, true, -1, false, 0, 0, 0, false},
      {ARMIR_OP_AND, false, -1, true, 0, 0, 0, true},   {ARMIR_OP_AND, true, 12, false, 0, 0, 0, false},
      {ARMIR_OP_BIC, true, -1, false, 0, 0, 0, false},  {ARMIR_OP_BIC, false, 5, false, 0, 0, 0, false},
      {ARMIR_OP_LSL, true, -1, true, 0, 0, 0, true},    {ARMIR_OP_LSL, false, -1, true, 0, 0, 0, true},
      {ARMIR_OP_LSL, true, -1, false, 0, 0, 0, false},  {ARMIR_OP_LSR, true, -1, true, 0, 0, 0, true},
      {ARMIR_OP_LSR, false, -1, true, 0, 0, 0, true},   {ARMIR_OP_LSR, false, -1, false, 0, 0, 0, false},
      {ARMIR_OP_ASR, true, -1, true, 0, 0, 0, true},    {ARMIR_OP_ASR, false, -1, true, 0, 0, 0, true},
      {ARMIR_OP_ASR, true, -1, false, 0, 0, 0, false},  {ARMIR_OP_ASR, false, -1, false, 0, 0, 0, false},
      {ARMIR_OP_ROR, true, -1, true, 0, 0, 0, true},    {ARMIR_OP_ROR, false, -1, true, 0, 0, 0, true},
      {ARMIR_OP_ROR, false, -1, false, 0, 0, 0, false}, {ARMIR_OP_UBFX, true, -1, true, 3, 9, 0, false},
      {ARMIR_OP_UBFX, false, -1, true, 0, 32, 0, false}, {ARMIR_OP_SBFX, true, -1, true, 5, 7, 0, false},
      {ARMIR_OP_SBFX, false, -1, true, 0, 16, 0, false}, {ARMIR_OP_SBFX, true, -1, true, 60, 4, 0, false},
      {ARMIR_OP_BFI, true, -1, true, 4, 8, 0, false},   {ARMIR_OP_BFI, false, -1, true, 0, 16, 0, false},
      {ARMIR_OP_MOV, true, -1, false, 0, 0, 0, false},  {ARMIR_OP_MOV, false, -1, false, 0, 0, 0, false},
      {ARMIR_OP_MVN, true, -1, false, 0, 0, 0, false},  {ARMIR_OP_MVN, false, -1, false, 0, 0, 0, false},
      {ARMIR_OP_CSEL, true, -1, false, 0, 0, 0, false}, {ARMIR_OP_CSEL, false, -1, false, 0, 0, 0, false},
      {ARMIR_OP_UXT, true, -1, false, 0, 0, 1, false},  {ARMIR_OP_UXT, false, -1, false, 0, 0, 2, false},
      {ARMIR_OP_UXT, true, -1, false, 0, 0, 4, false},  {ARMIR_OP_SXT, true, -1, false, 0, 0, 1, false},
      {ARMIR_OP_SXT, false, -1, false, 0, 0, 2, false}, {ARMIR_OP_SXT, true, -1, false, 0, 0, 4, false},
      {ARMIR_OP_CMP, true, -1, false, 0, 0, 0, false},  {ARMIR_OP_TST, false, -1, false, 0, 0, 0, false},
  };
  std::mt19937_64 rng(1234);
  uint64_t checked = 0;
  for (const ForwardCase& c : cases) {
    for (int iter = 0; iter < 100 * rounds_; ++iter) {
      const bool exhaustiveByte = iter % 10 == 0 && c.opcode != ARMIR_OP_CMP && c.opcode != ARMIR_OP_TST;
      const bool wide = iter % 10 == 1;  // many unknown bits: sampled
      ValueSet sa = RandomSet(rng, wide ? 40 : 6, exhaustiveByte);
      ValueSet sb = RandomSet(rng, wide ? 40 : 5, exhaustiveByte && !c.literalSecond);
      ValueSet sc = RandomSet(rng, wide ? 40 : 3);
      if (c.opcode == ARMIR_OP_CMP || c.opcode == ARMIR_OP_TST) {
        // Only fully known sources give flags: both exact half of the time.
        if (iter % 2) sa.free = sa.tied = sb.free = sb.tied = 0;
      }
      if (c.opcode == ARMIR_OP_CSEL) sc = {rng(), 1, 0};
      armir_Reg second = V(2);
      if (c.literalSecond) {
        uint64_t lit = c.randomLiteral ? rng() : 0;
        if (c.opcode >= ARMIR_OP_LSL && c.opcode <= ARMIR_OP_ROR) lit = rng() % 64;
        if (c.opcode == ARMIR_OP_SBFX || c.opcode == ARMIR_OP_UBFX || c.opcode == ARMIR_OP_BFI)
          lit = c.lsb | (c.width << 8);
        if (c.opcode == ARMIR_OP_ADD || c.opcode == ARMIR_OP_SUB || c.opcode == ARMIR_OP_AND)
          lit = rng() % 4 == 0 ? rng() % 4096 : lit;
        second = L(lit);
        sb = {lit, 0, 0};
      }
      armir_Oper* o;
      if (c.opcode == ARMIR_OP_BFI || c.opcode == ARMIR_OP_CSEL || c.shiftAmount >= 0) {
        const armir_Reg third = c.shiftAmount >= 0 ? L(uint64_t(c.shiftAmount)) : V(3);
        o = Op(n_, c.opcode, {V(1), second, third}, {V(4)});
      } else if (c.opcode == ARMIR_OP_MOV || c.opcode == ARMIR_OP_MVN || c.opcode == ARMIR_OP_SXT ||
                 c.opcode == ARMIR_OP_UXT) {
        o = Op(n_, c.opcode, {V(1)}, {V(4)});
      } else {
        o = Op(n_, c.opcode, {V(1), second}, {V(4)});
      }
      armir_OperAttrs a = o->attrs();
      if (!c.is64) a |= ARMIR_ATTR_T32;
      if (c.shiftAmount >= 0) a |= ARMIR_ATTR_SHIFTED;
      if (c.extBytes) a |= ARMIR_ATTR_HAS_MEMSIZE | (uint64_t(__builtin_ctz(c.extBytes)) << ARMIR_ATTR_MEMSIZE_SHIFT);
      o->setAttrs(a);
      armopt_BitKnown rec{};
      rec.src_[0] = sa.masks();
      rec.src_[1] = sb.masks();
      rec.src_[2] = c.shiftAmount >= 0 ? armopt_BitsOfConstant(uint64_t(c.shiftAmount)) : sc.masks();
      armopt_Bits out;
      uint32_t index = 0;
      const bool any = armopt_BitsTransfer(&region_, o, &rec, &out, &index);
      region_.deleteOper(o);
      if (!any) continue;
      Semantics sem{c.opcode, c.is64, 0, c.shiftAmount, c.lsb, c.width, c.extBytes};
      const uint32_t bits = sa.freeBits() + sb.freeBits() + (c.opcode == ARMIR_OP_BFI || c.opcode == ARMIR_OP_CSEL ? sc.freeBits() : 0);
      const bool all = bits <= 16;  // two exhaustive bytes at most
      const uint64_t count = all ? uint64_t(1) << bits : 1000;
      for (uint64_t p = 0; p < count; ++p) {
        const uint64_t pick = all ? p : rng();
        const uint32_t fa = sa.freeBits(), fb = sb.freeBits();
        const uint64_t va = sa.value(pick), vb = sb.value(pick >> fa), vc = sc.value(pick >> (fa + fb));
        const uint64_t r = sem.eval(va, vb, c.shiftAmount >= 0 ? uint64_t(c.shiftAmount) : vc);
        ++checked;
        if (!Consistent(out, r)) {
          ADD_FAILURE() << kArmirOpInfo[c.opcode].name_ << (c.is64 ? "" : ".t") << " sh " << c.shiftAmount << std::hex
                        << " a=" << va << " b=" << vb << " c=" << vc << " -> " << r << " masks z=" << out.z_
                        << " o=" << out.o_ << " s=" << out.s_;
          return;
        }
      }
    }
  }
  EXPECT_GT(checked, 100000u);
}

// For each backward rule: flipping source bits that are not demanded never changes a
// demanded result bit.
TEST_F(KnownBitsTest, BackwardRulesIgnoreOnlyUndemandedBits) {
  const ForwardCase cases[] = {
      {ARMIR_OP_AND, true, -1, true, 0, 0, 0, true},   {ARMIR_OP_AND, false, -1, false, 0, 0, 0, false},
      {ARMIR_OP_AND, true, 9, false, 0, 0, 0, false},  {ARMIR_OP_TST, true, -1, true, 0, 0, 0, true},
      {ARMIR_OP_BIC, true, -1, true, 0, 0, 0, true},   {ARMIR_OP_BIC, false, -1, false, 0, 0, 0, false},
      {ARMIR_OP_LSL, true, -1, true, 0, 0, 0, true},   {ARMIR_OP_LSL, false, -1, false, 0, 0, 0, false},
      {ARMIR_OP_LSR, true, -1, true, 0, 0, 0, true},   {ARMIR_OP_LSR, false, -1, true, 0, 0, 0, true},
      {ARMIR_OP_ASR, true, -1, true, 0, 0, 0, true},   {ARMIR_OP_ASR, false, -1, false, 0, 0, 0, false},
      {ARMIR_OP_ROR, true, -1, false, 0, 0, 0, false}, {ARMIR_OP_ROR, false, -1, true, 0, 0, 0, true},
      {ARMIR_OP_UBFX, true, -1, true, 3, 9, 0, false}, {ARMIR_OP_SBFX, true, -1, true, 5, 7, 0, false},
      {ARMIR_OP_SBFX, false, -1, true, 0, 8, 0, false}, {ARMIR_OP_BFI, true, -1, true, 4, 8, 0, false},
      {ARMIR_OP_MOV, true, -1, false, 0, 0, 0, false}, {ARMIR_OP_MOV, false, -1, false, 0, 0, 0, false},
      {ARMIR_OP_UXT, true, -1, false, 0, 0, 1, false}, {ARMIR_OP_SXT, true, -1, false, 0, 0, 2, false},
      {ARMIR_OP_SXT, false, -1, false, 0, 0, 1, false}, {ARMIR_OP_ADD, false, -1, false, 0, 0, 0, false},
      {ARMIR_OP_XOR, false, -1, false, 0, 0, 0, false}, {ARMIR_OP_CSEL, false, -1, false, 0, 0, 0, false},
  };
  std::mt19937_64 rng(99);
  for (const ForwardCase& c : cases) {
    for (int iter = 0; iter < 400 * rounds_; ++iter) {
      ValueSet sb = RandomSet(rng, 20);
      armir_Reg second = V(2);
      uint64_t vbFixed = sb.value(rng());
      if (c.literalSecond) {
        uint64_t lit = rng();
        if (c.opcode >= ARMIR_OP_LSL && c.opcode <= ARMIR_OP_ROR) lit = rng() % 64;
        if (c.opcode == ARMIR_OP_SBFX || c.opcode == ARMIR_OP_UBFX || c.opcode == ARMIR_OP_BFI)
          lit = c.lsb | (c.width << 8);
        second = L(lit);
        sb = {lit, 0, 0};
        vbFixed = lit;
      }
      armir_Oper* o;
      if (c.opcode == ARMIR_OP_BFI || c.opcode == ARMIR_OP_CSEL || c.shiftAmount >= 0) {
        const armir_Reg third = c.shiftAmount >= 0 ? L(uint64_t(c.shiftAmount)) : V(3);
        o = Op(n_, c.opcode, {V(1), second, third}, {V(4)});
      } else if (c.opcode == ARMIR_OP_MOV || c.opcode == ARMIR_OP_SXT || c.opcode == ARMIR_OP_UXT) {
        o = Op(n_, c.opcode, {V(1)}, {V(4)});
      } else {
        o = Op(n_, c.opcode, {V(1), second}, {V(4)});
      }
      armir_OperAttrs a = o->attrs();
      if (!c.is64) a |= ARMIR_ATTR_T32;
      if (c.shiftAmount >= 0) a |= ARMIR_ATTR_SHIFTED;
      if (c.extBytes) a |= ARMIR_ATTR_HAS_MEMSIZE | (uint64_t(__builtin_ctz(c.extBytes)) << ARMIR_ATTR_MEMSIZE_SHIFT);
      o->setAttrs(a);
      armopt_BitKnown rec{};
      rec.src_[1] = sb.masks();
      if (c.shiftAmount >= 0) rec.src_[2] = armopt_BitsOfConstant(uint64_t(c.shiftAmount));
      uint64_t d = rng();
      if (iter % 3 == 0) d &= 0xFF;
      if (c.opcode == ARMIR_OP_TST) d = kAll;
      uint64_t demand[3];
      armopt_BitsBackward(&region_, o, &rec, d, demand);
      region_.deleteOper(o);
      Semantics sem{c.opcode, c.is64, 0, c.shiftAmount, c.lsb, c.width, c.extBytes};
      const uint64_t va = rng(), vc = c.shiftAmount >= 0 ? uint64_t(c.shiftAmount) : rng();
      const uint64_t r0 = sem.eval(va, vbFixed, vc);
      for (int flip = 0; flip < 20; ++flip) {
        const uint64_t fa = rng() & ~demand[0];
        // The second source keeps its known bits (the rule may rely on them).
        const uint64_t fb = c.literalSecond ? 0 : rng() & ~demand[1] & sb.free;
        const uint64_t vb2 = vbFixed ^ fb;
        const uint64_t fc = c.shiftAmount >= 0 ? 0 : rng() & ~demand[2];
        const uint64_t r1 = sem.eval(va ^ fa, vb2, vc ^ fc);
        if ((r0 ^ r1) & d) {
          ADD_FAILURE() << kArmirOpInfo[c.opcode].name_ << (c.is64 ? "" : ".t") << std::hex << " d=" << d
                        << " a=" << va << " flip " << fa << " b=" << vbFixed << " flip " << fb << " c=" << vc
                        << " flip " << fc << ": " << r0 << " vs " << r1;
          return;
        }
      }
    }
  }
}

TEST_F(KnownBitsTest, ConditionImpliesMatchesEveryFourBitValue) {
  for (uint32_t z1 = 0; z1 < 16; ++z1)
    for (uint32_t o1 = 0; o1 < 16; ++o1) {
      if (z1 & o1) continue;
      for (uint32_t z2 = 0; z2 < 16; ++z2)
        for (uint32_t o2 = 0; o2 < 16; ++o2) {
          if (z2 & o2) continue;
          for (uint32_t e = 0; e < 16; ++e) {
            bool some = false, every = true;
            for (uint32_t x = 0; x < 16; ++x) {
              if ((x & z1) || (~x & o1 & 15)) continue;
              for (uint32_t y = 0; y < 16; ++y) {
                if ((y & z2) || (~y & o2 & 15)) continue;
                const bool hit = ((x + y) & 15) == e;
                some |= hit;
                every &= hit;
              }
            }
            const int want = every ? 1 : some ? 0 : -1;
            ASSERT_EQ(armir_ConditionImplies(z1, o1, z2, o2, e), want) << z1 << " " << o1 << " " << z2 << " " << o2 << " " << e;
          }
        }
    }
}

// Literal facts and the named cases: an add of two unknown registers knows nothing; add x, #1
// with x's two low bits zero; a 32-bit mov of -1.
TEST_F(KnownBitsTest, NamedForwardCases) {
  armopt_BitKnown rec{};
  armopt_Bits out;
  uint32_t index;
  armir_Oper* add = Op(n_, ARMIR_OP_ADD, {V(1), V(2)}, {V(3)});
  EXPECT_TRUE(!armopt_BitsTransfer(&region_, add, &rec, &out, &index) || (out.z_ | out.o_) == 0);
  armir_Oper* inc = Op(n_, ARMIR_OP_ADD, {V(1), L(1)}, {V(3)});
  rec.src_[0] = {3, 0, 0};
  rec.src_[1] = armopt_BitsOfConstant(1);
  ASSERT_TRUE(armopt_BitsTransfer(&region_, inc, &rec, &out, &index));
  EXPECT_EQ(out.o_ & 3, 1u);
  EXPECT_EQ(out.z_ & 3, 2u);
  armir_Oper* mov = Op(n_, ARMIR_OP_MOV, {L(kAll)}, {V(3)});
  mov->setAttrs(mov->attrs() | ARMIR_ATTR_T32);
  rec.src_[0] = armopt_BitsOfConstant(kAll);
  ASSERT_TRUE(armopt_BitsTransfer(&region_, mov, &rec, &out, &index));
  EXPECT_EQ(out.o_, 0xFFFFFFFFu);
  EXPECT_EQ(out.z_, ~uint64_t(0xFFFFFFFFu));
  EXPECT_EQ(armopt_BitsOfConstant(0xFFFFFFFFFFFF8000ull).s_, 0xFFFFFFFFFFFF8000ull);
}

// Accesses on one base: the relation codes, and the offset edit of an add or sub.
TEST_F(KnownBitsTest, AccessRangesCompareAndOffsetsAdjust) {
  armir_Oper* base = Op(n_, ARMIR_OP_MOV, {L(0x1000)}, {V(1)});
  auto access = [&](uint32_t opcode, uint64_t off, uint32_t log2Size) {
    armir_Oper* o;
    if (opcode == ARMIR_OP_LDR) o = Op(n_, opcode, {V(1), L(off)}, {V(5)});
    else if (opcode == ARMIR_OP_STRDB) o = Op(n_, opcode, {V(1), L(off), V(6)}, {V(1)});
    else if (opcode == ARMIR_OP_STP) o = Op(n_, opcode, {V(1), L(off), V(6), V(7)}, {});
    else o = Op(n_, opcode, {V(1), L(off), V(6)}, {});
    o->setAttrs(o->attrs() | ARMIR_ATTR_HAS_MEMSIZE | (uint64_t(log2Size) << ARMIR_ATTR_MEMSIZE_SHIFT));
    armir_Region::linkUse(o->src1(), base);
    return o;
  };
  struct Case {
    uint32_t opA; uint64_t offA; uint32_t sizeA;
    uint32_t opB; uint64_t offB; uint32_t sizeB;
    int want;
  };
  const Case cases[] = {
      {ARMIR_OP_STR, 8, 3, ARMIR_OP_STR, 12, 3, ARMOPT_ACCESS_OVERLAP},
      {ARMIR_OP_STR, 8, 3, ARMIR_OP_STRDB, 8, 3, ARMOPT_ACCESS_DISJOINT},
      {ARMIR_OP_LDR, 8, 3, ARMIR_OP_STP, 0, 3, ARMOPT_ACCESS_B_CONTAINS_A},
      {ARMIR_OP_STP, 0, 3, ARMIR_OP_LDR, 8, 3, ARMOPT_ACCESS_A_CONTAINS_B},
      {ARMIR_OP_LDR, 16, 3, ARMIR_OP_STR, 16, 3, ARMOPT_ACCESS_SAME},
      {ARMIR_OP_LDR, 16, 2, ARMIR_OP_STR, 20, 2, ARMOPT_ACCESS_DISJOINT},
  };
  for (const Case& c : cases) {
    armir_Oper* a = access(c.opA, c.offA, c.sizeA);
    armir_Oper* b = access(c.opB, c.offB, c.sizeB);
    EXPECT_EQ(armopt_MempCompareAccesses(&region_, a, b), c.want) << OperLine(a) << " / " << OperLine(b);
  }
  // Another definition of the base: not comparable.
  armir_Oper* other = Op(n_, ARMIR_OP_MOV, {L(0x1000)}, {V(1)});
  armir_Oper* a = access(ARMIR_OP_STR, 8, 3);
  armir_Oper* b = access(ARMIR_OP_STR, 8, 3);
  armir_Region::unlinkUse(b->src1());
  armir_Region::linkUse(b->src1(), other);
  EXPECT_EQ(armopt_MempCompareAccesses(&region_, a, b), ARMOPT_ACCESS_UNRELATED);

  armopt_AccessClass cls;
  ASSERT_TRUE(armopt_MempClassifyAccess(&region_, access(ARMIR_OP_STRDB, 8, 3), &cls));
  EXPECT_EQ(cls.kind_, 1u);
  EXPECT_EQ(cls.offset_, -8);
  EXPECT_EQ(cls.change_, -8);
  EXPECT_EQ(cls.plainOpcode_, uint32_t(ARMIR_OP_STR));
  EXPECT_FALSE(armopt_MempClassifyAccess(&region_, access(ARMIR_OP_STR, 8, 3), &cls));

  struct Adjust {
    uint32_t opcode; uint64_t k; int64_t delta; const char* want;
  };
  const Adjust adjusts[] = {
      {ARMIR_OP_SUB, 8, 16, "add V2 <- V1 #0x8"},
      {ARMIR_OP_ADD, 8, -16, "sub V2 <- V1 #0x8"},
      {ARMIR_OP_ADD, 8, 16, "add V2 <- V1 #0x18"},
      {ARMIR_OP_SUB, 24, 24, "add V2 <- V1 #0x0"},
  };
  for (const Adjust& c : adjusts) {
    armir_Oper* o = Op(n_, c.opcode, {V(1), L(c.k)}, {V(2)});
    armopt_MempAdjustOffset(&region_, o, c.delta);
    EXPECT_EQ(OperLine(o), c.want);
  }
  // The base change that an exit must still apply goes into its compensation code.
  armir_Oper* exit = Op(n_, ARMIR_OP_MEXIT, {L(0)}, {});
  armopt_MempAppendToCc(&region_, exit, V(1), base, -24);
  ASSERT_NE(exit->compCode_, nullptr);
  ASSERT_NE(exit->compCode_->code_, nullptr);
  EXPECT_EQ(exit->compCode_->code_->opcode_, uint32_t(ARMIR_OP_SUB));
  Check();
}

}  // namespace
