#pragma once
// Guest instruction traces (`-t DIR`, `--trace-mem`, `--trace-raw`, `--trace-summary`).
// Translated code appends records to the traced thread's buffer page (the mapper emits the
// recording); this module decodes a full or final buffer into the process's trace file,
// "DIR/trace_PID", as text lines or raw bytes, and counts instructions for the summary.
// The record stream is the recording's (mapper/qbarm_itrace.h).
#include <stddef.h>
#include <stdint.h>

#include "mapper/qbarm_itrace.h"

inline constexpr uint32_t kDbgTraceBufferBytes = 4096;

struct dbg_TraceState {
  uint64_t instructions_;
  uint64_t memInstructions_;
  int32_t fd_;        // the trace file, -1 while closed
  int32_t fdOwner_;   // the process that opened it: a forked child opens its own
};
extern dbg_TraceState gDbgTrace;

extern "C" {
// Decodes (or with `--trace-raw` copies) the records in [start, cur) into the trace file
// and the counts. Corrupted data and unknown records are fatal.
void dbg_TraceFlushBuffer(const uint8_t* start, const uint8_t* end, const uint8_t* cur);
// At-exit handler of the traced thread: flushes its buffer, closes the file, prints the
// summary with `--trace-summary`.
void dbg_TraceThreadEnd();
void dbg_TracePrintSummary();
// Called by the recording code (through dbg_TraceFlushStub, which keeps every register)
// when the buffer has no room for another instruction: flushes it and returns the buffer's
// start, the new write position.
uint8_t* dbg_TraceFlushFromCode();
// The stub translated code calls; preserves every register but x0 (the new position) and
// expects x0, x1 and x30 saved by its caller.
void dbg_TraceFlushStub();
// Start-up with tracing on: the traced thread's exit writer and the recording's stub.
void dbg_TraceStart();
// Before a guest fork: the parent's records go to the parent's file.
void dbg_TraceBeforeFork();
}
