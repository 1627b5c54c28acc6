#pragma once
// The backtrace of the fatal path: the calling thread's chain of frame records.
#include <stdint.h>

class dbg_AddressAnnotator;

extern "C" {
void dbg_PrintBacktrace();
// The same walk from a given frame record, within [stack_lo, stack_hi) and with return
// addresses inside [code_lo, code_hi), named through annotator (opened here); the fatal
// path passes its own frame, bounds and the annotator of its ELF file.
void dbg_PrintBacktraceFrom(const uint64_t* frame, uintptr_t stack_lo, uintptr_t stack_hi,
                            uintptr_t code_lo, uintptr_t code_hi, dbg_AddressAnnotator* annotator);
}
