#pragma once
// What the system-call dispatcher uses of the system-call tracer: its configuration, the
// selection of a call, and the entry and exit parts of a trace line. The description table,
// the argument printers and the line writer belong to the tracer itself; the command line
// does not switch tracing on yet.
#include <stdint.h>

struct lkv_StraceConfig {
  uint8_t enabled_;
  uint8_t print_pid_;  // set by fork and thread creation
  uint32_t fd_;
  uint32_t pattern_count_;
  uint32_t patterns_[64];  // description-table rows
};

extern lkv_StraceConfig gLkvStraceConfig;

// Description-table row of a number: 0-334 for the x86-64 numbers, 335-337 for 0x420000-2.
inline constexpr uint32_t kLkvStraceRowCount = 338;

bool lkv_StraceSelected(const lkv_StraceConfig& c, uint32_t row);
// The "[Pid %d] " prefix when print-pid is set, else the empty text.
void lkv_StracePrefix(const lkv_StraceConfig& c, char* out, uint32_t size);
// Written for a number outside both ranges, whatever the pattern list says.
void lkv_StraceUnknown(const lkv_StraceConfig& c, uint32_t number);
// The entry and exit parts of one selected call; the tracer fills them in.
void lkv_StraceEntry(const lkv_StraceConfig& c, uint32_t row);
void lkv_StraceExit(const lkv_StraceConfig& c, uint32_t row);

// With --strace-unimpl: "[%d] STRACE_UNIMPLEMENTED:\t " and the text, to the log stream.
void lkv_StraceUnimplemented(const char* format, ...) __attribute__((format(printf, 1, 2)));
