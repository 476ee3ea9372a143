// channelValid: pattern order, the stop at a broken pattern, and the log lines it writes.
#include "web/channel/patterns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/config.h"

namespace tolvane {
namespace {

// A logger on a pipe; lines() returns what was written so far, each without its time field.
class CapturedLog {
 public:
  CapturedLog() {
    if (pipe(fds_) != 0) return;
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    logger_.emplace(fds_[1], Level::Trace);
  }
  ~CapturedLog() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Logger& logger() { return *logger_; }

  std::vector<std::string> lines() {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> out;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start);
      out.push_back(line.substr(line.find(" level=") + 1));
    }
    return out;
  }

  // The line that an entry of this level and message becomes, in the form lines() returns.
  static std::string expected(Level level, std::string_view msg) {
    std::string line = Logger::formatLine("", level, msg, {});
    line.pop_back();
    return line.substr(line.find(" level=") + 1);
  }

 private:
  int fds_[2] = {-1, -1};
  std::optional<Logger> logger_;
};

struct ChannelCase {
  std::string label;
  std::vector<std::string> patterns;
  std::string name;
  bool allowed;
  std::vector<std::pair<Level, std::string>> log;
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.label; }

class ChannelValidTest : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelValidTest, AnswersAndLogs) {
  const ChannelCase& c = GetParam();
  CapturedLog captured;
  EXPECT_EQ(channelValid(c.name, c.patterns, captured.logger()), c.allowed);
  std::vector<std::string> want;
  for (const auto& [level, msg] : c.log) want.push_back(CapturedLog::expected(level, msg));
  EXPECT_EQ(captured.lines(), want);
}

const std::string kInvalid = "invalid channel pattern in Channels configuration: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelValidTest,
    ::testing::Values(
        ChannelCase{"default_any", {"*"}, "anything at all", true, {}},
        ChannelCase{
            "empty_list", {}, "orders", false, {{Level::Info, "Web socket creation request invalid channel 'orders'"}}},
        ChannelCase{"no_match",
                    {"orders"},
                    "Orders",
                    false,
                    {{Level::Info, "Web socket creation request invalid channel 'Orders'"}}},
        ChannelCase{"broken_then_star", {"[]", "*"}, "orders", false, {{Level::Warning, kInvalid + "[]"}}},
        ChannelCase{"star_then_broken", {"*", "[]"}, "orders", true, {}},
        ChannelCase{"unclosed", {"a[b"}, "a[b", false, {{Level::Warning, kInvalid + "a[b"}}},
        ChannelCase{"second_matches", {"foo", "bar*"}, "barn", true, {}},
        ChannelCase{"match_before_broken", {"foo", "a[b", "*"}, "foo", true, {}},
        ChannelCase{"broken_after_misses",
                    {"foo", "[[:word:]]", "*"},
                    "zzz",
                    false,
                    {{Level::Warning, kInvalid + "[[:word:]]"}}},
        ChannelCase{"both_match", {"ord*", "*s"}, "orders", true, {}},
        ChannelCase{"name_with_blank", {"my*"}, "my orders", true, {}},
        // The channel the database listens to must be allowed too: LISTEN cuts names past
        // 63 bytes and drops NUL bytes.
        ChannelCase{
            "cut_to_a_channel_no_pattern_allows",
            {"*_public"},
            std::string(63, 's') + "_public",
            false,
            {{Level::Info, "Web socket creation request invalid channel '" + std::string(63, 's') + "_public'"}}},
        ChannelCase{"cut_still_allowed", {"s*"}, std::string(63, 's') + "_public", true, {}},
        ChannelCase{"cut_allowed_by_a_later_pattern",
                    {"*_public", "secret*"},
                    "secret" + std::string(57, 'x') + "_public",
                    true,
                    {}},
        ChannelCase{"nul_changes_the_match",
                    {"tenant_?"},
                    std::string("tenant_\0", 8),
                    false,
                    {{Level::Info, std::string("Web socket creation request invalid channel 'tenant_\0'", 54)}}},
        ChannelCase{"nul_inside_star", {"a*"}, std::string("a\0b", 3), true, {}},
        ChannelCase{"quote_in_name",
                    {"x"},
                    "it's",
                    false,
                    {{Level::Info, "Web socket creation request invalid channel 'it's'"}}}),
    [](const auto& info) { return info.param.label; });

// The verdict without a log line: which pattern broke, and the listened name checked as well.
TEST(MatchPatternsTest, Verdicts) {
  EXPECT_EQ(matchPatterns("orders", "orders", {"ord*"}).verdict, PatternVerdict::Allowed);
  EXPECT_EQ(matchPatterns("orders", "orders", {}).verdict, PatternVerdict::Refused);
  const std::vector<std::string> broken{"x*", "[orders", "*"};
  const PatternMatch bad = matchPatterns("orders", "orders", broken);
  EXPECT_EQ(bad.verdict, PatternVerdict::BadPattern);
  EXPECT_EQ(bad.badPattern, "[orders");
  // A match before the broken pattern decides first.
  EXPECT_EQ(matchPatterns("orders", "orders", {"orders", "[x"}).verdict, PatternVerdict::Allowed);
  // 63 bytes are listened to: the cut name must be matched too.
  const std::string longName = std::string(63, 'a') + "_public";
  const std::string cut(63, 'a');
  EXPECT_EQ(matchPatterns(longName, cut, {"*_public"}).verdict, PatternVerdict::Refused);
  EXPECT_EQ(matchPatterns(longName, cut, {"*_public", "a*"}).verdict, PatternVerdict::Allowed);
}

// The configuration glue reads Channels on every call: a change shows at the next call.
TEST(ChannelValidConfigTest, ReadsChannelsOnEveryCall) {
  EXPECT_TRUE(channelValid("any name"));      // the default is the single pattern "*"
  config().set("Channels", "orders jobs-*");  // as TL_CHANNELS or --config would give it
  EXPECT_TRUE(channelValid("jobs-nightly"));
  EXPECT_FALSE(channelValid("orders2"));
  config().set("Channels", "*");
  EXPECT_TRUE(channelValid("orders2"));
}

}  // namespace
}  // namespace tolvane
