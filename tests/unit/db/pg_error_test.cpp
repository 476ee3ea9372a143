// Error texts of the PostgreSQL client: libpq's verbose messages and the connect error.
#include "db/pg_error.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Checks the texts and decisions made from PostgreSQL connect failures. Each MessageCase runs a
// raw libpq message through findServerError and, if an error is found, formatServerError, so one
// expected string covers severity, message and SQLSTATE together. The single tests below cover
// cutting a message to its first line, deciding by SQLSTATE whether a connect search ends, and
// building the final connect error.
struct MessageCase {
  std::string name;
  std::string libpq;     // PQerrorMessage as libpq writes it
  std::string expected;  // formatServerError of what was found, or "" for nothing
};

class FindServerErrorTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(FindServerErrorTest, Parses) {
  auto e = findServerError(GetParam().libpq);
  EXPECT_EQ(e ? formatServerError(*e) : std::string(), GetParam().expected);
}

// A server error needs a severity word, a five-character code and a text. "refused" has neither
// severity nor code, the terse form lacks the code, and in "xFATAL" the severity is only the tail
// of another word, so all three yield nothing. In "missing_database" the LOCATION line must not
// leak into the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindServerErrorTest,
    ::testing::Values(
        MessageCase{"missing_database",
                    "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  3D000: database \"nope\" does "
                    "not exist\nLOCATION:  InitPostgres, postinit.c:948\n",
                    "FATAL: database \"nope\" does not exist (SQLSTATE 3D000)"},
        MessageCase{"bad_password",
                    "connection to server at \"db\" (10.0.0.1), port 5432 failed: FATAL:  28P01: password "
                    "authentication failed for user \"u\"\n",
                    "FATAL: password authentication failed for user \"u\" (SQLSTATE 28P01)"},
        MessageCase{"socket",
                    "connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: FATAL:  53300: sorry, too "
                    "many clients already\n",
                    "FATAL: sorry, too many clients already (SQLSTATE 53300)"},
        MessageCase{"refused",
                    "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server "
                    "running on that host and accepting TCP/IP connections?\n",
                    ""},
        MessageCase{"terse_form_has_no_code", "FATAL:  database \"nope\" does not exist\n", ""},
        MessageCase{"word_inside_text", "xFATAL:  3D000: no\n", ""}, MessageCase{"empty", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(PgErrorTest, FirstLineDropsHintsAndWhiteSpace) {
  EXPECT_EQ(firstLine("  connection refused\n\tIs the server running?\n"), "connection refused");
  EXPECT_EQ(firstLine("\n"), "");
}

TEST(PgErrorTest, SearchEndsOnlyOnLoginAndDatabaseRefusals) {
  for (const char* code : {"28P01", "28000", "3D000", "42501"}) EXPECT_TRUE(endsConnectSearch(code)) << code;
  // These codes leave the search running: too many connections, a server that cannot accept
  // connections now, a connection failure, and the empty code, where there is no SQLSTATE to judge
  // by.
  for (const char* code : {"53300", "57P03", "08006", ""}) EXPECT_FALSE(endsConnectSearch(code)) << code;
}

TEST(PgErrorTest, ConnectErrorTextWithAndWithoutDetail) {
  EXPECT_EQ(connectErrorText("db1", "u", "app", "dial error", "refused"),
            "failed to connect to `host=db1 user=u database=app`: dial error (refused)");
  // An empty database still prints as "database=", while an empty detail drops its parentheses
  // altogether.
  EXPECT_EQ(connectErrorText("db1", "u", "", "timeout", ""),
            "failed to connect to `host=db1 user=u database=`: timeout");
}

}  // namespace
}  // namespace tolvane
