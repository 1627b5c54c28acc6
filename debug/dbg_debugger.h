#pragma once
// Entries for a debugger attached to the runtime (gdb "call"), and the runtime's own debug
// paths: the locks every thread holds, the return-address stack, the translation of a trace
// made again without installing it, the completion code of an interrupted trace, and guest
// pseudo-breakpoints added while the program runs. Output goes to standard error.
#include <stdint.h>

extern "C" {
// Per thread of the registry (the caller first, then the ones after it, then the ones
// before it): "Thread %d:", "Pushed locks:", one "%s - %s:%d" per held lock, a rule.
void dbg_PrintPushedLocks();
// The calling thread's return-address stack from its top, numbered from 0.
void dbg_PrintReturnStack();
// 1 forces full traces for the dumps below, 2 single instructions; returns the new mode.
int dbg_SetTraceDumpMode(int flag);
// The trace at a guest address made again (QIR and host code, as the mapper's dump), or its
// acquired blocks as x86 lines; "Can't acquire trace." when nothing decodes there.
void dbg_DumpTraceTranslation(uint64_t guest);
void dbg_PrintTraceBlocks(uint64_t guest);
// The same for the translation holding a code-cache address; "Invalid trace address."
// outside the cache or when no translation holds it.
void dbg_DumpTraceAtHostAddr(uintptr_t host);
void dbg_PrintTraceBlocksAtHostAddr(uintptr_t host);
// The listing of a copied completion: [0, length) then the far-jump template after it.
void dbg_PrintFinalizationCode(const uint8_t* code, uint32_t length, uint32_t extra);
// Adds a pseudo-breakpoint (needs --enable-gdb-calls): at most 16, each once. The first
// pending one sends SIGURG to the process, whose handler has the translations of the pending
// addresses made again with their breaks; returns kill's result then, else the address.
long dbg_AddBreakpoint(uint64_t guest);
// The current trace's blocks and translation, the pushed locks and the return stack.
void tc_DebugPrintTrace();
// Nine names a debugger may remember; each is tc_DebugPrintTrace.
void dbg_PrintTrace();
void dbg_PrintCurrentTrace();
void dbg_DumpTrace();
void dbg_DumpCurrentTrace();
void dbg_Trace();
void dbg_T();
void dbg_Pt();
void dbg_Dt();
void dbg_Where();
}

// The debug acquisition mode: 0 the thread's own setting, 1 forced on, 2 forced off.
extern uint8_t gDbgTraceDumpMode;
