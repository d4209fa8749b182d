#include "script/path_helpers.h"

#include <gtest/gtest.h>

#include "script/process_values.h"
#include "tests/support/device_fixture.h"

namespace tes {
namespace {

TEST(CompareNoCaseTest, FoldsAsciiOnly) {
  EXPECT_EQ(CompareNoCase("Yes", "YES"), 0);
  EXPECT_EQ(CompareNoCase("No", "Yes"), -1);
  EXPECT_EQ(CompareNoCase("abc", "ab"), 1);
}

}  // namespace
}  // namespace tes
