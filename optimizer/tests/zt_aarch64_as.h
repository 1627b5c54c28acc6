#pragma once
// The cross assembler as the judge of immediates: assembles one line per candidate and
// reports the lines it refuses. Host programs run natively under qemu-user too, so the cross
// tree's tests can call it as well.
#include "tests/support/zt_test.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

// The indices of the lines the assembler refused.
inline std::set<size_t> zt_AssemblerRefusals(const char* as, const std::vector<std::string>& lines) {
  char path[] = "/tmp/zt_armir_immXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  std::string cmd = std::string(as) + " -o /dev/null " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::set<size_t> refused;
  char buf[1024];
  std::string prefix = std::string(path) + ":";
  while (fgets(buf, sizeof buf, p))
    if (std::string line = buf; line.rfind(prefix, 0) == 0 && line.find("Error") != std::string::npos)
      refused.insert(size_t(strtoul(buf + prefix.size(), nullptr, 10)) - 1);
  EXPECT_EQ(pclose(p) == 0, refused.empty());
  unlink(path);
  return refused;
}
