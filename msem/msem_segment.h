#pragma once
// Segment-relative access for the macrocalls: the base and limit of a segment register as
// the guest context holds them, by segment index (ES CS SS DS FS GS).
#include <stdint.h>

inline constexpr int kMsemSegmentCount = 6;
inline constexpr int kMsemSegmentEs = 0, kMsemSegmentCs = 1, kMsemSegmentSs = 2,
                     kMsemSegmentDs = 3, kMsemSegmentFs = 4, kMsemSegmentGs = 5;

// An index outside 0-5 stops the process.
uint64_t msemx86_SegmentBase(uint64_t index);
uint64_t msemx86_SegmentLimit(uint64_t index);

// The linear address of a size-byte operand at offset in a segment; an operand that reaches
// past the limit raises #GP. The sum is formed in 64 bits (32-bit offsets do not wrap).
uint64_t msemx86_SegmentOperand(uint64_t index, uint64_t offset, uint64_t size);

// The stack through SS, with RSP kept to the stack size of sp_mask_ (16, 32 or 64 bits; any
// other mask stops the process). Accesses past the SS limit raise #GP, with RSP unchanged.
uint64_t msemx86_StackPop(uint64_t size);
void msemx86_StackPush(uint64_t value, uint64_t size);
// Stores size bytes at SS:offset without moving RSP.
void msemx86_StackWriteAt(uint64_t offset, uint64_t value, uint64_t size);
// Reads size bytes at SS:offset.
uint64_t msemx86_StackReadAt(uint64_t offset, uint64_t size);
// Stores value into a register as the stack size writes RSP (the low 16 bits only, the low
// 32 bits zero-extended, or all 64).
void msemx86_SetStackSized(uint64_t* reg, uint64_t value);
