// Logging and the fatal-error path.
#include "qlog/qlog.h"

#include "option/option.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_sys.h"

namespace {

// The printer counts full lengths, so reaching the end of the buffer is fatal even when
// the formatter truncated the text: no message is ever cut silently.
[[noreturn]] void PrinterOverflow() {
  zor_Error("qlog/qlog_iface", 32,
            "ZOR: assertion \"bufpos_ < kPrinterBufLen\" failed.\nprinter buf overflow");
}

}  // namespace

void qlog_Printer::vappend(const char* format, va_list ap) {
  int n = qlibc_vsnprintf(buf_ + bufpos_, kPrinterBufLen - bufpos_, format, ap);
  if (n > 0) bufpos_ += uint32_t(n);
  if (bufpos_ >= kPrinterBufLen) PrinterOverflow();
}

void qlog_Printer::append(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vappend(format, ap);
  va_end(ap);
}

void qlog_Printer::flush() {
  qlibc_fprintf(out_, "%s", buf_);
  bufpos_ = 0;
  buf_[0] = 0;
}

void (*gQlogFatalHook)();
qlog_FatalReport gQlogFatalReport;

extern "C" {

void qlog_VPrint(const char* format, va_list ap) {
  qlog_Printer p(qlibc_stderr);
  int n = qlibc_vsnprintf(p.buf_, kPrinterBufLen, format, ap);
  if (n > 0) p.bufpos_ += uint32_t(n);
  if (p.bufpos_ >= kPrinterBufLen) PrinterOverflow();
  if (p.bufpos_ != 0) qlibc_fprintf(qlibc_stderr, "%s", p.buf_);
}

void qlog_Print(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  qlog_VPrint(format, ap);
  va_end(ap);
}

void qlog_PrintVerbose(const char* format, ...) {
  if (!option_GetBoolValue(OPTION_ID_verbose)) return;
  va_list ap;
  va_start(ap, format);
  qlog_VPrint(format, ap);
  va_end(ap);
}

void zor_Error(const char* file, int line, const char* format, ...) {
  qlog_Print("\n");
  va_list ap;
  va_start(ap, format);
  qlog_VPrint(format, ap);
  va_end(ap);
  int pid = int(qlibc_syscall0(QLIBC_SYS_getpid));
  qlog_Print("\n[Pid %d] zor_Error at %s:%d\n", pid, file, line);
  // Taken before running it: a hook that fails itself ends here the second time.
  if (void (*hook)() = gQlogFatalHook) {
    gQlogFatalHook = nullptr;
    hook();
  }
  if (gQlogFatalReport.backtrace != nullptr) gQlogFatalReport.backtrace();
  qlibc_fflush(qlibc_stdout);
  qlibc_fflush(qlibc_stderr);
  if (option_GetBoolValue(OPTION_ID_make_zor_coredumps) && gQlogFatalReport.core_dump != nullptr)
    gQlogFatalReport.core_dump();
  qlibc_exit(1);
}

}  // extern "C"
