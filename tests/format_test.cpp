#include <gtest/gtest.h>

#include "stream/format.h"

namespace vozidu {
TEST(StreamHeader, Placeholder) { EXPECT_EQ(STREAM_MAGIC, 0xE9); }
}
