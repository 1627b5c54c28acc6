#pragma once
// Trace acquisition: decides what one translation covers. From the requested guest
// address it decodes up to five consecutive blocks along the likely path, within four
// guest pages and 100 instructions, plus phantom blocks that are decoded only to learn
// whether the x86 flags are dead after the trace.
#include <stdint.h>

#include "frontend/rgnacq_trace.h"

struct qlog_Printer;
struct qir_Block;

// Entries of a SIMD format table: one per guest vector register slot.
constexpr uint32_t kRgnacqSimdRegs = 32;

// Builds the trace at address into trace (whose buffers_ must point at storage); single
// limits it to one instruction. False when no instruction at the address can be decoded
// from readable and executable bytes.
bool rgnacq_AcquireBlock(rgnacq_Trace* trace, uint64_t address, const rgnacq_DecodeMode* mode,
                         bool single);
// The trace's first block alone, without the flag probes that choose where a trace goes on
// and which flags its exits leave dead: every flag stays live at its exits. For code that is
// run once in the interpreter, which computes every flag anyway.
bool rgnacq_AcquireFirstBlock(rgnacq_Trace* trace, uint64_t address, const rgnacq_DecodeMode* mode);
// Decodes one block of at most budget instructions from the n guest bytes at address.
// False when nothing decodes.
bool rgnacq_DecodeBlock(rgnacq_TraceBlock* record, uint8_t* buffer, uint32_t n, uint64_t address,
                        const rgnacq_DecodeMode* mode, qfx86_DecodedInsn* slots, uint32_t budget,
                        uint32_t initial_flags);
// Decodes one more block of the trace proper at address.
bool rgnacq_AppendBlock(rgnacq_Trace* trace, uint64_t address, uint32_t initial_flags);
// Forgets the callees found to be no inlinable leaf (kept so that later calls of them are
// not decoded on trial again; a stale answer only costs an inlining).
void rgnacq_ForgetNotLeaves();
// Adds the pages of [first, last] to the trace: refused past four pages, or when a new page
// needs code checks and allow_checked is false.
bool rgnacq_CollectBlockPages(rgnacq_Trace* trace, uint64_t first, uint64_t last, bool allow_checked);
// The flag lookahead: true when all six status flags are written before any is read on
// every path examined from address. With returnTo the address is a direct call's target and
// returnTo its return address: a return reached without reading the flags goes on there.
bool rgnacq_ProbeFlags(rgnacq_Trace* trace, uint64_t address, int depth, uint64_t returnTo = 0);
// rgnacq_ProbeFlags at depth 1 that takes its probe records back unless the flags are dead;
// *single when the code at address is a lone jump or return, or a function tail of a few
// instructions that reaches a near return first, *activity when the probe saw flags read or
// partly written.
bool rgnacq_FlagsDeadAt(rgnacq_Trace* trace, uint64_t address, bool* single, bool* activity,
                        uint64_t returnTo = 0);
// One line per instruction of the record.
void rgnacq_PrintBlock(qlog_Printer* printer, const rgnacq_TraceBlock* record);

// The SIMD layout scans over a translated trace's QIR, on a table of kRgnacqSimdRegs bytes
// (element width in bytes, 0 for no layout needed, 0x20 unknown). Backward: the widths each
// register is needed in, recorded in the packed opers' used bytes. Forward: the widths each
// register is known to be laid out in, recorded in their nonzero bytes.
void rgnacq_ScanSimdFormatsBackward(qir_Block* block, uint8_t* formats);
void rgnacq_ScanSimdFormatsForward(qir_Block* block, uint8_t* formats);
// False when no oper appended to the block since its reset is a packed one or writes a guest
// vector register (deleted ones count): then the scans would record nothing in any oper, and
// can be left out.
bool rgnacq_BlockHasSimdOpers(const qir_Block* block);
