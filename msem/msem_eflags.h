#pragma once
// The guest's EFLAGS as one value, built from and split into the pieces the context keeps:
// the status-flag bytes (or a pending lazy code), DF, and the word of the remaining bits.
// Also SAHF and the register forms of the rotates through carry.
#include <stdint.h>

// EFLAGS bits that survive a write: TF, AC and ID go to `eflags_other_`.
constexpr uint64_t kMsemEflagsOtherKept = 0x240100;
constexpr uint64_t kMsemEflagsIf = 0x200;
constexpr uint64_t kMsemEflagsFixed = 0x2;

// Macrocall 179 "Get Full Flags": materialises the pending code, clears it and returns
// the 64-bit EFLAGS value.
uint64_t msemx86_GetFullFlags();
// Macrocall 180 "Popf", and the same for "Iret" and signal return.
void msemx86_Popf(uint64_t value);
void msemx86_SetFullFlags(uint64_t value);
// Macrocall 29 "Sahf": SF ZF AF PF CF from AH of the guest RAX.
void msemx86_Sahf();
// Macrocalls 181 "Rcl (Reg)" and 183 "Rcr (Reg)": size in bytes (1, 2, 4, 8); CF and, for
// a one-bit rotate, OF are updated.
uint64_t msemx86_RclReg(uint64_t value, uint64_t count, uint64_t size);
uint64_t msemx86_RcrReg(uint64_t value, uint64_t count, uint64_t size);
// Macrocalls 182 "Rcl (Mem)" and 184 "Rcr (Mem)": rotate the operand at offset within the
// segment (index 0-5, ES CS SS DS FS GS) in place; the size in bytes is in `mcall_arg4_`.
// An operand past the segment limit raises #GP with memory and flags unchanged. Not atomic
// with respect to other guest threads.
void msemx86_RclMem(uint64_t offset, uint64_t segment, uint64_t count);
void msemx86_RcrMem(uint64_t offset, uint64_t segment, uint64_t count);
