// findToken: each source, their fixed order, and the sources that are off unless configured.
#include "web/access/token_source.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "case_name.h"

namespace tolvane {
namespace {

// Builds a request from each row's target and headers, asks findToken for its token and compares
// the answer with the row. Whether a token is found at all is checked first, then its text and the
// source it came from. The rows cover each source alone, then pairs of sources that compete, which
// pin the order header, subprotocol, cookie, query.
struct SourceCase {
  const char* name;
  std::string target;
  std::vector<HeaderField> fields;
  bool sourcesOn;                    // JwtCookie tl_token and JwtQueryParam on
  // An empty string is not the same as nothing: "chat, bearer" has no name after bearer, yet the
  // row expects a token that was found and is "".
  std::optional<std::string> token;  // nothing: no source holds one
  // Rows that expect a header token, or none, can leave this out; it is not compared when nothing
  // is found.
  TokenSource source = TokenSource::Header;
};

// The order is by source and not by position: in "header before subprotocol" the Authorization
// field comes second and still wins. Within one source, a value that does not fit is passed over,
// so "Basic x" followed by "Bearer y" gives "y".
const SourceCase kCases[] = {
    {"nothing", "/listen/a", {}, true, std::nullopt},
    {"header", "/listen/a", {{"Authorization", "Bearer abc.def.ghi"}}, false, "abc.def.ghi"},
    {"header scheme in any case, blanks around", "/", {{"Authorization", "  bEaReR   t.o.k  "}}, false, "t.o.k"},
    {"header of another scheme", "/", {{"Authorization", "Basic dXNlcg=="}}, false, std::nullopt},
    {"header scheme alone", "/", {{"Authorization", "Bearer"}}, false, std::nullopt},
    {"second header value", "/", {{"Authorization", "Basic x"}, {"Authorization", "Bearer y"}}, false, "y"},
    {"subprotocol pair", "/", {{"Sec-WebSocket-Protocol", "bearer, a.b.c"}}, false, "a.b.c", TokenSource::Subprotocol},
    {"subprotocol after others",
     "/",
     {{"Sec-WebSocket-Protocol", "chat"}, {"Sec-WebSocket-Protocol", "bearer,x.y.z"}},
     false,
     "x.y.z",
     TokenSource::Subprotocol},
    {"subprotocol bearer last", "/", {{"Sec-WebSocket-Protocol", "chat, bearer"}}, false, "", TokenSource::Subprotocol},
    {"subprotocol names are exact", "/", {{"Sec-WebSocket-Protocol", "Bearer, a.b.c"}}, false, std::nullopt},
    {"cookie", "/", {{"Cookie", "a=1; tl_token=c.o.k; b=2"}}, true, "c.o.k", TokenSource::Cookie},
    {"cookie quoted", "/", {{"Cookie", "tl_token=\"q.u.o\""}}, true, "q.u.o", TokenSource::Cookie},
    {"cookie in a second header",
     "/",
     {{"Cookie", "a=1"}, {"Cookie", "tl_token=s.e.c"}},
     true,
     "s.e.c",
     TokenSource::Cookie},
    {"cookie of a longer name", "/", {{"Cookie", "tl_token2=x"}}, true, std::nullopt},
    {"cookie when off", "/", {{"Cookie", "tl_token=c.o.k"}}, false, std::nullopt},
    {"query", "/listen/a?x=1&access_token=q.r.s", {}, true, "q.r.s", TokenSource::Query},
    {"query percent-decoded", "/listen/a?access_token=q%2Er.s", {}, true, "q.r.s", TokenSource::Query},
    {"query when off", "/listen/a?access_token=q.r.s", {}, false, std::nullopt},
    {"header before subprotocol",
     "/",
     {{"Sec-WebSocket-Protocol", "bearer, s"}, {"Authorization", "Bearer h"}},
     true,
     "h"},
    {"subprotocol before cookie",
     "/",
     {{"Cookie", "tl_token=c"}, {"Sec-WebSocket-Protocol", "bearer, s"}},
     true,
     "s",
     TokenSource::Subprotocol},
    {"cookie before query", "/?access_token=q", {{"Cookie", "tl_token=c"}}, true, "c", TokenSource::Cookie},
};

// The cookie's name, then the switch for the query parameter. Rows with sourcesOn false use
// default settings instead, where both sources are expected to be off.
const TokenSourceSettings kAllOn{"tl_token", true};

class TokenSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(TokenSourceTest, FirstSourceWins) {
  const SourceCase& c = GetParam();
  Result<HttpRequest> request = HttpRequest::create("GET", c.target, 11, c.fields);
  ASSERT_TRUE(request.ok());
  const std::optional<PresentedToken> found = findToken(*request, c.sourcesOn ? kAllOn : TokenSourceSettings{});
  // ASSERT, because the lines below dereference both optionals: past this check and the return,
  // both hold a value.
  ASSERT_EQ(found.has_value(), c.token.has_value());
  if (!found) return;
  EXPECT_EQ(found->token, *c.token);
  EXPECT_EQ(found->source, c.source);
}

// Row names hold blanks and commas, which GoogleTest does not accept in a test name, so they go
// through caseName.
INSTANTIATE_TEST_SUITE_P(Cases, TokenSourceTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return caseName(info.param.name); });

}  // namespace
}  // namespace tolvane
