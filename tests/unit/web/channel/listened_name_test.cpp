// The listened name: what PostgreSQL keeps of a requested channel, in each kind of database encoding.
#include "web/channel/listened_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvane {
namespace {

// Two value-parameterised suites feed channel names to listenedChannel and compare the result byte
// for byte. The first passes the name alone; its rows expect NUL bytes to vanish and the rest to
// be cut to at most 63 bytes without splitting a UTF-8 character. The second adds a NameEncoding,
// which moves the cut or leaves the answer empty. Each row's name becomes part of a gtest name, so
// within a suite it must be unique and use only letters, digits and underscores.
struct ListenedCase {
  std::string name;
  std::string channel;
  std::string listened;
};

class ListenedChannelTest : public ::testing::TestWithParam<ListenedCase> {};

TEST_P(ListenedChannelTest, AsTheServerKeepsIt) { EXPECT_EQ(listenedChannel(GetParam().channel), GetParam().listened); }

// 62 ASCII bytes: an "é" (2 bytes) after them ends at byte 64, so the server cuts before it.
const std::string k62(62, 'a');

// Strings holding NUL bytes are built with an explicit length, since a bare literal would end at
// the first NUL. NULs must go before the count: ten of them and 63 "x" give all 63 "x", where
// cutting first would leave 53. A "€" after 61 bytes would end at byte 64, so the whole character
// is dropped.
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

struct EncodedCase {
  std::string name;
  NameEncoding encoding;
  std::string channel;
  // std::nullopt is itself an expected result: the function gives no name for that encoding and
  // channel.
  std::optional<std::string> listened;
};

class ListenedInEncodingTest : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(ListenedInEncodingTest, AsThatDatabaseKeepsIt) {
  EXPECT_EQ(listenedChannel(GetParam().channel, GetParam().encoding), GetParam().listened);
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Must stay above kCrafted: strings at namespace scope in one file are built in order of
// definition, and kCrafted reads this one.
const std::string kE = "\xc3\xa9";  // "é": two bytes in UTF-8, one in LATIN1, three in EUC_JP
// 28 "é", "_public_internal" and 19 "x" make 63 LATIN1 bytes; "_public" after them is cut off there.
const std::string kCrafted = repeat(kE, 28) + "_public_internal" + std::string(19, 'x') + "_public";

// The same kCrafted bytes give different names. As UTF-8, 28 "é" take 56 bytes and "_public" the
// other 7; as LATIN1, 28 + 16 + 19 characters fill the 63. SQL_ASCII cuts bytes blindly, so 40 "é"
// become 31 whole ones (62 bytes) and a lone first byte. With serverTables even the short "café"
// gets no answer, while pure ASCII is still cut at 63.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenedInEncodingTest,
    ::testing::Values(
        EncodedCase{"utf8_crafted", NameEncoding::utf8, kCrafted, repeat(kE, 28) + "_public"},
        EncodedCase{"latin1_crafted", NameEncoding::singleByte, kCrafted,
                    repeat(kE, 28) + "_public_internal" + std::string(19, 'x')},
        EncodedCase{"latin1_63_characters_kept", NameEncoding::singleByte, repeat(kE, 63), repeat(kE, 63)},
        EncodedCase{"latin1_64th_character_cut", NameEncoding::singleByte, repeat(kE, 64), repeat(kE, 63)},
        EncodedCase{"latin1_nul_dropped_first", NameEncoding::singleByte, std::string("a\0", 2) + std::string(63, 'b'),
                    "a" + std::string(62, 'b')},
        EncodedCase{"sql_ascii_cut_inside_a_character", NameEncoding::sqlAscii, repeat(kE, 40),
                    repeat(kE, 31) + "\xc3"},
        EncodedCase{"sql_ascii_short_kept", NameEncoding::sqlAscii, "caf" + kE, "caf" + kE},
        EncodedCase{"server_tables_ascii_cut_here", NameEncoding::serverTables, std::string(70, 'a'),
                    std::string(63, 'a')},
        EncodedCase{"server_tables_ascii_nul_dropped", NameEncoding::serverTables, std::string("a\0b", 3), "ab"},
        EncodedCase{"server_tables_short_non_ascii_asks", NameEncoding::serverTables, "caf" + kE, std::nullopt},
        EncodedCase{"server_tables_crafted_asks", NameEncoding::serverTables, kCrafted, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
