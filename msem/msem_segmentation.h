#pragma once
// Segment registers beyond the flat 64-bit model: loading them from selectors, the flat and
// non-flat execution modes and the segment-inspection instructions. The stack routines of
// the non-flat forms are in msem_segment.h.
#include <stdint.h>

#include "defs/msem_macrocall.h"

// Stores one segment register and switches the thread's execution mode when ES, SS, DS and
// CS stop (or start again) holding the fixed flat selectors.
void msemx86_WriteSegmentRegister(uint64_t index, uint64_t selector, uint64_t base, uint64_t limit,
                                  uint64_t type);
// Loads a segment register from a known selector's descriptor.
void msemx86_SetupSSSpecialData(uint64_t index, uint64_t selector);

// Macrocalls 20, 21, 30-35, 45 and 46.
// Setup CS: the selector of a far return or far jump (kMsemSetupCsJump).
void msemx86_SetupCS(uint64_t selector);
void msemx86_SetSreg(uint64_t index, uint64_t selector);
void msemx86_VerrVerw(uint64_t selector, uint64_t isRead);
uint64_t msemx86_Arpl(uint64_t source, uint64_t destination);
[[noreturn]] void msemx86_Lar();
[[noreturn]] void msemx86_Lsl();
uint64_t msemx86_GetLdtSel();
uint64_t msemx86_GetTssSel();
// Far CALL to selector:offset with n-byte pushes; the instruction's length is in
// mcall_arg4_ and RIP holds its address. IRET with n-byte pops (a 64-bit code segment also
// pops RSP and SS). Both leave the next instruction's address in RIP.
void msemx86_Callf(uint64_t selector, uint64_t offset, uint64_t n);
void msemx86_Iret(uint64_t n);
