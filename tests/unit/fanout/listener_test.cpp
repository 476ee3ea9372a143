// The channel listener's pure parts: quoting a channel as an identifier and telling name errors from others.
#include "fanout/listener.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

struct QuoteCase {
  std::string name;
  std::string channel;
  std::string quoted;
};

class QuoteIdentifierTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteIdentifierTest, OneIdentifier) { EXPECT_EQ(quoteIdentifier(GetParam().channel), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteIdentifierTest,
    ::testing::Values(QuoteCase{"lower", "orders", "\"orders\""}, QuoteCase{"case_kept", "Orders", "\"Orders\""},
                      QuoteCase{"quote_doubled", "a\"b", "\"a\"\"b\""},
                      QuoteCase{"only_quotes", "\"\"", "\"\"\"\"\"\""},
                      QuoteCase{"dot_not_split", "app.events", "\"app.events\""},
                      QuoteCase{"nul_removed", std::string("a\0b\0", 4), "\"ab\""},
                      QuoteCase{"injection_stays_inside", "x\"; DROP TABLE t; --", "\"x\"\"; DROP TABLE t; --\""},
                      QuoteCase{"empty", "", "\"\""}, QuoteCase{"utf8", "caf\xc3\xa9", "\"caf\xc3\xa9\""}),
    [](const auto& info) { return info.param.name; });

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

struct ErrorCase {
  std::string name;
  std::string text;
  std::string code;  // "" when the text is no statement error
  bool nameError;
};

class StatementErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(StatementErrorTest, CodeAndClass) {
  const ErrorCase& c = GetParam();
  auto code = statementErrorCode(c.text);
  EXPECT_EQ(code.value_or(""), c.code);
  EXPECT_EQ(isNameError(c.text), c.nameError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatementErrorTest,
    ::testing::Values(
        ErrorCase{"zero_length", "ERROR: zero-length delimited identifier at or near \"\"\"\"\" (SQLSTATE 42601)",
                  "42601", true},
        ErrorCase{"bad_encoding", "ERROR: invalid byte sequence for encoding \"UTF8\": 0xff (SQLSTATE 22021)", "22021",
                  true},
        ErrorCase{"read_only", "ERROR: cannot execute LISTEN during recovery (SQLSTATE 25006)", "25006", false},
        ErrorCase{"out_of_memory", "ERROR: out of memory (SQLSTATE 53200)", "53200", false},
        ErrorCase{"fatal", "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)", "", false},
        ErrorCase{"timeout", "timeout: context canceled", "", false},
        ErrorCase{"connection", "server closed the connection unexpectedly", "", false},
        ErrorCase{"code_inside_message", "ERROR: x (SQLSTATE 42601) y", "", false},
        ErrorCase{"short", "ERROR: (SQLSTATE 4260)", "", false}, ErrorCase{"empty", "", "", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
