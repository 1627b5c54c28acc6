#pragma once
// The dispatcher's entries (cache/zor_dispatcher.S) and the routines it calls. Each entry
// runs with the stack pointer on the calling thread's guest context.
#include <stdint.h>

#include "msem/msem_context.h"

extern "C" {
// Guest-register save and restore: x0 = the guest context; each changes only x0 and the
// registers it loads. All GPRs are x19-x29 and x11-x18, the caller-saved ones x11-x18,
// the vectors q16-q31.
void zor_LoadGuestGprs();
void zor_LoadGuestCallerSavedGprs();
void zor_StoreGuestGprs();
void zor_StoreGuestCallerSavedGprs();
void zor_LoadGuestVectorRegs();
void zor_StoreGuestVectorRegs();

// Entered once per thread with the context; never returns.
[[noreturn]] void zor_DispatcherEntry(msem_GuestContext* context);
// The same for a thread that never left translated mode (still in the gate, the host FP
// state the guest's): the guest state is in the context.
[[noreturn]] void zor_DispatcherReenter(msem_GuestContext* context);
// The same with rip_'s host code known (the thread's cache held it): loads the guest state,
// polls and hands off.
[[noreturn]] void zor_DispatcherReenterAt(msem_GuestContext* context, uint64_t host);
// The call-linking entry an indirect call site's link path calls (tc_CallLinkEntry).
void zor_DispatcherCallLink();
// Macrocalls 0-4, 11, 292, 293 and 294-296, reached from translated code only.
void zor_DispatcherDispatchWithLink();
void zor_DispatcherDispatch();
// The host address of the interpreter's return-address stack pushes: a translated return
// that hits one arrives with its continuation in X30, called before Dispatch.
void zor_DispatcherReturnDispatch();
void zor_DispatcherJDynDispatch();
void zor_DispatcherCDynDispatch();
void zor_DispatcherMacroFallback();
void zor_DispatcherSmcThreshold();
void zor_DispatcherSmcCmpFail();
void zor_McwAllAll();
void zor_McwAllUnsafe();
void zor_McwUnsafeUnsafe();
void zor_McwUnsafeUnsafeNoVectors();
// The dispatcher's last two instructions before it jumps into translated code.
extern const uint32_t zor_DispatcherHandOff[2];
// x0 = the stack pointer to continue on; with and without storing the live guest registers.
void zor_DispatcherEventEntry();
void zor_DispatcherEventEntryNoSave();

// Host code for the calling thread's rip_, translating it when needed; 0 when it must be
// interpreted or cannot be translated.
uint64_t zor_LookupOrTranslate();
// Its usual answer without a call of its own: the host code of rip_ when the table holds
// it and nothing asks for interpretation, else 0 (then zor_LookupOrTranslate decides). The
// dispatcher asks this first.
uint64_t zor_LookupTranslated();
// Interprets, or raises the guest signal the CPU would; returns when rip_ may be looked up
// again.
void zor_HandleNoTranslation();
// The translation driver's (engine/zor_driver.cpp) content variant of the checked code at pc
// (tc_LinkVariant): not entered in the table; its entry's host code for pc goes to head. 0
// when nothing was installed.
int zor_TranslateVariant(uint64_t pc, uintptr_t* head);
// The host floating-point state from the guest's, and the host's exception flags back
// into MXCSR.
void msemx86_LoadHostFpState();
void msemx86_SyncMxcsrFromHost();
void zor_TranslationProtectionUnregisterSmcTranslationGE(uint64_t removeMark, uint64_t exitSite);

// Writes the dispatcher's entries into the macrocall table (0-4, 292-296); start-up calls
// it before the code-cache stubs of 0, 4 and 293 are generated from those entries.
void zor_SetDispatcherMacrocalls();
}
