#pragma once
// Test support for the x86-to-QIR translation: traces built from real instruction bytes
// decoded by the decoder, a context for calling operand routines directly, and a listing
// of a block.
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "frontend/qfx86_frontend.h"
#include "frontend/rgnacq_trace.h"
#include "ir/qir_print.h"
#include "mman/mman_hoststack.h"
#include "qlibc/qlibc_stdio.h"

using zt_Bytes = std::vector<uint8_t>;

// One block of a trace: its start, flags and instructions, each decoded from its bytes.
struct zt_TraceBlock {
  uint64_t start_;
  uint32_t flags_;
  std::vector<zt_Bytes> insns_;
};

// A trace with its storage: blocks laid out as given, instructions decoded in `mode`.
class zt_Trace {
 public:
  zt_Trace(uint32_t mode, std::initializer_list<zt_TraceBlock> blocks) {
    for (const zt_TraceBlock& b : blocks) {
      code_.emplace_back();
      decoded_.emplace_back();
      uint64_t addr = b.start_;
      for (const zt_Bytes& bytes : b.insns_) {
        qfx86_DecodedInsn insn{};
        qfx86_PrepareInsn(&insn, mode, 0);
        qfx86_DecodeInstruction(&insn, bytes.data(), uint32_t(bytes.size()));
        decoded_.back().push_back(insn);
        code_.back().insert(code_.back().end(), bytes.begin(), bytes.end());
        addr += insn.length;
      }
      rgnacq_TraceBlock rec{};
      rec.start_ = b.start_;
      rec.last_ = addr - 1;
      rec.insnCount_ = uint32_t(b.insns_.size());
      rec.flags_ = b.flags_;
      records_.push_back(rec);
    }
    for (size_t i = 0; i < records_.size(); ++i) {
      records_[i].code_ = code_[i].data();
      records_[i].insns_ = decoded_[i].data();
    }
    mask_.assign(256, 0);
    trace_.blocks_ = records_.data();
    trace_.blockCount_ = uint32_t(records_.size());
    trace_.codeMask_ = mask_.data();
  }
  rgnacq_Trace* get() { return &trace_; }
  const std::vector<uint8_t>& mask() const { return mask_; }
  const qfx86_DecodedInsn& insn(size_t block, size_t i) const { return decoded_[block][i]; }

 private:
  std::vector<zt_Bytes> code_;
  std::vector<std::vector<qfx86_DecodedInsn>> decoded_;
  std::vector<rgnacq_TraceBlock> records_;
  std::vector<uint8_t> mask_;
  rgnacq_Trace trace_{};
};

inline std::unique_ptr<qir_Block> zt_NewQfx86Block(uint64_t start) {
  std::unique_ptr<qir_Block> b(new qir_Block);
  memset(static_cast<void*>(b.get()), 0xA5, sizeof(qir_Block));
  qir_ResetBlock(b.get());
  b->guestStart_ = start;
  b->flat_ = 1;
  return b;
}

// The calling thread's mode byte, which the driver copies into its context.
inline void zt_SetThreadFlat(bool flat) { HostStack_t::current()->mode_flags_ = flat ? 1 : 0; }

// A context for calling operand routines on one decoded instruction.
struct zt_OperandFixture {
  std::unique_ptr<qir_Block> block_;
  qfx86_DecodedInsn insn_{};
  qfx86_Context ctx_{};

  zt_OperandFixture(uint32_t mode, const zt_Bytes& bytes, uint64_t addr, bool flat)
      : block_(zt_NewQfx86Block(addr)) {
    qfx86_PrepareInsn(&insn_, mode, 0);
    qfx86_DecodeInstruction(&insn_, bytes.data(), uint32_t(bytes.size()));
    ctx_.insnAddr_ = addr;
    ctx_.block_ = block_.get();
    ctx_.modeFlags_ = flat ? uint32_t(QFX86_MODE_FLAT) : 0u;
    ctx_.callCounter_ = 1;
    qfx86_X87InitCache(&ctx_);
  }
  qfx86_HandlerArgs args() { return {block_.get(), &insn_, &ctx_}; }
};

// Every appended oper, the spare `deleted` slots included, in listing format.
inline void zt_PrintOpers(const qir_Block* b, qlibc_FILE* out) {
  qlog_Printer p(out);
  uint32_t n = b->operCount_ < kQirMaxOpers ? b->operCount_ : kQirMaxOpers;
  for (uint32_t i = 0; i < n; ++i) {
    qir_PrintOper(&b->opers_[i], b, &p);
    qir_FlushPrinter(&p);
  }
}
