#include "optimizer/armir_query.h"

#include "mapper/qbarm_encode.h"
#include "optimizer/armir_tables.h"

int32_t armopt_EncodeLogicalImm(uint64_t value, bool is64) {
  if (value == 0 || (!is64 && (value >> 32))) return -1;
  return qbarm_EncodeLogicalImm(value, is64);
}

bool armir_MemOffsetFits(int64_t value, uint32_t size, uint32_t opcode) {
  bool aligned = value % int64_t(size) == 0;
  int64_t scaled = value / int64_t(size);
  switch (opcode) {
    case ARMIR_OP_LDP: case ARMIR_OP_LDPIA: case ARMIR_OP_STP: case ARMIR_OP_STPDB:
      return aligned && scaled >= -64 && scaled <= 63;
    default:
      return (aligned && scaled >= 0 && scaled <= 4095) || (value >= -256 && value <= 255);
  }
}

bool armir_ImmFitsFormat(uint32_t opcode, armir_OperAttrs attrs, uint64_t value) {
  uint32_t mask = armir_FormatSrcMask(kArmirOpInfo[opcode].format_, 1);
  bool t32 = (attrs & ARMIR_ATTR_T32) != 0;
  constexpr uint32_t kRuled = ARMIR_IMM_ZERO_REG | ARMIR_IMM_SHIFT | ARMIR_IMM_ARITH12 |
                              ARMIR_IMM_LOGICAL | ARMIR_IMM_MEMOFFSET | 0x40000;
  if (!(mask & kRuled)) {
    if (opcode == ARMIR_OP_MOV || opcode == ARMIR_OP_CSEL) return armir_MovWideCost(value, !t32) == 1;
    return opcode == ARMIR_OP_MFALLBACK;
  }
  if ((mask & ARMIR_IMM_ARITH12) && (value < 4096 || (value < (1u << 24) && !(value & 0xFFF))))
    return true;
  if ((mask & ARMIR_IMM_LOGICAL) && armopt_EncodeLogicalImm(value, !t32) >= 0) return true;
  if ((mask & ARMIR_IMM_MEMOFFSET) &&
      armir_MemOffsetFits(int64_t(value), 1u << ((attrs >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7), opcode))
    return true;
  if ((mask & ARMIR_IMM_U5) && value < 32) return true;
  if ((mask & ARMIR_IMM_ZERO_REG) && value == 0) return true;
  return (mask & (ARMIR_IMM_SHIFT | ARMIR_IMM_VMOV | ARMIR_IMM_VSHL | ARMIR_IMM_VSHR | ARMIR_IMM_VEXT)) != 0;
}

uint32_t armir_MovWideCost(uint64_t value, bool is64) {
  if (!(value >> 32)) is64 = false;
  uint64_t inverted = is64 ? ~value : uint64_t(~uint32_t(value));
  if (!(value >> 16) || !(inverted >> 16)) return 1;
  if (armopt_EncodeLogicalImm(value, is64) >= 0) return 1;
  uint32_t halves = is64 ? 4 : 2, notZero = 0, notOnes = 0;
  for (uint32_t i = 0; i < halves; ++i) {
    uint32_t h = uint32_t(value >> (16 * i)) & 0xFFFF;
    notZero += h != 0;
    notOnes += h != 0xFFFF;
  }
  return notZero < notOnes ? notZero : notOnes;
}

uint32_t armir_FoldCompareFlags(uint32_t opcode, uint64_t a, uint64_t b, bool is64) {
  uint64_t mask = is64 ? ~uint64_t(0) : 0xFFFFFFFF;
  uint64_t sign = is64 ? uint64_t(1) << 63 : uint64_t(1) << 31;
  a &= mask;
  b &= mask;
  uint64_t r;
  bool c = false, v = false;
  switch (opcode) {
    case ARMIR_OP_CMP:
      r = (a - b) & mask;
      c = b <= a;
      v = ((a ^ r) & (a ^ b) & sign) != 0;
      break;
    case ARMIR_OP_CMN:
      r = (a + b) & mask;
      c = r < a;
      v = (~(a ^ b) & (a ^ r) & sign) != 0;
      break;
    case ARMIR_OP_TST:
      r = a & b;
      break;
    default:
      return 0;
  }
  return ((r & sign) ? kArmirNzcvN : 0) | (r == 0 ? kArmirNzcvZ : 0) | (c ? kArmirNzcvC : 0) |
         (v ? kArmirNzcvV : 0);
}

bool armir_EvalCondition(uint32_t cond, uint32_t nzcv) {
  bool n = nzcv & kArmirNzcvN, z = nzcv & kArmirNzcvZ, c = nzcv & kArmirNzcvC, v = nzcv & kArmirNzcvV;
  switch (cond) {
    case ARMIR_EQ: return z;
    case ARMIR_NE: return !z;
    case ARMIR_CS: return c;
    case ARMIR_CC: return !c;
    case ARMIR_MI: return n;
    case ARMIR_PL: return !n;
    case ARMIR_VS: return v;
    case ARMIR_VC: return !v;
    case ARMIR_HI: return c && !z;
    case ARMIR_LS: return !c || z;
    case ARMIR_GE: return n == v;
    case ARMIR_LT: return n != v;
    case ARMIR_GT: return !z && n == v;
    case ARMIR_LE: return z || n != v;
    default: return false;
  }
}

uint64_t armir_FoldShift(uint64_t value, uint64_t amount, uint32_t type, bool is64) {
  uint32_t bits = is64 ? 64 : 32;
  uint64_t mask = is64 ? ~uint64_t(0) : 0xFFFFFFFF;
  uint64_t r;
  switch (type) {
    case 0: r = amount > 63 ? 0 : value << amount; break;
    case 1: r = amount > 63 ? 0 : (value & mask) >> amount; break;
    case 2: {
      uint64_t a = amount > bits - 1 ? bits - 1 : amount;
      r = is64 ? uint64_t(int64_t(value) >> a) : uint64_t(int64_t(int32_t(uint32_t(value))) >> a);
      break;
    }
    case 3: {
      uint64_t v = value & mask;
      uint32_t a = uint32_t(amount % bits);
      r = a ? (v >> a) | (v << (bits - a)) : v;
      break;
    }
    default: return 0;
  }
  return r & mask;
}

armir_OperAttrs armir_SetOperandSize(armir_OperAttrs attrs, uint32_t bytes) {
  uint32_t log2 = uint32_t(31 - __builtin_clz(bytes));
  return (attrs & ~(armir_OperAttrs(7) << ARMIR_ATTR_OPSIZE_SHIFT)) |
         (armir_OperAttrs(log2) << ARMIR_ATTR_OPSIZE_SHIFT);
}

bool armir_IsTrackedReg(armir_Reg r) { return armir_IsCounted(r) && r != kArmirR31; }

bool armir_TrySwapSrcs(armir_Oper* oper) {
  armir_Opnd* a = oper->src1();
  armir_Opnd* b = oper->src2();
  if (!a || !b) return false;
  uint32_t f = kArmirOpInfo[oper->opcode_].format_;
  if (!armir_FormatAcceptsSrc(f, 1, a->reg_) || !armir_FormatAcceptsSrc(f, 0, b->reg_)) return false;
  a->next_ = b->next_;
  b->next_ = a;
  oper->srcs_ = b;
  return true;
}

bool armir_FitsImmediate(const armir_Oper* oper, uint64_t value) {
  uint32_t size = 1u << ((oper->attrs_ >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7);
  switch (oper->opcode_) {
    case ARMIR_OP_ADD: case ARMIR_OP_SUB:
      return armir_ImmFitsFormat(oper->opcode_, oper->attrs(), value) ||
             armir_ImmFitsFormat(oper->opcode_, oper->attrs(), uint64_t(0) - value);
    case ARMIR_OP_LDR: case ARMIR_OP_STR: case ARMIR_OP_LDP: case ARMIR_OP_STP:
    case ARMIR_OP_VLDR: case ARMIR_OP_VSTR:
      return armir_MemOffsetFits(int64_t(value), size, oper->opcode_);
    default:
      return false;
  }
}
