// Connection strings in both forms: merged sources, interpreted keys, pool parameters, errors.
#include "db/connstring.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "case_name.h"
#include "pg_test_env.h"

namespace tolvane {
namespace {

using testing::testEnvironment;
using testing::Variables;

// Every field of the result as text, so a case names only the fields it is about.
std::map<std::string, std::string> describe(const ParsedConnString& p) {
  // Each expected value is compared as a string, so a change to the formatting done here breaks
  // cases whose parse result is still the same.
  const ConnSettings& c = p.settings;
  std::string hosts, runtime;
  for (const HostPort& h : c.hosts) {
    if (!hosts.empty()) hosts += ',';
    // A colon in a host that is not a socket path means an IPv6 address, and brackets keep its own
    // colons apart from the port. Host "::1" with port 5433 prints as "[::1]:5433", while the
    // unbracketed URI "::1:5433" is taken wholly as a host and prints as "[::1:5433]:5432".
    // Without the brackets both readings would be hard to tell apart.
    bool v6 = h.host.find(':') != std::string::npos && !isUnixSocketHost(h.host);
    hosts += (v6 ? "[" + h.host + "]" : h.host) + ":" + std::to_string(h.port);
  }
  // Pairs are joined in the container's iteration order, so a case with two parameters expects
  // "application_name" before "options" whatever the input order. A parameter with an empty value
  // still shows as "application_name=", which keeps it distinct from one that is absent.
  for (const auto& [k, v] : c.runtimeParams) runtime += (runtime.empty() ? "" : ";") + k + "=" + v;
  // The nanoseconds parameter lets coarser chrono durations convert implicitly, so the pool
  // durations share one unit: a lifetime of 5m prints as 300000000000. The connect timeout does
  // not go through this helper and prints its own count, so connect_timeout=10 gives "10".
  auto ns = [](std::chrono::nanoseconds d) { return std::to_string(d.count()); };
  // The keys are the field names that cases use in their expect maps, so a new setting must get an
  // entry here before a case can check it. The " set" suffix separates an explicit limit from the
  // default: pool_max_conns=10 gives "10 set", while an untouched limit prints the number alone.
  return {
      {"hosts", hosts},
      {"database", c.database},
      {"user", c.user},
      {"password", c.password},
      {"passfile", c.passfile},
      {"sslmode", c.sslmode},
      {"sslcert", c.sslcert},
      {"sslkey", c.sslkey},
      {"sslrootcert", c.sslrootcert},
      {"sslpassword", c.sslpassword},
      {"krbsrvname", c.krbsrvname},
      {"krbspn", c.krbspn},
      {"timeout", std::to_string(c.connectTimeout.count())},
      {"tsa", c.targetSessionAttrs},
      {"readbuf", std::to_string(c.minReadBufferSize)},
      {"runtime", runtime},
      {"maxConns", std::to_string(p.pool.maxConns) + (p.pool.maxConnsSet ? " set" : "")},
      {"minConns", std::to_string(p.pool.minConns)},
      {"lifetime", ns(p.pool.maxConnLifetime)},
      {"idle", ns(p.pool.maxConnIdleTime)},
      {"health", ns(p.pool.healthCheckPeriod)},
      {"jitter", ns(p.pool.maxConnLifetimeJitter)},
  };
}

// One input string with the variables visible to it and the fields it must produce. Only fields
// listed in expect are checked, so a case says nothing about the others. The name becomes part of
// the test name after cleaning, so two names in one suite must still differ once their punctuation
// and blanks are replaced.
struct ParseCase {
  std::string name;
  std::string text;
  Variables vars;
  std::map<std::string, std::string> expect;
  // GoogleTest finds this through argument-dependent lookup and prints the case name on failure
  // instead of dumping the bytes of the struct.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

// Both value suites below, Forms and Variables, run through this one fixture; it holds no state,
// so cases cannot affect each other through it.
class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Fields) {
  const ParseCase& c = GetParam();
  // The variables are passed in rather than set on the process, so cases need no cleanup
  // afterwards. With no variables given, the expected results show the user "alice" and a password
  // file under /nonexistent-h3-home.
  Result<ParsedConnString> parsed = parseConnString(c.text, testEnvironment(c.vars));
  // This has to stop the test, because the result is dereferenced right after and holds settings
  // only on success.
  ASSERT_TRUE(parsed.ok()) << parsed.errorText();
  std::map<std::string, std::string> got = describe(*parsed);
  for (const auto& [field, value] : c.expect) {
    // The lookup must come before the comparison. operator[] on a map inserts an empty string for
    // an unknown key, so a misspelled field with an expected value of "" would otherwise pass
    // unnoticed.
    ASSERT_TRUE(got.contains(field)) << field;
    EXPECT_EQ(got[field], value) << field << " of `" << c.text << "`";
  }
}

// Asked from the code under test because the default is not one fixed number for all machines. It
// carries no " set" suffix, so the pool defaults case also proves that an absent pool_max_conns
// leaves maxConnsSet false.
const std::string kDefaultMax = std::to_string(defaultMaxConns());

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseTest,
    ::testing::Values(
        ParseCase{"empty",
                  "",
                  {},
                  {{"hosts", "localhost:5432"},
                   {"user", "alice"},
                   {"database", ""},
                   {"password", ""},
                   {"sslmode", ""},
                   {"tsa", "any"},
                   {"readbuf", "8192"},
                   {"runtime", ""},
                   {"timeout", "0"},
                   {"passfile", "/nonexistent-h3-home/.pgpass"}}},
        ParseCase{"default string",
                  "sslmode=disable",
                  {},
                  {{"hosts", "localhost:5432"}, {"sslmode", "disable"}, {"database", ""}}},
        ParseCase{"uri with two hosts",
                  "postgres://u:pw@db1:5433,db2:5434/app?sslmode=require",
                  {},
                  {{"user", "u"},
                   {"password", "pw"},
                   {"hosts", "db1:5433,db2:5434"},
                   {"database", "app"},
                   {"sslmode", "require"}}},
        ParseCase{"uri host without port takes the first port",
                  "postgresql://db1,db2:5433/x",
                  {},
                  {{"hosts", "db1:5433,db2:5433"}}},
        ParseCase{"keyword hosts share one port", "host=db1,db2 port=5433", {}, {{"hosts", "db1:5433,db2:5433"}}},
        ParseCase{"short port list", "host=a,b,c port=1,2", {}, {{"hosts", "a:1,b:2,c:1"}}},
        ParseCase{"long port list", "host=a,b port=1,2,3", {}, {{"hosts", "a:1,b:2"}}},
        ParseCase{"empty host item is localhost", "host=a,,b", {}, {{"hosts", "a:5432,localhost:5432,b:5432"}}},
        ParseCase{"uri port only", "postgres://:5433/db", {}, {{"hosts", "localhost:5433"}, {"database", "db"}}},
        ParseCase{"uri ipv6",
                  "postgres://[::1]:5433,[fe80::2],::3/db",
                  {},
                  {{"hosts", "[::1]:5433,[fe80::2]:5433,[::3]:5433"}}},
        ParseCase{"uri ipv6 with zone",
                  "postgres://[fe80::1%25eth0],[fe80::2%25eth1]:6000/db",
                  {},
                  {{"hosts", "[fe80::1%eth0]:6000,[fe80::2%eth1]:6000"}}},
        ParseCase{"uri ipv6 bare with port", "postgres://::1:5433/db", {}, {{"hosts", "[::1:5433]:5432"}}},
        ParseCase{"uri percent decoding",
                  "postgresql://us%40er:p%3As%2Fs@h/d%20b",
                  {},
                  {{"user", "us@er"}, {"password", "p:s/s"}, {"database", "d b"}}},
        ParseCase{"uri plus stays", "postgres://h/db?application_name=a+b", {}, {{"runtime", "application_name=a+b"}}},
        ParseCase{"uri at in password",
                  "postgres://u:p@ss@h/db",
                  {},
                  {{"user", "u"}, {"password", "p@ss"}, {"hosts", "h:5432"}}},
        ParseCase{"uri socket host", "postgres://%2Ftmp%2Fpg:5433/db", {}, {{"hosts", "/tmp/pg:5433"}}},
        ParseCase{"uri host in query",
                  "postgres:///db?host=/var/run/postgresql&port=6000",
                  {},
                  {{"hosts", "/var/run/postgresql:6000"}}},
        ParseCase{"uri query overrides path", "postgres://h/a?dbname=b", {}, {{"database", "b"}}},
        ParseCase{"uri query first value",
                  "postgres://h?application_name=a&application_name=b",
                  {},
                  {{"runtime", "application_name=a"}}},
        ParseCase{"uri query value keeps =",
                  "postgres://h?options=-csearch_path=x",
                  {},
                  {{"runtime", "options=-csearch_path=x"}}},
        ParseCase{"uri only one leading slash", "postgres://h//db", {}, {{"database", "/db"}}},
        ParseCase{"uri empty user and password",
                  "postgres://:@h",
                  {{"PGPASSWORD", "envpw"}},
                  {{"user", "alice"}, {"password", "envpw"}}},
        ParseCase{
            "keyword last value", "application_name=a application_name=b", {}, {{"runtime", "application_name=b"}}},
        ParseCase{"dbname alias", "dbname=x", {}, {{"database", "x"}}},
        ParseCase{"database key", "database=z", {}, {{"database", "z"}}},
        ParseCase{"quoted values",
                  "application_name='my app' options='-c search_path=x'",
                  {},
                  {{"runtime", "application_name=my app;options=-c search_path=x"}}},
        ParseCase{"escaped quote and backslash",
                  R"(application_name='it\'s' options=a\\b)",
                  {},
                  {{"runtime", R"(application_name=it's;options=a\b)"}}},
        ParseCase{"escaped blank keeps its backslash",
                  R"(application_name=a\ b)",
                  {},
                  {{"runtime", R"(application_name=a\ b)"}}},
        ParseCase{"other backslashes stay",
                  R"(application_name=c:\dir options='x\ny')",
                  {},
                  {{"runtime", R"(application_name=c:\dir;options=x\ny)"}}},
        ParseCase{"escaped backslash before quote",
                  R"(application_name=a\\'b)",
                  {},
                  {{"runtime", R"(application_name=a\'b)"}}},
        ParseCase{"blanks around equals", "host = h  port =\t5433", {}, {{"hosts", "h:5433"}}},
        ParseCase{"every blank separates",
                  "host=h\vport=1\fuser=u\rdatabase=d\napplication_name=x\tsslmode=disable",
                  {},
                  {{"hosts", "h:1"},
                   {"user", "u"},
                   {"database", "d"},
                   {"runtime", "application_name=x"},
                   {"sslmode", "disable"}}},
        ParseCase{"empty value", "application_name=", {}, {{"runtime", "application_name="}}},
        ParseCase{"value after blanks",
                  "application_name= user=u",
                  {},
                  {{"runtime", "application_name=user=u"}, {"user", "alice"}}},
        ParseCase{"quoted value without separator", "user='u'host=h", {}, {{"user", "u"}, {"hosts", "h:5432"}}},
        ParseCase{"connect timeout", "connect_timeout=10", {}, {{"timeout", "10"}}},
        ParseCase{"read buffer 0 is default", "min_read_buffer_size=0", {}, {{"readbuf", "8192"}}},
        ParseCase{"read buffer", "min_read_buffer_size=4096", {}, {{"readbuf", "4096"}}},
        ParseCase{"target session attrs", "target_session_attrs=read-write", {}, {{"tsa", "read-write"}}},
        ParseCase{"tls files",
                  "sslmode=verify-full sslcert=/c sslkey=/k sslrootcert=/r sslpassword=kp",
                  {},
                  {{"sslcert", "/c"}, {"sslkey", "/k"}, {"sslrootcert", "/r"}, {"sslpassword", "kp"}, {"runtime", ""}}},
        ParseCase{"lone sslcert without tls", "sslmode=disable sslcert=/c", {}, {{"sslcert", "/c"}}},
        ParseCase{"kerberos keys",
                  "krbsrvname=pg krbspn=pg/h",
                  {},
                  {{"krbsrvname", "pg"}, {"krbspn", "pg/h"}, {"runtime", ""}}},
        ParseCase{
            "statement cache keys are not sent",
            "statement_cache_capacity=100 statement_cache_mode=describe prefer_simple_protocol=true search_path=s",
            {},
            {{"runtime", "search_path=s"}}},
        ParseCase{"pool defaults",
                  "",
                  {},
                  {{"maxConns", kDefaultMax},
                   {"minConns", "0"},
                   {"lifetime", "3600000000000"},
                   {"idle", "1800000000000"},
                   {"health", "60000000000"},
                   {"jitter", "0"}}},
        ParseCase{"pool parameters",
                  "pool_max_conns=10 pool_min_conns=2 pool_max_conn_lifetime=5m pool_max_conn_idle_time=1m "
                  "pool_health_check_period=10s pool_max_conn_lifetime_jitter=30s",
                  {},
                  {{"maxConns", "10 set"},
                   {"minConns", "2"},
                   {"lifetime", "300000000000"},
                   {"idle", "60000000000"},
                   {"health", "10000000000"},
                   {"jitter", "30000000000"},
                   {"runtime", ""}}},
        ParseCase{"pool parameters in a uri",
                  "postgres://h/db?pool_max_conns=7&application_name=x",
                  {},
                  {{"maxConns", "7 set"}, {"runtime", "application_name=x"}}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, and names
      // must be unique within a suite.
      std::string n = info.param.name;
      // "uri query value keeps =" becomes "uri_query_value_keeps__". The cast matters because
      // std::isalnum has undefined behavior for a negative char other than EOF.
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// Sources merge field by field, not as a whole: "host=sh user=su" beats PGHOST and PGUSER, yet
// PGPORT still supplies the port and the result is sh:6000. A single PGPORT serves each host in
// PGHOST. An empty variable falls back to the default, unlike an empty "port=" in the string,
// which is an error. The empty runtime in the case with all connection variables checks that none
// of them turns into a server parameter.
INSTANTIATE_TEST_SUITE_P(
    Variables, ParseTest,
    ::testing::Values(ParseCase{"application name from PGAPPNAME",
                                "",
                                {{"PGAPPNAME", "tolvane-test"}},
                                {{"runtime", "application_name=tolvane-test"}}},
                      ParseCase{"string beats PGAPPNAME",
                                "application_name=x",
                                {{"PGAPPNAME", "y"}},
                                {{"runtime", "application_name=x"}}},
                      ParseCase{"all connection variables",
                                "",
                                {{"PGHOST", "eh1,eh2"},
                                 {"PGPORT", "6000"},
                                 {"PGUSER", "bob"},
                                 {"PGDATABASE", "edb"},
                                 {"PGPASSWORD", "epw"},
                                 {"PGPASSFILE", "/pf"},
                                 {"PGCONNECT_TIMEOUT", "7"},
                                 {"PGSSLMODE", "verify-ca"},
                                 {"PGSSLCERT", "/c"},
                                 {"PGSSLKEY", "/k"},
                                 {"PGSSLROOTCERT", "/r"},
                                 {"PGSSLPASSWORD", "kp"},
                                 {"PGTARGETSESSIONATTRS", "standby"}},
                                {{"hosts", "eh1:6000,eh2:6000"},
                                 {"user", "bob"},
                                 {"database", "edb"},
                                 {"password", "epw"},
                                 {"passfile", "/pf"},
                                 {"timeout", "7"},
                                 {"sslmode", "verify-ca"},
                                 {"sslcert", "/c"},
                                 {"sslkey", "/k"},
                                 {"sslrootcert", "/r"},
                                 {"sslpassword", "kp"},
                                 {"tsa", "standby"},
                                 {"runtime", ""}}},
                      ParseCase{"string beats variables",
                                "host=sh user=su",
                                {{"PGHOST", "eh"}, {"PGPORT", "6000"}, {"PGUSER", "eu"}},
                                {{"hosts", "sh:6000"}, {"user", "su"}}},
                      ParseCase{"uri beats variables",
                                "postgres://su@sh/sdb",
                                {{"PGHOST", "eh"}, {"PGDATABASE", "edb"}},
                                {{"hosts", "sh:5432"}, {"user", "su"}, {"database", "sdb"}}},
                      ParseCase{"set but empty counts as unset",
                                "",
                                {{"PGHOST", ""}, {"PGUSER", ""}, {"PGPORT", ""}, {"PGTARGETSESSIONATTRS", ""}},
                                {{"hosts", "localhost:5432"}, {"user", "alice"}, {"tsa", "any"}}}),
    [](const auto& info) {
      // The same cleaning as for Forms. The suite prefix is part of the full test name, so a name
      // used there may be used here as well.
      std::string n = info.param.name;
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(ParseDefaults, UnknownAccountHasNoUserOrFiles) {
  // The empty optional stands for an account that cannot be looked up. The home directory is still
  // passed, so the empty passfile checked below comes from the missing account and not from a
  // missing path.
  Result<ParsedConnString> p = parseConnString("", testEnvironment({}, "/nonexistent-h3-home", std::nullopt));
  // A missing account is not a parse error; the fields that depend on it stay empty instead.
  ASSERT_TRUE(p.ok()) << p.errorText();
  EXPECT_EQ(p->settings.user, "");
  EXPECT_EQ(p->settings.passfile, "");
  // The host default does not depend on the account, so there is still one entry to connect to.
  EXPECT_EQ(p->settings.hosts.size(), 1u);
}

// A rejected input with its complete error text. There is no name field, so the test name is
// derived from the input and the variable names. The error is compared exactly, which means any
// rewording in the parser has to be repeated here.
struct ErrorCase {
  std::string text;
  Variables vars;
  std::string error;
  // The backquotes make an empty text or trailing blanks visible in a failure report.
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << '`' << c.text << '`'; }
};

// Three suites share this fixture: Forms for text that cannot be split into keys and values, Keys
// for values that are refused, and Pool for the pool_ parameters.
class ParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Builds a readable row label and hands it to rowName with the index of the case.
std::string errorCaseName(const ::testing::TestParamInfo<ErrorCase>& info) {
  std::string row = info.param.text;
  // Adds the variable names, since the text alone may say nothing: the row with an empty string
  // and a bad PGPORT would have an empty label, and becomes " PGPORT". The values are left out.
  for (const auto& [name, value] : info.param.vars) row += " " + name;
  return rowName(info.index, row);
}

TEST_P(ParseErrorTest, Text) {
  const ErrorCase& c = GetParam();
  Result<ParsedConnString> parsed = parseConnString(c.text, testEnvironment(c.vars));
  // Stops here when the parse unexpectedly succeeds, because there is then no error text to
  // compare.
  ASSERT_FALSE(parsed.ok()) << c.text;
  EXPECT_EQ(parsed.errorText(), c.error);
}

// Expected error for a keyword string that cannot be split. The text is copied into the first
// element, not moved, because the message needs it again: a braced list is evaluated left to
// right, so a move would leave the message to be built from a moved-from string.
ErrorCase dsn(std::string text, std::string detail) {
  return {text, {}, "cannot parse `" + text + "`: failed to parse as DSN (" + detail + ")"};
}
ErrorCase url(std::string text, std::string detail) {
  return {text, {}, "cannot parse `" + text + "`: failed to parse as URL (" + detail + ")"};
}
// For input that splits correctly but holds a value the parser refuses, so the reason names the
// setting instead of the form. The text "port=0" gives "cannot parse `port=0`: invalid port
// (parsing "0": outside range)".
ErrorCase key(std::string text, std::string reason, std::string detail) {
  return {text, {}, "cannot parse `" + text + "`: " + reason + " (" + detail + ")"};
}
// Takes the whole message, for errors that do not follow the pattern with a reason and a detail in
// parentheses. Pool and statement cache errors, for instance, do not quote the connection string.
// Each argument is used once here, so both can be moved.
ErrorCase bare(std::string text, std::string error) { return {std::move(text), {}, std::move(error)}; }

// The string with a NUL passes its length of 8, because construction from a plain literal would
// stop at the NUL and test "host=a" instead. In "host='h\'" the backslash escapes the last quote,
// so the value never closes. A URI refuses "%00" as well as malformed escapes such as "%zz", and
// the message says which part of the URI was being decoded.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseErrorTest,
    ::testing::Values(dsn("host=h user", "invalid dsn"), dsn("host h", "invalid dsn"), dsn("=x", "invalid dsn"),
                      dsn("host=h =x", "invalid dsn"), dsn("user='u'x", "invalid dsn"),
                      dsn("host='h", "unterminated quoted string in connection info string"),
                      dsn(R"(host='h\')", "unterminated quoted string in connection info string"),
                      dsn(R"(host=h\)", "invalid backslash"),
                      dsn(std::string("host=a\0b", 8), "the text holds a NUL character"),
                      url("postgres://h:1:2/db",
                          "failed to split host:port in 'h:1:2', err: address h:1:2: too many colons in address"),
                      url("postgres://[db1:5/db",
                          "failed to split host:port in '[db1:5', err: address [db1:5: missing ']' in address"),
                      url("postgres://[::1]x:5/db",
                          "failed to split host:port in '[::1]x:5', err: address [::1]x:5: missing port in address"),
                      url("postgres://a]:5/db",
                          "failed to split host:port in 'a]:5', err: address a]:5: unexpected ']' in address"),
                      url("postgres://h/%zz", "invalid percent-encoding in the database name"),
                      url("postgres://h/d%00b", "invalid percent-encoding in the database name"),
                      url("postgres://h%4/db", "invalid percent-encoding in the host list"),
                      url("postgres://h/db?sslmode", "missing key/value separator \"=\" in a query parameter"),
                      url("postgres://h/db?=x", "empty key in query parameter")),
    errorCaseName);

// Ports run from 1 to 65535, with separate texts for 0, for 65536 and for anything that is not
// plain digits, including "-1" and an empty value. Each item of a port list is checked, so "1,x"
// fails on "x". A lone sslcert or sslkey is an error here, with sslmode=require or no sslmode,
// though Forms accepts a lone sslcert under sslmode=disable. The PGPORT row shows that a variable
// is held to the same rule, with the empty connection string quoted in the message.
INSTANTIATE_TEST_SUITE_P(
    Keys, ParseErrorTest,
    ::testing::Values(
        key("port=abc", "invalid port", "parsing \"abc\": invalid syntax"),
        key("port=0", "invalid port", "parsing \"0\": outside range"),
        key("port=65536", "invalid port", "parsing \"65536\": value out of range"),
        key("port=-1", "invalid port", "parsing \"-1\": invalid syntax"),
        key("port=", "invalid port", "parsing \"\": invalid syntax"),
        key("host=a,b port=1,x", "invalid port", "parsing \"x\": invalid syntax"),
        ErrorCase{"", {{"PGPORT", "abc"}}, "cannot parse ``: invalid port (parsing \"abc\": invalid syntax)"},
        key("connect_timeout=-1", "invalid connect_timeout", "negative timeout"),
        key("connect_timeout=abc", "invalid connect_timeout", "parsing \"abc\": invalid syntax"),
        key("connect_timeout=", "invalid connect_timeout", "parsing \"\": invalid syntax"),
        key("connect_timeout=99999999999", "invalid connect_timeout", "parsing \"99999999999\": value out of range"),
        key("sslmode=bogus", "failed to configure TLS", "sslmode is invalid"),
        key("sslmode=require sslcert=/c", "failed to configure TLS", "both \"sslcert\" and \"sslkey\" are required"),
        key("sslkey=/k", "failed to configure TLS", "both \"sslcert\" and \"sslkey\" are required"),
        bare("target_session_attrs=fast",
             "cannot parse `target_session_attrs=fast`: unknown target_session_attrs value: fast"),
        bare("target_session_attrs=", "cannot parse `target_session_attrs=`: unknown target_session_attrs value: "),
        key("min_read_buffer_size=x", "cannot parse min_read_buffer_size", "parsing \"x\": invalid syntax"),
        key("min_read_buffer_size=-1", "cannot parse min_read_buffer_size", "parsing \"-1\": negative size"),
        key("min_read_buffer_size=4294967296", "cannot parse min_read_buffer_size",
            "parsing \"4294967296\": value out of range"),
        key("service=nope", "failed to read service",
            "failed to read service file: /nonexistent-h3-home/.pg_service.conf"),
        bare("statement_cache_capacity=x", "cannot parse statement_cache_capacity: parsing \"x\": invalid syntax"),
        bare("statement_cache_mode=fast", "invalid statement_cache_mode: fast"),
        bare("prefer_simple_protocol=yes", "invalid prefer_simple_protocol: parsing \"yes\": invalid syntax")),
    errorCaseName);

// Counts must fit a signed 32-bit integer, so 3000000000 is out of range because it exceeds
// 2147483647. The maximum must be at least 1. Durations need a unit, so "5" fails, and days are
// not a unit, so "1d" fails. The health check period must also be above zero: "0s" parses as a
// duration but is still refused. The last row gets the same message from a URI as from a keyword
// string.
INSTANTIATE_TEST_SUITE_P(
    Pool, ParseErrorTest,
    ::testing::Values(
        bare("pool_max_conns=0", "pool_max_conns too small: 0"),
        bare("pool_max_conns=-5", "pool_max_conns too small: -5"),
        bare("pool_max_conns=abc", "cannot parse pool_max_conns: parsing \"abc\": invalid syntax"),
        bare("pool_max_conns=3000000000", "cannot parse pool_max_conns: parsing \"3000000000\": value out of range"),
        bare("pool_min_conns=x", "cannot parse pool_min_conns: parsing \"x\": invalid syntax"),
        bare("pool_max_conn_lifetime=abc", "invalid pool_max_conn_lifetime: time: invalid duration \"abc\""),
        bare("pool_max_conn_idle_time=5", "invalid pool_max_conn_idle_time: time: missing unit in duration \"5\""),
        bare("pool_health_check_period=1x",
             "invalid pool_health_check_period: time: unknown unit \"x\" in duration \"1x\""),
        bare("pool_health_check_period=0s", "invalid pool_health_check_period: period \"0s\" must be positive"),
        bare("pool_health_check_period=-1m", "invalid pool_health_check_period: period \"-1m\" must be positive"),
        bare("pool_max_conn_lifetime_jitter=1d",
             "invalid pool_max_conn_lifetime_jitter: time: unknown unit \"d\" in duration \"1d\""),
        bare("postgres://h/db?pool_max_conns=0", "pool_max_conns too small: 0")),
    errorCaseName);

// A pool parameter that the configuration would replace still stops the parse.
TEST(ParsePool, BadLifetimeFailsEvenThoughItIsReplaced) {
  // Validation happens during parsing, before poolLimits puts the configured lifetime in place of
  // this one, so a bad value cannot slip through just because it would go unused.
  EXPECT_FALSE(parseConnString("pool_max_conn_lifetime=abc", testEnvironment()).ok());
  Result<ParsedConnString> p = parseConnString("pool_max_conn_lifetime=5m", testEnvironment());
  ASSERT_TRUE(p.ok());
  // The parser itself keeps the value from the string; replacing it is a later and separate step.
  EXPECT_EQ(p->pool.maxConnLifetime, std::chrono::minutes(5));
}

}  // namespace
}  // namespace tolvane
