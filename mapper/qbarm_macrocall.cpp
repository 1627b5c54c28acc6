#include "mapper/qbarm_macrocall.h"

#include "ir/msem_macrocall_desc.h"
#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_patch.h"
#include "mapper/qbarm_prolog.h"
#include "mapper/qbarm_state.h"
#include "qlog/qlog.h"

namespace {

void Mov(qbarm_Handle h, uint32_t d, uint32_t s) { qbarm_EmitLogicalReg64(h, 1, 0, 31, s, d); }
void Eor(qbarm_Handle h, uint32_t d, uint32_t n, uint32_t m) {
  qbarm_EmitLogicalReg64(h, 2, 0, n, m, d);
}

}  // namespace

void qbarm_EmitMacrocallArgMoves(qbarm_Handle h, uint32_t argCount, int32_t first, int32_t second,
                                 int32_t lazy1, int32_t lazy2, uint64_t constant) {
  if (first == -1) {
    if (lazy1 >= 0 && lazy1 != 0) Mov(h, 0, uint32_t(lazy1));
    if (argCount > 1 && lazy2 >= 0 && lazy2 != 1) Mov(h, 1, uint32_t(lazy2));
  } else if (argCount != 1 && second != -1) {
    const uint32_t b = uint32_t(first) & 31, c = uint32_t(second) & 31;
    if (b == 1 && c == 0) {
      Eor(h, 1, 1, 0);
      Eor(h, 0, 0, 1);
      Eor(h, 1, 1, 0);
    } else if (b == 0) {
      if (c != 1) Mov(h, 1, c);
    } else if (c == 0) {
      Mov(h, 1, 0);  // X0 is about to be overwritten
      Mov(h, 0, b);
    } else if (c == 1) {
      Mov(h, 0, b);
    } else {
      Mov(h, 0, b);
      Mov(h, 1, c);
    }
  } else if (first != 0) {
    Mov(h, 0, uint32_t(first) & 31);
  }
  if (constant != 0) qbarm_EmitMovImm64(constant, 2, h);
}

// ---- Calls over the register caches ------------------------------------------------------

namespace {

constexpr uint32_t Bit(uint32_t r) { return 1u << (r & 31); }

// Empties an argument or result register. A live value that finds no other register would
// be overwritten by the call's set-up: that is a lowering that keeps too many values live
// across a call, and the translation stops rather than compute with a clobbered value.
void FreeOrDie(uint32_t r, int32_t id, qbarm_MapperState* s) {
  if (qbarm_FreeHostReg(r, s)) return;
  zor_Error(__FILE__, __LINE__,
            "qbarm: no register to move the value in X%u out of the way of macrocall %d\n", r, id);
}

const msem_MacrocallDesc& DescOf(int32_t id) {
  static constexpr msem_MacrocallDesc kNone{};
  const msem_MacrocallDesc* d = msem_FindMacrocallDesc(uint64_t(uint32_t(id)));
  return d ? *d : kNone;
}

}  // namespace

void qbarm_EmitMacrocall(int32_t id, qbarm_MapperState* s, bool saveVectors) {
  const msem_MacrocallDesc& desc = DescOf(id);
  const bool leaves = (desc.category_ & kMcallExits) != 0;
  const bool hasResult = desc.resCount_ != 0;
  qbarm_RegCache& c = s->regs_;
  qbarm_FlushCachedRegs(s);
  qbarm_FlushVectorSlots(&c.vec_);
  if (hasResult && (c.virtual_ & Bit(0))) FreeOrDie(0, id, s);
  const uint32_t a = uint32_t(qbarm_AllocTempReg(s));
  qbarm_EmitMacrocallAddress(id, a, s);
  qbarm_SaveFixedRegs(s);
  if (saveVectors) qbarm_StoreGuestXmm(&c.vec_);
  const uint32_t live = c.virtual_ & kQbarmAllocatableMask;
  if (leaves) {
    qbarm_AddCompCodePoint(s);
  } else {
    qbarm_EmitRegListPushPop(s, live, a, true);
  }
  qbarm_EmitWord(s, qbarm_BlrWord(a));
  if (leaves) {
    s->pollPending_ = 0;
  } else {
    qbarm_EmitRegListPushPop(s, live, a, false);
    s->pollPending_ = 1;
  }
  if (saveVectors) qbarm_ReloadGuestXmm(&c.vec_);
  qbarm_ReloadFixedRegs(s);
  qbarm_ReleaseTempRegs(s);
  if (c.vec_.heldReg_ >= 0) {
    c.vec_.free_ |= uint64_t(1) << (uint32_t(c.vec_.heldReg_) & 63);
    c.vec_.heldReg_ = kQbarmNoReg;
  }
  c.reserved_ = hasResult ? Bit(0) : 0;
}

void qbarm_EmitMacrocallArgs(int32_t id, int32_t first, int32_t second, uint64_t constant,
                             qbarm_MapperState* s) {
  const uint32_t n = DescOf(id).argCount_;
  qbarm_RegCache& c = s->regs_;
  qbarm_HomeFlagArgs(s);
  qbarm_ReleaseTempRegs(s);
  const bool withConstant = constant != 0;
  const uint32_t argMask = ((1u << (n < 3 ? n : 3)) - 1) | (withConstant ? Bit(2) : 0);
  // While X0-X2 are emptied, a value moved out of one of them must not land in a register
  // that carries an argument, nor evict one: the sources stay reserved until they are read.
  uint32_t sources = 0;
  if (first >= 0) sources |= Bit(uint32_t(first));
  if (first >= 0 && second >= 0 && n != 1) sources |= Bit(uint32_t(second));
  const uint32_t reservedBefore = c.reserved_;
  c.reserved_ |= argMask | sources;
  FreeOrDie(0, id, s);
  if (n >= 2) FreeOrDie(1, id, s);
  if (withConstant) FreeOrDie(2, id, s);
  qbarm_EmitMacrocallArgMoves(s, n, first, second, s->flags_.arg1Reg_, s->flags_.arg2Reg_,
                              constant);
  c.reserved_ = reservedBefore | argMask;
  qbarm_EmitMacrocall(id, s, false);
}
