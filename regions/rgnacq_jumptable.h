#pragma once
// The targets of a switch's jump table, for the region walk: a translation that ends in an
// indirect jump through a bounded table in read-only guest memory leads on to the
// translations of the table's entries, as a linked exit leads on to its target.
//
// The shapes recognised, over the instructions of the translation in the order its trace
// runs them:
//   cmp $N, idx; ja default; ...; jmp *table(,idx,8)          (or mov table(,idx,8), r; jmp *r)
//   cmp $N, idx; ja default; lea table(%rip), b; movslq (b,idx,4), r; add b, r; jmp *r
// with the index bounded by the range check the trace passed (ja not taken, jbe taken, or
// their jae/jb forms, of a register or of the memory the index is then loaded from), by a
// zero extension of a byte (movzbl: 256 entries, an interpreter's computed goto over its
// opcodes), or by an and with a small mask. A table of offsets whose base register was set
// before the loop is found through the lea before the jump that sets it, when the entries
// it would give all lead into code near the jump; a range check in the translation that
// links to the jump's is read with it.
//
// The region's code compares the jump's actual target with each case it holds and leaves
// through the jump cache for any other, so what the table held when it was read is a guess
// that costs a compare when wrong, never a wrong turn. A table in writable or shared memory
// is not read at all: what it holds now says little about what the program will store there.
#include <stdint.h>

// The most targets one jump hands the walk; the optimizer compares with no more.
inline constexpr uint32_t kRgnacqMaxTableTargets = 64;
// The most entries read from one table.
inline constexpr uint32_t kRgnacqMaxTableEntries = 1024;

struct rgnacq_CodeRange {
  uint64_t first;
  uint32_t length;
};

// The distinct targets (in table order, at most capacity) of the table the code of the
// ranges (in trace order; guest memory read with the guest memory lock held) ends its last
// range's indirect jump through; 0 when the last range ends in no such jump, the index has
// no bound, or the table is not in read-only private memory. 64-bit code only.
// tableRead, when given, receives the table's bytes that were read (its address and length).
uint32_t rgnacq_JumpTableTargets(const rgnacq_CodeRange* ranges, uint32_t count, uint64_t* targets,
                                 uint32_t capacity, rgnacq_CodeRange* tableRead = nullptr);
