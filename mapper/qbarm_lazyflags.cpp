#include "mapper/qbarm_lazyflags.h"

#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_regcache.h"
#include "mapper/qbarm_state.h"
#include "qlog/qlog.h"

namespace {

constexpr uint32_t Bit(int32_t r) { return r >= 0 ? 1u << (uint32_t(r) & 31) : 0; }

void Mov(qbarm_MapperState* s, uint32_t d, uint32_t n) { qbarm_EmitLogicalReg64(s, 1, 0, 31, n, d); }

void UpdateMask(qbarm_MapperState* s) {
  s->regs_.flagArgRegs_ = Bit(s->flags_.arg1Reg_) | Bit(s->flags_.arg2Reg_);
}

int32_t& ArgReg(qbarm_MapperState* s, int which) {
  return which == 1 ? s->flags_.arg1Reg_ : s->flags_.arg2Reg_;
}
constexpr uint32_t Home(int which) { return which == 1 ? kQbarmFlagArg1Home : kQbarmFlagArg2Home; }

// Moves operand `which` to its home register. The other operand may sit in that home (a
// fixed register recorded where it was): it goes to its own home first, or the two are
// exchanged when each sits in the other's home.
void MoveHome(qbarm_MapperState* s, int which) {
  int32_t& cur = ArgReg(s, which);
  const uint32_t home = Home(which);
  if (cur < 0 || uint32_t(cur) == home) return;
  int32_t& other = ArgReg(s, 3 - which);
  const uint32_t otherHome = Home(3 - which);
  if (other == int32_t(home)) {
    if (uint32_t(cur) == otherHome) {
      qbarm_EmitLogicalReg64(s, 2, 0, home, otherHome, home);
      qbarm_EmitLogicalReg64(s, 2, 0, otherHome, home, otherHome);
      qbarm_EmitLogicalReg64(s, 2, 0, home, otherHome, home);
      cur = int32_t(home);
      other = int32_t(otherHome);
      UpdateMask(s);
      return;
    }
    Mov(s, otherHome, home);
    other = int32_t(otherHome);
  }
  Mov(s, home, uint32_t(cur));
  cur = int32_t(home);
  UpdateMask(s);
}

void SetArgReg(int which, int32_t r, qbarm_MapperState* s) {
  int32_t& arg = ArgReg(s, which);
  if (r < 0) {
    arg = kQbarmNoReg;
    UpdateMask(s);
    return;
  }
  const qbarm_RegCache& c = s->regs_;
  arg = r;
  // A register that keeps its value past the instruction is recorded where it is; a
  // temporary dies with the instruction, so its value goes home now (the move updates the
  // mask).
  const bool lasting = ((c.cached_ | c.virtual_ | kQbarmFixedMask) & Bit(r)) != 0;
  if (uint32_t(r) != Home(which) && !lasting)
    MoveHome(s, which);
  else
    UpdateMask(s);
}

}  // namespace

void qbarm_ResetLazyFlags(qbarm_MapperState* s) {
  s->flags_ = {kQbarmFlagsInContext, 0, 0, {}, kQbarmNoReg, kQbarmNoReg, 0, 0, 0, 0};
  s->regs_.flagArgRegs_ = 0;
}

void qbarm_SetFlagArg1Reg(int32_t r, qbarm_MapperState* s) { SetArgReg(1, r, s); }
void qbarm_SetFlagArg2Reg(int32_t r, qbarm_MapperState* s) { SetArgReg(2, r, s); }
void qbarm_ClearFlagArgs(qbarm_MapperState* s) {
  s->flags_.arg2Literal_ = 0;
  s->flags_.arg1Reg_ = kQbarmNoReg;
  s->flags_.arg2Reg_ = kQbarmNoReg;
  s->regs_.flagArgRegs_ = 0;
}

void qbarm_MoveFlagArgOff(int32_t r, qbarm_MapperState* s) {
  if (r < 0 || uint32_t(r) == kQbarmZeroReg) return;
  if (s->flags_.arg1Reg_ == r) MoveHome(s, 1);
  if (s->flags_.arg2Reg_ == r) MoveHome(s, 2);
}

void qbarm_SettleFlagArg2Slow(qbarm_MapperState* s) {
  qbarm_LazyFlags& f = s->flags_;
  f.arg2Literal_ = 0;
  // Operand 1 recorded where it was could be X20 itself: it goes to its own home first.
  if (f.arg1Reg_ == int32_t(kQbarmFlagArg2Home)) MoveHome(s, 1);
  qbarm_EmitMovImm64(f.arg2Value_, kQbarmFlagArg2Home, s);
  f.arg2Reg_ = int32_t(kQbarmFlagArg2Home);
  UpdateMask(s);
}

void qbarm_HomeFlagArgs(qbarm_MapperState* s) {
  qbarm_SettleFlagArg2(s);
  MoveHome(s, 1);
  MoveHome(s, 2);
}

void qbarm_SetLazyFlags(uint32_t ocp, const qir_Oper* oper, int32_t r1, int32_t r2,
                        qbarm_MapperState* s) {
  if (ocp >= kQirOcpCount) zor_Error(__FILE__, __LINE__, "qbarm: lazy-flags code %u out of range\n", ocp);
  qbarm_LazyFlags& f = s->flags_;
  f.arg1Reg_ = kQbarmNoReg;
  f.arg2Reg_ = kQbarmNoReg;
  f.arg2Literal_ = 0;
  UpdateMask(s);
  if (ocp == QIR_OCP_SETFLAG) {
    const uint32_t n = uint32_t(qir_GetArgValue(s->block_, oper->op2_));
    if (n >= kQirFlagBitCount || r2 < 0)
      zor_Error(__FILE__, __LINE__, "qbarm: setflag of flag %u from register %d\n", n, r2);
    qbarm_EmitLoadStoreGpr(s, 1, 0, 31, qbarm_FlagByteOffset(n), uint32_t(r2));
    f.state_ = kQbarmFlagsMaterialized;
    f.pendingOcp_ = 0;
    f.dirty_ = 1;
    f.calcflagsOperand_ = 0;
    return;
  }
  const uint32_t operands = kQirOcpDescs[ocp].operands_;
  if (operands >= 1) qbarm_SetFlagArg1Reg(r1, s);
  if (operands >= 2) qbarm_SetFlagArg2Reg(r2, s);
  f.state_ = kQbarmFlagsPending;
  f.pendingOcp_ = int32_t(ocp);
  f.dirty_ = 1;
  f.calcflagsOperand_ = oper && oper->opcode_ == QIR_CALCFLAGS ? oper->op3_ : 0;
}

void qbarm_CommitLazyFlags(qbarm_MapperState* s) {
  qbarm_LazyFlags& f = s->flags_;
  if (!f.dirty_) return;
  if (__builtin_expect(s->calleeContinuation_, 0) && f.pendingOcp_ == 0) {
    // No temporary, which could be where the callee keeps a flag operand for its
    // continuation.
    qbarm_EmitWord(s, qbarm_StoreOcpWord(kQbarmZeroReg));
    qbarm_HomeFlagArgs(s);
    f.dirty_ = 0;
    return;
  }
  const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
  qbarm_EmitMovImm64(uint64_t(uint32_t(f.pendingOcp_)), t, s);
  qbarm_EmitWord(s, qbarm_StoreOcpWord(t));
  s->regs_.temps_ &= ~(1u << t);
  s->regs_.free_ |= 1u << t;
  qbarm_HomeFlagArgs(s);
  f.dirty_ = 0;
}

void qbarm_TestFlagByte(uint32_t n, qbarm_MapperState* s) {
  const uint32_t t = uint32_t(qbarm_AllocTempReg(s));
  qbarm_EmitLoadStoreGpr(s, 1, 1, 31, qbarm_FlagByteOffset(n & 7), t);
  qbarm_EmitWord(s, 0xF100041Fu | t << 5);
  s->regs_.temps_ &= ~(1u << t);
  s->regs_.free_ |= 1u << t;
}
