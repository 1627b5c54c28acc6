#pragma once
// The reference x86 decoder of the decoder tests (zt_refdecoder.cpp).

#include "frontend/qfx86_decoder.h"

namespace zt_refdecoder {
// The same contract as qfx86_DecodeInstruction.
int DecodeInstruction(qfx86_DecodedInsn* insn, const uint8_t* bytes, uint32_t limit);
}  // namespace zt_refdecoder
