#pragma once
// Cases of the handler tests: short instruction sequences assembled at build time by the
// host assembler from a family's case file (gen_listing_cases.py writes the table), and
// their translation into one QIR block, instruction by instruction as the trace driver
// does it.
#include <stdint.h>
#include <string.h>

#include "defs/trap_cpu.h"
#include "frontend/qfx86_frontend.h"

struct zt_ListingCase {
  const char* title;
  const char* text;
  int mode;  // 64, 32 or 16
  bool nonflat;
  bool noAtomic;
  unsigned long long at;
  const uint8_t* bytes;
  unsigned len;
};

constexpr uint32_t kZtMaxCaseInsns = 32;

struct zt_Translation {
  qfx86_DecodedInsn insns[kZtMaxCaseInsns];
  uint32_t count = 0;
};

// Decodes and translates one case into the block; false when its bytes do not decode or
// the block overflowed. The handler table must have been filled.
inline bool zt_TranslateCase(const zt_ListingCase& c, qir_Block* block, zt_Translation* t) {
  static uint8_t mask[256];
  uint32_t mode = c.mode == 64 ? kQfx86Mode64 : c.mode == 32 ? kQfx86Mode32 : kQfx86Mode16;
  t->count = 0;
  for (uint32_t off = 0; off < c.len; ++t->count) {
    if (t->count == kZtMaxCaseInsns) return false;
    qfx86_DecodedInsn* insn = &t->insns[t->count];
    qfx86_PrepareInsn(insn, mode, 0);
    if (qfx86_DecodeInstruction(insn, c.bytes + off, c.len - off) != QFX86_DECODE_OK &&
        insn->form != QFX86_UD2)
      return false;
    off += insn->length;
  }
  qir_ResetBlock(block);
  block->guestStart_ = c.at;
  block->flat_ = c.nonflat ? 0 : 1;
  block->liveOutFlags_ = kQirX86Flags;
  qfx86_Context ctx{};
  ctx.block_ = block;
  qfx86_X87InitCache(&ctx);
  ctx.modeFlags_ = c.nonflat ? 0u : uint32_t(QFX86_MODE_FLAT);
  ctx.callCounter_ = 1;
  ctx.blockInsns_ = t->insns;
  ctx.insnAddr_ = c.at;
  uint32_t saved = gTrapHostFeatures;
  gTrapHostFeatures = c.noAtomic ? 0u : uint32_t(kTrapHostFeatureLse);
  for (uint32_t i = 0; i < t->count; ++i) {
    qfx86_TranslateInstruction(block, &ctx, &t->insns[i], false, mask);
    ctx.insnAddr_ += t->insns[i].length;
  }
  gTrapHostFeatures = saved;
  return qir_BlockFailures(block) == 0;
}

// The case with this title, or null.
template <uint32_t N>
const zt_ListingCase* zt_FindCase(const zt_ListingCase (&cases)[N], const char* title) {
  for (const zt_ListingCase& c : cases)
    if (strcmp(c.title, title) == 0) return &c;
  return nullptr;
}

// The block of the last case translated by zt_TranslateForTest.
inline qir_Block* zt_TestBlock() {
  static qir_Block block;
  return &block;
}

// Fills the handler table (once) and translates the case into zt_TestBlock; null when
// the case is missing or does not translate.
template <uint32_t N>
qir_Block* zt_TranslateForTest(const zt_ListingCase (&cases)[N], const char* title) {
  static bool filled = false;
  if (!filled) qfx86_InitHandlerTable(), filled = true;
  static zt_Translation t;
  const zt_ListingCase* c = zt_FindCase(cases, title);
  if (c == nullptr || !zt_TranslateCase(*c, zt_TestBlock(), &t)) return nullptr;
  return zt_TestBlock();
}

// Number of live opers with this opcode.
inline uint32_t zt_CountOpers(const qir_Block* b, uint16_t opcode) {
  uint32_t n = 0;
  for (const qir_Oper& o : qir_LiveOpers(b)) n += o.opcode_ == opcode ? 1 : 0;
  return n;
}
