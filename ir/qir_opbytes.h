// A byte per opcode for the hot walks over opers, indexed by the opcode's low bits so that a
// lookup needs no range test. An opcode past the table (which no builder appends) reads
// another opcode's byte: each table's user says why that is harmless there.
#pragma once

#include <stdint.h>

#include "ir/qir_tables.h"

constexpr uint32_t kQirOpcodeByteMask = 511;
static_assert(kQirOperCount <= kQirOpcodeByteMask + 1);

struct qir_OpcodeBytes {
  uint8_t byte_[kQirOpcodeByteMask + 1];
  constexpr uint8_t operator[](uint32_t opcode) const { return byte_[opcode & kQirOpcodeByteMask]; }
};

// The table of a predicate over the opcodes: 1 where it holds, 0 elsewhere.
template <typename Pred>
constexpr qir_OpcodeBytes qir_MakeOpcodeBytes(Pred pred) {
  qir_OpcodeBytes t{};
  for (uint32_t op = 0; op < kQirOperCount; ++op) t.byte_[op] = pred(op) ? 1 : 0;
  return t;
}
