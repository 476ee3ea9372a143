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
    ::testing::Values(RepairCase{"empty", "", "", 0}, RepairCase{"ascii", "hello, world", "hello, world", 0},
                      RepairCase{"valid_multibyte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                 "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 0},
                      RepairCase{"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3), 0},
                      RepairCase{"lone_ff", "\xff", kFffd, 1},
                      RepairCase{"latin1_e_acute_between_ascii", "caf\xe9 ok", "caf" + kFffd + " ok", 1},
                      RepairCase{"stray_continuation",
                                 "a\x80"
                                 "b",
                                 "a" + kFffd + "b", 1},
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

// Every text of up to two bytes, and every lead byte before every triple of bytes that matter (each
// range edge of a continuation, ASCII, lead bytes): the output is valid UTF-8 as decodeUtf8At, written
// on its own, reads it, and text that needed no repair comes back unchanged.
TEST(RepairUtf8Property, OutputIsAlwaysValid) {
  auto check = [](const std::string& in) {
    RepairedUtf8 once = repairUtf8(in);
    for (std::size_t pos = 0; pos < once.text.size();) {
      DecodedChar c = decodeUtf8At(once.text, pos);
      ASSERT_TRUE(c.valid) << testing::PrintToString(in) << " at " << pos;
      pos += c.length;
    }
    if (once.replaced == 0) {
      EXPECT_EQ(once.text, in);
    }
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
  }
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                 0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xFF};
  for (int lead = 0x80; lead < 256; ++lead) {
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        for (unsigned char d : edges) {
          check({static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolvane
