#include "tests/support/zt_hosted_printer.h"

#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"

// Printers are opened on the standard streams by address only; the hosted printer never
// writes through them, so the host tree needs the objects but not the stream code.
extern "C" {
qlibc_FILE gQlibcStdStreams[kQlibcStdStreamCount] = {};
}

std::vector<std::string>& zt_PrinterWrites() {
  static std::vector<std::string> writes;
  return writes;
}

std::string zt_TakePrinterText() {
  std::string text;
  for (const std::string& w : zt_PrinterWrites()) text += w;
  zt_PrinterWrites().clear();
  return text;
}

void qlog_Printer::vappend(const char* format, va_list ap) {
  int n = qlibc_vsnprintf(buf_ + bufpos_, kPrinterBufLen - bufpos_, format, ap);
  if (n > 0) bufpos_ += uint32_t(n);
  if (bufpos_ >= kPrinterBufLen)
    zor_Error("qlog/qlog_iface", 32, "ZOR: assertion \"bufpos_ < kPrinterBufLen\" failed.\nprinter buf overflow");
}

void qlog_Printer::append(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vappend(format, ap);
  va_end(ap);
}

void qlog_Printer::flush() {
  // A stream of the tests' own (one with a write callback) gets the text in order with
  // whatever else is written to it; the standard streams have no code here.
  if (out_ != nullptr && out_->write_ != nullptr) {
    if (bufpos_ != 0) qlibc_fwrite(buf_, 1, bufpos_, out_);
  } else {
    zt_PrinterWrites().emplace_back(buf_, bufpos_);
  }
  bufpos_ = 0;
  buf_[0] = 0;
}
