// URL reference parsing, resolution and rendering, and formatBaseURL.
#include "web/http/url.h"

#include <gtest/gtest.h>

#include "case_name.h"

namespace tolvane {
namespace {

// Tests the URL code through its public results: formatBaseURL for resolving a reference against a
// base, parseUrl for splitting and for error texts, and renderUrl, removeDotSegments,
// escapeUrlPath and percentDecode for the steps in between. The table-driven suites come first,
// each with its own row type and stream operator, followed by single tests that inspect the parsed
// fields. Failures are compared by their full message, so the wording of an error is part of what
// is fixed here.
struct ResolveCase {
  const char* ref;
  const char* want;
};

// GoogleTest prints a failing parameter through this operator; the quotes keep an empty reference
// visible.
std::ostream& operator<<(std::ostream& os, const ResolveCase& c) { return os << '"' << c.ref << '"'; }

class Rfc3986Resolution : public testing::TestWithParam<ResolveCase> {};

// The normal and abnormal examples of RFC 3986 section 5.4, resolved against its base;
// formatBaseURL renders without the fragment and without trailing "/".
TEST_P(Rfc3986Resolution, MatchesTheRfcExample) {
  Result<std::string> got = formatBaseURL("http://a/b/c/d;p?q", GetParam().ref);
  ASSERT_TRUE(got.ok()) << got.errorText();
  EXPECT_EQ(*got, GetParam().want);
}

// As trailing slashes are dropped, "." and "./" share one expected value, and "../.." ends at the
// bare host. Dot segments count only in the path, so "g?y/../x" keeps its query untouched.
// "http:g" repeats the scheme of the base yet is not resolved against it.
constexpr ResolveCase kRfcCases[] = {
    // Normal examples.
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q"},
    {"g#s", "http://a/b/c/g"},
    {"g?y#s", "http://a/b/c/g?y"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c"},
    {"./", "http://a/b/c"},
    {"..", "http://a/b"},
    {"../", "http://a/b"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a"},
    {"../../", "http://a"},
    {"../../g", "http://a/g"},
    // Abnormal examples.
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g"},
    {"g#s/../x", "http://a/b/c/g"},
    {"http:g", "http:g"},
};
INSTANTIATE_TEST_SUITE_P(Examples, Rfc3986Resolution, testing::ValuesIn(kRfcCases),
                         [](const auto& info) { return rowName(info.index, info.param.ref); });

struct FormatCase {
  const char* base;
  const char* path;
  const char* want;
};

// Prints both arguments, because the outcome depends on the pair.
std::ostream& operator<<(std::ostream& os, const FormatCase& c) {
  return os << '"' << c.base << "\" + \"" << c.path << '"';
}

class FormatBaseUrl : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatBaseUrl, ResolvesAndDropsTrailingSlashes) {
  Result<std::string> got = formatBaseURL(GetParam().base, GetParam().path);
  ASSERT_TRUE(got.ok()) << got.errorText();
  EXPECT_EQ(*got, GetParam().want);
}

// A path starting with "//" names a new host, so "//events" discards the address of the base. An
// encoded slash does not split a segment: in "/a%2Fb/../c" the ".." removes all of "a%2Fb" and
// leaves "/c". Trailing slashes are dropped from the path only when nothing follows it, which is
// why "?q=1" keeps "/base/?q=1".
constexpr FormatCase kFormatCases[] = {
    // The start-up line: "http://%s:%d" with HttpHost and HttpPort, then BasePath.
    {"http://0.0.0.0:7700", "/", "http://0.0.0.0:7700"},
    {"http://0.0.0.0:7700", "", "http://0.0.0.0:7700"},
    {"http://0.0.0.0:7700", "/events", "http://0.0.0.0:7700/events"},
    {"http://0.0.0.0:7700", "events", "http://0.0.0.0:7700/events"},
    {"http://0.0.0.0:7700", "/events/", "http://0.0.0.0:7700/events"},
    {"http://0.0.0.0:7700", "events///", "http://0.0.0.0:7700/events"},
    {"http://0.0.0.0:7700", "/a/../b/", "http://0.0.0.0:7700/b"},
    {"http://0.0.0.0:7700", "/../../b", "http://0.0.0.0:7700/b"},
    {"http://0.0.0.0:7700", "//events", "http://events"},
    {"http://localhost:7700", "/a//b", "http://localhost:7700/a//b"},
    {"http://:::7700", "/", "http://:::7700"},
    {"http://[::1]:7700", "/x", "http://[::1]:7700/x"},
    {"http://127.0.0.1:", "/", "http://127.0.0.1:"},
    // The scheme is written in lower case; the host keeps its case.
    {"HTTP://Example.COM", "/", "http://Example.COM"},
    // Escapes survive as written; characters a path cannot hold are encoded.
    {"http://h", "/my%20events", "http://h/my%20events"},
    {"http://h", "/a%2Fb/../c", "http://h/c"},
    {"http://h", "/a%2fb", "http://h/a%2fb"},
    {"http://h", "/my events", "http://h/my%20events"},
    {"http://h", "/caf\xc3\xa9", "http://h/caf%C3%A9"},
    {"http://h", "/a:b@c;d=e", "http://h/a:b@c;d=e"},
    {"http://h/base/", "?q=1", "http://h/base/?q=1"},
    // Userinfo is accepted but never rendered.
    {"http://user:secret@h:80/app/", "x", "http://h:80/app/x"},
    // An absolute path replaces the path of the base.
    {"https://203.0.113.5:8443/app", "/", "https://203.0.113.5:8443"},
    {"https://203.0.113.5:8443/app/", "events", "https://203.0.113.5:8443/app/events"},
    // A reference with its own scheme stands alone.
    {"http://h/app", "https://other/x/./y", "https://other/x/y"},
};
// The path joins the label since the same base is used by many rows.
INSTANTIATE_TEST_SUITE_P(Cases, FormatBaseUrl, testing::ValuesIn(kFormatCases), [](const auto& info) {
  return rowName(info.index, std::string(info.param.base) + " " + info.param.path);
});

struct FailCase {
  const char* text;
  // The complete error text, with the input quoted inside it.
  const char* reason;
};

std::ostream& operator<<(std::ostream& os, const FailCase& c) { return os << '"' << c.text << '"'; }

class ParseFailure : public testing::TestWithParam<FailCase> {};

TEST_P(ParseFailure, NamesTheTextAndTheReason) {
  Result<Url> got = parseUrl(GetParam().text);
  // The parse has to fail before errorText() means anything, so each of the three checks stops the
  // test if it succeeds.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.errorText(), GetParam().reason);
  // formatBaseURL gives the same reason, whichever argument fails.
  Result<std::string> asBase = formatBaseURL(GetParam().text, "/");
  ASSERT_FALSE(asBase.ok());
  EXPECT_EQ(asBase.errorText(), GetParam().reason);
  // Here the base is valid, so the reason can come only from the second argument.
  Result<std::string> asPath = formatBaseURL("http://h", GetParam().text);
  ASSERT_FALSE(asPath.ok());
  EXPECT_EQ(asPath.errorText(), GetParam().reason);
}

// The expected texts are raw strings: the message shows a tab as the two characters \t and the
// byte 0x7F as \x7f, while the inputs hold the real bytes. A bad escape is quoted with at most
// three characters, so "/a%zzb" reports "%zz" and "/a%4" just "%4".
constexpr FailCase kFailCases[] = {
    {"http://a\tb", R"(parse "http://a\tb": invalid control character in URL)"},
    {"/events\n", R"(parse "/events\n": invalid control character in URL)"},
    {"/x\x7f", R"(parse "/x\x7f": invalid control character in URL)"},
    {"://host", R"(parse "://host": missing protocol scheme)"},
    {":", R"(parse ":": missing protocol scheme)"},
    {"/a%zzb", R"(parse "/a%zzb": invalid URL escape "%zz")"},
    {"/a%4", R"(parse "/a%4": invalid URL escape "%4")"},
    {"http://h/?q=%", R"(parse "http://h/?q=%": invalid URL escape "%")"},
    {"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
    {"http://a<b>/", R"(parse "http://a<b>/": invalid character "<" in host name)"},
    {"http://h:80a", R"(parse "http://h:80a": invalid port ":80a" after host)"},
    {"http://h:-1/x", R"(parse "http://h:-1/x": invalid port ":-1" after host)"},
    {"http://[::1/x", R"(parse "http://[::1/x": missing ']' in host)"},
    {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
    {"http://a b@h", R"(parse "http://a b@h": invalid userinfo)"},
};

// Schemes that are not valid leave a first segment with ":", which fails.
constexpr FailCase kSchemeFailCases[] = {
    {"1http://h", R"(parse "1http://h": first path segment in URL cannot contain colon)"},
    {"ht tp://h", R"(parse "ht tp://h": first path segment in URL cannot contain colon)"},
    {"a_b:c", R"(parse "a_b:c": first path segment in URL cannot contain colon)"},
};
std::string failName(const testing::TestParamInfo<FailCase>& info) { return rowName(info.index, info.param.text); }
INSTANTIATE_TEST_SUITE_P(Cases, ParseFailure, testing::ValuesIn(kFailCases), failName);
INSTANTIATE_TEST_SUITE_P(Schemes, ParseFailure, testing::ValuesIn(kSchemeFailCases), failName);

TEST(ParseUrl, SplitsEveryComponent) {
  // One URL exercises every field at once, with %41, the letter A, placed in both query and
  // fragment to show which of them is decoded.
  Result<Url> got = parseUrl("HTTPS://u:p@[2001:db8::1]:8443/a%2Fb%20c/d?x=%41&y#fr%41g");
  ASSERT_TRUE(got.ok()) << got.errorText();
  EXPECT_EQ(got->scheme, "https");
  EXPECT_TRUE(got->hasAuthority);
  EXPECT_EQ(got->userinfo, "u:p");
  EXPECT_EQ(got->host, "[2001:db8::1]:8443");
  // The decoded path can no longer tell an encoded slash from a separator, so rawPath keeps the
  // original spelling and escapedPath() returns it for rendering.
  EXPECT_EQ(got->path, "/a/b c/d");
  EXPECT_EQ(got->rawPath, "/a%2Fb%20c/d");
  EXPECT_EQ(got->escapedPath(), "/a%2Fb%20c/d");
  // The query stays encoded, whereas the fragment below is decoded.
  EXPECT_EQ(got->query, "x=%41&y");
  EXPECT_EQ(got->fragment, "frAg");
  // Rendering leaves out both userinfo and fragment, so credentials in a parsed URL do not reach
  // the text.
  EXPECT_EQ(renderUrl(*got), "https://[2001:db8::1]:8443/a%2Fb%20c/d?x=%41&y");
}

TEST(ParseUrl, ReferenceForms) {
  // Without a slash after the scheme, the rest up to "?" goes into opaque and is written back as
  // it was.
  Result<Url> opaque = parseUrl("mailto:ops@example.com?subject=x");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->opaque, "ops@example.com");
  EXPECT_EQ(renderUrl(*opaque), "mailto:ops@example.com?subject=x");

  // A colon is allowed once a slash has come before it; in the first segment it would read as the
  // end of a scheme.
  Result<Url> relative = parseUrl("a/b:c");
  ASSERT_TRUE(relative.ok());
  EXPECT_TRUE(relative->scheme.empty());
  EXPECT_EQ(relative->path, "a/b:c");

  Result<Url> empty = parseUrl("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(renderUrl(*empty), "");

  // hasQuery is what separates "/x?" from "/x": the query text is empty in both, and only the flag
  // preserves the question mark.
  Result<Url> emptyQuery = parseUrl("/x?");
  ASSERT_TRUE(emptyQuery.ok());
  EXPECT_TRUE(emptyQuery->hasQuery);
  EXPECT_EQ(renderUrl(*emptyQuery), "/x?");
}

TEST(RemoveDotSegments, NeverClimbsAboveTheRootAndKeepsADirectory) {
  // The result starts with "/" unless the input is empty, and a final ".." leaves a directory:
  // "a/./b/.." gives "/a/", where cleanUrlPath would drop that slash. Empty segments count as
  // segments, so in "/a//../b" the ".." removes just the empty one and "a" stays.
  EXPECT_EQ(removeDotSegments(""), "");
  EXPECT_EQ(removeDotSegments("/"), "/");
  EXPECT_EQ(removeDotSegments(".."), "/");
  EXPECT_EQ(removeDotSegments("/../../x"), "/x");
  EXPECT_EQ(removeDotSegments("a/./b/.."), "/a/");
  EXPECT_EQ(removeDotSegments("/a//../b"), "/a/b");
  EXPECT_EQ(removeDotSegments("//x"), "//x");
}

TEST(EscapeUrlPath, EncodesWhatAPathCannotHold) {
  EXPECT_EQ(escapeUrlPath("/listen/my orders"), "/listen/my%20orders");
  // The input is taken as unencoded, so "%" itself becomes "%25"; escaping an already escaped path
  // would encode it twice.
  EXPECT_EQ(escapeUrlPath("/a?b#c%d"), "/a%3Fb%23c%25d");
  EXPECT_EQ(escapeUrlPath("/x-y_z.~!$&'()*+,;=:@"), "/x-y_z.~!$&'()*+,;=:@");
  EXPECT_EQ(escapeUrlPath("/\"<>\\^`{|}[]"), "/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D");
  // Encoding works byte by byte: the three UTF-8 bytes of the euro sign become three escapes, and
  // the control byte becomes %01.
  EXPECT_EQ(escapeUrlPath("/\xe2\x82\xac\x01"), "/%E2%82%AC%01");
  // Decoding what was encoded gives the path back.
  std::string odd = "/a b/%/?/\xff";
  // The byte 0xFF is not valid UTF-8, so this also shows that neither direction needs valid text.
  EXPECT_EQ(percentDecode(escapeUrlPath(odd)).value(), odd);
}

TEST(PercentDecode, RejectsMalformedEscapes) {
  // A "+" stays a plus sign, unlike in form decoding, and hex digits may be in lower case.
  EXPECT_EQ(percentDecode("a%20b+c%2f").value(), "a b+c/");
  EXPECT_EQ(percentDecode("%zz").errorText(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(percentDecode("ab%").errorText(), R"(invalid URL escape "%")");
}

}  // namespace
}  // namespace tolvane
