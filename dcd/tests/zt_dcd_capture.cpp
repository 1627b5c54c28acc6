#include "dcd/tests/zt_dcd_capture.h"

#include <gtest/gtest.h>

#include "dcd/dcdarm_print.h"
#include "qlibc/qlibc_stdio.h"

namespace {
std::vector<std::string> gWrites;
}  // namespace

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
  gWrites.emplace_back(buf_, bufpos_);
  bufpos_ = 0;
  buf_[0] = 0;
}

std::vector<std::string> zt_TakeWrites() {
  std::vector<std::string> out;
  out.swap(gWrites);
  return out;
}

std::string zt_PrintA64(uint32_t word, int* writes) {
  static qlog_Printer p(nullptr);
  gWrites.clear();
  dcdarm_PrintA64(word, &p);
  const std::vector<std::string> w = zt_TakeWrites();
  if (writes != nullptr) *writes = int(w.size());
  if (w.empty()) return "";
  char prefix[16];
  snprintf(prefix, sizeof prefix, "(0x%08x)\t", word);
  std::string line = w[0];
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n') << line;
  return line.substr(strlen(prefix), line.size() - strlen(prefix) - 1);
}
