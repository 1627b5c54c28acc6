#pragma once
// DIV and IDIV: the divide macrocalls read the dividend from RAX/RDX in the guest context,
// write quotient and remainder back, and raise #DE (before writing anything) for a zero
// divisor or a quotient that does not fit.
#include <stdint.h>

// The unsigned quotient of high:low by divisor; all ones when divisor <= high (it does not
// fit in 64 bits).
uint64_t msem_DivU128By64(uint64_t low, uint64_t high, uint64_t divisor);
// The unsigned 128-bit product a * b as {low, high} at out.
void msem_MulU64x64(uint64_t a, uint64_t b, uint64_t out[2]);

// One division on register values, the arithmetic core of the macrocalls. `width` is the
// divisor's width in bits (8, 16, 32 or 64). Returns false for #DE and leaves rax/rdx
// alone; otherwise rax/rdx hold the registers as the instruction leaves them.
bool msem_Divide(uint32_t width, bool is_signed, uint64_t divisor, uint64_t* rax, uint64_t* rdx);

// Macrocalls 47-54: the divisor in the low bits of the argument.
void msemx86_UDiv16By8(uint64_t divisor);
void msemx86_SDiv16By8(uint64_t divisor);
void msemx86_UDiv32By16(uint64_t divisor);
void msemx86_SDiv32By16(uint64_t divisor);
void msemx86_UDiv64By32(uint64_t divisor);
void msemx86_SDiv64By32(uint64_t divisor);
void msemx86_UDiv128By64(uint64_t divisor);
void msemx86_SDiv128By64(uint64_t divisor);
