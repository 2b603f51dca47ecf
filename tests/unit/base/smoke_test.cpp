#include <gtest/gtest.h>
#include "base/format.h"
TEST(Smoke, Builds) { EXPECT_EQ(qrl::formatf("%d", {1}), "1"); }
