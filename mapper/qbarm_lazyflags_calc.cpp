// The lazy-flags operations that call the flag computations of the semantics runtime.
#include "defs/msem_macrocall.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_lazyflags.h"
#include "mapper/qbarm_macrocall.h"
#include "mapper/qbarm_state.h"

void qbarm_MaterializeFlagsFromContext(uint32_t mask, qbarm_MapperState* s) {
  const int32_t a1 = int32_t(kQbarmFlagArg1Home), a2 = int32_t(kQbarmFlagArg2Home);
  if (mask == QIR_FLAG_XC || mask == QIR_FLAG_Z) {
    const bool cf = mask == QIR_FLAG_XC;
    qbarm_EmitMacrocallArgs(cf ? kMsemCalcFlagsOcpCf : kMsemCalcFlagsOcpZf, a1, a2, 0, s);
    qbarm_EmitLoadStoreGpr(s, 1, 0, 31, qbarm_FlagByteOffset(cf ? 0 : 2), 0);
    s->regs_.reserved_ &= ~1u;
    return;
  }
  // This one stores the flag bytes itself.
  qbarm_EmitMacrocallArgs(kMsemCalcFlagsOcp, a1, a2, mask, s);
}

void qbarm_EnterIncomingFlags(qbarm_MapperState* s) {
  qbarm_ResetLazyFlags(s);
  qbarm_SetFlagArg1Reg(s->regs_.guestMap_[QIR_QG_FLAGS_ARG1], s);
  qbarm_SetFlagArg2Reg(s->regs_.guestMap_[QIR_QG_FLAGS_ARG2], s);
}

void qbarm_EnterLazyFlags(uint32_t enterMask, qbarm_MapperState* s) {
  qbarm_ResetLazyFlags(s);
  qbarm_LazyFlags& f = s->flags_;
  if (enterMask == 0) {
    f.state_ = kQbarmFlagsMaterialized;
    f.dirty_ = 1;
    return;
  }
  if (s->block_ && enterMask == s->block_->liveOutFlags_) {
    qbarm_EnterIncomingFlags(s);
    return;
  }
  qbarm_MaterializeFlagsFromContext(enterMask, s);
  f.state_ = kQbarmFlagsMaterialized;
  f.dirty_ = 1;
  f.arg1Reg_ = kQbarmNoReg;
  f.arg2Reg_ = kQbarmNoReg;
  s->regs_.flagArgRegs_ = 0;
}
