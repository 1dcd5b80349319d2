/*
 * Checks that a CBufferConduit accepts Create(16, 0, 0, 1).
 */
#include "sdk/conduit/conduit.h"

#include <gtest/gtest.h>

TEST(Conduit, Placeholder) {
  CBufferConduit c;
  EXPECT_TRUE(c.Create(16, 0, 0, 1));
}
