// Golden files: a test compares its output with a file kept in the tree, and BLESS=1 (that
// value only, for every golden test alike) in the environment rewrites the file instead.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

inline bool zt_Blessing() {
  const char* bless = getenv("BLESS");
  return bless != nullptr && strcmp(bless, "1") == 0;
}

// Compares `text` with the golden file, or when blessing rewrites it. Returns an empty
// string when they agree (or after blessing), else a message naming the first differing line.
inline std::string zt_CheckGolden(const char* path, const std::string& text) {
  if (zt_Blessing()) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    return f.good() ? "" : std::string("cannot write ") + path;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::string("cannot read ") + path + " (BLESS=1 writes it)";
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string want = ss.str();
  if (want == text) return "";
  std::istringstream a(want), b(text);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool ha = bool(std::getline(a, la)), hb = bool(std::getline(b, lb));
    if (!ha && !hb) break;
    if (!ha || !hb || la != lb)
      return std::string(path) + ":" + std::to_string(line) + " differs (BLESS=1 refreshes it)\n  golden: " +
             (ha ? la : "<end>") + "\n  now:    " + (hb ? lb : "<end>");
  }
  return std::string(path) + " differs";
}
