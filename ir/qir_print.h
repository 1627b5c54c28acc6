#pragma once
// The QIR listing printer and the per-phase dump files. Every line goes through a
// qlog_Printer and is flushed as soon as it is complete.
#include <stddef.h>

#include "ir/qir.h"
#include "qlog/qlog.h"

struct qlibc_FILE;

// Writes the block's listing after a phase into a file of its own,
// "<dir>/<start address>.<flat___|nonflat>.<dump number>.<phase>", unless a list of dump
// addresses is given and the block's start address is not in it.
void qir_PrintBlock(qir_Block* block, const char* phaseName);
// Creates (truncating) the dump file; a name that does not fit or a file that cannot be
// created is fatal.
qlibc_FILE* qir_OpenDumpFile(uint64_t guestAddr, int dumpNumber, const char* phaseName,
                             const char* modeText);
// The same without stopping: null when the path does not fit or the file cannot be created,
// with the path (or "(no path)") in path for the caller's report.
qlibc_FILE* qir_TryOpenDumpFile(uint64_t guestAddr, int dumpNumber, const char* phaseName,
                                const char* modeText, char* path, size_t pathSize);
// One listing line: guest address, name, three operand columns, result, flags.
void qir_PrintOper(const qir_Oper* oper, const qir_Block* block, qlog_Printer* printer);
// The column heading line, then every live oper of the block, one listing line each.
void qir_PrintOpers(const qir_Block* block, qlog_Printer* printer);
// One operand left-aligned in a 35-character column.
void qir_PrintArg(qir_Arg arg, const qir_Block* block, qlog_Printer* printer);
// Writes the printer's text to its stream and empties it.
void qir_FlushPrinter(qlog_Printer* printer);
