#pragma once
// The cross assembler as the oracle of instruction words: assembles lines of AArch64
// assembly and hands back the words it produced, in order.
#include "tests/support/zt_test.h"
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

// The words of the assembled lines; empty (with a test failure) when the assembler refused.
inline std::vector<uint32_t> zt_Assemble(const char* as, const char* objcopy, const std::vector<std::string>& lines) {
  char src[] = "/tmp/zt_codegen_asXXXXXX";
  const int fd = mkstemp(src);
  EXPECT_GE(fd, 0);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  const std::string obj = std::string(src) + ".o", bin = std::string(src) + ".bin";
  const std::string cmd = std::string(as) + " -o " + obj + " " + src + " && " + objcopy + " -O binary -j .text " +
                          obj + " " + bin;
  const int rc = system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  std::vector<uint32_t> words;
  if (FILE* f = fopen(bin.c_str(), "rb")) {
    uint32_t w;
    while (fread(&w, 4, 1, f) == 1) words.push_back(w);
    fclose(f);
  }
  unlink(src);
  unlink(obj.c_str());
  unlink(bin.c_str());
  return words;
}
