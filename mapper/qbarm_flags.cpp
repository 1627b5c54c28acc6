#include "mapper/qbarm_flags.h"

#include "defs/msem_macrocall.h"
#include "ir/msem_calcflags.h"
#include "mapper/qbarm_cond.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_itrace.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_macrocall.h"
#include "mapper/qbarm_mapinsn.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/qbarm_state.h"
#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"

namespace {

constexpr uint32_t Bit(int32_t r) { return r >= 0 ? 1u << (uint32_t(r) & 31) : 0; }

uint32_t Temp(qbarm_MapperState* s) { return uint32_t(qbarm_AllocTempReg(s)); }
void Release(qbarm_MapperState* s, uint32_t t) {
  s->regs_.temps_ &= ~Bit(int32_t(t));
  s->regs_.free_ |= Bit(int32_t(t));
}
void Cset(qbarm_MapperState* s, uint32_t d, int32_t code) {
  qbarm_EmitCondSelect(s, 1, uint32_t(code) ^ 1, 2, 31, 31, d);
}
void LoadFlagByte(qbarm_MapperState* s, uint32_t n, uint32_t d) {
  qbarm_EmitLoadStoreGpr(s, 1, 1, 31, qbarm_FlagByteOffset(n), d);
}
void StoreFlagByte(qbarm_MapperState* s, uint32_t n, uint32_t r) {
  qbarm_EmitLoadStoreGpr(s, 1, 0, 31, qbarm_FlagByteOffset(n), r);
}
void ClearOperands(qbarm_MapperState* s) { qbarm_ClearFlagArgs(s); }
void EndLazyState(qbarm_MapperState* s) {
  qbarm_LazyFlags& f = s->flags_;
  f.state_ = kQbarmFlagsMaterialized;
  f.pendingOcp_ = 0;
  f.dirty_ = 1;
  ClearOperands(s);
}
uint32_t Defined(int32_t ocp) {
  return ocp >= 0 && uint32_t(ocp) < kQirOcpCount ? uint32_t(kQirOcpDescs[ocp].defined_) : 0;
}
uint32_t LiveOut(qbarm_MapperState* s) { return s->block_ ? s->block_->liveOutFlags_ : kQirX86Flags; }

// The QIR condition that equals one flag, or -1.
int32_t FlagCondition(uint32_t n) {
  switch (n) {
    case 0: return QIR_COND_C_X86;
    case 2: return QIR_COND_Z_X86;
    case 3: return QIR_COND_S_X86;
    case 4: return QIR_COND_O_X86;
    case 5: return QIR_COND_P_X86;
    default: return -1;
  }
}

bool IsShiftOrRotate(uint32_t ocp) { return ocp >= QIR_OCP_X86_SAR8 && ocp <= QIR_OCP_ARM_RRX32; }

// The flags to make real before a definition by `ocp` whose caller keeps `live` live.
uint32_t FlagsToKeep(uint32_t live, uint32_t ocp, const qir_Oper* oper, qbarm_MapperState* s) {
  uint32_t extra = uint32_t(kQirOcpDescs[ocp].taken_);
  uint32_t defined = uint32_t(kQirOcpDescs[ocp].defined_);
  if (IsShiftOrRotate(ocp)) {
    // A constant count is never 0 here (the front end drops those), so the flags are all
    // replaced; a register count of 0 leaves them as they were.
    const uint32_t kind = oper ? qir_ArgKindOf(oper->op3_) : 0;
    extra = kind == QIR_ARG_S || kind == QIR_ARG_L ? 0 : live & extra;
  }
  if (ocp == QIR_OCP_SETFLAG && oper)
    defined = 1u << (uint32_t(qir_GetArgValue(s->block_, oper->op2_)) & 31);
  uint32_t keep = LiveOut(s) & (extra | (live & ~defined));
  if (s->flags_.state_ == kQbarmFlagsPending) keep &= Defined(s->flags_.pendingOcp_);
  return keep;
}

// Macrocall `id` with the lazy-flag operands from their homes.
void CallWithHomeOperands(int32_t id, qbarm_MapperState* s) {
  qbarm_EmitMacrocallArgs(id, int32_t(kQbarmFlagArg1Home), int32_t(kQbarmFlagArg2Home), 0, s);
}

// Whether the oper is one of the block's own (a lowering may be handed one that is not),
// so that its neighbours can be looked at.
bool InBlock(const qir_Oper* oper, const qbarm_MapperState* s) {
  const qir_Block* b = s->block_;
  if (b == nullptr) return false;
  const uintptr_t first = reinterpret_cast<uintptr_t>(b->opers_), at = reinterpret_cast<uintptr_t>(oper);
  return at >= first && at < first + sizeof(qir_Oper) * (b->operCount_ < kQirMaxOpers ? b->operCount_ : kQirMaxOpers);
}

// Whether the constant second operand of compare or test `ocp` can stay out of its home
// register, as the immediate of the one instruction that reads it (in *imm): the next
// oper, past a few that keep the constant where it is, is a conditional jump on a
// condition that instruction gives, and no flag is live past the jump, so the lazy state
// ends there.
bool ImmediateForNextJump(const qir_Oper* oper, uint32_t ocp, qbarm_MapperState* s, uint32_t* imm) {
  const bool test = ocp == QIR_OCP_TEST32 || ocp == QIR_OCP_TEST64;
  if (!test && ocp != QIR_OCP_CMP32 && ocp != QIR_OCP_CMP64) return false;
  const uint32_t kind = qir_ArgKindOf(oper->op3_);
  if ((kind != QIR_ARG_S && kind != QIR_ARG_L) || !InBlock(oper, s)) return false;
  const qir_Oper* next = qbarm_NextLiveOper(s, oper);
  // Opers in between that define no flags and have no stub of their own leave the
  // constant where it is (the compare itself is made at the jump).
  for (int between = 0; next != nullptr && between < 4 && next->flagsMask_ == 0 && qbarm_IsPlainIntegerOper(next);
       ++between)
    next = qbarm_NextLiveOper(s, next);
  // extra_ bit 0: the jump provides the flags to its successors.
  if (!next || next->opcode_ != QIR_JMPCC || next->flagsMask_ != 0 || (next->extra_ & 1) != 0 ||
      s->pollPending_)
    return false;
  const uint32_t condition = uint32_t(qir_GetArgValue(s->block_, next->op3_));
  if (qbarm_LiteralOperandCondition(condition, ocp) == kQbarmNoCond || qbarm_TraceEnabled()) return false;
  const bool is64 = ocp == QIR_OCP_CMP64 || ocp == QIR_OCP_TEST64;
  const uint64_t v = qir_GetArgValue(s->block_, oper->op3_) & (is64 ? ~uint64_t(0) : 0xFFFFFFFFu);
  if (test) {
    const int32_t e = v != 0 ? qbarm_EncodeLogicalImm(v, is64) : -1;
    if (e < 0) return false;
    *imm = uint32_t(e);
    return true;
  }
  return qbarm_EncodeAddSubImm(v, imm);
}

// When the last word of the main code, at `at` - 4 with nothing emitted since `at`, is a
// CSET into temporary r, makes it write d instead (the move from r would follow it): CSET
// reads no register, and d, handed out after it, held nothing it needed. (A flag routine's
// result in X0 ends in its call, never in a CSET.)
bool RetargetLastCset(qbarm_MapperState* s, uint32_t at, uint32_t r, uint32_t d) {
  if (s->mode_ == 1 || s->mainLength_ != at || at < 4) return false;
  uint32_t word;
  __builtin_memcpy(&word, s->mainCode_ + at - 4, 4);
  // CSET Xr / Wr: CSINC with both sources the zero register.
  if ((word & 0x7FFF0FE0u) != 0x1A9F07E0u || (word & 31) != r) return false;
  word = (word & ~31u) | 1u << 31 | (d & 31);
  __builtin_memcpy(s->mainCode_ + at - 4, &word, 4);
  return true;
}

// A setflag of the value the getflag right before it read from the same flag (adc and sbb
// put their carry in back): with the flag bytes current that value is the byte itself.
bool StoresBackWhatItRead(const qir_Oper* oper, const qbarm_MapperState* s) {
  if (!InBlock(oper, s)) return false;
  const qir_Oper* p = oper;
  while (p > s->block_->opers_ && (p - 1)->opcode_ == QIR_DELETED) --p;
  if (p == s->block_->opers_) return false;
  --p;
  return p->opcode_ == QIR_GETFLAG && p->res_ == oper->op3_ &&
         qir_GetArgValue(s->block_, p->op1_) == qir_GetArgValue(s->block_, oper->op2_);
}

}  // namespace

void qbarm_MaterializeFlags(uint32_t mask, qbarm_MapperState* s) {
  qbarm_LazyFlags& f = s->flags_;
  if (f.state_ == kQbarmFlagsMaterialized) return;
  if (f.state_ == kQbarmFlagsPending) {
    const uint32_t p = uint32_t(f.pendingOcp_);
    if (mask & Defined(f.pendingOcp_)) {
      const uint32_t d = uint32_t(__builtin_ctz(mask));
      bool done = false;
      if (mask == QIR_FLAG_XC || mask == QIR_FLAG_Z) {
        const int32_t r = mask == QIR_FLAG_XC ? qbarm_EvalLazyCf(p, s) : qbarm_EvalLazyZf(p, s);
        if (r >= 0) {
          StoreFlagByte(s, d, uint32_t(r));
          if (r != 0) Release(s, uint32_t(r));
          s->regs_.reserved_ &= ~1u;
          done = true;
        }
      }
      if (!done && (mask & (mask - 1)) == 0 && FlagCondition(d) >= 0) {
        const int32_t h = qbarm_EvalLazyCondition(uint32_t(FlagCondition(d)), p, s);
        if (h != kQbarmNoCond) {
          const uint32_t t = Temp(s);
          Cset(s, t, h);
          StoreFlagByte(s, d, t);
          Release(s, t);
          done = true;
        }
      }
      if (!done) qbarm_EmitMacrocallArgs(kMsemMcallMaterialiserBase + int32_t(p), -1, -1, mask, s);
    }
  } else if (!s->incomingFlagsDead_) {
    qbarm_MaterializeFlagsFromContext(mask, s);
  }
  EndLazyState(s);
}

int32_t qbarm_SettleFlagsBeforeDefine(uint32_t liveMask, uint32_t ocp, const qir_Oper* oper,
                                      qbarm_MapperState* s) {
  if (ocp < kQirOcpCount) {
    const uint32_t keep = FlagsToKeep(liveMask, ocp, oper, s);
    if (keep) qbarm_MaterializeFlags(keep, s);
  }
  ClearOperands(s);
  return -1;
}

uint32_t qbarm_MapQirCalcflags(const qir_Oper* oper, qbarm_MapperState* s) {
  const uint32_t q = uint32_t(qir_GetArgValue(s->block_, oper->op1_)) & 0xFFFF;
  if (q >= kQirOcpCount) {
    zor_Error(__FILE__, __LINE__, "qbarm: calcflags of lazy-flags code %u\n", q);
    return 1;
  }
  if (q == QIR_OCP_SETFLAG && s->flags_.state_ == kQbarmFlagsMaterialized && StoresBackWhatItRead(oper, s))
    return 1;
  const uint32_t keep = FlagsToKeep(oper->flagsMask_, q, oper, s);
  if (keep) qbarm_MaterializeFlags(keep, s);
  ClearOperands(s);
  const uint32_t n = kQirOcpDescs[q].operands_;
  int32_t r1 = kQbarmNoReg, r2 = kQbarmNoReg;
  // setflag's op2 is the flag number, known here; only its value needs a register.
  if (n >= 1 && q != QIR_OCP_SETFLAG)
    r1 = qbarm_GetSourceRegInto(oper->op2_, s, int32_t(kQbarmFlagArg1Home));
  uint32_t imm;
  const bool literal = n >= 2 && ImmediateForNextJump(oper, q, s, &imm);
  if (n >= 2 && !literal) r2 = qbarm_GetSourceRegInto(oper->op3_, s, int32_t(kQbarmFlagArg2Home));
  qbarm_SetLazyFlags(q, oper, r1, r2, s);
  if (literal) {
    qbarm_LazyFlags& f = s->flags_;
    f.arg2Literal_ = 1;
    f.arg2Imm_ = imm;
    f.arg2Value_ = qir_GetArgValue(s->block_, oper->op3_) & (qbarm_OcpWidth(q) == 8 ? ~uint64_t(0) : 0xFFFFFFFFu);
  }
  return 1;
}

int32_t qbarm_GetFlagValueReg(uint32_t n, qbarm_MapperState* s) {
  qbarm_LazyFlags& f = s->flags_;
  if (n >= kQirFlagBitCount) return kQbarmNoReg;
  if (f.state_ == kQbarmFlagsMaterialized) {
    // The guest state's OCP is stale until the next commit: only the bytes are current.
    const uint32_t t = Temp(s);
    LoadFlagByte(s, n, t);
    return int32_t(t);
  }
  if (f.state_ != kQbarmFlagsPending) {
    if (n == 0 || n == 2) {
      CallWithHomeOperands(n == 0 ? kMsemCalcFlagsOcpCf : kMsemCalcFlagsOcpZf, s);
      return 0;
    }
    return kQbarmNoReg;
  }
  const uint32_t p = uint32_t(f.pendingOcp_);
  if (!(Defined(f.pendingOcp_) & (1u << n))) {
    const uint32_t t = Temp(s);
    LoadFlagByte(s, n, t);
    return int32_t(t);
  }
  if (n == 0) return qbarm_EvalLazyCf(p, s);
  if (n == 2) return qbarm_EvalLazyZf(p, s);
  const int32_t c = FlagCondition(n);
  if (c < 0) return kQbarmNoReg;
  const int32_t h = qbarm_EvalLazyCondition(uint32_t(c), p, s);
  if (h == kQbarmNoCond) return kQbarmNoReg;
  const uint32_t t = Temp(s);
  Cset(s, t, h);
  return int32_t(t);
}

int32_t qbarm_EvalCondition(uint32_t c, bool keep, qbarm_MapperState* s) {
  qbarm_LazyFlags& f = s->flags_;
  if (c >= kQirCondCount) {
    char name[16];
    qlibc_snprintf(name, sizeof name, "#%u", c);
#if defined(__aarch64__)
    qlibc_printf("unknown condition (%s)\n", name);
#else
    (void)name;  // the host tree builds the mapper for its tests only, without the streams
#endif
    return kQbarmNoCond;
  }
  int32_t result = kQbarmNoCond;
  if (f.state_ == kQbarmFlagsPending) result = qbarm_EvalLazyCondition(c, uint32_t(f.pendingOcp_), s);
  if (result == kQbarmNoCond && f.state_ != kQbarmFlagsMaterialized) {
    const bool carry = c == QIR_COND_C_X86 || c == QIR_COND_NC_X86;
    const bool zero = c == QIR_COND_Z_X86 || c == QIR_COND_NZ_X86;
    int32_t r = kQbarmNoReg;
    if (carry || zero) r = qbarm_GetFlagValueReg(carry ? 0 : 2, s);
    if (r >= 0) {
      qbarm_EmitWord(s, 0xF100041Fu | uint32_t(r) << 5);  // CMP Xr, #1
      if (r != 0) Release(s, uint32_t(r));
      s->regs_.reserved_ &= ~1u;
      result = (c & 1) ? kQbarmNe : kQbarmEq;
    } else {
      // Also the flags the condition reads, should the block's live-out mask lack them.
      qbarm_MaterializeFlags(LiveOut(s) | (kQirConds[c].reads_ & kQirX86Flags), s);
    }
  }
  if (result == kQbarmNoCond) {
    // From the flag bytes.
    const bool negated = (c & 1) != 0;
    auto test = [&](uint32_t n) { qbarm_TestFlagByte(n, s); };
    auto bytes = [&](uint32_t n1, uint32_t n2, uint32_t* t1, uint32_t* t2) {
      *t1 = Temp(s);
      *t2 = Temp(s);
      LoadFlagByte(s, n1, *t1);
      LoadFlagByte(s, n2, *t2);
    };
    uint32_t t1, t2;
    switch (c) {
      case QIR_COND_Z_X86: case QIR_COND_NZ_X86: case QIR_COND_EQ_ARM: case QIR_COND_NE_ARM:
        test(2);
        break;
      case QIR_COND_O_X86: case QIR_COND_NO_X86: case QIR_COND_VS_ARM: case QIR_COND_VC_ARM:
        test(4);
        break;
      case QIR_COND_S_X86: case QIR_COND_NS_X86: case QIR_COND_MI_ARM: case QIR_COND_PL_ARM:
        test(3);
        break;
      case QIR_COND_C_X86: case QIR_COND_NC_X86:
        test(0);
        break;
      case QIR_COND_P_X86: case QIR_COND_NP_X86:
        test(5);
        break;
      case QIR_COND_CS_ARM: case QIR_COND_CC_ARM:
        test(1);
        break;
      case QIR_COND_A_X86: case QIR_COND_NA_X86:
        // Both bytes zero.
        bytes(0, 2, &t1, &t2);
        qbarm_EmitAddSubReg(s, 1, 0, 1, t1, t2, 0, 31);
        Release(s, t1);
        Release(s, t2);
        break;
      case QIR_COND_HI_ARM: case QIR_COND_LS_ARM:
        bytes(1, 2, &t1, &t2);
        qbarm_EmitLogicalReg64(s, 0, 1, t1, t2, t1);  // BIC
        qbarm_EmitWord(s, 0xF100041Fu | t1 << 5);
        Release(s, t1);
        Release(s, t2);
        break;
      case QIR_COND_NL_X86: case QIR_COND_GE_ARM: case QIR_COND_L_X86: case QIR_COND_LT_ARM:
        bytes(3, 4, &t1, &t2);
        qbarm_EmitAddSubReg(s, 1, 1, 1, t1, t2, 0, 31);
        Release(s, t1);
        Release(s, t2);
        break;
      default: {  // g/gt and ng/le
        bytes(3, 4, &t1, &t2);
        qbarm_EmitLogicalReg64(s, 2, 0, t1, t2, t1);  // EOR
        const uint32_t t3 = Temp(s);
        LoadFlagByte(s, 2, t3);
        qbarm_EmitAddSubReg(s, 1, 0, 1, t1, t3, 0, 31);
        Release(s, t1);
        Release(s, t2);
        Release(s, t3);
        break;
      }
    }
    // The pairs whose holding side is the second (nl/ge, g/gt hold on EQ).
    const bool eqHolds = c == QIR_COND_NL_X86 || c == QIR_COND_GE_ARM || c == QIR_COND_G_X86 ||
                         c == QIR_COND_GT_ARM;
    const bool neHolds = c == QIR_COND_L_X86 || c == QIR_COND_LT_ARM || c == QIR_COND_NG_X86 ||
                         c == QIR_COND_LE_ARM;
    result = eqHolds ? kQbarmEq : neHolds ? kQbarmNe : negated ? kQbarmNe : kQbarmEq;
  }
  if (!keep && !s->pollPending_) EndLazyState(s);
  return result;
}

uint32_t qbarm_MapQirGetflag(const qir_Oper* oper, qbarm_MapperState* s) {
  qbarm_LazyFlags& f = s->flags_;
  const uint32_t n = uint32_t(qir_GetArgValue(s->block_, oper->op1_)) & 0xFFFF;
  if (n >= kQirFlagBitCount) {
    zor_Error(__FILE__, __LINE__, "qbarm: getflag of flag %u\n", n);
    return 1;
  }
  if (f.state_ == kQbarmFlagsMaterialized) {
    const int32_t d = qbarm_GetResultReg(oper->res_, s);
    LoadFlagByte(s, n, uint32_t(d));
    return 1;
  }
  if (f.state_ == kQbarmFlagsPending && f.pendingOcp_ == QIR_OCP_FCMP) {
    // Operand 1 holds one bit per condition pair: Z in bit 0, CF in bit 3, PF in bit 7.
    const uint32_t saved = s->regs_.reserved_;
    const int32_t a = qbarm_GetFlagArg1Reg(s);
    const uint32_t d = uint32_t(qbarm_GetResultReg(oper->res_, s));
    if (a < 0 || (n != 0 && n != 2 && n != 5)) {
      qbarm_EmitLogicalReg64(s, 2, 0, d, d, d);
    } else if (n == 2) {
      qbarm_EmitLogicalImm(s, 0, 0, uint32_t(a), uint32_t(qbarm_EncodeLogicalImm(1, false)), d);
    } else {
      const uint32_t t = Temp(s);
      qbarm_EmitBitfield(s, 0, 2, n == 0 ? 3 : 7, 31, uint32_t(a), t);
      qbarm_EmitLogicalImm(s, 0, 0, t, uint32_t(qbarm_EncodeLogicalImm(1, false)), d);
      Release(s, t);
    }
    s->regs_.reserved_ = saved;
    return 1;
  }
  int32_t r = kQbarmNoReg;
  if (f.state_ == kQbarmFlagsPending) {
    if (n != 1 && n != 6) r = qbarm_GetFlagValueReg(n, s);
  } else if (n == 0 || n == 2) {
    CallWithHomeOperands(n == 0 ? kMsemCalcFlagsOcpCf : kMsemCalcFlagsOcpZf, s);
    r = 0;
  }
  if (r >= 0) {
    const uint32_t at = s->mainLength_;
    const int32_t d = qbarm_GetResultReg(oper->res_, s);
    if (!RetargetLastCset(s, at, uint32_t(r), uint32_t(d)))
      qbarm_EmitLogicalReg64(s, 1, 0, 31, uint32_t(r), uint32_t(d));
    s->regs_.reserved_ &= ~1u;
    return 1;
  }
  qbarm_MaterializeFlags(LiveOut(s) | (1u << n), s);
  const int32_t d = qbarm_GetResultReg(oper->res_, s);
  LoadFlagByte(s, n, uint32_t(d));
  return 1;
}
