#pragma once
#include "tests/support/zt_test.h"

#include <string>

#if defined(__aarch64__)
#include "tests/support/zt_child.h"
#endif

// A statement that must stop the program with status 1 and the given text. The unit tests
// under qemu run it in a child of their own; the host tree uses the test framework's death tests.
#if defined(__aarch64__)
#define EXPECT_FATAL(stmt, text, where)                                   \
  do {                                                                    \
    zt_ChildResult r_ = zt_RunChild([&] { stmt; });                       \
    EXPECT_EQ(r_.status, 1) << r_.out;                                    \
    EXPECT_NE(r_.out.find(text), std::string::npos) << r_.out;            \
    EXPECT_NE(r_.out.find(where), std::string::npos) << r_.out;           \
  } while (0)
#else
inline std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}
#define EXPECT_FATAL(stmt, text, where) \
  EXPECT_EXIT({ stmt; }, zt::ExitedWithCode(1), Escaped(text) + ".*" + Escaped(where))
#endif
