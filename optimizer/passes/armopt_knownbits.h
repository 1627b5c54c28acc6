#pragma once
// What is known about the bits of every value: known-zero, known-one and sign-copy masks with
// a transfer rule per opcode forwards, the bits of each source a result's readers depend on
// backwards, the stack pointer's position modulo 16, and the record pool that holds it all
// for the stages that ask ("bit_prop", "memp").
#include <stdint.h>

#include "optimizer/armir.h"

struct armir_Region;

// One value's known bits. z: bits known 0; o: bits known 1; s: a run of top bits (from bit
// 63 down) known to equal bit 63. A bit in neither z nor o is unknown.
struct armopt_Bits {
  uint64_t z_, o_, s_;
};

// The known bits of an oper's first three sources and of the result it describes.
struct armopt_BitKnown {
  armopt_Bits src_[3];
  armopt_Bits res_;
  // 1-based position among the oper's destinations of the register res_ describes; 0 none
  // recorded yet, -1 (all ones) the register is none of them.
  uint32_t dstIndex_;
  struct armopt_MemRecordPool* pool_;
  armopt_BitKnown* nextFree_;
};
static_assert(sizeof(armopt_BitKnown) <= 128);

// 128-byte records cut from chunks of the allocator; every chunk after the first is as big
// as the one before. All chunks go back at once.
struct armopt_MemRecordPool {
  void* chunks_;  // chunk header: usable size, next chunk
  armopt_BitKnown* free_;
  uint32_t chunkSize_;

  void init(uint32_t firstChunkBytes);
  armopt_BitKnown* alloc();  // zeroed
  void release();
};

// What a stage hands the transfer routines: the oper marker word of the opers that hold a
// record, and the temporary-attribute slot that points at it.
struct armopt_BitsState {
  armir_Region* region_;
  uint32_t marker_;
  uint32_t attr_;
  armopt_MemRecordPool* pool_;

  // The oper's record, or null when it has none (not marked).
  armopt_BitKnown* recordOf(const armir_Oper* oper) const;
  // The oper's record, marking it and taking a fresh one when it has none.
  armopt_BitKnown* ensureRecord(armir_Oper* oper);
};

constexpr armopt_Bits kArmoptNothingKnown = {0, 0, 0};

// The exact value v.
armopt_Bits armopt_BitsOfConstant(uint64_t v);
// The run of top bits equal to bit 63 of v.
uint64_t armopt_SignRun(uint64_t v);
// Whether every bit of the mask is known.
inline bool armopt_BitsKnownIn(const armopt_Bits& b, uint64_t mask) { return ((b.z_ | b.o_) & mask) == mask; }

// 1-based position of reg among the oper's destinations; all ones when it is none of them.
uint32_t armopt_DestPos(const armir_Oper* oper, armir_Reg reg);
// A phi's record: the known bits every operand's record agrees on; nothing known when an
// operand's definition has no record of that register.
void armopt_BitsForwardPhi(armopt_BitsState* state, armir_Oper* phi);

void armopt_BitsInitOperands(armopt_BitsState* state, armir_Oper* oper);
bool armopt_BitsForward(armopt_BitsState* state, armir_Oper* oper);
// Demanded bits of the first three sources from the demanded bits d of the result (all
// ones when the oper has several destinations), from the oper's record of known bits.
void armopt_BitsBackward(const armir_Region* region, const armir_Oper* oper, const armopt_BitKnown* known,
                         uint64_t d, uint64_t srcDemand[3]);

armopt_Bits armopt_BitsAddSub(const armopt_Bits& a, const armopt_Bits& b, bool isAdd);
armopt_Bits armopt_BitsLsl(const armopt_Bits& v, uint32_t amount, bool is64);
armopt_Bits armopt_BitsLsr(const armopt_Bits& v, uint32_t amount, bool is64);
armopt_Bits armopt_BitsAsr(const armopt_Bits& v, uint32_t amount, bool is64);
armopt_Bits armopt_BitsRor(const armopt_Bits& v, uint32_t amount, bool is64);
// The second source of the oper after its shift (the oper's record's source 2 and 3).
armopt_Bits armopt_BitsShiftedOperand(const armir_Region* region, const armir_Oper* oper,
                                      const armopt_BitKnown* known);
// The result of one oper from its source values alone, for an opcode with a forward rule;
// false when the rule knows nothing. dstIndex gets the described destination.
bool armopt_BitsTransfer(const armir_Region* region, const armir_Oper* oper, const armopt_BitKnown* known,
                         armopt_Bits* out, uint32_t* dstIndex);

// Whether (x + y) mod 16 = e for every 4-bit x, y consistent with (z1, o1) and (z2, o2):
// 1 always, -1 never, 0 it depends.
int armir_ConditionImplies(uint64_t z1, uint64_t o1, uint64_t z2, uint64_t o2, uint32_t e);

// Facts about the stack pointer modulo 16 walked back from oper: the last write of guest
// register 4 before it is 16-byte aligned (a call or return is about to happen), and so are,
// shifted by the accesses' base changes, the values the pushes and pops before it start from.
void armir_MemDepAnalysis(armir_Region* region, armopt_BitsState* state, armir_Oper* oper);
