#pragma once
// Guest-state dumps for an attached debugger: the printers of the parts a hook may call. The
// per-file entries, the hook and its types are declared with the entries' users
// (msem/msem_dumpentry.h); a hook a debugger stores may call a printer; the runtime's own
// dump stub ignores both and dumps the whole state.
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"

extern "C" {
msem_GuestContext* dbg_GetGuestContext();

// The calling thread's state. Registers and flags go to the log stream (standard error),
// the x87 lines to standard output.
// "QG%d(%s): 0x%llx %lld" for each of the 62 guest registers by its QIR name.
void dbg_PrintGuestRegs();
// "ST%d: 0x%x%.8x" for each x87 register whose double is not +0.0 or -0.0.
void dbg_PrintGuestX87Regs();
void dbg_PrintNothing();
// Registers, then "FLAGS UNDEFINED" when the lazy-flags code is 95 or the seven flag bytes
// ("FLAG%d(%sF): %d"), then the x87 registers.
void dbg_PrintGuestState();
}
