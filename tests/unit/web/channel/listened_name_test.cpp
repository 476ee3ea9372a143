// The listened name: what PostgreSQL keeps of a requested channel.
#include "web/channel/listened_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

struct ListenedCase {
  std::string name;
  std::string channel;
  std::string listened;
};

class ListenedChannelTest : public ::testing::TestWithParam<ListenedCase> {};

TEST_P(ListenedChannelTest, AsTheServerKeepsIt) { EXPECT_EQ(listenedChannel(GetParam().channel), GetParam().listened); }

// 62 ASCII bytes: an "é" (2 bytes) after them ends at byte 64, so the server cuts before it.
const std::string k62(62, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenedChannelTest,
    ::testing::Values(
        ListenedCase{"plain", "orders", "orders"}, ListenedCase{"quotes_kept", "a\"b", "a\"b"},
        ListenedCase{"nul_removed", std::string("a\0b\0", 4), "ab"},
        ListenedCase{"exactly_63", std::string(63, 'x'), std::string(63, 'x')},
        ListenedCase{"64_cut", std::string(63, 'x') + "y", std::string(63, 'x')},
        ListenedCase{"suffix_cut_off", std::string(63, 's') + "_public", std::string(63, 's')},
        ListenedCase{"nul_then_length", std::string(10, '\0') + std::string(63, 'x'), std::string(63, 'x')},
        ListenedCase{"two_byte_char_not_split", k62 + "\xc3\xa9", k62},
        ListenedCase{"char_ending_at_63_kept", k62 + "b\xc3\xa9", k62 + "b"},
        ListenedCase{"three_byte_char_not_split", std::string(61, 'a') + "\xe2\x82\xac", std::string(61, 'a')}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
