#pragma once
// Segment registers beyond the flat 64-bit model: loading them from selectors, the flat and
// non-flat execution modes, the segment-inspection instructions, and the stack routines the
// non-flat forms of other macrocalls use.
#include <stdint.h>

// Stack accesses through SS with the stack size of sp_mask_; #GP past the SS limit.
uint64_t msemx86_StackPop(uint64_t size);
void msemx86_StackPush(uint64_t value, uint64_t size);
void msemx86_StackWriteAt(uint64_t offset, uint64_t value, uint64_t size);

// Stores one segment register and switches the thread's execution mode when ES, SS, DS and
// CS stop (or start again) holding the fixed flat selectors.
void msemx86_WriteSegmentRegister(uint64_t index, uint64_t selector, uint64_t base, uint64_t limit,
                                  uint64_t type);
// Loads a segment register from a known selector's descriptor.
void msemx86_SetupSSSpecialData(uint64_t index, uint64_t selector);

// Macrocalls 20, 21 and 30-35.
void msemx86_SetupCS(uint64_t selector);
void msemx86_SetSreg(uint64_t index, uint64_t selector);
void msemx86_VerrVerw(uint64_t selector, uint64_t isRead);
uint64_t msemx86_Arpl(uint64_t source, uint64_t destination);
[[noreturn]] void msemx86_Lar();
[[noreturn]] void msemx86_Lsl();
uint64_t msemx86_GetLdtSel();
uint64_t msemx86_GetTssSel();
