#pragma once
// The runtime's diagnostic channel: messages to the error stream, the fixed-size printer
// that dumps and listings are built in, and the fatal-error path.
#include <stdarg.h>
#include <stdint.h>

#include "qlibc/qlibc_fatal.h"

struct qlibc_FILE;

constexpr uint32_t kPrinterBufLen = 16384;

// A message or listing is formatted whole in a printer on the caller's stack, then written
// in one piece, so that messages of different threads do not interleave.
struct qlog_Printer {
  qlibc_FILE* out_;
  uint32_t bufpos_;
  char buf_[kPrinterBufLen];

  explicit qlog_Printer(qlibc_FILE* out) : out_(out), bufpos_(0) { buf_[0] = 0; }
  void append(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void vappend(const char* format, va_list ap);
  // Writes the buffer to the output stream and empties it.
  void flush();
};

extern "C" {
void qlog_Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void qlog_PrintVerbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
void qlog_VPrint(const char* format, va_list ap);
}

// Run once by the fatal path after its message, before the process ends: whatever must not
// outlive a broken run (stored code that may have caused it) is undone there.
extern void (*gQlogFatalHook)();

// The fatal report's last parts, which come from the layers above the logger: the failing
// thread's backtrace, and with make_zor_coredumps the core image. Each program's entry
// installs them first thing (zor_Main); a part left null is left out of the report.
struct qlog_FatalReport {
  void (*backtrace)();
  void (*core_dump)();
};
extern qlog_FatalReport gQlogFatalReport;

// An internal assertion: the fatal path with "ZOR: assertion "<cond>" failed." and a message.
#define ZOR_ASSERT(cond, ...)                                                        \
  do {                                                                               \
    if (!(cond)) zor_Error(__FILE__, __LINE__, "ZOR: assertion \"" #cond "\" failed.\n" __VA_ARGS__); \
  } while (0)
