#pragma once
// Instruction-trace recording in translated code (`-t`, `--trace-summary`): before the code
// of each guest instruction, the address record of that instruction is appended at the
// thread's trace position (guest context words start, current, end). With `--trace-mem`
// the instruction's first guest memory access follows it: its flags record and its u64
// address record, written right before the access. Nothing is emitted while tracing is off,
// so normal translations are unchanged.
#include <stdint.h>

#include "ir/qir.h"
#include "mapper/qbarm_buffer.h"

struct qbarm_MapperState;

// The records this recording writes and the diagnostics decode (debug/dbg_trace.h).
// Record stream, little-endian; each instruction is an address record followed by its
// attribute records:
//   1 u32 address   2 u64 address   3 u8 delta to the previous address
//   4 u32 access address   5 u64 access address   6 u8 access flags
// Access flags: bits 0-1 log2 of the size, bit 2 write, bit 3 read.
enum dbg_TraceTag : uint8_t {
  kDbgTraceAddr32 = 1,
  kDbgTraceAddr64 = 2,
  kDbgTraceAddrDelta = 3,
  kDbgTraceMem32 = 4,
  kDbgTraceMem64 = 5,
  kDbgTraceMemFlags = 6,
};
inline constexpr uint8_t kDbgTraceMemWrite = 4, kDbgTraceMemRead = 8;
// The most one instruction records: a u64 address, a u64 access address and the flags.
inline constexpr uint32_t kDbgTraceMaxRecordBytes = 20;

// The runtime's flush stub (preserves every register but x0, returns the new position in
// x0); set at start-up when tracing is on.
extern uintptr_t gQbarmTraceFlushStub;

// Context slots where the recording keeps x0, x1 and x30 while it runs.
inline constexpr uint32_t kQbarmTraceSaveX0 = 0x570, kQbarmTraceSaveX1 = 0x578, kQbarmTraceSaveX30 = 0x580;

bool qbarm_TraceEnabled();
// Tracing with `--trace-mem`: the mapper records accesses and keeps each access its own
// oper (no address folded into it, no pair of accesses fused), so that the address is in
// a register or the guest state when the record is written.
bool qbarm_TraceMemEnabled();
// Emits the recording of one instruction at guest address addr: checks the room for the
// largest instruction's records, flushes through the stub when there is none, writes the
// address record and advances the position. Leaves every register and NZCV as it was.
void qbarm_EmitTraceRecord(qbarm_Handle h, uint64_t addr);

// The access of a guest memory oper as the trace records it: the operand holding the
// address, what to add to it (a push stores below its stack pointer) and the flags byte
// (bits 0-1 log2 of the size, 4 write, 8 read). Accesses wider than 8 bytes are recorded
// as 8, the most the flags can say. False for opers that access no guest memory (and for
// the inline REP loops, whose accesses repeat within one instruction).
struct qbarm_TraceAccess {
  qir_Arg address_;
  int32_t adjust_;
  uint8_t flags_;
};
bool qbarm_TraceAccessOf(const qir_Oper* oper, qbarm_TraceAccess* out);
// Records the access of `oper`, the first of its instruction: a load followed in the same
// instruction by a store to the same address is a read-modify-write. Emits nothing and
// returns false when the oper makes no access or its address cannot be found. The records
// fit in the room the instruction's check reserved; every register and NZCV are kept.
bool qbarm_EmitTraceAccess(qbarm_MapperState* s, const qir_Oper* oper);
