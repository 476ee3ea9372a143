// The command-line parser (every syntax rule and parse error) and the exact usage text.
#include "process/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

using Words = std::vector<std::string>;

// Runs parseCommandLine on a table of word lists and compares what comes back with the row: either
// the whole error text, or the three flags, the config path and the leftover parameters. The rows
// come from small builder functions that start from the defaults and set only what differs, so a
// field that a row leaves alone is still checked, against false or empty. The usage text has its
// own two tests after the table, one for its exact lines and one for the program name.
struct ParseCase {
  std::string name;
  Words words;
  // Expected result; error non-empty means the parse must fail with exactly that message.
  bool debug = false, help = false, version = false;
  // Empty both when no config option is given and when one gives an empty value, as "--config="
  // does.
  std::string config = {};
  // The words from the first non-option on. The "--" that ends the options is dropped but a second
  // one is kept: "-d -- --" leaves {"--"}.
  Words parameters = {};
  std::string error = {};
};

class ParseCommandLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLineTest, Parses) {
  const ParseCase& c = GetParam();
  Result<Options> got = parseCommandLine(c.words);
  if (!c.error.empty()) {
    // ASSERT leaves the test if the parse succeeded, so the error text is only read from a failed
    // result.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.errorText(), c.error);
    return;
  }
  // The lines below read through got->, which needs a value; a failed parse stops here and prints
  // its reason.
  ASSERT_TRUE(got.ok()) << got.errorText();
  EXPECT_EQ(got->debug, c.debug);
  EXPECT_EQ(got->help, c.help);
  EXPECT_EQ(got->version, c.version);
  EXPECT_EQ(got->config, c.config);
  EXPECT_EQ(got->parameters, c.parameters);
}

// Leaves error empty, which is what sends Parses down its success branch.
ParseCase ok(std::string name, Words words) { return ParseCase{std::move(name), std::move(words)}; }
// Flags, config and parameters stay at their defaults and are not compared, since Parses returns
// once the error text is checked.
ParseCase fails(std::string name, Words words, std::string error) {
  ParseCase c{std::move(name), std::move(words)};
  c.error = std::move(error);
  return c;
}
// The three bools follow the order debug, help, version. Config and parameters stay empty, so the
// row also checks that no word strayed into them.
ParseCase flags(std::string name, Words words, bool d, bool h, bool v) {
  ParseCase c{std::move(name), std::move(words)};
  c.debug = d;
  c.help = h;
  c.version = v;
  return c;
}
// Takes a finished case and returns it changed, so it can wrap ok() or flags(). With "-dcv" the
// row expects debug on, config "v" and version off, because the rest of a group after c is its
// value.
ParseCase withConfig(ParseCase c, std::string config) {
  c.config = std::move(config);
  return c;
}
// Wraps a case in the same way: for "-v extra -d" it expects version on, debug off and {"extra",
// "-d"}, as the first plain word ends the options.
ParseCase withParameters(ParseCase c, Words parameters) {
  c.parameters = std::move(parameters);
  return c;
}

// Row names go to GoogleTest unchanged, so each must be unique and made of letters, digits and
// underscores. Words are applied from left to right: "-dhv" sets debug and a later "--debug=false"
// clears it again. An error names the single option at fault, so "-dxv" reports -x, and a bad bool
// value is quoted with its quotes and backslashes escaped.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseCommandLineTest,
    ::testing::Values(
        ok("nothing", {}), flags("long_flags", {"--debug", "--help", "--version"}, true, true, true),
        flags("short_flags", {"-d", "-v"}, true, false, true), flags("grouped", {"-dv"}, true, false, true),
        flags("grouped_help_version", {"-hv"}, false, true, true),
        flags("repeated", {"-d", "-d", "--debug"}, true, false, false),
        flags("one_letter_long_form", {"--d", "--h"}, true, true, false),
        withConfig(ok("one_letter_long_value", {"--c", "x.toml"}), "x.toml"),
        withConfig(ok("one_letter_long_equals", {"--c=x.toml"}), "x.toml"),
        withConfig(ok("config_equals", {"--config=/etc/a.toml"}), "/etc/a.toml"),
        withConfig(ok("config_next_word", {"--config", "a.toml"}), "a.toml"),
        withConfig(ok("config_next_word_looks_like_option", {"--config", "--debug"}), "--debug"),
        withConfig(ok("config_equals_empty", {"--config="}), ""),
        withConfig(ok("config_equals_keeps_equals", {"--config=a=b"}), "a=b"),
        withConfig(ok("last_config_wins", {"--config=a", "-c", "b", "--config", "c"}), "c"),
        withConfig(ok("short_config_attached", {"-ca.toml"}), "a.toml"),
        withConfig(ok("short_config_next_word", {"-c", "-d"}), "-d"),
        withConfig(flags("group_rest_is_value", {"-dcv"}, true, false, false), "v"),
        withConfig(flags("group_then_next_word", {"-dc", "a.toml"}, true, false, false), "a.toml"),
        withConfig(ok("short_config_empty_next_word", {"-c", ""}), ""),
        flags("bool_true_values", {"--debug=", "--help=TRUE", "--version=On"}, true, true, true),
        flags("bool_one_t", {"--debug=1", "--help=t"}, true, true, false),
        flags("bool_false_clears", {"-dhv", "--debug=false", "--help=0", "--version=OFF"}, false, false, false),
        flags("bool_f", {"-d", "--debug=F"}, false, false, false),
        withParameters(ok("double_dash", {"--", "-h", "--x"}), {"-h", "--x"}),
        withParameters(flags("double_dash_after_options", {"-d", "--", "--"}, true, false, false), {"--"}),
        withParameters(ok("word_ends_options", {"extra", "--help"}), {"extra", "--help"}),
        withParameters(flags("word_after_option", {"-v", "extra", "-d"}, false, false, true), {"extra", "-d"}),
        withParameters(ok("lone_dash", {"-", "-d"}), {"-", "-d"}),
        withParameters(ok("empty_word", {"", "-d"}), {"", "-d"}),
        fails("unknown_long", {"--port"}, "unknown option: --port"),
        fails("unknown_long_with_value", {"--port=1"}, "unknown option: --port"),
        fails("unknown_short", {"-x"}, "unknown option: -x"), fails("unknown_in_group", {"-dxv"}, "unknown option: -x"),
        fails("unknown_one_letter_long", {"--x"}, "unknown option: --x"),
        fails("long_flag_is_case_sensitive", {"--Debug"}, "unknown option: --Debug"),
        fails("missing_short_value", {"-c"}, "missing parameter for -c"),
        fails("missing_grouped_value", {"-dc"}, "missing parameter for -c"),
        fails("missing_long_value", {"--config"}, "missing parameter for --config"),
        fails("missing_one_letter_long_value", {"--c"}, "missing parameter for --c"),
        fails("bad_bool", {"--debug=yes"}, "invalid value for bool --debug: \"yes\""),
        fails("bad_bool_quoted", {"--help=a\"b\\"}, "invalid value for bool --help: \"a\\\"b\\\\\""),
        fails("bad_bool_one_letter", {"--v=2"}, "invalid value for bool --v: \"2\""),
        fails("error_before_parameters", {"-x", "--", "-d"}, "unknown option: -x")),
    [](const auto& info) { return info.param.name; });

// The literals join into one string that ends in a line feed. Descriptions start at column 16;
// "-c, --config=config.toml" runs past that, so its description goes on a line of its own.
TEST(UsageText, ExactLines) {
  EXPECT_EQ(usageText("tolvane"),
            "Usage: tolvane [-dhv] [-c config.toml] [parameters ...]\n"
            " -c, --config=config.toml\n"
            "                full path to config file\n"
            " -d, --debug    log debugging information\n"
            " -h, --help     display help output\n"
            " -v, --version  display version number\n");
}

// Only the first line is compared, cut at the first line feed.
TEST(UsageText, ProgramNameIsCutAfterTheLastSlash) {
  std::string usage = usageText("/usr/local/bin/tl-server");
  EXPECT_EQ(usage.substr(0, usage.find('\n')), "Usage: tl-server [-dhv] [-c config.toml] [parameters ...]");
}

}  // namespace
}  // namespace tolvane
