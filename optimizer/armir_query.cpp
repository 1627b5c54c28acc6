/*
 * Answers questions about single armir opers for the passes that rewrite them: whether a literal
 * fits an instruction, what a compare or shift of constants yields, which opers may be dropped or
 * leave the region, and how many bytes an operand touches. The answers come from opcode switches,
 * the kArmirOpInfo and kMacrocallDescs tables and the size fields packed into attrs. Apart from
 * the source swap, which relinks an operand list, the functions leave the oper as it is and keep
 * no state. Where a macrocall is involved, the region resolves its number from the first source,
 * and that number picks the descriptor.
 */
#include "optimizer/armir_query.h"

#include "ir/msem_macrocall_desc.h"
#include "mapper/qbarm_encode.h"
#include "optimizer/armir_cfg.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"

// Returns the encoding, or -1 when there is none, so callers test for >= 0. Zero has no AArch64
// logical-immediate form, and a 32-bit operation cannot take a value with bits above 31.
int32_t armopt_EncodeLogicalImm(uint64_t value, bool is64) {
  if (value == 0 || (!is64 && (value >> 32))) return -1;
  return qbarm_EncodeLogicalImm(value, is64);
}

// The write-back forms take their literal as the step of the base: a load's post-index adds
// it, a store's pre-index subtracts it, so the word of a store holds the negated literal.
// Single registers step by a signed 9-bit byte offset, pairs by a signed 7-bit scaled one.
bool armir_MemOffsetFits(int64_t value, uint32_t size, uint32_t opcode) {
  // The cast keeps the arithmetic signed, so a negative offset divides correctly; size must not be
  // 0. The quotient is used together with aligned, where it is exact.
  bool aligned = value % int64_t(size) == 0;
  int64_t scaled = value / int64_t(size);
  switch (opcode) {
    case ARMIR_OP_LDP: case ARMIR_OP_LDPIA: case ARMIR_OP_STP:
      return aligned && scaled >= -64 && scaled <= 63;
    // The range is mirrored because the word holds the negated literal: with 8-byte registers a
    // literal of 512 scales to 64 and is encoded as -64, the lowest 7-bit value.
    case ARMIR_OP_STPDB:
      return aligned && scaled >= -63 && scaled <= 64;
    case ARMIR_OP_LDRIA:
      return value >= -256 && value <= 255;
    // Mirrored like the pair form, but in unscaled bytes: 256 passes because the word holds -256,
    // while -256 would need +256 and fails.
    case ARMIR_OP_STRDB:
      return value >= -255 && value <= 256;
    default:
      // Either the scaled unsigned 12-bit form or the unscaled signed 9-bit form will do. For size
      // 4, 16380 passes as 4095 * 4 and 3 passes unscaled, but 257 is neither aligned nor within
      // 255.
      return (aligned && scaled >= 0 && scaled <= 4095) || (value >= -256 && value <= 255);
  }
}

// Decides whether value may stand as the second source (index 1) of the opcode. The format's mask
// names the immediate classes it takes, and one matching class is enough, so the tests below
// return at the first success.
bool armir_ImmFitsFormat(uint32_t opcode, armir_OperAttrs attrs, uint64_t value) {
  uint32_t mask = armir_FormatSrcMask(kArmirOpInfo[opcode].format_, 1);
  bool t32 = (attrs & ARMIR_ATTR_T32) != 0;
  constexpr uint32_t kRuled = ARMIR_IMM_ZERO_REG | ARMIR_IMM_SHIFT | ARMIR_IMM_ARITH12 |
                              ARMIR_IMM_LOGICAL | ARMIR_IMM_MEMOFFSET | 0x40000;
  // With none of the ruled classes in the mask, MOV and CSEL take a literal that a single
  // instruction can build, and MFALLBACK takes any value.
  if (!(mask & kRuled)) {
    if (opcode == ARMIR_OP_MOV || opcode == ARMIR_OP_CSEL) return armir_MovWideCost(value, !t32) == 1;
    return opcode == ARMIR_OP_MFALLBACK;
  }
  // A 12-bit value, optionally shifted left by 12: 0xFFF and 0x5000 pass, 0x5001 does not.
  if ((mask & ARMIR_IMM_ARITH12) && (value < 4096 || (value < (1u << 24) && !(value & 0xFFF))))
    return true;
  if ((mask & ARMIR_IMM_LOGICAL) && armopt_EncodeLogicalImm(value, !t32) >= 0) return true;
  // The attribute field holds the log2 of the access size, so a field of 3 means 8 bytes.
  if ((mask & ARMIR_IMM_MEMOFFSET) &&
      armir_MemOffsetFits(int64_t(value), 1u << ((attrs >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7), opcode))
    return true;
  if ((mask & ARMIR_IMM_U5) && value < 32) return true;
  if ((mask & ARMIR_IMM_ZERO_REG) && value == 0) return true;
  // For these classes membership alone decides; the value is not examined.
  return (mask & (ARMIR_IMM_SHIFT | ARMIR_IMM_VMOV | ARMIR_IMM_VSHL | ARMIR_IMM_VSHR | ARMIR_IMM_VEXT)) != 0;
}

// Counts the instructions needed to build value in a register: 1 for a single wide move or logical
// immediate, otherwise one per 16-bit half that differs from the cheaper background of zeros or
// ones.
uint32_t armir_MovWideCost(uint64_t value, bool is64) {
  // Writing a 32-bit register clears the upper half, so a value without high bits can be costed as
  // 32-bit even for a 64-bit destination.
  if (!(value >> 32)) is64 = false;
  uint64_t inverted = is64 ? ~value : uint64_t(~uint32_t(value));
  // Covers a value that is small itself or small once inverted: 0xFFFF1234 as 32-bit inverts to
  // 0xEDCB and costs 1.
  if (!(value >> 16) || !(inverted >> 16)) return 1;
  if (armopt_EncodeLogicalImm(value, is64) >= 0) return 1;
  uint32_t halves = is64 ? 4 : 2, notZero = 0, notOnes = 0;
  for (uint32_t i = 0; i < halves; ++i) {
    uint32_t h = uint32_t(value >> (16 * i)) & 0xFFFF;
    notZero += h != 0;
    notOnes += h != 0xFFFF;
  }
  // 0xFFFFFFFF12345678 has four nonzero halves but just two that are not 0xFFFF, so starting from
  // all ones gives 2.
  return notZero < notOnes ? notZero : notOnes;
}

// Computes the NZCV bits the compare would set on two constants, ready for armir_EvalCondition. An
// opcode other than CMP, CMN or TST yields 0, which looks the same as a result with no flag set,
// so check the opcode first.
uint32_t armir_FoldCompareFlags(uint32_t opcode, uint64_t a, uint64_t b, bool is64) {
  uint64_t mask = is64 ? ~uint64_t(0) : 0xFFFFFFFF;
  uint64_t sign = is64 ? uint64_t(1) << 63 : uint64_t(1) << 31;
  // Both operands are cut to the operation's width first; the carry tests below compare them
  // unsigned and would go wrong with stray high bits.
  a &= mask;
  b &= mask;
  uint64_t r;
  bool c = false, v = false;
  switch (opcode) {
    case ARMIR_OP_CMP:
      r = (a - b) & mask;
      // ARM carry after a subtraction means no borrow. For 32-bit 5 - 7 the result is 0xFFFFFFFE
      // with C clear and N set, so CC and LT hold.
      c = b <= a;
      // Signed overflow needs operands of different sign and a result whose sign differs from a:
      // 0x80000000 - 1 gives 0x7FFFFFFF and sets V.
      v = ((a ^ r) & (a ^ b) & sign) != 0;
      break;
    case ARMIR_OP_CMN:
      r = (a + b) & mask;
      // The masked sum is below a exactly when it wrapped: 32-bit 0xFFFFFFFF + 1 gives 0, setting
      // C and Z.
      c = r < a;
      v = (~(a ^ b) & (a ^ r) & sign) != 0;
      break;
    // C and V stay clear, as the instruction itself leaves them.
    case ARMIR_OP_TST:
      r = a & b;
      break;
    default:
      return 0;
  }
  return ((r & sign) ? kArmirNzcvN : 0) | (r == 0 ? kArmirNzcvZ : 0) | (c ? kArmirNzcvC : 0) |
         (v ? kArmirNzcvV : 0);
}

// Conditions follow the ARM carry sense, so CS is unsigned >= and HI also needs Z clear. A code
// outside the list evaluates to false.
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

// Folds a shift of a constant; type is 0 left, 1 logical right, 2 arithmetic right, 3 rotate
// right. The result is cut to the operation width, and an unknown type gives 0.
uint64_t armir_FoldShift(uint64_t value, uint64_t amount, uint32_t type, bool is64) {
  uint32_t bits = is64 ? 64 : 32;
  uint64_t mask = is64 ? ~uint64_t(0) : 0xFFFFFFFF;
  uint64_t r;
  switch (type) {
    // A C++ shift by 64 or more is undefined, hence the test. A 32-bit left shift by 32 to 63
    // moves the bits above the mask, so it also ends as 0.
    case 0: r = amount > 63 ? 0 : value << amount; break;
    case 1: r = amount > 63 ? 0 : (value & mask) >> amount; break;
    case 2: {
      // Clamping to the top bit makes larger amounts fill with the sign: 32-bit 0x80000000 shifted
      // by 40 is shifted by 31 and gives 0xFFFFFFFF.
      uint64_t a = amount > bits - 1 ? bits - 1 : amount;
      r = is64 ? uint64_t(int64_t(value) >> a) : uint64_t(int64_t(int32_t(uint32_t(value))) >> a);
      break;
    }
    case 3: {
      uint64_t v = value & mask;
      uint32_t a = uint32_t(amount % bits);
      // A rotation by 0 is split off because v << bits would be undefined for 64 bits. Rotating
      // 32-bit 1 by 4 gives 0x10000000.
      r = a ? (v >> a) | (v << (bits - a)) : v;
      break;
    }
    default: return 0;
  }
  return r & mask;
}

// Stores the size as its log2 in a 3-bit field, so 16 bytes becomes 4. bytes must be a nonzero
// power of two: __builtin_clz(0) is undefined, and other sizes round down.
armir_OperAttrs armir_SetOperandSize(armir_OperAttrs attrs, uint32_t bytes) {
  uint32_t log2 = uint32_t(31 - __builtin_clz(bytes));
  return (attrs & ~(armir_OperAttrs(7) << ARMIR_ATTR_OPSIZE_SHIFT)) |
         (armir_OperAttrs(log2) << ARMIR_ATTR_OPSIZE_SHIFT);
}

// Exchanges the first two sources if the format accepts each register in its new place; on false
// the list is untouched. Whether the operation gives the same result with swapped sources is for
// the caller to know.
bool armir_TrySwapSrcs(armir_Oper* oper) {
  armir_Opnd* a = oper->src1();
  armir_Opnd* b = oper->src2();
  if (!a || !b) return false;
  uint32_t f = kArmirOpInfo[oper->opcode_].format_;
  if (!armir_FormatAcceptsSrc(f, 1, a->reg_) || !armir_FormatAcceptsSrc(f, 0, b->reg_)) return false;
  // b's successor must be saved into a before b is pointed at a; the reverse order would link a to
  // itself and lose any third source.
  a->next_ = b->next_;
  b->next_ = a;
  oper->srcs_ = b;
  return true;
}

// Tells whether value could become the oper's immediate. For ADD and SUB the negated value counts
// too, since one can replace the other: adding -16 fits as subtracting 16, and the caller then has
// to change the opcode.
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

namespace {

// Turns a 3-bit log2 size field of the attributes into bytes.
uint32_t Field(armir_OperAttrs a, uint32_t shift) { return 1u << ((a >> shift) & 7); }

// Gives the descriptor of the macrocall whose number is the first source. Null means another
// opcode, no sources, or a number beyond the table, so callers must test it.
const msem_MacrocallDesc* McallDesc(const armir_Region* region, const armir_Oper* oper) {
  if (oper->opcode_ != ARMIR_OP_MCALL || !oper->srcs_) return nullptr;
  uint64_t n = region->opndLiteralOrMovSource(oper, oper->srcs_);
  return n < uint64_t(kMsemMacrocallCount) ? &kMacrocallDescs[n] : nullptr;
}

bool IsHost(const armir_Oper* o) { return (o->attrs_ & ARMIR_ATTR_HOST) != 0; }

bool IsGuestMemoryAccess(const armir_Oper* o) {
  switch (o->opcode_) {
    case ARMIR_OP_LDR: case ARMIR_OP_LDRIA: case ARMIR_OP_STR: case ARMIR_OP_STRDB:
    case ARMIR_OP_LDP: case ARMIR_OP_LDPIA: case ARMIR_OP_STP: case ARMIR_OP_STPDB:
    case ARMIR_OP_FLDR: case ARMIR_OP_FSTR: case ARMIR_OP_VLD1: case ARMIR_OP_VST1:
    case ARMIR_OP_VLDR: case ARMIR_OP_VSTR:
      return !IsHost(o);
    default:
      return false;
  }
}

}  // namespace

bool armir_IsLoad(const armir_Oper* o) {
  switch (o->opcode_) {
    case ARMIR_OP_LDR: case ARMIR_OP_LDRIA: case ARMIR_OP_LDP: case ARMIR_OP_LDPIA:
    case ARMIR_OP_FLDR: case ARMIR_OP_VLD1: case ARMIR_OP_VLDR:
      return true;
    default:
      return false;
  }
}

// Works on the groups' numeric order: those up to ARMIR_GROUP_MOVE count as pure, so a new group's
// position in the enum matters. Unlike the isUnremovable method, it does not hold back FP opers
// for their exception flags.
bool armir_IsUnremovable(const armir_Oper* o) {
  uint32_t g = kArmirOpInfo[o->opcode_].group_;
  bool pure = g <= ARMIR_GROUP_MOVE || g == ARMIR_GROUP_FP || g == ARMIR_GROUP_SIMD ||
              (armir_IsLoad(o) && IsHost(o));
  if (!pure || o->opcode_ == ARMIR_OP_VMSR) return true;
  // A result that lives on outside the region's own registers keeps the oper.
  constexpr uint32_t kKeeps = (1u << ARMIR_REG_QG) | (1u << ARMIR_REG_SIMDG) | (1u << ARMIR_REG_CR);
  // One such result among several is enough to keep the oper; a pure oper without results is
  // removable.
  for (const armir_Def* d = o->dsts_; d; d = d->next_)
    if (armir_RegIn(d->reg_, kKeeps) || !armir_IsCounted(d->reg_) || d->reg_ == kArmirR31) return true;
  return false;
}

// A macrocall with a descriptor is judged by its category bit 0x10 alone. Guest loads count as
// well as guest stores, whereas accesses marked as host do not.
bool armir_HasSideEffects(const armir_Region* region, const armir_Oper* o) {
  if (const msem_MacrocallDesc* d = McallDesc(region, o)) return (d->category_ & 0x10) != 0;
  if (IsGuestMemoryAccess(o)) return true;
  switch (o->opcode_) {
    case ARMIR_OP_PUTRC2: case ARMIR_OP_VPI: case ARMIR_OP_MFALLBACK:
    case ARMIR_OP_REP_MOVS: case ARMIR_OP_REP_STOS:
      return true;
    default:
      return false;
  }
}

// Recognises two shapes: the PUTRC2 directly before a CALL, or the start of the run PUTRC2, MOV,
// GDCC_ADDR, DCALL. In the second, the GDCC_ADDR is two opers on, and matching back from it must
// arrive at this same oper.
bool armir_PutrcPushesInCallee(const armir_Oper* o) {
  if (!o || o->opcode_ != ARMIR_OP_PUTRC2 || !o->next_) return false;
  if (o->next_->opcode_ == ARMIR_OP_CALL) return true;
  return o->next_->next_ && armir_LinkedCallPutrc(o->next_->next_) == o;
}

const armir_Oper* armir_LinkedCallPutrc(const armir_Oper* g) {
  if (!g || g->opcode_ != ARMIR_OP_GDCC_ADDR || !g->srcs_) return nullptr;
  // The move of the target into eip (a host register by now, or the guest register before
  // allocation), right behind the push.
  const armir_Oper* eip = g->prev_;
  // The move must have a single result and read the same register the probe reads; otherwise the
  // two do not concern the same target.
  if (!eip || eip->opcode_ != ARMIR_OP_MOV || !eip->dsts_ || eip->dsts_->next_ || !eip->srcs_ ||
      eip->srcs_->reg_ != g->srcs_->reg_)
    return nullptr;
  const armir_Reg to = eip->dsts_->reg_;
  if (to != armir_MakeReg(ARMIR_REG_QG, QIR_QG_EIP) && to != armir_MakeReg(ARMIR_REG_R, 18)) return nullptr;
  const armir_Oper* putrc = eip->prev_;
  if (!putrc || putrc->opcode_ != ARMIR_OP_PUTRC2) return nullptr;
  // The dcall through the address the probe gives (its third result).
  const armir_Oper* call = g->next_;
  const armir_Def* d = g->dsts_;
  // Two steps lead to the third result; d ends null when there are fewer, which the next test
  // rejects.
  for (int i = 0; d && i < 2; ++i) d = d->next_;
  if (!call || call->opcode_ != ARMIR_OP_DCALL || !call->srcs_ || !d || call->srcs_->reg_ != d->reg_) return nullptr;
  return putrc;
}

bool armir_McallMayExit(const armir_Region* region, const armir_Oper* o) {
  const msem_MacrocallDesc* d = McallDesc(region, o);
  return d && (d->category_ & 0x01);
}

// Holds for a macrocall with a known number that neither reads nor writes flags, cannot exit, and
// touches state or memory.
bool armir_McallStoresFlagsArgs(const armir_Region* region, const armir_Oper* o) {
  if (o->opcode_ != ARMIR_OP_MCALL || !o->srcs_) return false;
  const armir_Opnd* a = o->srcs_;
  // The number must be a literal, directly or as the first source of its defining oper, before it
  // may be used to index the descriptors.
  if (!(armir_IsLiteral(a->reg_) || (a->def_ && a->def_->src1() && armir_IsLiteral(a->def_->src1()->reg_))))
    return false;
  const uint64_t n = region->opndLiteralOrMovSource(o, a);
  // 55-58: the rep routines.
  if (n >= uint64_t(kMsemMacrocallCount) || (n >= 55 && n <= 58)) return false;
  const msem_MacrocallDesc& d = kMacrocallDescs[n];
  return d.flagsRead_ == 0 && d.flagsWritten_ == 0 && !(d.category_ & kMcallExits) &&
         (d.category_ & (kMcallReadsState | kMcallWritesState | kMcallTouchesMemory)) != 0;
}

bool armir_IsExit(const armir_Region* region, const armir_Oper* o) {
  switch (o->opcode_) {
    case ARMIR_OP_MCALL: return armir_McallMayExit(region, o);
    case ARMIR_OP_MEXIT: case ARMIR_OP_LEAVE: case ARMIR_OP_CLEAVE: case ARMIR_OP_CALL:
    case ARMIR_OP_DCALL: case ARMIR_OP_GETRC: case ARMIR_OP_GETRC_RET: case ARMIR_OP_GETDJC:
    case ARMIR_OP_GETDCC:
      return true;
    default:
      return false;
  }
}

// Looks through the listed results first, then adds what a macrocall overwrites without listing
// it.
bool armir_DefinesReg(const armir_Region* region, const armir_Oper* o, armir_Reg reg) {
  for (const armir_Def* d = o->dsts_; d; d = d->next_)
    if (d->reg_ == reg) return true;
  if (o->opcode_ != ARMIR_OP_MCALL) return false;
  uint32_t kind = armir_RegKindOf(reg), index = armir_RegIndex(reg);
  // Registers 19 to 29 survive a call under the AArch64 calling convention; the others here,
  // including the link register 30, are taken as overwritten.
  if (kind == ARMIR_REG_R) return index <= 18 || index == 30;
  if (kind == ARMIR_REG_FLAGS) return true;
  if (kind != ARMIR_REG_CV) return false;
  // The flag-computation calls keep the FP/SIMD registers.
  uint64_t n = o->srcs_ ? region->opndLiteralOrMovSource(o, o->srcs_) : 0;
  return !((n >= 287 && n <= 290) || n >= 297);
}

// Matches a base of register 31 with a literal offset and fills the outputs only then. The opcode
// is not checked: isLoad becomes true for LDR and false for everything else.
bool armir_IsHostFrameAccess(const armir_Region* region, const armir_Oper* o, bool* isLoad,
                             int64_t* offset) {
  armir_Opnd* base = o->src1();
  armir_Opnd* off = o->src2();
  if (!base || base->reg_ != kArmirR31 || !off || !armir_IsLiteral(off->reg_)) return false;
  *offset = int64_t(region->literalOf(off->reg_));
  *isLoad = o->opcode_ == ARMIR_OP_LDR;
  return true;
}

bool armir_IsSpillAccess(const armir_Region* region, const armir_Oper* o, bool* isLoad, uint32_t* slot) {
  if ((o->opcode_ != ARMIR_OP_LDR && o->opcode_ != ARMIR_OP_STR) || !IsHost(o)) return false;
  int64_t offset;
  // Slots are 8 bytes from offset 32, so offsets 32 to 520 map to slots 0 to 61. An offset out of
  // range returns false after isLoad was already written; slot is set on success alone.
  if (!armir_IsHostFrameAccess(region, o, isLoad, &offset) || offset < 32 || offset > 520) return false;
  *slot = uint32_t((offset - 32) / 8);
  return true;
}

// The order matters: sources 1 then 0 match, 0 then 1 do not. The opcode is left to the caller.
bool armir_IsZeroOneSelect(const armir_Region* region, const armir_Oper* o) {
  armir_Opnd* a = o->src1();
  armir_Opnd* b = o->src2();
  return a && b && armir_IsLiteral(a->reg_) && armir_IsLiteral(b->reg_) &&
         region->literalOf(a->reg_) == 1 && region->literalOf(b->reg_) == 0;
}

// Bytes of the result register the oper writes. Widening opers double the operand size and
// narrowing ones halve it: size 8 gives 16 for VMOVL and 4 for FCVTN. Opcodes not covered report
// 1.
uint32_t armir_DstAccessSize(uint32_t op, armir_OperAttrs a) {
  uint32_t opnd = Field(a, ARMIR_ATTR_OPSIZE_SHIFT);
  switch (op) {
    case ARMIR_OP_FLDR: return Field(a, ARMIR_ATTR_MEMSIZE_SHIFT);
    case ARMIR_OP_F32TOS32: case ARMIR_OP_F64TOS32: case ARMIR_OP_F64TOF32:
    case ARMIR_OP_FMOV32_TOFP: case ARMIR_OP_FD2SS:
      return 4;
    case ARMIR_OP_S32TOF64: case ARMIR_OP_F32TOF64: case ARMIR_OP_FMOV64: case ARMIR_OP_FSS2D:
    case ARMIR_OP_VQ2DD:
      return 8;
    case ARMIR_OP_VGETEL: return Field(a, ARMIR_ATTR_ELSIZE_SHIFT);
    case ARMIR_OP_VDD2Q: return 16;
    case ARMIR_OP_VMULL: case ARMIR_OP_VMOVL: case ARMIR_OP_FCVTL: return 2 * opnd;
    case ARMIR_OP_VQMOVUN: case ARMIR_OP_VQMOVN: case ARMIR_OP_FCVTN: return opnd / 2;
    case ARMIR_OP_ITOF: case ARMIR_OP_FCSEL: case ARMIR_OP_FMOV: case ARMIR_OP_VLD1:
    case ARMIR_OP_VLDR: case ARMIR_OP_VMOV: case ARMIR_OP_VDUP: case ARMIR_OP_VSETEL:
    case ARMIR_OP_VINS: case ARMIR_OP_VR2MDUP: case ARMIR_OP_VR2M: case ARMIR_OP_VMULL2:
    case ARMIR_OP_VMOVL2: case ARMIR_OP_FROUND:
      return opnd;
    default:
      // These ranges depend on the order of the opcode enum, so inserting or moving an opcode can
      // change its answer. The cases above win over the ranges.
      if ((op >= ARMIR_OP_VZIP1 && op <= ARMIR_OP_VMAXV) ||
          (op >= ARMIR_OP_VRECPE && op <= ARMIR_OP_FMSUB) ||
          (op >= ARMIR_OP_FNMSUB && op <= ARMIR_OP_FCVTF2I))
        return opnd;
      return 1;
  }
}

// Bytes read from one source; index matters just for VSETEL, whose source 1 is the single element.
// Uncovered opcodes report 8, and the ranges again rely on enum order.
uint32_t armir_SrcAccessSize(uint32_t op, armir_OperAttrs a, uint32_t index) {
  uint32_t opnd = Field(a, ARMIR_ATTR_OPSIZE_SHIFT);
  switch (op) {
    case ARMIR_OP_FSTR: return Field(a, ARMIR_ATTR_MEMSIZE_SHIFT);
    case ARMIR_OP_F32TOS32: case ARMIR_OP_S32TOF64: case ARMIR_OP_F32TOF64:
    case ARMIR_OP_FMOV32_TOGP: case ARMIR_OP_FSS2D:
      return 4;
    case ARMIR_OP_VSETEL: return index == 1 ? Field(a, ARMIR_ATTR_ELSIZE_SHIFT) : opnd;
    case ARMIR_OP_VQ2DD: return 16;
    case ARMIR_OP_VMOVIMM: return 8;
    case ARMIR_OP_FTOI: case ARMIR_OP_FCMP: case ARMIR_OP_FCSEL: case ARMIR_OP_FMOV:
    case ARMIR_OP_VLD1: case ARMIR_OP_VST1: case ARMIR_OP_VSTR: case ARMIR_OP_VMOV:
    case ARMIR_OP_VDUP: case ARMIR_OP_VGETEL: case ARMIR_OP_VINS:
      return opnd;
    default:
      if ((op >= ARMIR_OP_VR2M && op <= ARMIR_OP_VSRA) ||
          (op >= ARMIR_OP_VTBL && op <= ARMIR_OP_FMSUB) ||
          (op >= ARMIR_OP_FNMSUB && op <= ARMIR_OP_FROUND))
        return opnd;
      return 8;
  }
}

// Estimates the node's instruction count: a MOV of a literal counts as the moves needed to build
// it, other opers as 1. A MOV of 0x12345678 and an ADD make 3. The node's first_ and last_ opers
// are not counted.
uint32_t armir_CountMaterialiseInsns(const armir_Region* region, const armir_Node* node) {
  uint32_t n = 0;
  for (const armir_Oper* o = node->first_->next_; o && o != node->last_; o = o->next_) {
    const armir_Opnd* s = o->src1();
    if (o->opcode_ == ARMIR_OP_MOV && s && armir_IsLiteral(s->reg_))
      n += armir_MovWideCost(region->literalOf(s->reg_), !(o->attrs_ & ARMIR_ATTR_T32));
    else
      ++n;
  }
  return n;
}

namespace {

// FP operations that can set a cumulative exception flag, which the guest reads back as its
// MXCSR or x87 status flags: one whose result nobody reads still has that effect.
bool RaisesFpFlags(uint32_t opcode) {
  // Opers that merely move or select, such as FMOV and FCSEL, are left out. A new arithmetic
  // opcode in the FP group has to be added here, or isUnremovable may let it go.
  switch (opcode) {
    case ARMIR_OP_F32TOS32: case ARMIR_OP_F64TOS32: case ARMIR_OP_F32TOF64: case ARMIR_OP_F64TOF32:
    case ARMIR_OP_ITOF: case ARMIR_OP_FTOI: case ARMIR_OP_FCMP: case ARMIR_OP_FADD: case ARMIR_OP_FSUB:
    case ARMIR_OP_FMUL: case ARMIR_OP_FDIV: case ARMIR_OP_FMAX: case ARMIR_OP_FMIN: case ARMIR_OP_FMLA:
    case ARMIR_OP_FMLS: case ARMIR_OP_FMADD: case ARMIR_OP_FMSUB: case ARMIR_OP_FNMADD: case ARMIR_OP_FNMSUB:
    case ARMIR_OP_FSQRT: case ARMIR_OP_FRECPE: case ARMIR_OP_FRSQRTE: case ARMIR_OP_FCEQ: case ARMIR_OP_FCGT:
    case ARMIR_OP_FCGE: case ARMIR_OP_FCEQ0: case ARMIR_OP_FPADD: case ARMIR_OP_FCVTI2F: case ARMIR_OP_FCVTF2I:
    case ARMIR_OP_FCVTN: case ARMIR_OP_FCVTL: case ARMIR_OP_FROUND:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Says whether the oper must stay even if nobody reads its results: it has an effect beyond them,
// or a result lands in a register that outlives the region's own or is not counted.
bool armir_Oper::isUnremovable() const {
  const uint32_t group = kArmirOpInfo[opcode_].group_;
  if (group == ARMIR_GROUP_FP && RaisesFpFlags(opcode_)) return true;
  bool pure = group <= ARMIR_GROUP_MOVE || group == ARMIR_GROUP_FP || group == ARMIR_GROUP_SIMD;
  switch (opcode_) {
    // For loads the host attribute replaces the verdict drawn from the group.
    case ARMIR_OP_LDR: case ARMIR_OP_LDRIA: case ARMIR_OP_LDP: case ARMIR_OP_LDPIA: case ARMIR_OP_FLDR:
    case ARMIR_OP_VLD1: case ARMIR_OP_VLDR:
      // Reading the host frame has no effect; reading guest memory may fault.
      pure = (attrs_ & ARMIR_ATTR_HOST) != 0;
      break;
    case ARMIR_OP_VMSR:
      pure = false;
      break;
    default:
      break;
  }
  if (!pure) return true;
  // Even a pure oper stays if a single one of its results is of these kinds.
  for (const armir_Def* d = dsts_; d; d = d->next_) {
    const uint32_t kind = armir_RegKindOf(d->reg_);
    if (kind == ARMIR_REG_QG || kind == ARMIR_REG_SIMDG || kind == ARMIR_REG_CR || !armir_IsCounted(d->reg_) ||
        d->reg_ == kArmirR31)
      return true;
  }
  return false;
}
