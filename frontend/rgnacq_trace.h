#pragma once
// The acquired trace: what the trace acquisition hands to the front end and the mapper for
// one translation. The guest code of every block has been copied and decoded already; the
// records here only point at those copies.
#include <stddef.h>
#include <stdint.h>

#include "frontend/qfx86_decoder.h"

// jcxz/jecxz/jrcxz and loop/loope/loopne: a count loop ends the trace; the code after it is
// looked at only for flag liveness.
inline bool rgnacq_IsCountLoop(const qfx86_DecodedInsn* insn) {
  return insn->form == QFX86_JCXZ_JB || insn->form == QFX86_LOOP_JB || insn->form == QFX86_LOOPE_JB ||
         insn->form == QFX86_LOOPNE_JB;
}

// Block flags.
enum : uint32_t {
  // The conditional exit of the block's closing branch goes to the branch target (else to
  // the fall-through address); set when the target lies below the fall-through.
  RGNACQ_BLOCK_EXIT_TO_TARGET = 0x1,
  // The other successor is the next block of this trace: no closing jmp for it.
  RGNACQ_BLOCK_CONTINUATION = 0x2,
  // Copied into bit 0 of the extra word of every direct exit of the block.
  RGNACQ_BLOCK_PROV_FLAGS = 0x4,
  // The block holds MMX or integer-SIMD forms.
  RGNACQ_BLOCK_MMX_SIMD = 0x8,
  // The block runs under the x87 floating-point control word (it holds x87 forms).
  RGNACQ_BLOCK_X87_FPCR = 0x10,
  // The block holds floating-point SSE forms.
  RGNACQ_BLOCK_SSE_FP = 0x20,
  // The record's range is ignored: a phantom block, decoded only to learn how the flags
  // are used after the trace.
  RGNACQ_BLOCK_SKIP = 0x40,
  // The block closes with a conditional branch whose target, or whose fall-through, is
  // known to overwrite every flag before reading one: an exit there needs no flags, though
  // the other may (the flags are then committed on the other path only).
  RGNACQ_BLOCK_TARGET_FLAGS_DEAD = 0x80,
  RGNACQ_BLOCK_NEXT_FLAGS_DEAD = 0x100,
  // A call inlined into the trace: on the block's closing direct call, the callee follows as
  // the next block (no host call, no return-address-stack entry); on the callee's closing
  // ret, the return goes back into the trace at the inlining call's return address, and
  // any other popped address leaves through the indirect-jump path.
  RGNACQ_BLOCK_INLINE_CALL = 0x200,
};

// How a block ends (the kind of its last instruction).
enum : uint32_t {
  RGNACQ_END_OTHER = 0,  // no control transfer, or cut by a limit
  RGNACQ_END_JUMP = 1,
  RGNACQ_END_CALL = 2,
  RGNACQ_END_RETURN = 3,
  RGNACQ_END_PHANTOM = 4,
};

struct rgnacq_TraceBlock {
  uint64_t start_;
  uint64_t last_;  // address of the block's last byte
  const uint8_t* code_;  // the saved copy of the block's bytes
  const qfx86_DecodedInsn* insns_;
  uint32_t insnCount_;  // at least 1
  uint32_t flags_;  // RGNACQ_BLOCK_*
  // Status flags (QFX86_FLAG_* masks) read before written, written, and left undefined
  // and not rewritten by the block.
  uint8_t flagsLiveIn_;
  uint8_t flagsWritten_;
  uint8_t flagsUndefined_;
  uint8_t pad_;
  uint32_t endKind_;  // RGNACQ_END_*
};
static_assert(sizeof(rgnacq_TraceBlock) == 48);
static_assert(offsetof(rgnacq_TraceBlock, insns_) == 24 && offsetof(rgnacq_TraceBlock, flags_) == 36);

// Why a trace proper ends after its last record.
enum : uint8_t {
  RGNACQ_TRACE_END_SYSTEM = 0,       // a system or far form
  RGNACQ_TRACE_END_INDIRECT_JUMP,
  RGNACQ_TRACE_END_RETURN,
  RGNACQ_TRACE_END_SERIALISING,      // another form that ends a block
  RGNACQ_TRACE_END_BUDGET,           // the block was cut by the instruction budget
  RGNACQ_TRACE_END_CUT,              // cut otherwise: readable bytes, floating-point class, a region
  RGNACQ_TRACE_END_DEAD_BRANCH,      // a conditional branch with the flags dead on both ways
  RGNACQ_TRACE_END_DEAD_JUMP,        // a direct jump with the flags dead at its target
  RGNACQ_TRACE_END_COUNT_LOOP,       // jcxz, loop, loope, loopne
  RGNACQ_TRACE_END_RECORDS,          // no record left for a successor
  RGNACQ_TRACE_END_NO_CANDIDATE,     // flags needed, but no successor the rules would take
  RGNACQ_TRACE_END_NOT_APPENDED,     // a successor refused: in the trace, pages, a region, budget
  RGNACQ_TRACE_END_CHECKED,          // a checked trace is one block
  RGNACQ_TRACE_END_SINGLE,           // one instruction only
  RGNACQ_TRACE_END_KINDS
};

// Memory-ordering modes of a trace.
enum : uint32_t {
  RGNACQ_ORDER_NONE = 0,
  RGNACQ_ORDER_LOAD_STORE = 1,  // ordered loads and stores
  RGNACQ_ORDER_BARRIERS = 2,
};

// Limits of one trace.
constexpr uint32_t kRgnacqMaxInsns = 100;
constexpr uint32_t kRgnacqCheckedInsns = 30;  // on SMC-marked and shared pages, non-flat code
constexpr uint32_t kRgnacqMaxRecords = 11;    // trace blocks and phantom blocks
constexpr uint32_t kRgnacqMaxTraceBlocks = 5;
constexpr uint32_t kRgnacqMaxPages = 4;
constexpr uint32_t kRgnacqCodeBufferSize = 4112;

// The decoder's defaults for the code being acquired.
struct rgnacq_DecodeMode {
  uint32_t mode;      // kQfx86Mode64, kQfx86Mode32 or kQfx86Mode16
  uint32_t codeBase;  // code-segment base
};

// The copied guest bytes of all records, one after the other (each record's start aligned to
// 16): a record holds at most 15 bytes per instruction of the trace's budget, and the one
// being decoded reads up to kRgnacqCodeBufferSize bytes from where it starts. Packed, the
// records of a trace share a page or two instead of touching one page each.
constexpr uint32_t kRgnacqCodeBytes = kRgnacqMaxInsns * 15 + kRgnacqMaxRecords * 16 + kRgnacqCodeBufferSize;

// Storage of the acquisition: decoded instructions, records and the copied guest bytes.
struct rgnacq_TraceBuffers {
  qfx86_DecodedInsn insns_[kRgnacqMaxInsns];
  rgnacq_TraceBlock blocks_[kRgnacqMaxRecords];
  alignas(16) uint8_t code_[kRgnacqCodeBytes];
  uint8_t work_[kRgnacqCodeBufferSize];
};

// Instructions the flag probes of earlier acquisitions decoded, by guest address: a probe
// decodes the block after a branch, which a later acquisition decodes again as a trace block
// (trace blocks themselves are seldom decoded twice, so they only read the cache). An entry
// serves only the same bytes in the same mode, so rewritten code is decoded afresh; it holds
// only instructions that decoded, which the decoder decodes alike from any longer limit.
struct rgnacq_DecodeCacheEntry {
  uint64_t address_;
  uint64_t key_;  // decoder mode bits, code-segment base in the high half
  uint64_t bytes_[2];  // the instruction's bytes and what followed them
  qfx86_DecodedInsn insn_;  // length 0: empty
};
// Each page of the cache costs two page faults, a read's and then a write's, while most hits
// come from the probes of the acquisitions just before: entries past that near reuse cost
// more than their hits save (of 256, 512 and 1024, a static glibc start-up measured best
// with 512).
constexpr uint32_t kRgnacqDecodeCacheEntries = 512;
struct rgnacq_DecodeCache {
  rgnacq_DecodeCacheEntry entries_[kRgnacqDecodeCacheEntries];
};

struct rgnacq_Trace {
  rgnacq_TraceBlock* blocks_;  // in trace order, phantom records (SKIP) among them
  uint32_t blockCount_;  // at least 1
  uint8_t checkCode_;  // self-modifying-code checks requested for this trace
  uint32_t memoryOrder_;  // RGNACQ_ORDER_*
  // One byte per code byte, from the start of the instruction being checked; bits set here
  // are ignored by the code comparison. Cleared by the acquisition.
  uint8_t* codeMask_;

  // The acquisition's own state (rgnacq_AcquireBlock).
  rgnacq_TraceBuffers* buffers_;
  uint32_t insn_count_;  // phantom blocks included
  uint32_t max_insns_;
  uint32_t trace_block_count_;  // records of the trace proper
  uint32_t page_count_;
  uint32_t code_used_;  // bytes of buffers_->code_ the records hold, phantom records included
  uint64_t pages_[kRgnacqMaxPages];
  rgnacq_DecodeMode decode_mode_;
  uint8_t slot_folded_;  // an indirect jump's slot value was read
  uint8_t endReason_;  // why the trace proper ends where it does: RGNACQ_TRACE_END_*
  // The code facts' generation (lkv_GuestMman) read before the first of them was taken.
  uint32_t factsGeneration_;
  // Kept by the caller across acquisitions (one thread's at a time), or null.
  rgnacq_DecodeCache* decodeCache_;
};
