#include "mapper/qbarm_cond.h"

#include "ir/msem_calcflags.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_macrocall.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/qbarm_state.h"

namespace {

constexpr int32_t EQ = kQbarmEq, NE = kQbarmNe, HS = kQbarmHs, LO = kQbarmLo, MI = kQbarmMi,
                  PL = kQbarmPl, VS = kQbarmVs, VC = kQbarmVc, HI = kQbarmHi, LS = kQbarmLs,
                  GE = kQbarmGe, LT = kQbarmLt, GT = kQbarmGt, LE = kQbarmLe, __ = kQbarmNoCond;

// Indexed by QIR condition: z nz o no s ns c nc a na l nl g ng p np, then eq ne cs cc mi pl
// vs vc hi ls ge lt gt le (AArch64 sense); two spare entries keep the rows 32 wide.
using qbarm_condmap::CondMap;
using qbarm_condmap::kResultTest;
using qbarm_condmap::kResultTestLogic;
static_assert(qbarm_condmap::EQ == EQ && qbarm_condmap::NE == NE && qbarm_condmap::LT == LT &&
              qbarm_condmap::GE == GE && qbarm_condmap::HI == HI && qbarm_condmap::LS == LS &&
              qbarm_condmap::GT == GT && qbarm_condmap::LE == LE && qbarm_condmap::__ == __);
// After CMP: AArch64 C is the inverse of the x86 borrow.
constexpr CondMap kSubTable = {{EQ, NE, VS, VC, MI, PL, LO, HS, HI, LS, LT, GE, GT, LE, __, __,
                                EQ, NE, HS, LO, MI, PL, VS, VC, HI, LS, GE, LT, GT, LE, __, __}};
// After CMN: C is the x86 carry itself, so a/na have no single code.
constexpr CondMap kAddTable = {{EQ, NE, VS, VC, MI, PL, HS, LO, __, __, LT, GE, GT, LE, __, __,
                                EQ, NE, HS, LO, MI, PL, VS, VC, HI, LS, GE, LT, GT, LE, __, __}};
// After TST: CF and OF are zero, so a is nz and l is s.
constexpr CondMap kLogicTable = {{EQ, NE, __, __, MI, PL, __, __, NE, EQ, MI, PL, __, __, __, __,
                                  __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __}};

// Every code is a valid AArch64 condition or the no-code mark, and each x86 condition pair
// maps to inverse codes wherever both sides have one.
constexpr bool MapSound(const CondMap& m) {
  for (uint32_t c = 0; c < kQirCondCount; ++c) {
    const int32_t a = m.code_[c], b = m.code_[kQirConds[c].negation_];
    if (a != __ && (a < 0 || a > LE)) return false;
    if ((a == __) != (b == __)) return false;
    if (a != __ && (a ^ 1) != b) return false;
  }
  for (uint32_t c = kQirCondCount; c < 32; ++c)
    if (m.code_[c] != __) return false;
  return true;
}
static_assert(kQirCondCount == 30);
static_assert(MapSound(kResultTest) && MapSound(kResultTestLogic) && MapSound(kSubTable) &&
              MapSound(kAddTable) && MapSound(kLogicTable));

constexpr uint32_t Bit(int32_t r) { return r >= 0 ? 1u << (uint32_t(r) & 31) : 0; }

uint32_t Temp(qbarm_MapperState* s) { return uint32_t(qbarm_AllocTempReg(s)); }
void Release(qbarm_MapperState* s, uint32_t t) {
  s->regs_.temps_ &= ~Bit(int32_t(t));
  s->regs_.free_ |= Bit(int32_t(t));
}

// Shifts by an immediate, as the bitfield moves they are.
void Lsl(qbarm_MapperState* s, uint32_t sf, uint32_t n, uint32_t shift, uint32_t d) {
  const uint32_t size = sf ? 64 : 32;
  qbarm_EmitBitfield(s, sf, 2, (size - shift) % size, size - 1 - shift, n, d);
}
void Lsr(qbarm_MapperState* s, uint32_t sf, uint32_t n, uint32_t shift, uint32_t d) {
  qbarm_EmitBitfield(s, sf, 2, shift, sf ? 63 : 31, n, d);
}
void Asr(qbarm_MapperState* s, uint32_t sf, uint32_t n, uint32_t shift, uint32_t d) {
  qbarm_EmitBitfield(s, sf, 0, shift, sf ? 63 : 31, n, d);
}
// d = bit k of n (UBFX).
void Ubfx(qbarm_MapperState* s, uint32_t n, uint32_t k, uint32_t d) { qbarm_EmitBitfield(s, 1, 2, k, k, n, d); }
void Cmp(qbarm_MapperState* s, uint32_t sf, uint32_t n, uint32_t m) {
  qbarm_EmitAddSubReg(s, sf, 1, 1, n, m, 0, 31);
}
void Cmn(qbarm_MapperState* s, uint32_t sf, uint32_t n, uint32_t m) {
  qbarm_EmitAddSubReg(s, sf, 0, 1, n, m, 0, 31);
}
void CmpImm(qbarm_MapperState* s, uint32_t sf, uint32_t n, uint32_t imm) {
  qbarm_EmitAddSubImm(s, sf, 1, 1, n, imm, 31);
}
// AND (or ANDS into the zero register when d is 31 and setflags) with a bitmask immediate.
void AndImm(qbarm_MapperState* s, uint32_t sf, bool setflags, uint32_t n, uint64_t imm, uint32_t d) {
  qbarm_EmitLogicalImm(s, sf, setflags ? 3 : 0, n, uint32_t(qbarm_EncodeLogicalImm(imm, sf != 0)), d);
}
void Cset(qbarm_MapperState* s, uint32_t d, int32_t code) {
  qbarm_EmitCondSelect(s, 1, uint32_t(code) ^ 1, 2, 31, 31, d);
}
// d = cond ? n : m.
void Csel(qbarm_MapperState* s, uint32_t sf, int32_t code, uint32_t n, uint32_t m, uint32_t d) {
  qbarm_EmitCondSelect(s, sf, uint32_t(code), 0, n, m, d);
}
void LoadFlagByte(qbarm_MapperState* s, uint32_t n, uint32_t d) {
  qbarm_EmitLoadStoreGpr(s, 1, 1, 31, qbarm_FlagByteOffset(n), d);
}

// The code that holds after CMP m, n where `code` holds after CMP n, m; -1 for the codes
// that read N or V alone.
int32_t SwappedCode(int32_t code) {
  switch (code) {
    case EQ: case NE: return code;
    case HS: return LS;
    case LS: return HS;
    case LO: return HI;
    case HI: return LO;
    case GE: return LE;
    case LE: return GE;
    case LT: return GT;
    case GT: return LT;
    default: return -1;
  }
}

// CMP Rn, Rm for a lazy condition that wants `code`; returns the code to use. gcc's
// three-way compare, (a > b) - (a < b), compares the same registers twice, the second
// time the other way round, with only the first's CSET in between: its NZCV still holds
// and the condition is read swapped instead.
int32_t LazyCmp(qbarm_MapperState* s, uint32_t sf, uint32_t n, uint32_t m, int32_t code) {
  if (s->mode_ == 1) {
    Cmp(s, sf, n, m);
    return code;
  }
  const uint32_t end = s->lazyCmpEnd_;
  if (end >= 4 && s->mainLength_ == end + 4) {
    uint32_t cmp, cset;
    __builtin_memcpy(&cmp, s->mainCode_ + end - 4, 4);
    __builtin_memcpy(&cset, s->mainCode_ + end, 4);
    const uint32_t base = sf ? 0xEB00001Fu : 0x6B00001Fu;
    const uint32_t d = cset & 31;
    // CSET Wd/Xd (CSINC from the zero register) into neither register.
    if ((cset & 0x7FFF0FE0u) == 0x1A9F07E0u && d != n && d != m) {
      if (cmp == (base | m << 16 | n << 5)) return code;
      const int32_t swapped = SwappedCode(code);
      if (swapped >= 0 && cmp == (base | n << 16 | m << 5)) return swapped;
    }
  }
  Cmp(s, sf, n, m);
  s->lazyCmpEnd_ = s->mainLength_;
  return code;
}

enum class Family : uint8_t {
  kOther, kAdd, kSub, kLogic, kCmp, kCmn, kTest, kSar, kShl, kShr, kAdc, kSbb, kInc, kDec, kBsx,
};

struct OcpShape {
  Family family_;
  uint32_t bytes_;
};

constexpr OcpShape ShapeOfRun(uint32_t ocp) {
  struct Run {
    uint32_t first_;
    Family family_;
  };
  constexpr Run kRuns[] = {
      {QIR_OCP_ADD8, Family::kAdd},       {QIR_OCP_SUB8, Family::kSub},
      {QIR_OCP_LOGIC8, Family::kLogic},   {QIR_OCP_CMP8, Family::kCmp},
      {QIR_OCP_CMN8, Family::kCmn},       {QIR_OCP_TEST8, Family::kTest},
      {QIR_OCP_X86_SAR8, Family::kSar},   {QIR_OCP_X86_SHL8, Family::kShl},
      {QIR_OCP_X86_SHR8, Family::kShr},   {QIR_OCP_X86_ADC8, Family::kAdc},
      {QIR_OCP_X86_SBB8, Family::kSbb},   {QIR_OCP_X86_INC8, Family::kInc},
      {QIR_OCP_X86_DEC8, Family::kDec},   {QIR_OCP_X86_BSX8, Family::kBsx},
  };
  for (const Run& r : kRuns)
    if (ocp >= r.first_ && ocp < r.first_ + 4) return {r.family_, 1u << (ocp - r.first_)};
  return {Family::kOther, 0};
}
// One entry per calcflags opcode, from the runs above: every lazy condition asks.
struct OcpShapes {
  OcpShape shape_[kQirOcpCount];
};
constexpr OcpShapes MakeOcpShapes() {
  OcpShapes t{};
  for (uint32_t ocp = 0; ocp < kQirOcpCount; ++ocp) t.shape_[ocp] = ShapeOfRun(ocp);
  return t;
}
constexpr OcpShapes kOcpShapes = MakeOcpShapes();
constexpr OcpShape Shape(uint32_t ocp) {
  return ocp < kQirOcpCount ? kOcpShapes.shape_[ocp] : OcpShape{Family::kOther, 0};
}
static_assert(Shape(QIR_OCP_SUB64).family_ == Family::kSub && Shape(QIR_OCP_SUB64).bytes_ == 8);
static_assert(Shape(QIR_OCP_X86_BSX16).bytes_ == 2 && Shape(QIR_OCP_X86_ROL8).bytes_ == 0);
constexpr bool RunsEndInsideTable() {
  for (uint32_t ocp = kQirOcpCount; ocp < 256; ++ocp)
    if (ShapeOfRun(ocp).family_ != Family::kOther) return false;
  return true;
}
static_assert(RunsEndInsideTable(), "an opcode past the table has no shape, as none of the runs says");

bool ReadsCarry(uint32_t c) { return (kQirConds[c].reads_ & QIR_FLAG_XC) != 0; }

// The count of a shift recorded by calcflags, when it is a constant.
bool ConstantCount(qbarm_MapperState* s, uint64_t* count) {
  const qir_Arg a = s->flags_.calcflagsOperand_;
  const uint32_t kind = qir_ArgKindOf(a);
  if (kind != QIR_ARG_S && kind != QIR_ARG_L) return false;
  *count = qir_GetArgValue(s->block_, a);
  return true;
}

// Keeps the operand registers out of the allocators' reach for one evaluation.
struct OperandReservation {
  qbarm_MapperState* s_;
  uint32_t saved_;
  int32_t a_, b_;
  OperandReservation(qbarm_MapperState* s, uint32_t ocp) : s_(s), saved_(s->regs_.reserved_) {
    a_ = qbarm_GetFlagArg1Reg(s);
    b_ = kQirOcpDescs[ocp].operands_ >= 2 ? s->flags_.arg2Reg_ : kQbarmNoReg;
    if (b_ >= 0 && uint32_t(b_) != kQbarmFlagArg2Home) s->regs_.reserved_ |= Bit(b_);
  }
  void Restore() { s_->regs_.reserved_ = saved_; }
};

int32_t ResultTest(qbarm_MapperState* s, uint32_t c, uint32_t bytes, uint32_t r, bool logic) {
  const int32_t h = qbarm_MapX86Condition(c, logic);
  if (h != __) qbarm_EmitWidthTest(c, bytes, r, s);
  return h;
}

int32_t EvalInline(uint32_t c, uint32_t ocp, qbarm_MapperState* s, uint32_t a, uint32_t b) {
  const OcpShape shape = Shape(ocp);
  const uint32_t w = shape.bytes_;
  const uint32_t sf = w == 8;
  switch (shape.family_) {
    case Family::kAdd:
    case Family::kSub: {
      int32_t h = ResultTest(s, c, w, a, false);
      if (h != __ || w < 4) return h;
      // The first source back from the result, then the operation's own compare.
      const bool add = shape.family_ == Family::kAdd;
      h = add ? kAddTable.code_[c] : kSubTable.code_[c];
      if (h == __) return h;
      const uint32_t t = Temp(s);
      qbarm_EmitAddSubReg(s, sf, add ? 1 : 0, 0, a, b, 0, t);
      if (add)
        Cmn(s, sf, t, b);
      else
        Cmp(s, sf, t, b);
      Release(s, t);
      return h;
    }
    case Family::kAdc:
    case Family::kSbb:
    case Family::kInc:
      return ResultTest(s, c, w, a, false);
    case Family::kDec: {
      const int32_t h = ResultTest(s, c, w, a, false);
      if (h != __ || w < 4 || ReadsCarry(c)) return h;
      // dec leaves CF alone, so only the conditions that do not read it come from the
      // compare of the source with 1.
      const int32_t k = kSubTable.code_[c];
      if (k == __) return k;
      const uint32_t t = Temp(s);
      qbarm_EmitAddSubImm(s, sf, 0, 0, a, 1, t);
      CmpImm(s, sf, t, 1);
      Release(s, t);
      return k;
    }
    case Family::kLogic:
      return ResultTest(s, c, w, a, true);
    case Family::kCmp:
    case Family::kCmn: {
      const bool cmp = shape.family_ == Family::kCmp;
      const int32_t h = cmp ? kSubTable.code_[c] : kAddTable.code_[c];
      if (h != __ && cmp && w >= 4) return LazyCmp(s, sf, a, b, h);
      if (h != __) qbarm_EmitWidthCompare(w, cmp ? kQbarmWidthCmp : kQbarmWidthCmn, a, b, s);
      return h;
    }
    case Family::kTest: {
      int32_t h = kLogicTable.code_[c];
      if (h != __) {
        qbarm_EmitWidthCompare(w, kQbarmWidthTst, a, b, s);
        return h;
      }
      h = qbarm_MapX86Condition(c, true);
      if (h == __) return h;
      const uint32_t t = Temp(s);
      qbarm_EmitLogicalReg(s, sf, 0, a, b, 0, 0, t);
      qbarm_EmitWidthTest(c, w, t, s);
      Release(s, t);
      return h;
    }
    case Family::kSar:
    case Family::kShl:
    case Family::kShr: {
      uint64_t count;
      if (w < 4 || !ConstantCount(s, &count) || count == 0 || count >= 8 * w) return __;
      const int32_t h = qbarm_MapX86Condition(c, false);
      if (h == __) return h;
      const uint32_t t = Temp(s);
      if (shape.family_ == Family::kSar)
        Asr(s, sf, a, uint32_t(count), t);
      else if (shape.family_ == Family::kShr)
        Lsr(s, sf, a, uint32_t(count), t);
      else
        Lsl(s, sf, a, uint32_t(count), t);
      qbarm_EmitWidthTest(c, w, t, s);
      Release(s, t);
      return h;
    }
    case Family::kBsx:
      if (c != QIR_COND_Z_X86 && c != QIR_COND_NZ_X86) return __;
      qbarm_EmitWidthTest(c, w, a, s);
      return c == QIR_COND_Z_X86 ? EQ : NE;
    case Family::kOther:
      break;
  }
  const bool carryCond = c == QIR_COND_CS_ARM || c == QIR_COND_CC_ARM;
  switch (ocp) {
    case QIR_OCP_ARM_SHL32:
    case QIR_OCP_ARM_SHR32: {
      const bool shl = ocp == QIR_OCP_ARM_SHL32;
      if (shl && carryCond) {
        // The last bit shifted out: bit 31 of A << (n - 1); none past 32; the stored carry
        // for a zero count.
        const uint32_t n = Temp(s), v = Temp(s), c0 = Temp(s);
        AndImm(s, 0, false, b, 0xFF, n);
        qbarm_EmitSubImm(s, 0, 0, n, 1, v);
        qbarm_EmitShiftVariable(s, 0, 0, a, v, v);
        Lsr(s, 0, v, 31, v);
        CmpImm(s, 0, n, 32);
        Csel(s, 0, GT, 31, v, v);
        LoadFlagByte(s, 1, c0);
        CmpImm(s, 0, n, 0);
        Csel(s, 0, EQ, c0, v, v);
        CmpImm(s, 0, v, 0);
        Release(s, n);
        Release(s, v);
        Release(s, c0);
        return c == QIR_COND_CS_ARM ? NE : EQ;
      }
      const int32_t h = qbarm_MapX86Condition(c, false);
      if (h == __) return h;
      const uint32_t n = Temp(s), t = Temp(s);
      AndImm(s, 0, false, b, 0xFF, n);
      qbarm_EmitShiftVariable(s, 0, shl ? 0 : 1, a, n, t);
      CmpImm(s, 0, n, 32);
      Csel(s, 0, GE, 31, t, t);
      qbarm_EmitWidthTest(c, 4, t, s);
      Release(s, n);
      Release(s, t);
      return h;
    }
    case QIR_OCP_ARM_SAR32: {
      const int32_t h = qbarm_MapX86Condition(c, false);
      if (h == __) return h;
      const uint32_t n = Temp(s), k = Temp(s), t = Temp(s);
      AndImm(s, 0, false, b, 0xFF, n);
      qbarm_EmitMovImm64(31, k, s);
      CmpImm(s, 0, n, 32);
      Csel(s, 0, GE, k, n, n);
      qbarm_EmitShiftVariable(s, 0, 2, a, n, t);
      qbarm_EmitWidthTest(c, 4, t, s);
      Release(s, n);
      Release(s, k);
      Release(s, t);
      return h;
    }
    case QIR_OCP_ARM_LOGIC32: {
      if (carryCond) {
        const uint32_t t = Temp(s);
        AndImm(s, 0, false, b, 1, t);
        CmpImm(s, 0, t, 0);
        Release(s, t);
        return c == QIR_COND_CS_ARM ? NE : EQ;
      }
      return ResultTest(s, c, 4, a, false);
    }
    case QIR_OCP_FCMP:
      // Operand 1 holds one bit per x86 condition pair: bit k for condition 2k.
      AndImm(s, 0, true, a, uint64_t(1) << (c >> 1), 31);
      return (c & 1) ? EQ : NE;
    case QIR_OCP_X86_PTEST:
      // Bit 0 of A is ZF, bit 0 of B is CF; OF and SF are clear.
      switch (c) {
        case QIR_COND_Z_X86:
        case QIR_COND_NZ_X86:
          AndImm(s, 0, true, a, 1, 31);
          return c == QIR_COND_Z_X86 ? NE : EQ;
        case QIR_COND_O_X86:
        case QIR_COND_S_X86:
        case QIR_COND_L_X86:
        case QIR_COND_P_X86:
        case QIR_COND_NO_X86:
        case QIR_COND_NS_X86:
        case QIR_COND_NL_X86:
        case QIR_COND_NP_X86:
          qbarm_EmitLogicalReg(s, 1, 3, a, 31, 0, 0, 31);  // Z set: NE never holds
          return (c & 1) ? EQ : NE;
        case QIR_COND_C_X86:
        case QIR_COND_NC_X86:
          AndImm(s, 0, true, b, 1, 31);
          return c == QIR_COND_C_X86 ? NE : EQ;
        case QIR_COND_A_X86:
        case QIR_COND_NA_X86: {
          const uint32_t t = Temp(s);
          qbarm_EmitLogicalReg(s, 1, 1, a, b, 0, 0, t);
          AndImm(s, 0, true, t, 1, 31);
          Release(s, t);
          return c == QIR_COND_A_X86 ? EQ : NE;
        }
        case QIR_COND_G_X86:
        case QIR_COND_NG_X86:
          AndImm(s, 0, true, a, 1, 31);
          return c == QIR_COND_G_X86 ? EQ : NE;
        default:
          return __;
      }
    default:
      return __;
  }
}

}  // namespace

int32_t qbarm_MapSubCondition(uint32_t condition) { return condition < 32 ? kSubTable.code_[condition] : __; }
int32_t qbarm_MapAddCondition(uint32_t condition) { return condition < 32 ? kAddTable.code_[condition] : __; }
int32_t qbarm_MapLogicCondition(uint32_t condition) {
  return condition < 32 ? kLogicTable.code_[condition] : __;
}

uint32_t qbarm_OcpWidth(uint32_t ocp) {
  const uint32_t w = Shape(ocp).bytes_;
  if (w) return w;
  return (ocp >= QIR_OCP_ARM_SHL32 && ocp <= QIR_OCP_ARM_RRX32) || ocp == QIR_OCP_ARM_ADC32 ||
                 ocp == QIR_OCP_ARM_SBC32 || ocp == QIR_OCP_ARM_LOGIC32
             ? 4
             : 0;
}

int32_t qbarm_LiteralOperandCondition(uint32_t condition, uint32_t ocp) {
  if (condition >= kQirCondCount) return __;
  const OcpShape shape = Shape(ocp);
  if (shape.bytes_ < 4) return __;
  if (shape.family_ == Family::kCmp) return kSubTable.code_[condition];
  if (shape.family_ == Family::kTest) return kLogicTable.code_[condition];
  return __;
}

int32_t qbarm_EvalLazyCondition(uint32_t condition, uint32_t ocp, qbarm_MapperState* s) {
  if (condition >= kQirCondCount || ocp >= kQirOcpCount) return __;
  const qbarm_LazyFlags& f = s->flags_;
  if (__builtin_expect(f.arg2Literal_ != 0, 0)) {
    const int32_t h = qbarm_LiteralOperandCondition(condition, ocp);
    if (h != __ && f.arg1Reg_ >= 0) {
      const uint32_t a = uint32_t(f.arg1Reg_), sf = Shape(ocp).bytes_ == 8;
      if (Shape(ocp).family_ == Family::kCmp)
        CmpImm(s, sf, a, f.arg2Imm_);
      else
        qbarm_EmitLogicalImm(s, sf, 3, a, f.arg2Imm_, 31);  // TST
      return h;
    }
    qbarm_SettleFlagArg2(s);
  }
  OperandReservation res(s, ocp);
  const uint32_t operands = kQirOcpDescs[ocp].operands_;
  int32_t h = __;
  if (res.a_ >= 0 && (operands < 2 || res.b_ >= 0))
    h = EvalInline(condition, ocp, s, uint32_t(res.a_), uint32_t(res.b_ < 0 ? 31 : res.b_));
  res.Restore();
  return h;
}

int32_t qbarm_EvalLazyZf(uint32_t ocp, qbarm_MapperState* s) {
  qbarm_SettleFlagArg2(s);
  const OcpShape shape = Shape(ocp);
  OperandReservation res(s, ocp);
  const int32_t a = res.a_, b = res.b_;
  const uint32_t w = shape.bytes_;
  const bool result = shape.family_ == Family::kAdd || shape.family_ == Family::kSub ||
                      shape.family_ == Family::kLogic || shape.family_ == Family::kInc ||
                      shape.family_ == Family::kDec || shape.family_ == Family::kBsx;
  const bool compare = shape.family_ == Family::kCmp || shape.family_ == Family::kCmn;
  if (a >= 0 && (result || (compare && b >= 0))) {
    const uint32_t ua = uint32_t(a), ub = uint32_t(b);
    if (result && w >= 4) {
      CmpImm(s, w == 8, ua, 0);
    } else if (result) {
      const uint32_t t = Temp(s);
      Lsl(s, 0, ua, 32 - 8 * w, t);
      CmpImm(s, 0, t, 0);
      Release(s, t);
    } else {
      const bool cmp = shape.family_ == Family::kCmp;
      uint32_t x = ua, y = ub, t1 = 31, t2 = 31;
      if (w < 4) {
        t1 = Temp(s);
        t2 = Temp(s);
        Lsl(s, 0, ua, 32 - 8 * w, t1);
        Lsl(s, 0, ub, 32 - 8 * w, t2);
        x = t1;
        y = t2;
      }
      if (cmp && w >= 4)
        LazyCmp(s, w == 8, x, y, EQ);
      else if (cmp)
        Cmp(s, w == 8, x, y);
      else
        Cmn(s, w == 8, x, y);
      if (w < 4) {
        Release(s, t1);
        Release(s, t2);
      }
    }
    const uint32_t r = Temp(s);
    Cset(s, r, EQ);
    res.Restore();
    return int32_t(r);
  }
  if ((ocp == QIR_OCP_FCMP || ocp == QIR_OCP_X86_PTEST) && a >= 0) {
    const uint32_t r = Temp(s);
    Ubfx(s, uint32_t(a), 0, r);
    res.Restore();
    return int32_t(r);
  }
  res.Restore();
  qbarm_EmitMacrocallArgs(kMsemMcallZfGetterBase + int32_t(ocp), -1, -1, 0, s);
  return 0;
}

int32_t qbarm_EvalLazyCf(uint32_t ocp, qbarm_MapperState* s) {
  qbarm_SettleFlagArg2(s);
  const OcpShape shape = Shape(ocp);
  OperandReservation res(s, ocp);
  const int32_t a = res.a_, b = res.b_;
  const uint32_t w = shape.bytes_, sf = w == 8;
  const uint32_t ua = uint32_t(a), ub = uint32_t(b);
  const bool haveOperands = a >= 0 && (kQirOcpDescs[ocp].operands_ < 2 || b >= 0);
  int32_t r = -1;
  if (haveOperands) switch (shape.family_) {
      case Family::kAdd:
      case Family::kCmp:
      case Family::kSub: {
        // add/cmp: CF = A < B; sub (A the result): CF = carry out of A + B, the first
        // source. Narrow operands compare at the top of a word.
        uint32_t x = ua, y = ub, t1 = 31, t2 = 31;
        if (w < 4) {
          t1 = Temp(s);
          t2 = Temp(s);
          Lsl(s, 0, ua, 32 - 8 * w, t1);
          Lsl(s, 0, ub, 32 - 8 * w, t2);
          x = t1;
          y = t2;
        }
        const bool sub = shape.family_ == Family::kSub;
        int32_t code = sub ? HS : LO;
        if (sub)
          Cmn(s, sf, y, x);
        else if (w >= 4)
          code = LazyCmp(s, sf, x, y, LO);
        else
          Cmp(s, sf, x, y);
        if (w < 4) {
          Release(s, t1);
          Release(s, t2);
        }
        r = int32_t(Temp(s));
        Cset(s, uint32_t(r), code);
        break;
      }
      case Family::kLogic:
      case Family::kTest:
      case Family::kBsx:
        r = int32_t(Temp(s));
        qbarm_EmitMovImm64(0, uint32_t(r), s);
        break;
      case Family::kSar:
      case Family::kShl:
      case Family::kShr: {
        const uint32_t rr = Temp(s), n1 = Temp(s);
        const uint32_t bits = 8 * w;
        r = int32_t(rr);
        if (shape.family_ == Family::kShl && w < 4) {
          // The bit shifted into position 8 (16) is the last one out of the narrow value.
          qbarm_EmitShiftVariable(s, 0, 0, ua, ub, rr);
          Ubfx(s, rr, bits, rr);
        } else {
          qbarm_EmitSubImm(s, 1, 0, ub, 1, n1);
          uint32_t src = ua;
          if (w < 4) {
            // The narrow value extended to the full register, so the shift brings in its
            // own sign or zero bits.
            qbarm_EmitBitfield(s, 1, shape.family_ == Family::kSar ? 0 : 2, 0, bits - 1, ua, rr);
            src = rr;
          }
          const uint32_t kind = shape.family_ == Family::kShl ? 0 : shape.family_ == Family::kShr ? 1 : 2;
          qbarm_EmitShiftVariable(s, w < 4 ? 1 : sf, kind, src, n1, rr);
          Ubfx(s, rr, shape.family_ == Family::kShl ? bits - 1 : 0, rr);
        }
        // A zero count leaves CF as it was.
        LoadFlagByte(s, 0, n1);
        CmpImm(s, 1, ub, 0);
        Csel(s, 1, EQ, n1, rr, rr);
        Release(s, n1);
        break;
      }
      case Family::kAdc:
      case Family::kSbb: {
        const uint32_t cin = Temp(s), t = Temp(s);
        LoadFlagByte(s, 0, cin);
        uint32_t x = ua, y = ub, t1 = 31, t2 = 31;
        uint32_t opsf = sf;
        if (w < 4) {
          t1 = Temp(s);
          t2 = Temp(s);
          const uint32_t shift = 32 - 8 * w;
          Lsl(s, 0, cin, shift, cin);
          Lsl(s, 0, ua, shift, t1);
          Lsl(s, 0, ub, shift, t2);
          x = t1;
          y = t2;
          opsf = 0;
        }
        const bool adc = shape.family_ == Family::kAdc;
        // adc: CF = A < B, or A == B with a carry in (A the result); sbb: CF = carry out of
        // A + B + carry-in, the first source.
        qbarm_EmitAddSubReg(s, opsf, adc ? 1 : 0, 1, x, y, 0, t);
        qbarm_EmitWord(s, (adc ? 0x7A400000u : 0x3A400000u) | opsf << 31 | cin << 16 |
                              uint32_t(adc ? HS : LO) << 12 | t << 5 | (adc ? 0u : 2u));
        if (w < 4) {
          Release(s, t1);
          Release(s, t2);
        }
        Release(s, cin);
        Release(s, t);
        r = int32_t(Temp(s));
        Cset(s, uint32_t(r), adc ? LO : HS);
        break;
      }
      case Family::kInc:
      case Family::kDec:
      case Family::kCmn:
      case Family::kOther:
        if (ocp == QIR_OCP_FCMP) {
          r = int32_t(Temp(s));
          Ubfx(s, ua, 3, uint32_t(r));
        } else if (ocp == QIR_OCP_X86_PTEST) {
          r = int32_t(Temp(s));
          Ubfx(s, ub, 0, uint32_t(r));
        }
        break;
    }
  res.Restore();
  if (r >= 0) return r;
  qbarm_EmitMacrocallArgs(kMsemMcallCfGetterBase + int32_t(ocp), -1, -1, 0, s);
  return 0;
}
