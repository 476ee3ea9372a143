// repairUtf8: valid text kept byte for byte, each maximal ill-formed part one U+FFFD, and the count.
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

const std::string kFffd = "\xef\xbf\xbd";

struct RepairCase {
  std::string name;
  std::string input;
  std::string repaired;
  std::size_t replaced;
};

class RepairUtf8Test : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairUtf8Test, ReplacesEachIllFormedPartOnce) {
  RepairedUtf8 r = repairUtf8(GetParam().input);
  EXPECT_EQ(r.text, GetParam().repaired);
  EXPECT_EQ(r.replaced, GetParam().replaced);
}

// The expected texts are what Python's bytes.decode("utf-8", "replace") gives for the same bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepairUtf8Test,
    ::testing::Values(
        RepairCase{"empty", "", "", 0}, RepairCase{"ascii", "hello, world", "hello, world", 0},
        RepairCase{"valid_multibyte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 0},
        RepairCase{"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3), 0},
        RepairCase{"lone_ff", "\xff", kFffd, 1},
        RepairCase{"latin1_e_acute_between_ascii", "caf\xe9 ok", "caf" + kFffd + " ok", 1},
        RepairCase{"stray_continuation", "a\x80" "b", "a" + kFffd + "b", 1},
        RepairCase{"two_stray_continuations", "\x80\x80", kFffd + kFffd, 2},
        RepairCase{"truncated_three_byte_is_one", "\xe2\x82", kFffd, 1},
        RepairCase{"truncated_three_byte_then_ascii", "\xe2\x82z", kFffd + "z", 1},
        RepairCase{"truncated_four_byte_is_one", "\xf0\x9f\x98", kFffd, 1},
        RepairCase{"overlong_two_byte", "\xc0\xaf", kFffd + kFffd, 2},
        RepairCase{"overlong_three_byte", "\xe0\x80\xaf", kFffd + kFffd + kFffd, 3},
        RepairCase{"surrogate", "\xed\xa0\x80", kFffd + kFffd + kFffd, 3},
        RepairCase{"above_10ffff", "\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd, 4},
        RepairCase{"lead_then_lead", "\xc3\xc3\xa9", kFffd + "\xc3\xa9", 1},
        RepairCase{"long_ascii_run_then_bad", std::string(21, 'x') + "\xfe" + std::string(9, 'y'),
                   std::string(21, 'x') + kFffd + std::string(9, 'y'), 1},
        RepairCase{"replacement_char_itself_kept", kFffd, kFffd, 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
