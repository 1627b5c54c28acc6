#pragma once
// Instruction mapping: the dispatch of one QIR oper to its lowering, with the per-oper
// register bookkeeping, and the fatal reports for opers the mapper cannot lower.
#include <stdint.h>

#include "ir/qir.h"
#include "ir/qir_opbytes.h"
#include "mapper/qbarm_state.h"

// Lowers the oper; returns the opers consumed (more than 1 when a lowering fuses the opers
// that follow).
uint32_t qbarm_MapInstruction(const qir_Oper* oper, qbarm_MapperState* s);
// The same in two steps, for the block mapping loop: the lowering, which ends in the
// lowering's own call, and the end of the instruction (its temporaries free again, nothing
// reserved), inline.
uint32_t qbarm_MapInstructionOpen(const qir_Oper* oper, qbarm_MapperState* s);
inline void qbarm_CloseInstruction(qbarm_MapperState* s) {
  s->regs_.releaseTemps();
  s->regs_.reserved_ = 0;
}
// One byte per opcode, as the loop's other per-oper questions: the descriptor's class is a
// word in a 24-byte record.
inline constexpr qir_OpcodeBytes kQbarmControlOpers =
    qir_MakeOpcodeBytes([](uint32_t op) { return kQirOperDescs[op].operClass_ == QIR_CLASS_CONTROL; });
inline bool qbarm_IsControlOper(uint32_t op) { return op < kQirOperCount && kQbarmControlOpers[op] != 0; }
// The steps of qbarm_MapInstructionOpen, for the block mapping loop, where the instruction
// before has been closed and nothing since takes a temporary: the release on entry (a
// dozen loads and stores, at every oper) is left out, and so is a call frame of its own.
// A control transfer first brings every guest register and lane home and, but for the
// branches that read the lazy flags themselves, commits the flags; the temporaries that
// takes are free again after it.
void qbarm_EnterControlInstruction(uint32_t op, qbarm_MapperState* s);
// The control transfers that read the lazy flags themselves (a return: commits them on
// each of its paths): the others commit them first.
constexpr bool qbarm_ReadsOwnFlags(uint32_t op) {
  return op == QIR_JMP || op == QIR_CALL || op == QIR_JMPZ || op == QIR_JMPNZ || op == QIR_JMPCC ||
         op == QIR_GETRC || op == QIR_GETRC_RET;
}
// The lowering, with every temporary free.
uint32_t qbarm_MapReleasedInstruction(const qir_Oper* oper, qbarm_MapperState* s);

// A register copy B <- A that emits nothing: `target`, the block's oper that overwrites B
// (a later one of the same block, rewritten in place), reads A wherever it read B.
void qbarm_ReadCopySource(qir_Block* b, const qir_Oper* target, qir_Arg copy, qir_Arg source);
// Whether a copy may go unwritten until an operation a few opers on: no CompCode point may
// see the stale register meanwhile (no poll pending, the periodic entry far off, well past
// what a few register opers emit), and no instruction trace shows it.
bool qbarm_CopyMayWait(const qbarm_MapperState* s);

// Fatal: an opcode no lowering knows.
[[noreturn]] void qbarm_ReportUnsupportedInstruction(const qir_Oper* oper);

// The value of an operand: an L argument's pool entry, else its 16-bit field. Inline, as the
// next one: the lowerings ask at nearly every oper.
inline uint64_t qbarm_OperandValue(const qbarm_MapperState* s, qir_Arg a) {
  return qir_GetArgValue(s->block_, a);
}
// The next non-deleted oper after `oper` (the `end` oper at the latest), or null.
inline const qir_Oper* qbarm_NextLiveOper(const qbarm_MapperState* s, const qir_Oper* oper) {
  const qir_Oper* end = s->operEnd_;
  if (!end) {
    const qir_Block* b = s->block_;
    end = b->opers_ + (b->operCount_ < kQirMaxOpers ? b->operCount_ : kQirMaxOpers);
  }
  for (const qir_Oper* p = oper + 1; p < end; ++p)
    if (p->opcode_ != QIR_DELETED) return p;
  return nullptr;
}

// Integer opers that cannot fault, read or write no vector register and leave the guest state
// in general registers only (arithmetic without division, shifts and rotates, LEA, moves,
// sign and zero extensions): no stub of theirs sees the state, so what a lowering holds back
// across them (a constant out of its register, a load still to be rewritten) stays exact.
inline bool qbarm_IsPlainIntegerOper(const qir_Oper* p) {
  const uint32_t op = p->opcode_;
  return (op >= QIR_ADD32 && op <= QIR_UMMUL64) || (op >= QIR_SHL32 && op <= QIR_ROR64) ||
         (op >= QIR_SXT8_32 && op <= QIR_ZXT16) || op == QIR_LEA32 || op == QIR_LEA64 ||
         op == QIR_MOV32 || op == QIR_MOV64;
}
// Whether the code from `enter` on may stop before it overwrites the flags: an oper that may
// fault or leave (anything but plain integer work and flag computations) ahead of the first
// oper whose flags live on. A signal there shows the flags as they came in.
inline bool qbarm_StopsBeforeFlagsWritten(const qir_Oper* enter, const qbarm_MapperState* s) {
  if (s->operEnd_ == nullptr && s->block_ == nullptr) return false;  // no block to look into
  for (const qir_Oper* p = qbarm_NextLiveOper(s, enter); p != nullptr; p = qbarm_NextLiveOper(s, p)) {
    if (p->flagsMask_ != 0) return false;
    if (!qbarm_IsPlainIntegerOper(p) && p->opcode_ != QIR_CALCFLAGS) return true;
  }
  return true;
}

static_assert(QIR_UMMUL64 == QIR_ADD32 + 15 && QIR_SDIV32 == QIR_UMMUL64 + 1,
              "the division opers, which fault, lie past the plain range");
static_assert(QIR_ROR64 == QIR_SHL32 + 9 && QIR_ZXT16 == QIR_SXT8_32 + 6);

uint32_t qbarm_MapQirFUnary(const qir_Oper* oper, uint32_t operation, bool isDouble,
                            qbarm_MapperState* s);
uint32_t qbarm_MapQirFBinary(const qir_Oper* oper, uint32_t operation, bool isDouble,
                             qbarm_MapperState* s);
uint32_t qbarm_MapQirFGetRes(const qir_Oper* oper, bool isDouble, qbarm_MapperState* s);
uint32_t qbarm_MapQirTzcnt(const qir_Oper* oper, bool is64, qbarm_MapperState* s);
uint32_t qbarm_MapQirGetf(const qir_Oper* oper, bool is64, qbarm_MapperState* s);
