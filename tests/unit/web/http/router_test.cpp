// Route table: prefix, cleaning, templates, and the answer to each path under several base paths.
#include "web/http/router.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "case_name.h"

namespace tolvane {
namespace {

// Checks routing from its pieces up to the finished table. The first three suites feed
// routePrefix, cleanUrlPath and matchTemplate directly, without any request. The later ones go
// through route(), which builds the handler for one base path, runs a single request on its own
// io_context and returns the finished response. Tables give the expected status, body and Location
// for each base path and target; the last tests look at the headers those tables leave out.
struct TextCase {
  std::string_view input;
  std::string_view expected;
};

class RoutePrefixTest : public testing::TestWithParam<TextCase> {};

// Leading slashes collapse to one, and a missing one is added, so "//events/" and "events/" both
// give "/events/". A trailing slash and an inner "//" are kept: the first decides later how the
// bare prefix is answered, the second yields a prefix that cleaned paths cannot reach.
TEST_P(RoutePrefixTest, Computes) { EXPECT_EQ(routePrefix(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, RoutePrefixTest,
                         testing::Values(TextCase{"/", "/"}, TextCase{"", "/"}, TextCase{"///", "/"},
                                         TextCase{"/events", "/events"}, TextCase{"events", "/events"},
                                         TextCase{"events/", "/events/"}, TextCase{"//events/", "/events/"},
                                         TextCase{"/a//b", "/a//b"}),
                         [](const auto& info) { return rowName(info.index, info.param.input); });

class CleanPathTest : public testing::TestWithParam<TextCase> {};

// A trailing slash survives cleaning, but a final ".." leaves none: "/a/b/.." gives "/a" and
// "/a/b/../" gives "/a/". Going above the root stops at "/", and names such as "..." or "..c" are
// ordinary segments. The input counts as decoded text, so a bare "%" passes unchanged.
TEST_P(CleanPathTest, Cleans) { EXPECT_EQ(cleanUrlPath(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, CleanPathTest,
                         testing::Values(TextCase{"", "/"}, TextCase{"/", "/"}, TextCase{"a", "/a"},
                                         TextCase{"a/", "/a/"}, TextCase{"/a/b", "/a/b"}, TextCase{"//a///b", "/a/b"},
                                         TextCase{"/a//", "/a/"}, TextCase{"/a/./b", "/a/b"},
                                         TextCase{"/./index.html", "/index.html"}, TextCase{"/.", "/"},
                                         TextCase{"/./", "/"}, TextCase{"/a/../b", "/b"}, TextCase{"/../a", "/a"},
                                         TextCase{"/listen/..", "/"}, TextCase{"/a/b/..", "/a"},
                                         TextCase{"/a/b/../", "/a/"}, TextCase{"/a/b/../../..", "/"},
                                         TextCase{"/..", "/"}, TextCase{"/...", "/..."},
                                         TextCase{"/a/.b/..c", "/a/.b/..c"}, TextCase{"/a b/%", "/a b/%"}),
                         [](const auto& info) { return rowName(info.index, info.param.input); });

struct TemplateCase {
  std::string_view prefix;
  std::string_view own;
  std::string_view path;
  bool matched;
  // What the variable captured; stays empty both when nothing matched and when the template has no
  // variable, so matched has to be checked as well.
  std::string_view value;
};

class MatchTemplateTest : public testing::TestWithParam<TemplateCase> {};

TEST_P(MatchTemplateTest, Matches) {
  const TemplateCase& c = GetParam();
  Result<PathTemplate> tmpl = makePathTemplate(c.prefix, c.own);
  // Stops here on a refused template, because the next line dereferences the result.
  ASSERT_TRUE(tmpl.ok()) << tmpl.errorText();
  TemplateMatch match = matchTemplate(*tmpl, c.path);
  EXPECT_EQ(match.matched, c.matched);
  EXPECT_EQ(match.value, c.value);
}

// Braces in the prefix are literal: "/{x}" with "/a/{channel}" matches "/{x}/a/y" and captures
// "y". A variable needs at least one character and never spans a slash, so "/listen/" and
// "/listen/a/b" fail. One trailing slash may be extra, as in "/listen/orders/", or lacking, as
// when "/f/{name}/" meets "/f/a"; the match still succeeds, which leaves the redirect to the route
// table.
INSTANTIATE_TEST_SUITE_P(Cases, MatchTemplateTest,
                         testing::Values(TemplateCase{"/", "/", "/", true, ""}, TemplateCase{"/", "/", "/x", false, ""},
                                         TemplateCase{"/events", "/", "/events", true, ""},
                                         TemplateCase{"/events/", "/", "/events/", true, ""},
                                         TemplateCase{"/", "/index.html", "/index.html/", true, ""},
                                         TemplateCase{"/", "/index.html", "/indexXhtml", false, ""},
                                         TemplateCase{"/", "/listen/{channel}", "/listen/orders", true, "orders"},
                                         TemplateCase{"/", "/listen/{channel}", "/listen/orders/", true, "orders"},
                                         TemplateCase{"/", "/listen/{channel}", "/listen/", false, ""},
                                         TemplateCase{"/", "/listen/{channel}", "/listen//", false, ""},
                                         TemplateCase{"/", "/listen/{channel}", "/listen/a/b", false, ""},
                                         TemplateCase{"/", "/listen/{channel}", "/listen/a b%", true, "a b%"},
                                         TemplateCase{"/{x}", "/a/{channel}", "/{x}/a/y", true, "y"},
                                         TemplateCase{"/", "/f/{name}.json", "/f/a.json", true, "a"},
                                         TemplateCase{"/", "/f/{name}.json", "/f/a.json/", true, "a"},
                                         TemplateCase{"/", "/f/{name}.json", "/f/.json", false, ""},
                                         TemplateCase{"/", "/f/{name}/", "/f/a", true, "a"}),
                         [](const auto& info) {
                           const TemplateCase& c = info.param;
                           return rowName(info.index,
                                          std::string(c.prefix) + " " + std::string(c.own) + " " + std::string(c.path));
                         });

TEST(MakePathTemplateTest, RefusesMalformedTemplates) {
  // Covers an unclosed brace, an unopened one, an empty name, a second variable and braces in the
  // wrong order.
  for (std::string_view own : {"/a/{x", "/a/x}", "/a/{}", "/{a}/{b}", "/}{"}) {
    EXPECT_FALSE(makePathTemplate("/", own).ok()) << own;
  }
}

// The whole route table as the server runs it: index answers "index", listen answers
// "listen " and its channel.
struct RouteCase {
  std::string_view basePath;
  std::string_view target;
  unsigned status;
  std::string_view body;
  // Empty means that no Location header is expected, since the test reads an absent header as an
  // empty string.
  std::string_view location = {};
  std::string_view method = "GET";
};

// Takes the text by value so that it lives in the coroutine frame: the body runs only when
// awaited, after the temporary string built by the calling lambda is gone. The response is held by
// reference and must outlive the coroutine.
asio::awaitable<void> writeText(HttpResponse& response, std::string text) {
  response.write(text);
  co_return;
}

HttpResponse route(std::string_view basePath, std::string_view method, std::string_view target) {
  // A plain lambda that returns the coroutine of writeText instead of being one itself, so nothing
  // depends on the lambda's own lifetime once the call has returned.
  Handler index = [](HttpRequest&, HttpResponse& response) { return writeText(response, "index"); };
  Handler listen = [](HttpRequest& request, HttpResponse& response) {
    return writeText(response, "listen " + std::string(request.var("channel")));
  };
  Handler handler = buildRoutes(basePath, index, listen);
  Result<HttpRequest> request = HttpRequest::create(std::string(method), std::string(target), 11, {});
  EXPECT_TRUE(request.ok()) << target;
  HttpResponse response;
  asio::io_context io;
  // Spawning only queues the handler. io.run() then drives it to its end on this thread, and
  // done.get() rethrows whatever the handler threw. Calling get() before run() would block for
  // ever, as no other thread runs the context. The request and response are locals of this
  // function and stay alive throughout.
  auto done = asio::co_spawn(io, handler(*request, response), asio::use_future);
  io.run();
  done.get();
  return response;
}

class RouteTableTest : public testing::TestWithParam<RouteCase> {};

TEST_P(RouteTableTest, Answers) {
  const RouteCase& c = GetParam();
  HttpResponse response = route(c.basePath, c.method, c.target);
  // The index and listen handlers write a body without setting a status, which leaves it at 0; the
  // test counts that as 200.
  EXPECT_EQ(response.status() == 0 ? 200 : response.status(), c.status);
  EXPECT_EQ(response.body(), c.body);
  EXPECT_EQ(response.header("Location").value_or(""), c.location);
}

constexpr std::string_view kNotFoundBody = "404 page not found\n";

// Two kinds of redirect appear here. An unclean path is redirected with an empty body before any
// route is tried, so "//my%20orders" gets a 301 although "/my%20orders" has no route. An extra
// trailing slash on a known route gets a 301 with an HTML body, but only for GET. Matching uses
// the decoded path: "/listen/a%2Fb" becomes two segments and is not found, while Location is
// encoded again, as in "/listen/my%20orders".
const RouteCase kRootCases[] = {
    {"/", "/", 200, "index"},
    {"/", "/index.html", 200, "index"},
    {"/", "/index.html/", 301, "<a href=\"/index.html\">Moved Permanently</a>.\n\n", "/index.html"},
    {"/", "/listen/orders", 200, "listen orders"},
    {"/", "/listen/orders/", 301, "<a href=\"/listen/orders\">Moved Permanently</a>.\n\n", "/listen/orders"},
    {"/", "/listen/orders?since=1", 200, "listen orders"},
    {"/", "/listen/my%20orders", 200, "listen my orders"},
    {"/", "/listen/100%25", 200, "listen 100%"},
    {"/", "/listen/a%2Fb", 404, kNotFoundBody},
    {"/", "/listen/", 404, kNotFoundBody},
    {"/", "/listen", 404, kNotFoundBody},
    {"/", "//index.html", 301, "", "/index.html"},
    {"/", "/./index.html", 301, "", "/index.html"},
    {"/", "/./index.html?x=1", 301, "", "/index.html?x=1"},
    {"/", "/listen/..", 301, "", "/"},
    {"/", "/listen/%2E%2E", 301, "", "/"},
    {"/", "//my%20orders", 301, "", "/my%20orders"},
    {"/", "/listen/my%20orders/", 301, "<a href=\"/listen/my%20orders\">Moved Permanently</a>.\n\n",
     "/listen/my%20orders"},
    {"/", "/other", 404, kNotFoundBody},
    {"/", "/index.html/", 301, "", "/index.html", "HEAD"},
    {"/", "/index.html/", 301, "", "/index.html", "POST"},
    {"/", "/", 200, "index", {}, "POST"},
    {"", "/", 200, "index"},
    {"", "/listen/orders", 200, "listen orders"},
    {"", "/listen/orders/", 301, "<a href=\"/listen/orders\">Moved Permanently</a>.\n\n", "/listen/orders"},
    {"", "/other", 404, kNotFoundBody},
};

// A base path without a trailing slash redirects its bare form to the slash form and keeps the
// query, even an empty one: "/events?" goes to "/events/?". The HTML body escapes "&" and quotes,
// whereas Location carries them raw. With base path "/events/" the bare "/events" is simply not
// found. The prefix must end at a segment boundary, so "/eventsx/" matches under neither spelling.
const RouteCase kEventsCases[] = {
    {"/events", "/events", 301, "<a href=\"/events/\">Moved Permanently</a>.\n\n", "/events/"},
    {"/events", "/events?x=1", 301, "<a href=\"/events/?x=1\">Moved Permanently</a>.\n\n", "/events/?x=1"},
    {"/events", "/events?a=1&b=\"2\"", 301, "<a href=\"/events/?a=1&amp;b=&#34;2&#34;\">Moved Permanently</a>.\n\n",
     "/events/?a=1&b=\"2\""},
    {"/events", "/events?", 301, "<a href=\"/events/?\">Moved Permanently</a>.\n\n", "/events/?"},
    {"/events", "/events/", 200, "index"},
    {"/events", "/events/index.html", 200, "index"},
    {"/events", "/events/listen/orders", 200, "listen orders"},
    {"/events", "/", 404, kNotFoundBody},
    {"/events", "/index.html", 404, kNotFoundBody},
    {"/events", "/listen/orders", 404, kNotFoundBody},
    {"/events", "/eventsx/", 404, kNotFoundBody},
    {"/events", "/events/./listen/x", 301, "", "/events/listen/x"},
    {"events", "/events", 301, "<a href=\"/events/\">Moved Permanently</a>.\n\n", "/events/"},
    {"events", "/events/", 200, "index"},
    {"events", "/events/listen/orders", 200, "listen orders"},
    {"events", "/listen/orders", 404, kNotFoundBody},
    {"events", "/eventsx/", 404, kNotFoundBody},
    {"/events/", "/events", 404, kNotFoundBody},
    {"/events/", "/events?x=1", 404, kNotFoundBody},
    {"/events/", "/events/", 200, "index"},
    {"/events/", "/events/index.html", 200, "index"},
    {"/events/", "/events/index.html/", 301, "<a href=\"/events/index.html\">Moved Permanently</a>.\n\n",
     "/events/index.html"},
    {"/events/", "/events/listen/orders", 200, "listen orders"},
    {"/events/", "/", 404, kNotFoundBody},
    {"/events/", "/eventsx/", 404, kNotFoundBody},
    {"events/", "/events", 404, kNotFoundBody},
    {"events/", "/events/listen/orders", 200, "listen orders"},
    {"//events/", "/events/", 200, "index"},
    // A base path that no cleaned path can lie under: every request is redirected or not found.
    {"/a//b", "/a//b/", 301, "", "/a/b/"},
    {"/a//b", "/a/b/", 404, kNotFoundBody},
    {"/a/./b", "/a/b/", 404, kNotFoundBody},
};

// The label joins base path, method and target because a target alone is not distinctive:
// "/index.html/" occurs with GET, HEAD and POST, and "/events/" under several base paths.
std::string routeName(const testing::TestParamInfo<RouteCase>& info) {
  const RouteCase& c = info.param;
  return rowName(info.index, std::string(c.basePath) + " " + std::string(c.method) + " " + std::string(c.target));
}
INSTANTIATE_TEST_SUITE_P(Root, RouteTableTest, testing::ValuesIn(kRootCases), routeName);
INSTANTIATE_TEST_SUITE_P(Events, RouteTableTest, testing::ValuesIn(kEventsCases), routeName);

TEST(RouteTableAnswers, NotFoundIsPlainTextWithoutSniffing) {
  HttpResponse response = route("/", "GET", "/nowhere");
  // The table compares only status, body and Location, so the headers of the 404 answer are
  // checked here.
  EXPECT_EQ(response.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(response.header("X-Content-Type-Options").value_or(""), "nosniff");
}

TEST(RouteTableAnswers, SlashRedirectHasHtmlTypeForGetAndHeadOnly) {
  EXPECT_EQ(route("/events", "GET", "/events").header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(route("/events", "HEAD", "/events").header("Content-Type").value_or(""), "text/html; charset=utf-8");
  // A POST gets the same redirect but no HTML body, hence no type to declare.
  EXPECT_FALSE(route("/events", "POST", "/events").header("Content-Type").has_value());
}

TEST(RouteTableAnswers, CleaningRedirectHasNoType) {
  // Even for GET, this redirect has an empty body, unlike the one for a trailing slash.
  EXPECT_FALSE(route("/", "GET", "//index.html").header("Content-Type").has_value());
}

}  // namespace
}  // namespace tolvane
