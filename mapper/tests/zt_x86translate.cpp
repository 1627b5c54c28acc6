// The translation half of zt_x86run.h: x86 bytes to a compiled-code image. Kept apart from
// the runner so that tools with a main of their own can link it.
#include "mapper/tests/zt_x86run.h"

#include <string.h>

#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_tables.h"
#include "ir/qir_passes.h"
#include "mapper/qbarm_mapblock.h"
#include "mman/mman_hoststack.h"

namespace {

// A new trace block starts after each of these.
constexpr uint32_t kEndsBlock = QFX86_ATTR_RELATIVE_BRANCH | QFX86_ATTR_INDIRECT_JUMP |
                                QFX86_ATTR_DIRECT_CALL | QFX86_ATTR_INDIRECT_CALL | QFX86_ATTR_RETURN;

}  // namespace

const char* zt_X86StatusName(zt_X86Status s) {
  switch (s) {
    case zt_X86Status::kOk: return "ok";
    case zt_X86Status::kUndecodable: return "undecodable";
    case zt_X86Status::kFrontEndFailed: return "front end failed";
    case zt_X86Status::kMapFailed: return "mapping failed";
  }
  return "?";
}

zt_X86Translation::zt_X86Translation() : block_(new qir_Block), image_(new rgnacq_CompiledRegion) {
  qir_ResetBlock(block_);
  rgnacq_InitCompiledRegion(image_);
}

zt_X86Translation::~zt_X86Translation() {
  delete block_;
  delete image_;
}

const uint8_t* zt_X86Translation::mainCode() const {
  return reinterpret_cast<const uint8_t*>(image_) + image_->mainOffset_;
}

const uint8_t* zt_X86Translation::compCode() const {
  return reinterpret_cast<const uint8_t*>(image_) + image_->compOffset_;
}

zt_X86Status zt_X86Translation::Translate(const uint8_t* bytes, uint32_t length, uint64_t guestAddr,
                                          const zt_X86Options& options) {
  if (length == 0 || length > sizeof bytes_) {
    Reset(guestAddr);
    return zt_X86Status::kUndecodable;
  }
  const zt_X86Block all{bytes, length, 0};
  return TranslateTrace(&all, 1, guestAddr, options, true);
}

zt_X86Status zt_X86Translation::TranslateBlocks(const zt_X86Block* blocks, uint32_t count,
                                                uint64_t guestAddr, const zt_X86Options& options) {
  return TranslateTrace(blocks, count, guestAddr, options, false);
}

void zt_X86Translation::Reset(uint64_t guestAddr) {
  insnCount_ = 0;
  guestAddr_ = guestAddr;
  rgnacq_InitCompiledRegion(image_);
}

zt_X86Status zt_X86Translation::TranslateTrace(const zt_X86Block* blocks, uint32_t count,
                                               uint64_t guestAddr, const zt_X86Options& options,
                                               bool cutAtBranches) {
  static bool handlersFilled = false;
  if (!handlersFilled) {
    qfx86_InitHandlerTable();
    handlersFilled = true;
  }
  Reset(guestAddr);
  if (count == 0 || count > kZtX86MaxBlocks) return zt_X86Status::kUndecodable;
  uint32_t length = 0;
  uint32_t ends[kZtX86MaxBlocks];
  for (uint32_t b = 0; b < count; ++b) {
    if (blocks[b].length == 0 || blocks[b].length > sizeof bytes_ - length) return zt_X86Status::kUndecodable;
    memcpy(bytes_ + length, blocks[b].bytes, blocks[b].length);
    length += blocks[b].length;
    ends[b] = length;
  }

  // Decode; blocks end where the caller says, or (cutAtBranches) after each control
  // transfer as the acquisition would cut them: a conditional branch continues the trace at
  // its fall-through, a count loop ends it, and what follows the end becomes phantom blocks
  // (decoded, not translated).
  uint32_t blockCount = 0, blockFirst = 0, given = 0;
  bool traceEnded = false;
  for (uint32_t off = 0; off < length;) {
    if (insnCount_ == kZtX86MaxInsns) return zt_X86Status::kUndecodable;
    qfx86_DecodedInsn* d = &decoded_[insnCount_];
    qfx86_PrepareInsn(d, options.mode, 0);
    const uint32_t limit = ends[given];
    const uint32_t rc = qfx86_DecodeInstruction(d, bytes_ + off, limit - off);
    if ((rc != QFX86_DECODE_OK && d->form != QFX86_UD2) || d->length == 0 || off + d->length > limit)
      return zt_X86Status::kUndecodable;
    insns_[insnCount_] = {guestAddr + off, d->length, uint32_t(d->form), UINT32_MAX, UINT32_MAX};
    off += d->length;
    ++insnCount_;
    const uint32_t attrs = kQfx86FormAttrs[d->form];
    const bool cut = cutAtBranches ? (attrs & kEndsBlock) != 0 || off == length : off == limit;
    if (!cut) continue;
    if (blockCount == kZtX86MaxBlocks) return zt_X86Status::kUndecodable;
    rgnacq_TraceBlock& rec = records_[blockCount++];
    rec = {};
    rec.start_ = insns_[blockFirst].guestAddr;
    rec.last_ = guestAddr + off - 1;
    rec.code_ = bytes_ + (rec.start_ - guestAddr);
    rec.insns_ = &decoded_[blockFirst];
    rec.insnCount_ = insnCount_ - blockFirst;
    blockFirst = insnCount_;
    if (!cutAtBranches) {
      rec.flags_ = blocks[given++].flags;
    } else if (traceEnded) {
      rec.flags_ = RGNACQ_BLOCK_SKIP;
      continue;
    } else {
      // A conditional branch inside the bytes: its exit goes to the target, the trace
      // goes on at the fall-through.
      const uint32_t jcc = QFX86_ATTR_CONDITIONAL | QFX86_ATTR_RELATIVE_BRANCH;
      if (off < length && (attrs & jcc) == jcc)
        rec.flags_ = RGNACQ_BLOCK_EXIT_TO_TARGET | RGNACQ_BLOCK_CONTINUATION;
      traceEnded = rgnacq_IsCountLoop(d);
    }
    if (options.flagsLiveOut) rec.flags_ |= RGNACQ_BLOCK_PROV_FLAGS;
  }
  memset(mask_, 0, sizeof mask_);
  trace_ = {};
  trace_.blocks_ = records_;
  trace_.blockCount_ = blockCount;
  trace_.checkCode_ = options.checkCode ? 1 : 0;
  trace_.memoryOrder_ = options.memoryOrder;
  trace_.codeMask_ = mask_;

  qir_ResetBlock(block_);
  block_->guestStart_ = guestAddr;
  block_->flat_ = options.flat ? 1 : 0;
  HostStack_t* hs = HostStack_t::current();
  const uint8_t savedMode = hs->mode_flags_;
  hs->mode_flags_ = options.flat ? uint8_t(QFX86_MODE_FLAT) : uint8_t(0);
  qfx86_TraceToQir(block_, &trace_);
  hs->mode_flags_ = savedMode;
  if (qir_BlockFailures(block_) != 0) return zt_X86Status::kFrontEndFailed;
  if (options.passes) {
    qir_DFE(block_);
    qir_AddrFold(block_);
  }
  if (!options.map) return zt_X86Status::kOk;

  if (qbarm_MapBlock(block_, image_, &trace_) != kQbarmMapOk) return zt_X86Status::kMapFailed;

  // Each instruction's code runs from its first oper (an `enter` belongs to none) to the
  // first oper of another guest address; an instruction without code gets an empty range
  // where the next code starts.
  const uint32_t n = block_->operCount_ < kQirMaxOpers ? block_->operCount_ : kQirMaxOpers;
  int32_t cur = -1;
  for (uint32_t i = 0; i < n; ++i) {
    const qir_Oper& o = block_->opers_[i];
    if (o.opcode_ == QIR_DELETED) continue;
    const bool end = o.opcode_ == QIR_END;
    if (cur >= 0 && (end || o.opcode_ == QIR_ENTER || o.guestAddr_ != insns_[cur].guestAddr)) {
      if (insns_[cur].hostEnd == UINT32_MAX || insns_[cur].hostEnd < o.hostOffset_)
        insns_[cur].hostEnd = o.hostOffset_;
      cur = -1;
    }
    if (end) break;
    if (o.opcode_ == QIR_ENTER || cur >= 0) continue;
    for (uint32_t k = 0; k < insnCount_; ++k) {
      if (insns_[k].guestAddr != o.guestAddr_) continue;
      cur = int32_t(k);
      if (insns_[k].hostStart == UINT32_MAX) insns_[k].hostStart = o.hostOffset_;
      break;
    }
  }
  uint32_t next = image_->mainLength_;
  for (uint32_t k = insnCount_; k-- > 0;) {
    zt_X86InsnCode& c = insns_[k];
    if (c.hostStart == UINT32_MAX) c.hostStart = c.hostEnd = next;
    if (c.hostEnd == UINT32_MAX) c.hostEnd = c.hostStart;
    next = c.hostStart;
  }
  return zt_X86Status::kOk;
}

