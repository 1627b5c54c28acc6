#include "dcd/tests/zt_dcd_capture.h"

#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include "dcd/dcdarm_print.h"
#include "tests/support/zt_hosted_printer.h"

std::vector<std::string> zt_TakeWrites() {
  std::vector<std::string> out;
  out.swap(zt_PrinterWrites());
  return out;
}

std::string zt_PrintA64(uint32_t word, int* writes) {
  static qlog_Printer p(nullptr);
  zt_PrinterWrites().clear();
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
