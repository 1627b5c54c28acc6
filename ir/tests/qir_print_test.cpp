#include <gtest/gtest.h>
TEST(QirPrint, Placeholder) {}
