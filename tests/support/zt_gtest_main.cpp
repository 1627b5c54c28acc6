// main of the host tree's test programs.
#include "tests/support/zt_gtest_status.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return zt_TestProgramStatus(RUN_ALL_TESTS());
}
