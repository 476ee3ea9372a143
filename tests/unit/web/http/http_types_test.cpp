// Request targets split and decoded, header lookup and the Host, as handlers see them.
#include "web/http/http_types.h"

#include <gtest/gtest.h>

#include "case_name.h"

namespace tolvane {
namespace {

// Requests are built directly with HttpRequest::create, without a socket or parser, and read back
// through their accessors. For a target, create either fails or yields a decoded path, a query
// left raw, and a host. Each target row also sends a Host field, so a host named in the target has
// to win over it. The later tests cover repeated header fields, request variables, and replacing a
// field in a response.
struct TargetCase {
  std::string_view method;
  std::string_view target;
  bool ok;
  std::string_view path = {};
  std::string_view query = {};
  // Separates "/x?" from "/x": the query is empty in both, but only the first has one.
  bool hasQuery = false;
  // Left empty when the target names no host; the test then expects the Host field's value,
  // header.example.
  std::string_view host = {};
};

class RequestTargetTest : public testing::TestWithParam<TargetCase> {};

TEST_P(RequestTargetTest, Splits) {
  const TargetCase& c = GetParam();
  Result<HttpRequest> request =
      HttpRequest::create(std::string(c.method), std::string(c.target), 11, {{"Host", "header.example"}});
  ASSERT_EQ(request.ok(), c.ok) << c.target;
  // A refused target leaves no request to read, so the row ends here.
  if (!c.ok) return;
  EXPECT_EQ(request->path(), c.path);
  EXPECT_EQ(request->rawQuery(), c.query);
  EXPECT_EQ(request->hasQuery(), c.hasQuery);
  EXPECT_EQ(request->host(), c.host.empty() ? "header.example" : c.host);
  EXPECT_EQ(request->target(), c.target);
}

// Decoding applies to the path alone: "%2F" becomes a plain slash and a bad escape such as "/%zz"
// fails, yet the same "%zz" in a query is kept as sent. "+" and "#frag" stay in the path. User
// information before "@" is left out of the host. The form "example.com:443" is accepted for
// CONNECT and refused for GET.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestTargetTest,
    testing::Values(TargetCase{"GET", "/", true, "/"}, TargetCase{"GET", "/a%20b/c%2Fd", true, "/a b/c/d"},
                    TargetCase{"GET", "/a+b", true, "/a+b"},
                    TargetCase{"GET", "/x?q=%zz&r", true, "/x", "q=%zz&r", true},
                    TargetCase{"GET", "/x?", true, "/x", "", true}, TargetCase{"GET", "/x#frag", true, "/x#frag"},
                    TargetCase{"GET", "/%41%62", true, "/Ab"}, TargetCase{"GET", "/%zz", false},
                    TargetCase{"GET", "/%4", false}, TargetCase{"GET", "/a%", false},
                    TargetCase{"GET", "http://example.com:81/p%20q?x", true, "/p q", "x", true, "example.com:81"},
                    TargetCase{"GET", "http://user@example.com", true, "", "", false, "example.com"},
                    TargetCase{"GET", "HTTPS://h/", true, "/", "", false, "h"}, TargetCase{"OPTIONS", "*", true, "*"},
                    TargetCase{"CONNECT", "example.com:443", true, "", "", false, "example.com:443"},
                    TargetCase{"GET", "example.com:443", false}, TargetCase{"GET", "relative/path", false},
                    TargetCase{"GET", "", false}),
    [](const auto& info) {
      // Targets contain characters such as "/" and "%" that gtest does not allow in a test name,
      // and one is empty, so the text goes through rowName together with the row's index.
      return rowName(info.index, std::string(info.param.method) + " " + std::string(info.param.target));
    });

TEST(HttpRequestHeaders, LookupIgnoresCaseAndKeepsOrder) {
  Result<HttpRequest> request = HttpRequest::create(
      "GET", "/", 11, {{"Forwarded", "for=a"}, {"X-Other", "1"}, {"forwarded", "for=b"}, {"FORWARDED", "for=c"}});
  ASSERT_TRUE(request.ok());
  // With a repeated field, header gives the first value and headerValues gives them all in order
  // of arrival, whatever the case of each name.
  EXPECT_EQ(request->header("FoRwArDeD").value_or(""), "for=a");
  EXPECT_EQ(request->headerValues("forwarded"), (std::vector<std::string_view>{"for=a", "for=b", "for=c"}));
  EXPECT_FALSE(request->header("Host").has_value());
  // With neither a Host field nor a host in the target, the host is an empty string, not an error.
  EXPECT_EQ(request->host(), "");
  EXPECT_TRUE(request->headerValues("Missing").empty());
}

TEST(HttpRequestVars, SetAndRead) {
  Result<HttpRequest> request = HttpRequest::create("GET", "/", 11, {});
  ASSERT_TRUE(request.ok());
  // A variable that was not set reads as empty, so a caller cannot tell it from one set to "".
  EXPECT_EQ(request->var("channel"), "");
  request->setVar("channel", "orders");
  request->setVar("channel", "audit");
  EXPECT_EQ(request->var("channel"), "audit");
}

TEST(HttpResponseHeaders, SetReplacesTheFieldWhateverTheCaseOfItsName) {
  HttpResponse response;
  response.setHeader("Vary", "a");
  response.setHeader("X-Other", "1");
  response.setHeader("VARY", "c");
  // Three calls with two distinct names: a count of 3 would mean that "VARY" had been appended
  // beside "Vary".
  ASSERT_EQ(response.headers().size(), 2u);
  EXPECT_EQ(response.header("vary").value_or(""), "c");
  EXPECT_EQ(response.header("X-Other").value_or(""), "1");
}

}  // namespace
}  // namespace tolvane
