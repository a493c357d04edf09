#include "GeomDefs.h"
#include <gtest/gtest.h>
TEST(GeomDefs, Placeholder) { EXPECT_TRUE(SameValue(1, 1)); }
