#pragma once
// Block-prologue call, host context elements, inline REP MOVS/STOS and the
// register-list save and restore.
// Each routine returns the opers it consumed.
#include <stdint.h>

#include "ir/qir.h"
#include "mapper/qbarm_buffer.h"

struct qbarm_MapperState;

uint32_t qbarm_MapQirBbProlog(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirHostCtxElem(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirRepMovs(const qir_Oper* oper, qbarm_MapperState* s);
uint32_t qbarm_MapQirRepStos(const qir_Oper* oper, qbarm_MapperState* s);

// The "Prologue" macrocall the block prologue calls.
inline constexpr int32_t kQbarmPrologueMacrocall = 286;

// One element of an inline REP MOVS: load from [src], store to [dst], both behind their
// own fault site; then dst and src step by -step (step is minus the element size, so the
// pointers follow the direction flag) and the count drops by one. The count and the
// pointers are guest registers, exact after every element.
struct qbarm_RepMovsRegs {
  uint32_t count_, dst_, src_, step_;
  uint32_t sf_;        // 1: 64-bit count and pointers
  uint32_t elemBytes_;
  uint64_t guestAddr_;
};
void qbarm_EmitRepMovsStep(const qbarm_RepMovsRegs& r, qbarm_MapperState* s);

// Saves (push) or restores the host registers of mask around a call: in ascending order,
// two per STP [SP, #-16]!, an odd last register paired with filler; the restore is the
// mirror image with LDP [SP], #16. An empty mask emits nothing.
void qbarm_EmitRegListPushPop(qbarm_Handle h, uint32_t mask, uint32_t filler, bool push);
