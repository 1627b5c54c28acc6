#pragma once
// The debugger's guest-state dump entry that every source file of the semantics runtime and
// of the kernel layer's handlers carries, and the hook it reaches. The entries and the hook
// are defined by the diagnostics (debug/dbg_dumphook.h, with the printers); they are
// declared here, below the files that carry them, so that those files need nothing of the
// diagnostics. Nothing in the program calls these: a debugger calls one of the entries and,
// when gDbgDumpHook is set, the hook receives the calling thread's guest context and the
// printer of the requested part.
struct msem_GuestContext;

using dbg_StatePrinter = void (*)();
using dbg_DumpHook = void (*)(msem_GuestContext* ctx, dbg_StatePrinter printer);

// With --enable-gdb-calls start-up stores the runtime's dump stub here
// (tc_GenerateRuntimeStub); a debugger may store its own. Null otherwise.
extern dbg_DumpHook gDbgDumpHook;

extern "C" {
// Each keeps every callee-saved register (x19-x30), so a debugger may call it anywhere.
void dbg_CallDumpHookRegs();  // printer: dbg_PrintGuestRegs
void dbg_CallDumpHookX87();   // printer: dbg_PrintGuestX87Regs
void dbg_CallDumpHookNone();  // printer: dbg_PrintNothing
void dbg_CallDumpHookAll();   // printer: dbg_PrintGuestState
}

// The per-file entry: calls the four hooks in order.
#if defined(__aarch64__)
#define DBG_GUEST_STATE_DUMP_ENTRY()                                               \
  [[gnu::used, gnu::noinline]] static void dbg_DumpGuestStateStub() {              \
    dbg_CallDumpHookRegs();                                                        \
    dbg_CallDumpHookX87();                                                         \
    dbg_CallDumpHookNone();                                                        \
    dbg_CallDumpHookAll();                                                         \
  }
#else
#define DBG_GUEST_STATE_DUMP_ENTRY()
#endif
