#include "optimizer/passes/armopt_flagsexpand.h"

#include "ir/msem_calcflags.h"
#include "ir/msem_macrocall_desc.h"
#include "ir/qir_tables.h"
#include "mapper/qbarm_condmap.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/driver/zor_opt_tables.h"

namespace {

// A byte that alone holds a condition is the one flag the condition reads, and the
// condition is true when it is 1 (the even, non-negated member of its pair).
constexpr bool FlagByteTableAgrees() {
  for (uint32_t x = 0; x < kQirCondCount; ++x) {
    const uint32_t byte = kX86CondFlagByte[x];
    if (byte == 7) continue;
    if (x > QIR_COND_P_X86 || (x & 1) != 0 || kQirConds[x].reads_ != 1u << byte) return false;
  }
  return true;
}
static_assert(FlagByteTableAgrees());

constexpr uint32_t kFlagByteCf = 0, kFlagByteAc = 1, kFlagByteZf = 2, kFlagByteSf = 3, kFlagByteOf = 4,
                   kFlagBytePf = 5;
constexpr uint32_t kMaterialiseBase = kMsemMcallMaterialiserBase;  // + K: kind K by mask
constexpr uint32_t kNoCond = kArmoptNoHostCond;

armir_Reg Flags() { return armir_MakeReg(ARMIR_REG_FLAGS, 0); }
armir_Reg QG(uint32_t n) { return armir_MakeReg(ARMIR_REG_QG, n); }
armir_Reg R(uint32_t n) { return armir_MakeReg(ARMIR_REG_R, n); }

armir_OperAttrs Width(bool is64) { return is64 ? gArmirDefaultAttrs : gArmirDefaultAttrs | ARMIR_ATTR_T32; }
armir_OperAttrs WithCond(armir_OperAttrs a, uint32_t cond) {
  a &= ~(armir_OperAttrs(15) << ARMIR_ATTR_COND_SHIFT);
  return a | ARMIR_ATTR_HAS_COND | (armir_OperAttrs(cond & 15) << ARMIR_ATTR_COND_SHIFT);
}
uint32_t CondOf(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_COND_SHIFT) & 15; }

// The operand size in bytes of a kind that comes in runs of 8-, 16-, 32- and 64-bit members
// starting at `first`.
uint32_t RunSize(uint32_t kind, uint32_t first) { return 1u << (kind - first); }

bool InRun(uint32_t kind, uint32_t first, uint32_t count = 4) { return kind >= first && kind < first + count; }

armir_Oper* Mov(armir_Region* r, armir_Reg src, armir_Reg dst, armir_Oper* before, armir_OperAttrs a = gArmirDefaultAttrs) {
  if (armir_IsCounted(dst)) r->regs_.makePresent(dst);
  return r->createOperN(ARMIR_OP_MOV, a, &src, 1, &dst, 1, before);
}

// A register holding the value: literals go through a new V first, for the positions that
// take registers only.
armir_Reg InReg(armir_Region* r, armir_Reg v, armir_Oper* before) {
  if (!armir_IsLiteral(v)) return v;
  const armir_Reg t = r->newVReg();
  Mov(r, v, t, before);
  return t;
}

uint32_t Map0(uint32_t x) { return uint32_t(qbarm_MapX86Condition(x, false)); }
uint32_t Map1(uint32_t x) { return uint32_t(qbarm_MapX86Condition(x, true)); }

}  // namespace

// ---- Emitters ---------------------------------------------------------------------------

armir_Reg armopt_LoadFlagByte(armir_Region* region, uint32_t n, armir_Oper* before) {
  region->regs_.makePresent(kArmirR31);
  const armir_Reg v = region->newVReg();
  region->createHostLoad(kArmirFrameFlagBytes + n, v, 1, before);
  return v;
}

void armopt_EmitFlagByteTest(armir_Region* region, uint32_t n, armir_Oper* before) {
  const armir_Reg v = armopt_LoadFlagByte(region, n, before);
  const armir_Reg s[2] = {v, region->makeLiteral(1)};
  const armir_Reg fl = Flags();
  region->createOperN(ARMIR_OP_CMP, gArmirDefaultAttrs, s, 2, &fl, 1, before);
}

void armopt_EmitFlagBytesCompare(armir_Region* region, uint32_t a, uint32_t b, uint32_t opcode,
                                 armir_Oper* before) {
  const armir_Reg s[2] = {armopt_LoadFlagByte(region, a, before), armopt_LoadFlagByte(region, b, before)};
  const armir_Reg fl = Flags();
  region->createOperN(opcode, gArmirDefaultAttrs, s, 2, &fl, 1, before);
}

armir_Oper* armopt_EmitOpRegImm(armir_Region* region, uint32_t opcode, bool is64, armir_Reg reg,
                                uint64_t value, armir_Reg dst, armir_Oper* before) {
  const armir_Reg s[2] = {reg, region->makeLiteral(value)};
  return region->createOperN(opcode, Width(is64), s, 2, &dst, 1, before);
}

armir_Oper* armopt_EmitOpRegReg(armir_Region* region, uint32_t opcode, bool is64, armir_Reg a,
                                armir_Reg b, armir_Reg dst, armir_Oper* before) {
  const armir_Reg s[2] = {a, b};
  return region->createOperN(opcode, Width(is64), s, 2, &dst, 1, before);
}

armir_Oper* armopt_EmitCselOneZero(armir_Region* region, uint32_t hostCond, armir_Reg dst,
                                   armir_Oper* before) {
  const armir_Reg s[3] = {region->makeLiteral(1), region->makeLiteral(0), Flags()};
  return region->createOperN(ARMIR_OP_CSEL, WithCond(gArmirDefaultAttrs, hostCond), s, 3, &dst, 1, before);
}

void armopt_EmitSizedCompare(armir_Region* region, uint32_t opcode, uint32_t size, armir_Reg a,
                             armir_Reg b, uint32_t hostCond, armir_Oper* before) {
  if (size < 4) {
    // Narrow operands compare as 32-bit values widened the way the condition needs them.
    a = region->createExtendOrShiftUp(opcode, size, InReg(region, a, before), hostCond, before);
    b = region->createExtendOrShiftUp(opcode, size, InReg(region, b, before), hostCond, before);
  }
  const armir_Reg s[2] = {a, b};
  const armir_Reg fl = Flags();
  region->createOperN(opcode, Width(size == 8), s, 2, &fl, 1, before);
}

void armopt_EmitResultTest(armir_Region* region, uint32_t cond, uint32_t size, armir_Reg reg,
                           uint32_t hostCond, armir_Oper* before) {
  const armir_Reg fl = Flags();
  if (cond == QIR_COND_P_X86 || cond == QIR_COND_NP_X86) {
    // PF is the even parity of the low byte: fold its eight bits into bit 0.
    const armir_Reg t = region->newVReg();
    const uint32_t amounts[3] = {4, 2, 1};
    armir_Reg src = reg;
    for (uint32_t amount : amounts) {
      const armir_Reg s[3] = {src, src, region->makeLiteral(amount)};
      const armir_OperAttrs lsr = gArmirDefaultAttrs | ARMIR_ATTR_T32 | ARMIR_ATTR_SHIFTED |
                                  (armir_OperAttrs(1) << ARMIR_ATTR_SHIFT_SHIFT);
      region->createOperN(ARMIR_OP_XOR, lsr, s, 3, &t, 1, before);
      src = t;
    }
    const armir_Reg s[2] = {t, region->makeLiteral(1)};
    region->createOperN(ARMIR_OP_TST, gArmirDefaultAttrs | ARMIR_ATTR_T32, s, 2, &fl, 1, before);
    return;
  }
  armir_Reg v = reg;
  if (size < 4) v = region->createExtendOrShiftUp(ARMIR_OP_CMP, size, InReg(region, reg, before), hostCond, before);
  const armir_Reg s[2] = {v, region->makeLiteral(0)};
  region->createOperN(ARMIR_OP_CMP, Width(size == 8), s, 2, &fl, 1, before);
}

armir_Oper* armopt_EmitCondCompare(armir_Region* region, uint32_t opcode, bool is64,
                                   uint32_t hostCond, armir_Reg a, armir_Reg b, uint32_t nzcv,
                                   armir_Oper* before) {
  const armir_Reg s[4] = {a, b, region->makeLiteral(nzcv), Flags()};
  const armir_Reg fl = Flags();
  return region->createOperN(opcode, WithCond(Width(is64), hostCond), s, 4, &fl, 1, before);
}

// ---- Lazy operands ------------------------------------------------------------------------

uint32_t armopt_LazyFlagOperandRegs(armir_Region* region, uint32_t state, uint32_t kind, armir_Reg out[2]) {
  const uint32_t n = kind < kQirOcpCount && kQirOcpDescs[kind].operands_ >= 2 ? 2 : 1;
  if (state == ARMOPT_GF_LAZY_REGS) {
    for (uint32_t i = 0; i < n; ++i)
      if (region->lazyFlagRegs_[i] == 0) region->lazyFlagRegs_[i] = region->newVReg();
    out[0] = region->lazyFlagRegs_[0];
    out[1] = n == 2 ? region->lazyFlagRegs_[1] : region->makeLiteral(0);
  } else {
    out[0] = QG(QIR_QG_FLAGS_ARG1);
    region->regs_.makePresent(out[0]);
    out[1] = region->makeLiteral(0);
    if (n == 2) {
      out[1] = QG(QIR_QG_FLAGS_ARG2);
      region->regs_.makePresent(out[1]);
    }
  }
  return n;
}

// ---- Host conditions from lazy operands ----------------------------------------------------

uint32_t armopt_ChooseHostCondition(uint32_t x, uint32_t kind, int64_t count, bool emit,
                                    const armir_Reg operands[2], armir_Region* region,
                                    armir_Oper* before) {
  if (x >= kQirCondCount || kind >= kQirOcpCount) return kNoCond;
  const armir_Reg p0 = operands[0], p1 = operands[1];
  uint32_t code = kNoCond;
  // Rules that test the result (the first lazy operand) against zero, at the kind's size.
  auto resultTest = [&](uint32_t c, uint32_t size, armir_Reg value) {
    if (emit && c != kNoCond) armopt_EmitResultTest(region, x, size, value, c, before);
    return c;
  };
  if (InRun(kind, QIR_OCP_ADD8) || InRun(kind, QIR_OCP_SUB8)) {
    const bool add = InRun(kind, QIR_OCP_ADD8);
    const uint32_t size = RunSize(kind, add ? QIR_OCP_ADD8 : QIR_OCP_SUB8);
    code = Map0(x);
    if (code != kNoCond) return resultTest(code, size, p0);
    code = add ? kFlagsCondAfterAdd[x] : kFlagsCondAfterSub[x];
    if (code != kNoCond && emit) {
      // The result and the second operand give back the first operand: a = r - b for an
      // addition, a = r + b for a subtraction; then the host compares a with b.
      const armir_Reg t = region->newVReg();
      armopt_EmitOpRegReg(region, add ? ARMIR_OP_SUB : ARMIR_OP_ADD, size == 8, p0, InReg(region, p1, before), t, before);
      armopt_EmitSizedCompare(region, add ? ARMIR_OP_CMN : ARMIR_OP_CMP, size, t, p1, code, before);
    }
    return code;
  }
  if (InRun(kind, QIR_OCP_LOGIC8)) return resultTest(Map1(x), RunSize(kind, QIR_OCP_LOGIC8), p0);
  if (InRun(kind, QIR_OCP_CMP8)) {
    code = kFlagsCondAfterSub[x];
    if (code != kNoCond && emit)
      armopt_EmitSizedCompare(region, ARMIR_OP_CMP, RunSize(kind, QIR_OCP_CMP8), p0, p1, code, before);
    return code;
  }
  if (InRun(kind, QIR_OCP_TEST8)) {
    const uint32_t size = RunSize(kind, QIR_OCP_TEST8);
    code = kFlagsCondAfterTest[x];
    if (code != kNoCond) {
      if (emit) armopt_EmitSizedCompare(region, ARMIR_OP_TST, size, p0, p1, code, before);
      return code;
    }
    code = Map1(x);
    if (code != kNoCond && emit) {
      const armir_Reg t = region->newVReg();
      armopt_EmitOpRegReg(region, ARMIR_OP_AND, size == 8, p0, InReg(region, p1, before), t, before);
      armopt_EmitResultTest(region, x, size, t, code, before);
    }
    return code;
  }
  const bool sar = kind == QIR_OCP_X86_SAR32 || kind == QIR_OCP_X86_SAR64;
  const bool shl = kind == QIR_OCP_X86_SHL32 || kind == QIR_OCP_X86_SHL64;
  const bool shr = kind == QIR_OCP_X86_SHR32 || kind == QIR_OCP_X86_SHR64;
  if (sar || shl || shr) {
    const bool is64 = kind == QIR_OCP_X86_SAR64 || kind == QIR_OCP_X86_SHL64 || kind == QIR_OCP_X86_SHR64;
    const uint32_t width = is64 ? 64 : 32;
    if (count < 0) return kNoCond;
    // The guest masks the count as the instruction does; a masked count of 0 leaves every
    // flag as it was, which no test of the operand can tell.
    const uint32_t n = uint32_t(count) & (width - 1);
    if (n == 0) return kNoCond;
    if (x == QIR_COND_Z_X86 || x == QIR_COND_NZ_X86) {
      if (emit) {
        const armir_Reg t = region->newVReg();
        armopt_EmitOpRegImm(region, shl ? ARMIR_OP_LSL : shr ? ARMIR_OP_LSR : ARMIR_OP_ASR, is64, p0, n, t, before);
        const armir_Reg s[2] = {t, region->makeLiteral(0)};
        const armir_Reg fl = Flags();
        region->createOperN(ARMIR_OP_CMP, Width(is64), s, 2, &fl, 1, before);
      }
      return x == QIR_COND_Z_X86 ? ARMIR_EQ : ARMIR_NE;
    }
    if (x == QIR_COND_C_X86 || x == QIR_COND_NC_X86) {
      if (emit) {
        // CF is the last bit shifted out.
        const uint64_t mask = shl ? (uint64_t(1) << (width - 1)) >> (n - 1) : uint64_t(1) << (n - 1);
        const armir_Reg s[2] = {p0, region->makeLiteral(mask)};
        const armir_Reg fl = Flags();
        region->createOperN(ARMIR_OP_TST, Width(is64), s, 2, &fl, 1, before);
      }
      return x == QIR_COND_C_X86 ? ARMIR_NE : ARMIR_EQ;
    }
    return kNoCond;
  }
  if (InRun(kind, QIR_OCP_X86_ADC8) || InRun(kind, QIR_OCP_X86_SBB8) || InRun(kind, QIR_OCP_X86_INC8) ||
      kind == QIR_OCP_X86_DEC8 || kind == QIR_OCP_X86_DEC16) {
    const uint32_t first = InRun(kind, QIR_OCP_X86_ADC8)   ? QIR_OCP_X86_ADC8
                           : InRun(kind, QIR_OCP_X86_SBB8) ? QIR_OCP_X86_SBB8
                           : InRun(kind, QIR_OCP_X86_INC8) ? QIR_OCP_X86_INC8
                                                           : QIR_OCP_X86_DEC8;
    return resultTest(Map0(x), RunSize(kind, first), p0);
  }
  if (kind == QIR_OCP_X86_DEC32 || kind == QIR_OCP_X86_DEC64) {
    const uint32_t size = RunSize(kind, QIR_OCP_X86_DEC8);
    code = Map0(x);
    if (code != kNoCond) return resultTest(code, size, p0);
    code = kFlagsCondAfterSub[x];
    // dec leaves CF alone: no compare can stand for a condition that reads it.
    if (code == kNoCond || (kQirConds[x].reads_ & QIR_FLAG_XC) != 0) return kNoCond;
    if (emit) {
      const armir_Reg t = region->newVReg();
      armopt_EmitOpRegImm(region, ARMIR_OP_ADD, size == 8, p0, 1, t, before);
      armopt_EmitSizedCompare(region, ARMIR_OP_CMP, size, t, region->makeLiteral(1), code, before);
    }
    return code;
  }
  if (InRun(kind, QIR_OCP_X86_BSX8)) {
    if (x != QIR_COND_Z_X86 && x != QIR_COND_NZ_X86) return kNoCond;
    resultTest(x == QIR_COND_Z_X86 ? ARMIR_EQ : ARMIR_NE, RunSize(kind, QIR_OCP_X86_BSX8), p0);
    return x == QIR_COND_Z_X86 ? ARMIR_EQ : ARMIR_NE;
  }
  if (kind == QIR_OCP_FCMP) {
    // Bit k of the operand holds the truth of condition 2k.
    if (emit) {
      const armir_Reg s[2] = {p0, region->makeLiteral(uint64_t(1) << (x >> 1))};
      const armir_Reg fl = Flags();
      region->createOperN(ARMIR_OP_TST, gArmirDefaultAttrs | ARMIR_ATTR_T32, s, 2, &fl, 1, before);
    }
    return (x & 1) == 0 ? ARMIR_NE : ARMIR_EQ;
  }
  return kNoCond;
}

// ---- Flags into their bytes ---------------------------------------------------------------

namespace {

int64_t ShiftCount(const armir_Region* r, const armir_Oper* g, uint32_t kind) {
  if (kind < QIR_OCP_X86_SAR8 || kind > QIR_OCP_X86_SHD64) return -1;
  const armir_Opnd* c = g->src3();
  return c && armir_IsLiteral(c->reg_) ? int64_t(r->literalOf(c->reg_)) : -1;
}

}  // namespace

bool armopt_ExpandFlagToByte(uint32_t x, bool emit, armir_Region* region, armir_Oper* g) {
  const uint32_t kind = uint32_t(region->literalOf(g->src1()->reg_));
  const armir_Reg first = g->src2()->reg_, second = g->src3()->reg_;
  const uint32_t byte = kX86CondFlagByte[x];
  const bool cf = x == QIR_COND_C_X86;
  const armir_OperAttrs t32 = gArmirDefaultAttrs | ARMIR_ATTR_T32;
  region->regs_.makePresent(kArmirR31);
  auto store = [&](armir_Reg f) { region->createHostFlagStore(byte, f, g); };
  if (cf && (InRun(kind, QIR_OCP_LOGIC8) || InRun(kind, QIR_OCP_TEST8))) {
    // Logical operations clear CF.
    if (emit) {
      const armir_Reg f = region->newVReg();
      Mov(region, region->makeLiteral(0), f, g);
      store(f);
    }
    return true;
  }
  if (cf && (kind == QIR_OCP_X86_ADC32 || kind == QIR_OCP_X86_ADC64 || kind == QIR_OCP_X86_SBB32 ||
             kind == QIR_OCP_X86_SBB64)) {
    if (!emit) return true;
    const bool adc = kind == QIR_OCP_X86_ADC32 || kind == QIR_OCP_X86_ADC64;
    const bool is64 = kind == QIR_OCP_X86_ADC64 || kind == QIR_OCP_X86_SBB64;
    const armir_Reg a = region->newVReg(), b = region->newVReg(), t = region->newVReg(), f = region->newVReg();
    Mov(region, first, a, g);
    Mov(region, second, b, g);
    const armir_Reg cin = armopt_LoadFlagByte(region, kFlagByteCf, g);
    // adc: r = x + y + cin; with a = r and b = y, t = a - b = x + cin. The carry out is
    // a < b (the sum wrapped past y), or with a >= b a carry-in that made t wrap to 0.
    // sbb: r = x - y - cin; t = a + b = x - cin, and the borrow is a + b carrying out, or
    // without that carry the carry-in borrowing from t (t + cin carries out).
    const armir_Reg fl = Flags();
    armopt_EmitOpRegReg(region, adc ? ARMIR_OP_SUB : ARMIR_OP_ADD, is64, a, b, t, g);
    const armir_Reg s[2] = {a, b};
    region->createOperN(adc ? ARMIR_OP_CMP : ARMIR_OP_CMN, Width(is64), s, 2, &fl, 1, g);
    armopt_EmitCondCompare(region, adc ? ARMIR_OP_CCMP : ARMIR_OP_CCMN, is64, adc ? ARMIR_CS : ARMIR_CC, t, cin,
                           adc ? 0 : kArmirNzcvC, g);
    armopt_EmitCselOneZero(region, adc ? ARMIR_CC : ARMIR_CS, f, g);
    store(f);
    return true;
  }
  if (kind == QIR_OCP_FCMP) {
    if (!emit) return true;
    // The fcmp operand holds CF in bit 3 and ZF in bit 0.
    const armir_Reg a = region->newVReg(), t = region->newVReg(), f = region->newVReg();
    Mov(region, first, a, g);
    armopt_EmitOpRegImm(region, ARMIR_OP_LSR, false, a, cf ? 3 : 0, t, g);
    armopt_EmitOpRegImm(region, ARMIR_OP_AND, false, t, 1, f, g);
    store(f);
    return true;
  }
  if (kind == QIR_OCP_X86_PTEST) {
    if (!emit) return true;
    const armir_Reg f = region->newVReg();
    const armir_Reg s[2] = {InReg(region, cf ? second : first, g), region->makeLiteral(1)};
    region->createOperN(ARMIR_OP_AND, t32, s, 2, &f, 1, g);
    store(f);
    return true;
  }
  const int64_t count = ShiftCount(region, g, kind);
  const bool left = kind == QIR_OCP_X86_SHL32 || kind == QIR_OCP_X86_SHL64;
  const bool right = kind == QIR_OCP_X86_SHR32 || kind == QIR_OCP_X86_SHR64 || kind == QIR_OCP_X86_SAR32 ||
                     kind == QIR_OCP_X86_SAR64;
  if (cf && (left || right) && count < 0) {
    // A count from a register: CF is the last bit shifted out, and a masked count of 0
    // leaves the byte as it was (it holds the flag of the state before the shift). The shift
    // by n - 1 brings that bit to the top (left) or to bit 0 (right); n = 0 shifts by the
    // wrapped amount, whose bit the select drops.
    if (!emit) return true;
    const bool is64 = kind == QIR_OCP_X86_SHL64 || kind == QIR_OCP_X86_SHR64 || kind == QIR_OCP_X86_SAR64;
    const uint32_t width = is64 ? 64 : 32;
    const armir_Reg n = region->newVReg(), m = region->newVReg(), u = region->newVReg(), b = region->newVReg();
    armopt_EmitOpRegImm(region, ARMIR_OP_AND, false, InReg(region, second, g), width - 1, n, g);
    armopt_EmitOpRegImm(region, ARMIR_OP_SUB, false, n, 1, m, g);
    armopt_EmitOpRegReg(region, left ? ARMIR_OP_LSL : ARMIR_OP_LSR, is64, InReg(region, first, g), m, u, g);
    if (left) armopt_EmitOpRegImm(region, ARMIR_OP_LSR, is64, u, width - 1, b, g);
    else armopt_EmitOpRegImm(region, ARMIR_OP_AND, false, u, 1, b, g);
    const armir_Reg old = armopt_LoadFlagByte(region, kFlagByteCf, g);
    const armir_Reg s[2] = {n, region->makeLiteral(0)};
    const armir_Reg fl = Flags();
    region->createOperN(ARMIR_OP_CMP, t32, s, 2, &fl, 1, g);
    const armir_Reg f = region->newVReg();
    const armir_Reg sel[3] = {old, b, Flags()};
    region->createOperN(ARMIR_OP_CSEL, WithCond(gArmirDefaultAttrs, ARMIR_EQ), sel, 3, &f, 1, g);
    store(f);
    return true;
  }
  armir_Reg none[2] = {region->makeLiteral(0), region->makeLiteral(0)};
  if (armopt_ChooseHostCondition(x, kind, count, false, none, region, g) == kNoCond) return false;
  if (!emit) return true;
  const armir_Reg ops[2] = {region->newVReg(), region->newVReg()};
  Mov(region, first, ops[0], g);
  Mov(region, second, ops[1], g);
  const uint32_t code = armopt_ChooseHostCondition(x, kind, count, true, ops, region, g);
  const armir_Reg f = region->newVReg();
  armopt_EmitCselOneZero(region, code, f, g);
  store(f);
  return true;
}

// ---- The stage ------------------------------------------------------------------------------

namespace {

struct Expander {
  armir_Region* r_;
  bool poll_ = false;

  armir_Oper* ResetLazyKind(armir_Oper* before, uint64_t guestAddr) {
    armir_Oper* m = Mov(r_, r_->makeLiteral(0), QG(QIR_QG_FLAGS_OPCODE), before);
    m->guestAddr_ = guestAddr;
    return m;
  }

  // The kind's materialising macrocall with the lazy operands and the mask.
  void CallMaterialiser(armir_Oper* g, uint32_t kind) {
    const uint32_t number = kMaterialiseBase + kind;
    const msem_MacrocallDesc& d = kMacrocallDescs[number];
    const armir_Reg args[3] = {g->src2()->reg_, g->src3()->reg_, g->src3()->next_->reg_};
    const uint32_t n = d.argCount_ < 3 ? d.argCount_ : 3;
    for (uint32_t i = 0; i < n; ++i) Mov(r_, args[i], R(i), g)->guestAddr_ = g->guestAddr_;
    armir_Oper* call = r_->createMcall(number, g);
    call->guestAddr_ = g->guestAddr_;
    poll_ = true;
  }

  void CalcgfMaterialised(armir_Oper* g) {
    const uint32_t kind = uint32_t(r_->literalOf(g->src1()->reg_));
    const uint64_t mask = r_->literalOf(g->src3()->next_->reg_);
    // The runtime has no routine for these kinds (its materialiser stops the program): no
    // translation may call it.
    if (kind >= kQirOcpCount || kind == QIR_OCP_MUL32 || kind == QIR_OCP_MUL64) {
      armir_GiveUpRegion("flags_expand: flag kind without a routine");
    }
    bool done = false;
    if (kind == QIR_OCP_SETFLAG && armir_IsLiteral(g->src2()->reg_) && r_->literalOf(g->src2()->reg_) < kQirFlagBitCount) {
      const armir_Reg v = r_->newVReg();
      Mov(r_, g->src3()->reg_, v, g);
      r_->regs_.makePresent(kArmirR31);
      r_->createHostFlagStore(uint32_t(r_->literalOf(g->src2()->reg_)), v, g);
      done = true;
    } else if (mask == QIR_FLAG_Z) {
      done = armopt_ExpandFlagToByte(QIR_COND_Z_X86, true, r_, g);
    } else if (mask == (QIR_FLAG_Z | QIR_FLAG_XC)) {
      if (armopt_ExpandFlagToByte(QIR_COND_C_X86, false, r_, g) && armopt_ExpandFlagToByte(QIR_COND_Z_X86, true, r_, g))
        done = armopt_ExpandFlagToByte(QIR_COND_C_X86, true, r_, g);
    } else if (mask == QIR_FLAG_XC) {
      done = armopt_ExpandFlagToByte(QIR_COND_C_X86, true, r_, g);
    }
    if (!done && kind != QIR_OCP_INOCP) CallMaterialiser(g, kind);
    ResetLazyKind(g, g->guestAddr_);
  }

  void CalcgfLazy(armir_Oper* g, uint32_t state) {
    const uint32_t kind = uint32_t(r_->literalOf(g->src1()->reg_));
    armir_Reg regs[2];
    const uint32_t n = armopt_LazyFlagOperandRegs(r_, state, kind, regs);
    Mov(r_, g->src2()->reg_, regs[0], g)->guestAddr_ = g->guestAddr_;
    if (n == 2) Mov(r_, g->src3()->reg_, regs[1], g)->guestAddr_ = g->guestAddr_;
    if (state == ARMOPT_GF_LAZY_STATE)
      Mov(r_, r_->makeLiteral(kind), QG(QIR_QG_FLAGS_OPCODE), g)->guestAddr_ = g->guestAddr_;
  }

  // Sets the next oper's condition.
  static void SetNextCond(armir_Oper* g, uint32_t code) {
    if (armir_Oper* next = g->next_) next->setAttrs(WithCond(next->attrs(), code));
  }

  void Gf2zfLazy(armir_Oper* g, uint32_t state) {
    const uint32_t x = uint32_t(r_->literalOf(g->src1()->reg_));
    const uint32_t kind = uint32_t(r_->literalOf(g->src2()->reg_));
    int64_t count = -1;
    if (kind >= QIR_OCP_X86_SAR8 && kind <= QIR_OCP_X86_SHD64) {
      const armir_Opnd* c = g->src3();
      if (c && armir_IsLiteral(c->reg_)) count = int64_t(r_->literalOf(c->reg_));
    }
    armir_Reg regs[2];
    armopt_LazyFlagOperandRegs(r_, state, kind, regs);
    const uint32_t code = armopt_ChooseHostCondition(x, kind, count, true, regs, r_, g);
    // Flag optimisation makes a read lazy only where a host condition exists; without one
    // the reader would test whatever the host flags held.
    if (code == kNoCond) {
      armir_GiveUpRegion("flags_expand: lazy condition without a host condition");
    }
    SetNextCond(g, code);
  }

  // Returns the oper to visit next when the gf2zf took its reader with it; null otherwise.
  armir_Oper* Gf2zfMaterialised(armir_Oper* g) {
    const uint32_t x = uint32_t(r_->literalOf(g->src1()->reg_));
    armir_Oper* next = g->next_;
    if (next && next->opcode_ == ARMIR_OP_CSEL && armir_IsZeroOneSelect(r_, next) && CondOf(next) == ARMIR_EQ &&
        x <= QIR_COND_P_X86 && kX86CondFlagByte[x] != 7 && next->firstDef()) {
      // The select of 1 and 0 is the flag byte itself.
      const armir_Reg v = armopt_LoadFlagByte(r_, kX86CondFlagByte[x], g);
      Mov(r_, v, next->firstDef()->reg_, g)->guestAddr_ = next->guestAddr_;
      armir_Oper* after = next->next_;
      r_->deleteOper(next);
      return after;
    }
    uint32_t code = ARMIR_EQ;
    switch (x) {
      case QIR_COND_Z_X86: case QIR_COND_EQ_ARM: armopt_EmitFlagByteTest(r_, kFlagByteZf, g); break;
      case QIR_COND_NZ_X86: case QIR_COND_NE_ARM: armopt_EmitFlagByteTest(r_, kFlagByteZf, g); code = ARMIR_NE; break;
      case QIR_COND_O_X86: case QIR_COND_VS_ARM: armopt_EmitFlagByteTest(r_, kFlagByteOf, g); break;
      case QIR_COND_NO_X86: case QIR_COND_VC_ARM: armopt_EmitFlagByteTest(r_, kFlagByteOf, g); code = ARMIR_NE; break;
      case QIR_COND_S_X86: case QIR_COND_MI_ARM: armopt_EmitFlagByteTest(r_, kFlagByteSf, g); break;
      case QIR_COND_NS_X86: case QIR_COND_PL_ARM: armopt_EmitFlagByteTest(r_, kFlagByteSf, g); code = ARMIR_NE; break;
      case QIR_COND_C_X86: case QIR_COND_NC_X86:
        armopt_EmitFlagByteTest(r_, kFlagByteCf, g);
        code = x == QIR_COND_C_X86 ? ARMIR_EQ : ARMIR_NE;
        break;
      case QIR_COND_A_X86: case QIR_COND_NA_X86:
        // CF + ZF is zero exactly when both are clear.
        armopt_EmitFlagBytesCompare(r_, kFlagByteCf, kFlagByteZf, ARMIR_OP_CMN, g);
        code = x == QIR_COND_A_X86 ? ARMIR_EQ : ARMIR_NE;
        break;
      case QIR_COND_L_X86: case QIR_COND_NL_X86: case QIR_COND_GE_ARM: case QIR_COND_LT_ARM:
        armopt_EmitFlagBytesCompare(r_, kFlagByteSf, kFlagByteOf, ARMIR_OP_CMP, g);
        code = x == QIR_COND_L_X86 || x == QIR_COND_LT_ARM ? ARMIR_NE : ARMIR_EQ;
        break;
      case QIR_COND_G_X86: case QIR_COND_NG_X86: case QIR_COND_GT_ARM: case QIR_COND_LE_ARM: {
        // (SF ^ OF) + ZF is zero exactly when SF = OF and ZF is clear.
        const armir_Reg sf = armopt_LoadFlagByte(r_, kFlagByteSf, g), of = armopt_LoadFlagByte(r_, kFlagByteOf, g);
        const armir_Reg zf = armopt_LoadFlagByte(r_, kFlagByteZf, g), t = r_->newVReg();
        armopt_EmitOpRegReg(r_, ARMIR_OP_XOR, true, sf, of, t, g);
        const armir_Reg s[2] = {t, zf};
        const armir_Reg fl = Flags();
        r_->createOperN(ARMIR_OP_CMN, gArmirDefaultAttrs, s, 2, &fl, 1, g);
        code = x == QIR_COND_G_X86 || x == QIR_COND_GT_ARM ? ARMIR_EQ : ARMIR_NE;
        break;
      }
      case QIR_COND_P_X86: case QIR_COND_NP_X86:
        armopt_EmitFlagByteTest(r_, kFlagBytePf, g);
        code = x == QIR_COND_P_X86 ? ARMIR_EQ : ARMIR_NE;
        break;
      case QIR_COND_CS_ARM: case QIR_COND_CC_ARM:
        armopt_EmitFlagByteTest(r_, kFlagByteAc, g);
        code = x == QIR_COND_CS_ARM ? ARMIR_EQ : ARMIR_NE;
        break;
      case QIR_COND_HI_ARM: case QIR_COND_LS_ARM:
        // Bytes are 0 or 1: the AArch64 carry byte is above the Z byte exactly when the
        // carry is set and Z is clear.
        armopt_EmitFlagBytesCompare(r_, kFlagByteAc, kFlagByteZf, ARMIR_OP_CMP, g);
        code = x == QIR_COND_HI_ARM ? ARMIR_HI : ARMIR_LS;
        break;
      default:
        armir_GiveUpRegion("flags_expand: condition out of range");
    }
    SetNextCond(g, code);
    return nullptr;
  }

  // The opers inserted for a calcgf or gf2zf belong to its guest instruction.
  static void TakeGuestAddr(armir_Oper* from, armir_Oper* to, uint64_t guestAddr) {
    for (armir_Oper* p = from; p && p != to; p = p->next_)
      if (p->guestAddr_ == ~uint64_t(0)) p->guestAddr_ = guestAddr;
  }

  // The literal operands the flag opers are read by: the kind and mask of a calcgf, the
  // condition (and, when lazy, the kind) of a gf2zf.
  static bool WellFormed(const armir_Oper* o) {
    auto lit = [](const armir_Opnd* p) { return p && armir_IsLiteral(p->reg_); };
    if (o->opcode_ == ARMIR_OP_CALCGF) return lit(o->src1()) && o->src2() && o->src3() && lit(o->src3()->next_);
    if (armopt_GfStateOf(o->attrs()) != ARMOPT_GF_MATERIALISED && !lit(o->src2())) return false;
    return lit(o->src1());
  }

  // The oper to visit after o.
  armir_Oper* Visit(armir_Oper* o) {
    if ((o->opcode_ == ARMIR_OP_CALCGF || o->opcode_ == ARMIR_OP_GF2ZF) && !WellFormed(o)) {
      armir_GiveUpRegion("flags_expand: flag oper without its literal operands");
    }
    armir_Oper* next = o->next_;
    armir_Oper* prev = o->prev_;
    switch (o->opcode_) {
      case ARMIR_OP_MCALL: {
        if (!o->src1() || !armir_IsLiteral(o->src1()->reg_)) break;
        const uint64_t number = r_->literalOf(o->src1()->reg_);
        if (number >= uint64_t(kMsemMacrocallCount)) break;
        const msem_MacrocallDesc& d = kMacrocallDescs[number];
        // The routine left the flags materialised in their bytes.
        if (d.flagsWritten_ != 0) ResetLazyKind(o->next_, o->guestAddr_);
        if ((d.category_ & 1) == 0) poll_ = true;
        break;
      }
      case ARMIR_OP_VPI:
        // A signal-poll point serves the macrocall before it that asked for one; the others
        // go, with the compensation code that would have left the region there.
        if (poll_) {
          poll_ = false;
          break;
        }
        r_->deleteCompCode(o);
        r_->deleteOper(o);
        break;
      case ARMIR_OP_CALCGF: {
        const uint32_t state = armopt_GfStateOf(o->attrs());
        if (state == ARMOPT_GF_MATERIALISED) CalcgfMaterialised(o);
        else CalcgfLazy(o, state);
        TakeGuestAddr(prev->next_, o, o->guestAddr_);
        r_->deleteOper(o);
        break;
      }
      case ARMIR_OP_GF2ZF: {
        const uint32_t state = armopt_GfStateOf(o->attrs());
        armir_Oper* resume = nullptr;
        if (state == ARMOPT_GF_MATERIALISED) resume = Gf2zfMaterialised(o);
        else Gf2zfLazy(o, state);
        TakeGuestAddr(prev->next_, o, o->guestAddr_);
        r_->deleteOper(o);
        if (resume) return resume;
        break;
      }
      default:
        break;
    }
    return next;
  }
};

}  // namespace

void armopt_FlagsExpand(armir_Region* region) {
  Expander e{region};
  for (armir_Node* node = region->cfg_.nodesHead_; node; node = node->next_) {
    if (!node->first_ || !node->last_) continue;
    e.poll_ = false;
    for (armir_Oper* o = node->first_->next_; o && o != node->last_;) o = e.Visit(o);
  }
}
