// Go-compatible durations: values, rounding, the 64-bit limits and each error text.
#include "db/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "case_name.h"

namespace tolvane {
namespace {

using std::chrono::nanoseconds;
// The two limits are not symmetric: the magnitude of kMin is one more than kMax. So
// "-9223372036854775808ns" is valid while the same number without the sign overflows, and a parser
// that checks the limit before it applies the sign has to allow for that.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

// An empty error marks a case that must parse; otherwise ns is ignored and the text of the error
// decides.
struct DurationCase {
  std::string text;
  std::int64_t ns;    // expected value when error is empty
  std::string error;  // expected error text
  friend void PrintTo(const DurationCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class DurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, Parses) {
  const DurationCase& c = GetParam();
  Result<nanoseconds> d = parseDuration(c.text);
  // Failure cases end inside this branch, since a failed result has no duration to compare.
  if (!c.error.empty()) {
    // The count is read only when the assertion fails, which is when the result does hold a value.
    ASSERT_FALSE(d.ok()) << c.text << " gave " << d->count();
    EXPECT_EQ(d.errorText(), c.error);
    return;
  }
  // Guards the dereference below and reports why the parse failed.
  ASSERT_TRUE(d.ok()) << c.text << ": " << d.errorText();
  EXPECT_EQ(d->count(), c.ns) << c.text;
}

// The empty error selects the value branch of the test.
DurationCase ok(std::string text, std::int64_t ns) { return {std::move(text), ns, ""}; }
// The zero is only a filler that the test never reads.
DurationCase bad(std::string text, std::string error) { return {std::move(text), 0, std::move(error)}; }

// A unit runs up to the next digit or dot, so "1h 30m" reports the unit "h " and "1s-2s" reports
// "s-". In "1.5.5s" a dot follows the number directly, so the unit counts as missing. Units may
// come in any order, and both Unicode spellings of the micro sign are accepted.
// "0.3333333333333333333h" must give exactly 20 minutes, although cutting off the exact product
// would give 1199999999999ns. Only zero may stand without a unit. Overflow gives the general
// invalid duration text, whether it comes from one number, its conversion to nanoseconds or the
// sum of the parts.
INSTANTIATE_TEST_SUITE_P(
    Cases, DurationTest,
    ::testing::Values(
        ok("0", 0), ok("-0", 0), ok("+0", 0), ok("0s", 0), ok("5s", 5 * kSecond), ok("+5s", 5 * kSecond),
        ok("-5s", -5 * kSecond), ok("1478s", 1478 * kSecond), ok("5.0s", 5 * kSecond), ok("5.6s", 5600000000),
        ok("5.s", 5 * kSecond), ok(".5s", 500000000), ok("1.004s", 1004000000), ok("100.00100s", 100001000000),
        ok("10ns", 10), ok("11us", 11000), ok("12\xC2\xB5s", 12000), ok("12\xCE\xBCs", 12000), ok("13ms", 13000000),
        ok("15m", 15 * kMinute), ok("16h", 16 * kHour), ok("1h30m", 90 * kMinute), ok("90m", 90 * kMinute),
        ok("1.5h", 90 * kMinute), ok("2h45m", 165 * kMinute), ok("10.5s4m", 4 * kMinute + 10500000000),
        ok("-2m3.4s", -(2 * kMinute + 3400000000)), ok("1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4005006),
        ok("39h9m14.425s", 140954425000000), ok("0.3333333333333333333h", 20 * kMinute),
        ok("9007199254740993ns", 9007199254740993), ok("9223372036854775807ns", kMax),
        ok("9223372036854775.807us", kMax), ok("9223372036s854ms775us807ns", kMax), ok("-9223372036854775808ns", kMin),
        ok("-9223372036854775.808us", kMin), ok("-2562047h47m16.854775808s", kMin),
        ok("0.100000000000000000000h", 6 * kMinute), ok("0.830103483285477580700h", 49 * kMinute + 48372539827),
        bad("", "time: invalid duration \"\""), bad("-", "time: invalid duration \"-\""),
        bad("s", "time: invalid duration \"s\""), bad(".", "time: invalid duration \".\""),
        bad("-.", "time: invalid duration \"-.\""), bad(".s", "time: invalid duration \".s\""),
        bad("+.s", "time: invalid duration \"+.s\""), bad("1s-2s", "time: unknown unit \"s-\" in duration \"1s-2s\""),
        bad("3", "time: missing unit in duration \"3\""), bad("90", "time: missing unit in duration \"90\""),
        bad("1h30", "time: missing unit in duration \"1h30\""),
        bad("1.5.5s", "time: missing unit in duration \"1.5.5s\""),
        bad("1d", "time: unknown unit \"d\" in duration \"1d\""),
        bad("1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""),
        bad("5S", "time: unknown unit \"S\" in duration \"5S\""),
        // Go's time package quotes control and non-ASCII bytes as \x escapes.
        bad("1\xC2\xB5", "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""),
        bad("1\"", "time: unknown unit \"\\\"\" in duration \"1\\\"\""),
        bad("\x85\x85", "time: invalid duration \"\\x85\\x85\""), bad("\tx", "time: invalid duration \"\\x09x\""),
        bad("9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""),
        bad("9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""),
        bad("9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""),
        bad("-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""),
        bad("3000000h", "time: invalid duration \"3000000h\""),
        bad("99999999999999999999s", "time: invalid duration \"99999999999999999999s\""),
        // Two halves of the range add up past it; the sum must not wrap around to 0.
        bad("9223372036854775808ns9223372036854775808ns",
            "time: invalid duration \"9223372036854775808ns9223372036854775808ns\""),
        bad("-9223372036854775808ns1ns", "time: invalid duration \"-9223372036854775808ns1ns\"")),
    [](const auto& info) { return rowName(info.index, info.param.text); });

}  // namespace
}  // namespace tolvane
