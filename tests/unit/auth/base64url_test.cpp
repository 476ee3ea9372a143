// Strict base64url: only the one canonical, unpadded spelling of each byte string decodes.
#include "auth/base64url.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "case_name.h"

namespace tolvane {
namespace {

// Runs decodeBase64Url over a table of texts, each paired with the bytes it must give, or with
// none where it must be refused. One parameterized test takes the rows in turn. Accepted rows
// cover each length remainder the encoding allows; refused ones break its rules on length,
// alphabet, padding or unused bits.
struct Base64Case {
  std::string name;
  std::string text;
  std::optional<std::string> bytes;  // none: refused
  friend void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.name; }
};

class Base64UrlTest : public ::testing::TestWithParam<Base64Case> {};

// Comparing optionals keeps the empty text, which decodes to zero bytes, apart from a refusal.
TEST_P(Base64UrlTest, Decodes) { EXPECT_EQ(decodeBase64Url(GetParam().text), GetParam().bytes); }

// "QQ" is 010000 010000: eight bits make "A" and the last four are zero. "QR" ends in 010001,
// which leaves 0001 unused, so it is refused although it would give the same byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64UrlTest,
    ::testing::Values(
        Base64Case{"empty", "", ""}, Base64Case{"one byte", "QQ", "A"}, Base64Case{"two bytes", "QUI", "AB"},
        Base64Case{"three bytes", "QUJD", "ABC"}, Base64Case{"four bytes", "QUJDRA", "ABCD"},
        Base64Case{"url alphabet", "-_8", "\xfb\xff"}, Base64Case{"zero bytes", "AAA", std::string(2, '\0')},
        Base64Case{"a lone character", "Q", std::nullopt}, Base64Case{"4n+1 characters", "QUJDR", std::nullopt},
        Base64Case{"unused bits after one byte", "QR", std::nullopt},
        Base64Case{"unused bits after two bytes", "QUJ", std::nullopt}, Base64Case{"padding", "QQ==", std::nullopt},
        Base64Case{"one padding", "QUI=", std::nullopt}, Base64Case{"standard plus", "+_8", std::nullopt},
        Base64Case{"standard slash", "-/8", std::nullopt}, Base64Case{"space", "QU JD", std::nullopt},
        Base64Case{"line end", "QUJD\n", std::nullopt}, Base64Case{"NUL byte", std::string("QU\0D", 4), std::nullopt},
        Base64Case{"high byte", "QU\xc3\xa9", std::nullopt}, Base64Case{"dot", "QU.D", std::nullopt}),
    [](const ::testing::TestParamInfo<Base64Case>& info) { return caseName(info.param.name); });

}  // namespace
}  // namespace tolvane
