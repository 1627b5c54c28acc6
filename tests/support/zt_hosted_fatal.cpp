// The host tree has no logger: messages go to stderr, and the fatal path prints the message
// and ends the process with status 1, as the runtime's does, so that death tests read the
// same text in both trees.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "qlog/qlog.h"

extern "C" void zor_Error(const char* file, int line, const char* format, ...) {
  fprintf(stderr, "\n");
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fprintf(stderr, "\n[Pid 0] zor_Error at %s:%d\n", file, line);
  exit(1);
}

// The logger's messages, for portable runtime code that reports through it.
extern "C" void qlog_Print(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
}

// The host tree has no options, so the verbose messages stay off.
extern "C" void qlog_PrintVerbose(const char*, ...) {}
