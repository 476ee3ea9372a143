// Quoting a channel as an identifier: no name can leave the identifier.
#include "db/identifier.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

// The expected text includes the outer quotes, so a case checks the complete identifier as it
// would appear in a statement.
struct QuoteCase {
  std::string name;
  std::string channel;
  std::string quoted;
};

class QuoteIdentifierTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteIdentifierTest, OneIdentifier) { EXPECT_EQ(quoteIdentifier(GetParam().channel), GetParam().quoted); }

// Inner quotes are doubled and the result is then wrapped, so a channel of two quotes becomes six.
// NUL bytes are dropped; that case passes its length of 4, because the literal alone would end
// after "a". An empty channel still yields a pair of quotes, and UTF-8 bytes pass through
// unchanged.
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

}  // namespace
}  // namespace tolvane
