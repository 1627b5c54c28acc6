#pragma once
// The x86 instruction printer.

#include <stdint.h>

#include "frontend/qfx86_decoder.h"
#include "frontend/qfx86_text.h"

// Appends one line for a decoded instruction: the guest address (when not 0), the
// instruction bytes padded to 24 columns, prefix, mnemonic and suffix, the operands in
// Intel order and the form name in parentheses. `bytes` holds the instruction's `length`
// bytes.
void qfx86_PrintInstruction(const qfx86_DecodedInsn* insn, qfx86_TextSink* out, uint64_t address,
                            const uint8_t* bytes);
