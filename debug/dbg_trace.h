#pragma once
// Guest instruction traces (`-t DIR`, `--trace-mem`, `--trace-raw`, `--trace-summary`).
// Translated code appends records to the traced thread's buffer page (the mapper emits the
// recording); this module decodes a full or final buffer into the process's trace file,
// "DIR/trace_PID", as text lines or raw bytes, and counts instructions for the summary.
//
// Record stream, little-endian; each instruction is an address record followed by its
// attribute records:
//   1 u32 address   2 u64 address   3 u8 delta to the previous address
//   4 u32 access address   5 u64 access address   6 u8 access flags
// Access flags: bits 0-1 log2 of the size, bit 2 write, bit 3 read.
#include <stddef.h>
#include <stdint.h>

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
