// closestName: the "did you mean" of a misspelt configuration key.
#include "core/closest_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"

namespace tolvane {
namespace {

// Checks the suggestion made for a misspelt key against a fixed list of names. Each row of kCases
// pairs a word with the key it should lead to, or with nullptr where silence is right, and one
// parameterised test judges both kinds. A separate test covers equal distances, where the order of
// the list decides.
const std::vector<std::string_view> kKeys = {"DbConnection", "HttpHost",       "HttpPort",
                                             "AssetsPath",   "DbPoolMaxConns", "DbPoolMaxConnLifeTime",
                                             "BasePath",     "Channels"};

struct Case {
  const char* label;
  const char* word;
  const char* meant;  // nullptr: no suggestion
};

const Case kCases[] = {
    {"one letter missing", "httport", "HttpPort"},
    {"one letter doubled", "channnels", "Channels"},
    {"neighbours swapped", "htpthost", "HttpHost"},
    {"other case", "DBCONECTION", "DbConnection"},
    {"underscore between words", "base_path", "BasePath"},
    {"plural dropped", "dbpoolmaxconn", "DbPoolMaxConns"},
    {"environment spelling in a file", "tl_httpport", "HttpPort"},
    {"a word of a key, held by one", "port", "HttpPort"},
    {"a word held by two keys is no guess", "path", nullptr},
    {"short words are not searched inside keys", "db", nullptr},
    {"too far from every key", "listenaddress", nullptr},
    {"unrelated", "foo", nullptr},
    {"a known key needs no hint", "httpport", nullptr},
    {"empty", "", nullptr},
};

class ClosestNameTest : public ::testing::TestWithParam<Case> {};

TEST_P(ClosestNameTest, SuggestsTheMeantKeyOrNothing) {
  const Case& c = GetParam();
  std::optional<std::string_view> meant = closestName(c.word, kKeys);
  if (c.meant == nullptr) {
    // The message is evaluated only when the expectation fails, so the empty optional is not
    // dereferenced on success.
    EXPECT_FALSE(meant.has_value()) << "suggested " << *meant;
  } else {
    ASSERT_TRUE(meant.has_value());
    EXPECT_EQ(*meant, c.meant);
  }
}

// GoogleTest needs unique case names, so labels must still differ after caseName has replaced
// punctuation and cut them at 48 characters.
INSTANTIATE_TEST_SUITE_P(Cases, ClosestNameTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return caseName(info.param.label); });

TEST(ClosestName, ATieGoesToTheEarlierName) {
  // "httppost" is one substitution from HttpPort (s for r) and one from HttpHost (p for h).
  EXPECT_EQ(closestName("httppost", {"HttpPort", "HttpHost"}), "HttpPort");
  // The same word with the list reversed gives the other key, so position decides and not
  // spelling.
  EXPECT_EQ(closestName("httppost", {"HttpHost", "HttpPort"}), "HttpHost");
}

}  // namespace
}  // namespace tolvane
