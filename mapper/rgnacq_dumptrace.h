#pragma once
// The listing of a mapped block for the dumps: each QIR oper followed by the host code the
// mapper made for it, then the code after the last oper (exit stubs, literal slots).
#include <stdint.h>

#include "ir/qir.h"
#include "qlog/qlog.h"

// mainCode is the image's main code with mainLength bytes; the opers' code offsets are the
// ones the mapper wrote.
void rgnacq_DumpTrace(const qir_Block* block, const uint8_t* mainCode, uint32_t mainLength,
                      qlog_Printer* printer);
