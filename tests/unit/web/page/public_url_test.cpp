// Public scheme and host, public URL base and public WebSocket base URL of a request.
#include "web/page/public_url.h"

#include <gtest/gtest.h>

#include "case_name.h"

namespace tolvane {
namespace {

// Checks which scheme and host a request is reached under and the WebSocket URL built from them.
// The table runs serverWsBase over combinations of URL base, base path and forwarding headers; the
// plain tests call serverURLHost for the unparsed text and serverWsBase for values that cannot be
// parsed. The wants show the order of the sources: a set URL base, a Forwarded value with both
// host and proto, the X-Forwarded fields, the request's own host.
struct WsBaseCase {
  const char* urlBase;
  const char* basePath;
  // Within one entry, host and proto may stand in different comma-separated elements. Entries are
  // not joined: the row whose second entry alone holds both falls back to the request's host.
  std::vector<std::string_view> forwarded;
  std::optional<std::string_view> xForwardedHost;
  // Absent and empty differ: without a proto the scheme is http, while an empty one is used as it
  // stands and gives "://h".
  std::optional<std::string_view> xForwardedProto;
  const char* want;
};

std::ostream& operator<<(std::ostream& os, const WsBaseCase& c) {
  return os << "UrlBase=" << c.urlBase << " BasePath=" << c.basePath;
}

class ServerWsBase : public testing::TestWithParam<WsBaseCase> {};

TEST_P(ServerWsBase, GivesThePublicWebSocketBaseUrl) {
  const WsBaseCase& c = GetParam();
  // Every row sends the same Host, so a want with localhost:7700 means that no other source was
  // used. The last two arguments share a type; swapped, they would still compile.
  RequestUrlInfo request{"localhost:7700", c.forwarded, c.xForwardedHost, c.xForwardedProto};
  Result<std::string> got = serverWsBase(request, c.urlBase, c.basePath);
  ASSERT_TRUE(got.ok()) << got.errorText();
  EXPECT_EQ(*got, c.want);
}

// These two stand above kCases because its rows copy them, and such objects are initialized from
// top to bottom.
const std::vector<std::string_view> kNone;
const std::vector<std::string_view> kAny{"for=192.0.2.60;proto=http;host=198.51.100.99"};

const WsBaseCase kCases[] = {
    {"", "/", kNone, {}, {}, "ws://localhost:7700"},
    {"", "/events", kNone, {}, {}, "ws://localhost:7700/events"},
    {"", "events", kNone, {}, {}, "ws://localhost:7700/events"},
    {"", "events/", kNone, {}, {}, "ws://localhost:7700/events"},
    {"", "/events/", kNone, {}, {}, "ws://localhost:7700/events"},
    {"", "/a/../b/", kNone, {}, {}, "ws://localhost:7700/b"},
    {"", "//events", kNone, {}, {}, "ws://events"},
    // With UrlBase set, the forwarding headers and the Host are never looked at.
    {"https://203.0.113.5", "/", kAny, "198.51.100.7", "http", "ws://203.0.113.5"},
    {"https://203.0.113.5:8443/app", "/", kAny, "198.51.100.7", {}, "ws://203.0.113.5:8443"},
    {"https://203.0.113.5:8443/app", "/events", kAny, {}, {}, "ws://203.0.113.5:8443/events"},
    {"https://203.0.113.5:8443/app", "events", kAny, {}, "https", "ws://203.0.113.5:8443/events"},
    {"https://203.0.113.5:8443/app/", "events", kAny, {}, {}, "ws://203.0.113.5:8443/app/events"},
    {"", "/", {"for=192.0.2.60;proto=https;host=203.0.113.5"}, {}, {}, "ws://203.0.113.5"},
    {"", "/events", {"proto=https;host=\"203.0.113.5:8443\""}, {}, {}, "ws://203.0.113.5:8443/events"},
    {"", "/", {"HOST=203.0.113.5; Proto=https"}, {}, {}, "ws://203.0.113.5"},
    {"", "/", {"host=203.0.113.5"}, {}, {}, "ws://localhost:7700"},
    {"", "/", {"host=203.0.113.5:8443;proto=https"}, "198.51.100.7", {}, "ws://198.51.100.7"},
    {"", "/", {"for=192.0.2.60;host=203.0.113.5, for=198.51.100.7;proto=https"}, {}, {}, "ws://203.0.113.5"},
    {"", "/", {"for=192.0.2.60;", "host=203.0.113.5;proto=https"}, {}, {}, "ws://localhost:7700"},
    {"", "/", kNone, "198.51.100.7:8080", "https", "ws://198.51.100.7:8080"},
    {"", "/events", kNone, "198.51.100.7:8080", {}, "ws://198.51.100.7:8080/events"},
    // Forwarded wins over X-Forwarded-* when it holds both host and proto.
    {"", "/", {"host=a.example;proto=https"}, "b.example", "http", "ws://a.example"},
    // Forwarded lacking proto: the X-Forwarded-* fields decide.
    {"", "/", {"host=a.example"}, "b.example", {}, "ws://b.example"},
};
INSTANTIATE_TEST_SUITE_P(Table, ServerWsBase, testing::ValuesIn(kCases), [](const auto& info) {
  const WsBaseCase& c = info.param;
  std::string row = std::string(c.urlBase) + " " + c.basePath;
  for (std::string_view f : c.forwarded) row.append(" ").append(f);
  return rowName(info.index, row);
});

TEST(ServerURLHost, UrlBaseIsReturnedUnchanged) {
  RequestUrlInfo request{"localhost:7700", {"host=a;proto=b"}, "c", "d"};
  EXPECT_EQ(serverURLHost(request, "HTTPS://Example.com/app/"), "HTTPS://Example.com/app/");
}

TEST(ServerURLHost, HostLosesTrailingSlashesAndForwardedValuesAreUnchanged) {
  EXPECT_EQ(serverURLHost({.host = "localhost:7700//"}, ""), "http://localhost:7700");
  // Only the Host loses slashes: here the quotes go, but the spaces and the final slash stay.
  EXPECT_EQ(serverURLHost({.host = "h", .forwarded = {"proto=\"Ht Tp\";host=\"x y/\""}}, ""), "Ht Tp://x y/");
  // A comma-separated list of hosts is used whole.
  EXPECT_EQ(serverURLHost({.host = "h", .xForwardedHost = "a.example, b.example", .xForwardedProto = "HTTPS"}, ""),
            "HTTPS://a.example, b.example");
}

TEST(ServerWsBase, UnparsablePublicUrlsFailWithTheParserReason) {
  // An invalid scheme or host from any source fails; the caller decides what to answer.
  Result<std::string> badProto = serverWsBase({.host = "h", .xForwardedProto = "ht tp"}, "", "/");
  ASSERT_FALSE(badProto.ok());
  EXPECT_EQ(badProto.errorText(), R"(parse "ht tp://h": first path segment in URL cannot contain colon)");
  Result<std::string> emptyProto = serverWsBase({.host = "h", .xForwardedProto = ""}, "", "/");
  ASSERT_FALSE(emptyProto.ok());
  EXPECT_EQ(emptyProto.errorText(), R"(parse "://h": missing protocol scheme)");
  Result<std::string> badHost = serverWsBase({.host = "a b"}, "", "/");
  ASSERT_FALSE(badHost.ok());
  EXPECT_EQ(badHost.errorText(), R"(parse "http://a b": invalid character " " in host name)");
  // The base path is parsed by itself, so the error names /%zz and not the whole URL.
  Result<std::string> badBase = serverWsBase({.host = "h"}, "", "/%zz");
  ASSERT_FALSE(badBase.ok());
  EXPECT_EQ(badBase.errorText(), R"(parse "/%zz": invalid URL escape "%zz")");
}

}  // namespace
}  // namespace tolvane
