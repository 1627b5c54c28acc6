#pragma once
// The x86 instruction printer.

#include <stdint.h>

#include "frontend/qfx86_decoder.h"
#include "frontend/qfx86_text.h"

struct qlog_Printer;

// One line for a decoded instruction: the guest address (when not 0), the instruction
// bytes padded to 24 columns, prefix, mnemonic and suffix, the operands in Intel order and
// the form name in parentheses. `bytes` holds the instruction's `length` bytes.
// qfx86_PrintInstruction appends the line to a printer (the caller flushes);
// qfx86_FormatInstruction writes it into a text sink.
void qfx86_PrintInstruction(const qfx86_DecodedInsn* insn, qlog_Printer* printer,
                            uint64_t address, const uint8_t* bytes);
void qfx86_FormatInstruction(const qfx86_DecodedInsn* insn, qfx86_TextSink* out,
                             uint64_t address, const uint8_t* bytes);

// The longest line the printer makes, with its terminating NUL.
constexpr uint32_t kQfx86MaxLine = 512;
