// Password hiding: the shown forms of connection strings, and no error text that leaks one.
#include "db/conn_redact.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "case_name.h"
#include "db/connstring.h"
#include "pg_test_env.h"

namespace tolvane {
namespace {

struct RedactCase {
  std::string text;
  std::string shown;
  friend void PrintTo(const RedactCase& c, std::ostream* os) { *os << '`' << c.text << '`'; }
};

class RedactTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactTest, Shown) { EXPECT_EQ(redactPasswords(GetParam().text).text, GetParam().shown); }

// Only a colon-to-at-sign span outside the places a password is read is a guess, which makes
// the parse errors leave out details that may quote pieces of it.
TEST(Redact, GuessOnlyOutsideReadPasswords) {
  EXPECT_FALSE(redactPasswords("password=a:b@c host=h").guessed);
  EXPECT_FALSE(redactPasswords("postgres://h/db?password=a:b@c").guessed);
  EXPECT_FALSE(redactPasswords("postgres://u:a:b@h/db").guessed);
  EXPECT_TRUE(redactPasswords("u:pw@h").guessed);
  EXPECT_TRUE(redactPasswords("postgres://u:p/w@h").guessed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactTest,
    ::testing::Values(
        RedactCase{"", ""}, RedactCase{"host=h port=1", "host=h port=1"},
        RedactCase{"postgres://u@h:5/db?sslmode=x", "postgres://u@h:5/db?sslmode=x"},
        RedactCase{"postgres://u:secret@h/db", "postgres://u:xxxxx@h/db"},
        RedactCase{"postgresql://u:secret@db1:5433,db2:5434/app?sslmode=require",
                   "postgresql://u:xxxxx@db1:5433,db2:5434/app?sslmode=require"},
        RedactCase{"postgres://u:p@ss@h/db", "postgres://u:xxxxx@h/db"},
        RedactCase{"postgres://u:p%40ss@h/db", "postgres://u:xxxxx@h/db"},
        // A raw '/' ends the authority before the '@': a password between ':' and '@' anyway.
        RedactCase{"postgres://u:p/w@h/db", "postgres://u:xxxxxx@h/db"},
        RedactCase{"postgres://h/db?password=x&sslmode=y", "postgres://h/db?password=xxxxx&sslmode=y"},
        RedactCase{"postgres://h/db?sslmode=y&pass%77ord=x", "postgres://h/db?sslmode=y&pass%77ord=xxxxx"},
        RedactCase{"postgres://h/db?sslpassword=k", "postgres://h/db?sslpassword=xxxxx"},
        RedactCase{"host=h password=secret port=1", "host=h password=xxxxx port=1"},
        RedactCase{"host=h password='a b' port=1", "host=h password=xxxxx port=1"},
        RedactCase{R"(password = 'a\' b' x=y)", "password=xxxxx x=y"},
        RedactCase{R"(password=a\ b x=y)", "password=xxxxx x=y"},
        RedactCase{"password='unterminated x=y", "password=xxxxx"}, RedactCase{"PassWord=s", "PassWord=xxxxx"},
        RedactCase{"sslpassword=k host=h", "sslpassword=xxxxx host=h"},
        RedactCase{"password secret host=h", "password=xxxxx host=h"}, RedactCase{"user=u:pw@h", "user=u:xxxxxx@h"},
        RedactCase{"u:pw@host/db", "u:xxxxxx@host/db"}, RedactCase{"host=h:1 user=u@x", "host=h:1 user=u@x"},
        // Found by fuzzing: an earlier password value, left open, takes the next key's opening
        // quote as its closing one; each occurrence is hidden on its own.
        RedactCase{"password='junk password = 'S3cret' host=h", "password=xxxxx"},
        RedactCase{R"(password=\ password = 'S3cret' host=h)", "password=xxxxx host=h"}),
    [](const auto& info) { return rowName(info.index, info.param.text); });

// Every string here fails to parse and holds the password "S3cr3tPw" somewhere; no error may
// show it, whether it comes from the string, a variable or an echoed value.
struct LeakCase {
  std::string text;
  testing::Variables vars;
  friend void PrintTo(const LeakCase& c, std::ostream* os) { *os << '`' << c.text << '`'; }
};

class NoLeakTest : public ::testing::TestWithParam<LeakCase> {};

std::string leakName(const ::testing::TestParamInfo<LeakCase>& info) {
  std::string row = info.param.text;
  for (const auto& [name, value] : info.param.vars) row += " " + name;
  return rowName(info.index, row);
}

TEST_P(NoLeakTest, ErrorHidesPassword) {
  const LeakCase& c = GetParam();
  Result<ParsedConnString> parsed = parseConnString(c.text, testing::testEnvironment(c.vars));
  ASSERT_FALSE(parsed.ok()) << c.text;
  EXPECT_EQ(parsed.errorText().find("S3cr3tPw"), std::string::npos) << parsed.errorText();
  EXPECT_EQ(parsed.errorText().find("r3tP"), std::string::npos) << parsed.errorText();
}

INSTANTIATE_TEST_SUITE_P(
    Uri, NoLeakTest,
    ::testing::Values(
        LeakCase{"postgres://u:S3cr3tPw@h:bad/db", {}}, LeakCase{"postgres://u:S3cr3tPw@h/db?sslmode=bogus", {}},
        LeakCase{"postgres://u:S3cr3tPw@h:1:2", {}}, LeakCase{"postgres://u:S3cr3tPw@h/db?port=S3cr3tPw", {}},
        LeakCase{"postgres://u:S3cr3tPw@h/S3cr3tPw?sslmode=x", {}}, LeakCase{"postgres://u:S3cr%33tPw@h:x", {}},
        LeakCase{"postgres://u:S3cr3tPw@h/%zz", {}}, LeakCase{"postgres://u:S3cr3tPw%zz@h/db", {}},
        LeakCase{"postgres://u:S3c/r3tPw@h/db", {}}, LeakCase{"postgres://u:S3c?r3tPw@h/db", {}},
        LeakCase{"postgres://u:S3cr3tPw:x@h:1:2/db", {}}, LeakCase{"postgres://u:S3c/r3tPw:1@h/db", {}},
        LeakCase{"postgres://h/db?password=S3cr3tPw&port=0", {}}, LeakCase{"postgres://h/db?password=pw&S3cr3tPw", {}},
        LeakCase{"postgres://h/db?password=S3cr3tPw&password=x&sslmode=x", {}},
        LeakCase{"postgres://h/db?pass%77ord=S3cr3tPw&sslmode=x", {}},
        LeakCase{"postgres://u:S3cr3tPw@h/db?target_session_attrs=S3cr3tPw", {}},
        LeakCase{"postgres://u:S3cr3tPw@h?pool_max_conns=S3cr3tPw", {}},
        LeakCase{"postgres://u:S3cr3tPw@h?pool_health_check_period=S3cr3tPw", {}},
        LeakCase{"postgres://u:S3cr3tPw@h?statement_cache_mode=S3cr3tPw", {}},
        LeakCase{"postgres://u:S3cr3tPw@h?sslmode", {}},
        // Found by fuzzing: a blank in a query value, echoed quoted with escapes.
        LeakCase{R"(postgres://h/db?port=1 password=S3cr3tPw\'w\\x)", {}},
        LeakCase{R"(postgres://h/db?port=1 password=S3cr3tPw)", {}},
        LeakCase{R"(postgres://h/db?pool_max_conn_idle_time=1 password=S3cr3tPw)", {}},
        LeakCase{R"(postgres://h/db?pool_max_conns=1 password=S3\cr3tPw)", {}}),
    leakName);

INSTANTIATE_TEST_SUITE_P(
    Keyword, NoLeakTest,
    ::testing::Values(
        LeakCase{"password=S3cr3tPw port=x", {}}, LeakCase{"password='S3cr3tPw' port=x", {}},
        LeakCase{"password = 'S3cr3tPw' port=x", {}}, LeakCase{"password='a b S3cr3tPw' sslmode=x", {}},
        LeakCase{R"(password='a\' S3cr3tPw' sslmode=x)", {}}, LeakCase{R"(password=a\ S3cr3tPw sslmode=x)", {}},
        LeakCase{"password=S3cr3tPw user", {}}, LeakCase{"password='S3cr3tPw", {}},
        LeakCase{"host=' password=S3cr3tPw", {}}, LeakCase{"password='x password = 'S3cr3tPw' port=x", {}},
        LeakCase{"password S3cr3tPw", {}}, LeakCase{"PASSWORD=S3cr3tPw port=x", {}},
        LeakCase{"sslpassword=S3cr3tPw port=x", {}}, LeakCase{"sslpassword=S3cr3tPw sslmode=x", {}},
        LeakCase{"u:S3cr3tPw@host/db", {}}, LeakCase{"password=S3cr3tPw target_session_attrs=S3cr3tPw", {}},
        LeakCase{"password=S3cr3tPw port=S3cr3tPw", {}}, LeakCase{"password=S3cr3tPw pool_min_conns=S3cr3tPw", {}},
        LeakCase{"password=S3cr3tPw pool_max_conn_idle_time=S3cr3tPw", {}},
        LeakCase{"password=S3cr3tPw prefer_simple_protocol=S3cr3tPw", {}},
        LeakCase{"password=S3cr3tPw statement_cache_capacity=S3cr3tPw", {}},
        LeakCase{"password=S3cr3tPw min_read_buffer_size=S3cr3tPw", {}},
        LeakCase{"password=S3cr3tPw connect_timeout=S3cr3tPw", {}}, LeakCase{"password=S3cr3tPw service=S3cr3tPw", {}}),
    leakName);

INSTANTIATE_TEST_SUITE_P(Variables, NoLeakTest,
                         ::testing::Values(LeakCase{"port=S3cr3tPw", {{"PGPASSWORD", "S3cr3tPw"}}},
                                           LeakCase{"", {{"PGPASSWORD", "S3cr3tPw"}, {"PGPORT", "S3cr3tPw"}}},
                                           LeakCase{"sslmode=S3cr3tPw", {{"PGSSLPASSWORD", "S3cr3tPw"}}}),
                         leakName);

}  // namespace
}  // namespace tolvane
