/*
 * Runs the A64 printer on single instruction words and captures its text, with helpers that bring
 * operands in objdump's style into a comparable form. The writes collect in the shared list behind
 * zt_PrinterWrites, which zt_PrintA64 empties before and after printing, so its result stems from
 * that one word.
 */
#include "dcd/tests/zt_dcd_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/support/zt_test.h"

#include "dcd/dcdarm_print.h"
#include "tests/support/zt_hosted_printer.h"

std::vector<std::string> zt_TakeWrites() {
  std::vector<std::string> out;
  // The swap also empties the shared list, so a second call with no write between returns nothing.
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

std::string zt_ObjdumpOffset(int64_t bytes) {
  char text[32];
  if (bytes < 0)
    snprintf(text, sizeof text, "-0x%llx", (unsigned long long)-bytes);
  else
    snprintf(text, sizeof text, "0x%llx", (unsigned long long)bytes);
  return text;
}

uint64_t zt_FloatLiteralBits(const std::string& literal, bool isDouble) {
  const double d = strtod(literal.c_str(), nullptr);
  if (isDouble) {
    uint64_t b;
    memcpy(&b, &d, 8);
    return b;
  }
  const float f = float(d);
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

std::string zt_CanonicalNumbers(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] != '#') continue;
    const bool neg = i + 1 < s.size() && s[i + 1] == '-';
    const size_t at = i + 1 + (neg ? 1 : 0);
    if (s.compare(at, 2, "0x") != 0) continue;
    char* end;
    const unsigned long long v = strtoull(s.c_str() + at + 2, &end, 16);
    out += (neg ? "-" : "") + std::to_string(v);
    // end stands just after the last hex digit and the loop adds one, so the scan resumes there:
    // "#-0x10, x1" becomes "#-16, x1".
    i = size_t(end - s.c_str()) - 1;
  }
  return out;
}
