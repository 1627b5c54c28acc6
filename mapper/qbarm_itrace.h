#pragma once
// Instruction-trace recording in translated code (`-t`, `--trace-summary`): before the code
// of each guest instruction, the address record of that instruction is appended at the
// thread's trace position (guest context words start, current, end). Nothing is emitted
// while tracing is off, so normal translations are unchanged.
#include <stdint.h>

#include "mapper/qbarm_buffer.h"

// The runtime's flush stub (preserves every register but x0, returns the new position in
// x0); set at start-up when tracing is on.
extern uintptr_t gQbarmTraceFlushStub;

// Context slots where the recording keeps x0, x1 and x30 while it runs.
inline constexpr uint32_t kQbarmTraceSaveX0 = 0x570, kQbarmTraceSaveX1 = 0x578, kQbarmTraceSaveX30 = 0x580;

bool qbarm_TraceEnabled();
// Emits the recording of one instruction at guest address addr: checks the room for the
// largest instruction's records, flushes through the stub when there is none, writes the
// address record and advances the position. Leaves every register and NZCV as it was.
void qbarm_EmitTraceRecord(qbarm_Handle h, uint64_t addr);
