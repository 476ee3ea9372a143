// The logger's line layout, value quoting and level filtering.
#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tolvane {
namespace {

// One row of the layout table. The name becomes part of the test's name, so it must be unique and
// hold just letters, digits and underscores. The expected text is the whole line, its closing
// newline included.
struct LineCase {
  std::string name;
  Level level;
  std::string msg;
  Fields fields;
  std::string expected;
};

class LogLineTest : public ::testing::TestWithParam<LineCase> {};

// The time goes in as ready text, so the result depends on neither the clock nor the time zone.
TEST_P(LogLineTest, Layout) {
  const LineCase& c = GetParam();
  EXPECT_EQ(Logger::formatLine("2024-03-05T09:30:00+01:00", c.level, c.msg, c.fields), c.expected);
}

// Must hold the same time that the test passes to formatLine. The value is quoted because it
// contains colons, as in the "colon" row.
const std::string kT = "time=\"2024-03-05T09:30:00+01:00\" ";

// Fields come out ordered by key: topic, event is written as event, topic. An empty message drops
// its msg key, while an empty field stays as "x=". A field named time gets the prefix "fields." so
// that it can't be mistaken for the line's own time. The "nul" row passes a length because a plain
// C string would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogLineTest,
    ::testing::Values(
        LineCase{"start",
                 Level::Info,
                 "Serving HTTP  at http://0.0.0.0:7700/",
                 {},
                 kT + "level=info msg=\"Serving HTTP  at http://0.0.0.0:7700/\"\n"},
        LineCase{"bare",
                 Level::Trace,
                 "requestIndexHTML",
                 {{"topic", "root"}, {"event", "request"}},
                 kT + "level=trace msg=requestIndexHTML event=request topic=root\n"},
        LineCase{"safe_chars", Level::Debug, "a-b.c/d@e^f_g+h9", {}, kT + "level=debug msg=a-b.c/d@e^f_g+h9\n"},
        LineCase{"colon", Level::Info, "Channels available: *", {}, kT + "level=info msg=\"Channels available: *\"\n"},
        LineCase{"trailing_lf",
                 Level::Info,
                 "Listening to the 'x' database channel\n",
                 {},
                 kT + "level=info msg=\"Listening to the 'x' database channel\\n\"\n"},
        LineCase{"quote", Level::Debug, "payload 'a\"b'", {}, kT + "level=debug msg=\"payload 'a\\\"b'\"\n"},
        LineCase{"backslash", Level::Debug, "a\\b", {}, kT + "level=debug msg=\"a\\\\b\"\n"},
        LineCase{"empty_msg", Level::Warning, "", {{"x", "1"}}, kT + "level=warning x=1\n"},
        LineCase{"empty_field", Level::Info, "m", {{"x", ""}}, kT + "level=info msg=m x=\n"},
        LineCase{"collision",
                 Level::Info,
                 "m",
                 {{"time", "5ms"}, {"a", "1"}, {"z", "2"}},
                 kT + "level=info msg=m a=1 fields.time=5ms z=2\n"},
        LineCase{
            "controls", Level::Info, std::string("a\tb\x01\x7f", 5), {}, kT + "level=info msg=\"a\\tb\\x01\\x7f\"\n"},
        LineCase{"bell_etc", Level::Info, "\a\b\f\r\v", {}, kT + "level=info msg=\"\\a\\b\\f\\r\\v\"\n"},
        LineCase{"invalid_utf8", Level::Info, "a\xff", {}, kT + "level=info msg=\"a\\xff\"\n"},
        LineCase{"unicode_printable", Level::Info, "caf\xc3\xa9", {}, kT + "level=info msg=\"caf\xc3\xa9\"\n"},
        LineCase{"unicode_nonprintable",
                 Level::Info,
                 "\xc2\xa0\xe2\x80\xa8",
                 {},
                 kT + "level=info msg=\"\\u00a0\\u2028\"\n"},
        LineCase{"nul", Level::Info, std::string("a\0b", 3), {}, kT + "level=info msg=\"a\\x00b\"\n"}),
    [](const auto& info) { return info.param.name; });

TEST(LogTest, LevelFiltersEntriesAndSkipsFormatting) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger logger(fds[1], Level::Info);
  logger.logf(Level::Debug, "hidden %s", "x");
  logger.logf(Level::Trace, "hidden");
  logger.logf(Level::Info, "shown %d %s", 42, std::string("y"));
  // The new level applies to later calls; the trace entry above stays dropped.
  logger.setLevel(Level::Trace);
  // Quoted twice: %q turns a"b into "a\"b", then the whole message is quoted for the line, which
  // escapes those quotes and the backslash again.
  logger.logf(Level::Trace, "trace %q", "a\"b");
  // Without closing the write end, the read loop below would never see end of file and would
  // block.
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("level=info msg=\"shown 42 y\"\n"), std::string::npos);
  EXPECT_NE(out.find("level=trace msg=\"trace \\\"a\\\\\\\"b\\\"\"\n"), std::string::npos);
}

// POSIX zone strings count hours west of UTC, so CET-1 is +01:00 and EST5 is -05:00. Each setenv
// needs a tzset for the C library to pick up the change. The variable is removed at the end so
// that later tests don't inherit the zone.
TEST(LogTest, TimeIsRfc3339WithOffsetOrZ) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatTime(std::chrono::system_clock::from_time_t(0)), "1970-01-01T00:00:00Z");
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(formatTime(std::chrono::system_clock::from_time_t(0)), "1970-01-01T01:00:00+01:00");
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(formatTime(std::chrono::system_clock::from_time_t(0)), "1969-12-31T19:00:00-05:00");
  unsetenv("TZ");
  tzset();
}

TEST(LogTest, FatalWritesThenExitsWithStatusOne) {
  // The statement runs in a child process, so its exit doesn't end the test run; the pattern is
  // matched against the child's standard error.
  EXPECT_EXIT(processLog().fatalf("Configuration file error: %s", "boom"), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Configuration file error: boom\"");
}

TEST(FormatTest, Placeholders) {
  EXPECT_EQ(formatMessage("%s=%d %q %v 100%%", "a", -7, "x\ny", std::string("v")), "a=-7 \"x\\ny\" v 100%");
  EXPECT_EQ(formatMessage("%s", makeError("boom")), "boom");
  // The zero byte must survive: a std::string argument is inserted by its length, not up to its
  // first zero.
  EXPECT_EQ(formatMessage("%s", std::string("a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace tolvane
