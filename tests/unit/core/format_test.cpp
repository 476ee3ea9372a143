// joinText: the separator between every two items, as the channel list is logged and shown.
#include "core/format.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(JoinText, PutsTheSeparatorBetweenEveryTwoItems) {
  EXPECT_EQ(joinText({}, ", "), "");
  EXPECT_EQ(joinText({"*"}, ", "), "*");
  EXPECT_EQ(joinText({"orders", "audit_*", "jobs-?"}, ", "), "orders, audit_*, jobs-?");
  EXPECT_EQ(joinText({"a", "b"}, ""), "ab");
}

// An empty item (an empty string in a configured list) keeps its place between separators.
TEST(JoinText, EmptyItemsKeepTheirSeparators) {
  EXPECT_EQ(joinText({"", "a"}, ", "), ", a");
  EXPECT_EQ(joinText({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(joinText({"", ""}, ", "), ", ");
}

}  // namespace
}  // namespace tolvane
