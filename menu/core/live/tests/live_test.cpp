#include <gtest/gtest.h>
TEST(Live, Builds) {}
