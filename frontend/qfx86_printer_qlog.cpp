// The printer's interface for listings and trace dumps: the line is formatted whole, then
// appended to the caller's printer in one piece.
#include "frontend/qfx86_printer.h"
#include "qlog/qlog.h"

void qfx86_PrintInstruction(const qfx86_DecodedInsn* insn, qlog_Printer* printer,
                            uint64_t address, const uint8_t* bytes) {
  char line[kQfx86MaxLine];
  qfx86_TextSink sink;
  qfx86_SinkInit(&sink, line, sizeof line);
  qfx86_FormatInstruction(insn, &sink, address, bytes);
  ZOR_ASSERT(!sink.overflow, "x86 instruction line longer than %u characters\n", kQfx86MaxLine - 1);
  printer->append("%s", line);
}
