#pragma once
// Guest code to QIR for a region: the region cut's decoded ranges are decoded again, from
// the code copy, into guest blocks, each block becomes one graph node holding the QIR of a
// one-block translation by the shared front end, and the nodes are joined by the edges
// their exits name, with the region's entries hung off START and every way out going to
// STOP.
#include <stdint.h>

#include "frontend/qfx86_decoder.h"
#include "ir/qir.h"

struct armir_Region;
struct armir_Node;
struct rgnacq_DecodeMode;

constexpr uint32_t kArmoptMaxBlockInsns = 100;
constexpr uint32_t kArmoptMaxBlockPages = 4;

// Block flags: the same bits as a trace block's, so that the front end reads them alike.
enum : uint32_t {
  ARMOPT_BLOCK_NONEMPTY = 0x4,  // also the prov_flags mark of the block's exits
  ARMOPT_BLOCK_SIMD = 0x8,      // an MMX, integer-SIMD or SIMD floating-point form
  ARMOPT_BLOCK_X87 = 0x10,
  ARMOPT_BLOCK_SSE_FP = 0x20,
};

// One guest block as armopt_DecodeGuestBlock finds it.
struct armopt_GuestBlock {
  qfx86_DecodedInsn insns_[kArmoptMaxBlockInsns];
  uint64_t first_;
  uint64_t last_;  // first + bytes consumed - 1
  const uint8_t* bytes_;
  uint32_t insnCount_;
  uint32_t flags_;  // ARMOPT_BLOCK_*
  uint32_t kind_;   // RGNACQ_RANGE_*, 0 to 3
  // Status flags read before the block writes them, written, and left undefined.
  uint8_t flagsLiveIn_;
  uint8_t flagsWritten_;
  uint8_t flagsUndefined_;
  uint64_t pages_[kArmoptMaxBlockPages];  // of the first and the last byte
  uint32_t pageCount_;
  uint32_t descrCount_;  // always 1
};

// Decodes one block at guestAddr from the bytes [first, last]: up to 100 instructions,
// ending after a control transfer or a serialising form, before an instruction the bytes do
// not hold whole, and before an x87 form in a block of SIMD floating point or the reverse.
// A block of no instruction has insnCount_ 0. With "phase_print", a block whose address is a --bb= head (or any block when none is
// given) is also listed in a dump file of its own, "<dump_dir>/<address>._______.0.source".
void armopt_DecodeGuestBlock(armopt_GuestBlock* block, uint64_t guestAddr, const rgnacq_DecodeMode* mode,
                             const uint8_t* first, const uint8_t* last);

struct qlibc_FILE;
// Lists a decoded block on the stream, one line per x86 instruction.
void armopt_PrintGuestBlock(qlibc_FILE* out, const armopt_GuestBlock* block);

// The node buffers of a region's QIR, taken from the arena 32 at a time; all of them go back
// at once when the QIR is no longer needed.
struct armopt_QirPoolChunk;
struct armopt_QirPool {
  armopt_QirPoolChunk* chunks_;
  uint32_t usedInHead_;
  uint32_t taken_;

  void init();
  qir_Block* take();
  void release();
};

// Builds the region's graph (START, STOP, one node per guest block of the decoded ranges of
// region->source_) with the QIR of every block in a buffer of the pool. Ranges that decode
// into no instruction make no node. Reads "always_scm" and "strong_scm" from the
// `--true=` list.
void armopt_TranslateGuestToQir(armir_Region* region, uint32_t requestFlags, armopt_QirPool* pool);
