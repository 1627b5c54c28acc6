#pragma once
// A whole file read into memory for the tests; empty when it cannot be read.
#include <stdint.h>
#include <stdio.h>

#include <vector>

inline std::vector<uint8_t> zt_ReadFile(const char* path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return out;
  uint8_t buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}
