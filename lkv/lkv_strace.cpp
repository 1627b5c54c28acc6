#include "lkv/lkv_strace.h"

#include "mman/mman_hoststack.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "option/option.h"
#include <stdarg.h>

lkv_StraceConfig gLkvStraceConfig;

bool lkv_StraceSelected(const lkv_StraceConfig& c, uint32_t row) {
  if (c.pattern_count_ == 0) return true;
  for (uint32_t i = 0; i < c.pattern_count_ && i < 64; ++i)
    if (c.patterns_[i] == row) return true;
  return false;
}

void lkv_StracePrefix(const lkv_StraceConfig& c, char* out, uint32_t size) {
  if (c.print_pid_) qlibc_snprintf(out, size, "[Pid %d] ", HostStack_t::current()->tid_);
  else if (size != 0) out[0] = 0;
}

void lkv_StraceUnknown(const lkv_StraceConfig& c, uint32_t number) {
  char prefix[32];
  char line[96];
  lkv_StracePrefix(c, prefix, sizeof(prefix));
  const int n = qlibc_snprintf(line, sizeof(line), "%sunknown syscall %d [0x%x]\n", prefix,
                               int32_t(number), number);
  if (n > 0) qlibc_write(int(c.fd_), line, uint32_t(n) < sizeof(line) ? uint32_t(n) : sizeof(line) - 1);
}

void lkv_StraceEntry(const lkv_StraceConfig&, uint32_t) {}
void lkv_StraceExit(const lkv_StraceConfig&, uint32_t) {}

void lkv_StraceUnimplemented(const char* format, ...) {
  if (!option_GetBoolValue(OPTION_ID_strace_unimpl)) return;
  qlog_Print("[%d] STRACE_UNIMPLEMENTED:\t ", HostStack_t::current()->tid_);
  va_list ap;
  va_start(ap, format);
  qlog_VPrint(format, ap);
  va_end(ap);
}
