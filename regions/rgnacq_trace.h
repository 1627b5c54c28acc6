#pragma once
// The acquired trace: what the trace acquisition hands to the front end and the mapper for
// one translation. The guest code of every block has been copied and decoded already; the
// records here only point at those copies.
#include <stddef.h>
#include <stdint.h>

#include "frontend/qfx86_decoder.h"

// Block flags.
enum : uint32_t {
  // The conditional exit of the block's closing branch goes to the branch target (else to
  // the fall-through address); set when the target lies below the fall-through.
  RGNACQ_BLOCK_EXIT_TO_TARGET = 0x1,
  // The other successor is the next block of this trace: no closing jmp for it.
  RGNACQ_BLOCK_CONTINUATION = 0x2,
  // Copied into bit 0 of the extra word of every direct exit of the block.
  RGNACQ_BLOCK_PROV_FLAGS = 0x4,
  // The block runs under the x87 floating-point control word.
  RGNACQ_BLOCK_X87_FPCR = 0x10,
  // The record's range is ignored.
  RGNACQ_BLOCK_SKIP = 0x40,
};

struct rgnacq_TraceBlock {
  uint64_t start_;
  uint64_t last_;  // address of the block's last byte
  const uint8_t* code_;  // the saved copy of the block's bytes
  const qfx86_DecodedInsn* insns_;
  uint32_t insnCount_;  // at least 1
  uint32_t flags_;  // RGNACQ_BLOCK_*
  uint64_t acquisitionWord_;  // kept by the acquisition
};
static_assert(sizeof(rgnacq_TraceBlock) == 48);
static_assert(offsetof(rgnacq_TraceBlock, insns_) == 24 && offsetof(rgnacq_TraceBlock, flags_) == 36);

// Memory-ordering modes of a trace.
enum : uint32_t {
  RGNACQ_ORDER_NONE = 0,
  RGNACQ_ORDER_LOAD_STORE = 1,  // ordered loads and stores
  RGNACQ_ORDER_BARRIERS = 2,
};

struct rgnacq_Trace {
  rgnacq_TraceBlock* blocks_;  // in trace order
  uint32_t blockCount_;  // at least 1
  uint8_t checkCode_;  // self-modifying-code checks requested for this trace
  uint32_t memoryOrder_;  // RGNACQ_ORDER_*
  // One byte per code byte, from the start of the instruction being checked; bits set here
  // are ignored by the code comparison. Cleared by the acquisition.
  uint8_t* codeMask_;
};
