#pragma once
// Guest-state dumps for an attached debugger. Nothing in the program calls these: a debugger
// calls one of the entries (every source file of the semantics runtime carries one, see
// DBG_GUEST_STATE_DUMP_ENTRY) and, when it has installed a hook, receives the calling
// thread's guest state together with the printer that formats the requested part of it.
#include "msem/msem_context.h"
#include "qlog/qlog.h"

using dbg_StatePrinter = void (*)(const msem_GuestContext* ctx, qlog_Printer* out);
using dbg_DumpHook = void (*)(msem_GuestContext* ctx, dbg_StatePrinter printer);

// Set by a debugger only; null in every run of the program itself.
extern dbg_DumpHook gDbgDumpHook;

extern "C" {
msem_GuestContext* dbg_GetGuestContext();
void dbg_CallDumpHookRegs();  // general registers and rip
void dbg_CallDumpHookX87();   // x87 registers
void dbg_CallDumpHookNone();  // the hook is called with a printer that prints nothing
void dbg_CallDumpHookAll();   // registers, flags and x87 registers
}

// The printers the entries hand to the hook.
void dbg_PrintGuestRegs(const msem_GuestContext* ctx, qlog_Printer* out);
void dbg_PrintGuestX87(const msem_GuestContext* ctx, qlog_Printer* out);
void dbg_PrintGuestNothing(const msem_GuestContext* ctx, qlog_Printer* out);
void dbg_PrintGuestAll(const msem_GuestContext* ctx, qlog_Printer* out);

// The per-file entry: calls the four routines above in order, the last as a tail call.
#if defined(__aarch64__)
#define DBG_GUEST_STATE_DUMP_ENTRY()                                               \
  [[gnu::used, gnu::noinline]] static void dbg_DumpGuestStateStub() {              \
    dbg_CallDumpHookRegs();                                                        \
    dbg_CallDumpHookX87();                                                         \
    dbg_CallDumpHookNone();                                                        \
    dbg_CallDumpHookAll();                                \
  }
#else
#define DBG_GUEST_STATE_DUMP_ENTRY()
#endif
