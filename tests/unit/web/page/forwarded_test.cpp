// The Forwarded field parser: valid and failing inputs in one table.
#include "web/page/forwarded.h"

#include <gtest/gtest.h>

#include "case_name.h"

namespace tolvane {
namespace {

struct ForwardedCase {
  std::vector<std::string_view> fields;
  // Expected lists by name; empty with fails set when the parse must fail.
  ForwardedParams want;
  bool fails = false;
};

std::ostream& operator<<(std::ostream& os, const ForwardedCase& c) {
  for (std::string_view f : c.fields) os << '[' << f << ']';
  return os;
}

class ParseForwarded : public testing::TestWithParam<ForwardedCase> {};

TEST_P(ParseForwarded, GivesTheListsOrFails) {
  Result<ForwardedParams> got = parseForwarded(GetParam().fields);
  if (GetParam().fails) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.errorText(), "forwarded: invalid parameter");
    return;
  }
  ASSERT_TRUE(got.ok()) << got.errorText();
  EXPECT_EQ(*got, GetParam().want);
}

const ForwardedCase kCases[] = {
    {{}, {}},
    {{""}, {}},
    {{" \t "}, {}},
    {{"for=192.0.2.60;proto=https;host=203.0.113.5"},
     {{"for", {"192.0.2.60"}}, {"proto", {"https"}}, {"host", {"203.0.113.5"}}}},
    // Names are lower-cased; white space around separators and "=" is allowed.
    {{"HOST=203.0.113.5; Proto=https"}, {{"host", {"203.0.113.5"}}, {"proto", {"https"}}}},
    {{"host = a ;  proto =\thttps"}, {{"host", {"a"}}, {"proto", {"https"}}}},
    // Elements and pairs are not told apart; lists keep the order across fields.
    {{"for=192.0.2.60;host=203.0.113.5, for=198.51.100.7;proto=https"},
     {{"for", {"192.0.2.60", "198.51.100.7"}}, {"host", {"203.0.113.5"}}, {"proto", {"https"}}}},
    {{"for=a", "for=b,for=c"}, {{"for", {"a", "b", "c"}}}},
    // White space alone separates parameters, and a quoted value needs nothing after it.
    {{"for=a host=b"}, {{"for", {"a"}}, {"host", {"b"}}}},
    {{"host=\"a\"proto=x"}, {{"host", {"a"}}, {"proto", {"x"}}}},
    // Unicode white space (U+00A0, U+2003, U+3000) counts as white space.
    {{"for=a\xc2\xa0host=b\xe2\x80\x83;\xe3\x80\x80proto=c"}, {{"for", {"a"}}, {"host", {"b"}}, {"proto", {"c"}}}},
    // Quoted strings: any character, escapes removed, empty allowed.
    {{"host=\"203.0.113.5:8443\";proto=https"}, {{"host", {"203.0.113.5:8443"}}, {"proto", {"https"}}}},
    {{"for=\"[2001:db8:cafe::17]:4711\""}, {{"for", {"[2001:db8:cafe::17]:4711"}}}},
    {{"x=\"a\\\"b\\\\c\\d\""}, {{"x", {"a\"b\\cd"}}}},
    {{"x=\"\""}, {{"x", {""}}}},
    {{"x=\"a,b;c=d\""}, {{"x", {"a,b;c=d"}}}},
    {{"x=\"\\\r\""}, {{"x", {"\r"}}}},
    {{"x=\"caf\xc3\xa9\""}, {{"x", {"caf\xc3\xa9"}}}},
    // A lone trailing ";" ends the parse successfully; later fields are not read.
    {{"for=192.0.2.60;", "host=203.0.113.5;proto=https"}, {{"for", {"192.0.2.60"}}}},
    {{"for=a ; ", "garbage"}, {{"for", {"a"}}}},
    {{";"}, {}},
    {{"for=a", "  ;  ", "host=b"}, {{"for", {"a"}}}},
    // Failures.
    {{"host=203.0.113.5:8443;proto=https"}, {}, true},
    {{"for=[2001:db8::1]"}, {}, true},
    {{"host=a/b"}, {}, true},
    {{"for=a;;host=b"}, {}, true},
    {{"for=a,"}, {}, true},
    {{"for=a,;"}, {}, true},
    {{"for=a;,"}, {}, true},
    {{"for=a; ;"}, {}, true},
    {{"=a"}, {}, true},
    {{"for"}, {}, true},
    {{"for="}, {}, true},
    {{"for= "}, {}, true},
    {{"for=\"open"}, {}, true},
    {{"for=\"a\\\""}, {}, true},
    {{"for=\"a\rb\""}, {}, true},
    {{"for=\"a\nb\""}, {}, true},
    {{"f(o)r=a"}, {}, true},
    {{"for=a", "bad"}, {}, true},
    {{"for=caf\xc3\xa9"}, {}, true},
    // A failure in a later field fails the whole parse, values before it included.
    {{"host=a;proto=b", "x=\"unterminated"}, {}, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, ParseForwarded, testing::ValuesIn(kCases), [](const auto& info) {
  std::string fields;
  for (std::string_view f : info.param.fields) fields.append(f).append(" ");
  return rowName(info.index, fields);
});

}  // namespace
}  // namespace tolvane
