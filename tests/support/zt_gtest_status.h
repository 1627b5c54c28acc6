// Exit status of a test program: a failure fails it; skipped cases without a failure make it
// a skip (ctest's SKIP_RETURN_CODE), so a case that did not run never shows as passed.
#pragma once

#include <gtest/gtest.h>

inline constexpr int kZtSkipStatus = 77;

inline int zt_TestProgramStatus(int run_all_tests_result) {
  if (run_all_tests_result != 0) return run_all_tests_result;
  return testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? kZtSkipStatus : 0;
}
