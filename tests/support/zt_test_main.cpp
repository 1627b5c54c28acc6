// main of the host tree's test programs.
#include "tests/support/zt_test.h"

int main(int argc, char** argv) {
  zt::Init(&argc, argv);
  return zt::RunAllTests();
}
