// The password file and the service file: reading, matching, and their part in a parse.
#include "db/pgfiles.h"

#include <gtest/gtest.h>

#include <ostream>

#include "case_name.h"
#include "db/connstring.h"
#include "pg_test_env.h"

namespace tolvane {
namespace {

using testing::TempHome;
using testing::testEnvironment;

// Checks the password file and the service file at two levels. The first tests hand text straight
// to parsePassfile with findPassword, and to parseServiceFile, without touching the disk. The
// PgFilesParseTest tests then write real files into a TempHome and run parseConnString, which
// shows how file contents rank against variables and the connection string, and which problems end
// in an error, in a warning or in no password.
struct MatchCase {
  std::string name;
  std::string file;
  std::string host, port, database, user;
  std::optional<std::string> password;
  // GoogleTest uses this when it prints a parameter; without it a failure would show the raw bytes
  // of the struct.
  friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }
};

class PassfileMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PassfileMatchTest, FindsPassword) {
  const MatchCase& c = GetParam();
  // A missing match is nullopt, which differs from a matching line with an empty password, "". The
  // "empty password" row depends on that difference.
  EXPECT_EQ(findPassword(parsePassfile(c.file), c.host, c.port, c.database, c.user), c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PassfileMatchTest,
    ::testing::Values(
        MatchCase{"exact", "h:5432:db:u:pw\n", "h", "5432", "db", "u", "pw"},
        MatchCase{"no match", "h:5432:db:u:pw\n", "h", "5433", "db", "u", std::nullopt},
        MatchCase{"wildcards", "*:*:*:*:any\n", "x", "1", "y", "z", "any"},
        MatchCase{"first matching line wins", "h:*:*:u:first\n*:*:*:*:second\n", "h", "1", "d", "u", "first"},
        MatchCase{"later line when earlier differs", "h:*:*:v:first\n*:*:*:*:second\n", "h", "1", "d", "u", "second"},
        MatchCase{"wildcard only as a whole field", "h*:*:*:*:pw\n", "host", "1", "d", "u", std::nullopt},
        MatchCase{"escaped colon and backslash",
                  R"(h:1:d:u\:x:p\:w\\)"
                  "\n",
                  "h", "1", "d", "u:x", R"(p:w\)"},
        MatchCase{"other backslashes stay",
                  R"(h:1:d:u:p\w)"
                  "\n",
                  "h", "1", "d", "u", R"(p\w)"},
        MatchCase{"escaped backslash then separator",
                  R"(h\\:1:d:u:pw)"
                  "\n",
                  R"(h\)", "1", "d", "u", "pw"},
        MatchCase{"comment line", "#h:1:d:u:no\nh:1:d:u:yes\n", "h", "1", "d", "u", "yes"},
        MatchCase{"four fields ignored", "h:1:d:u\n*:*:*:*:ok\n", "h", "1", "d", "u", "ok"},
        MatchCase{"six fields ignored", "h:1:d:u:p:x\n*:*:*:*:ok\n", "h", "1", "d", "u", "ok"},
        MatchCase{"crlf line ends", "h:1:d:u:pw\r\n", "h", "1", "d", "u", "pw"},
        MatchCase{"no final newline", "h:1:d:u:pw", "h", "1", "d", "u", "pw"},
        MatchCase{"blanks belong to the password", "h:1:d:u: pw \n", "h", "1", "d", "u", " pw "},
        MatchCase{"empty password", "h:1:d:u:\n", "h", "1", "d", "u", ""},
        MatchCase{"blank lines", "\n\n*:*:*:*:pw\n", "h", "1", "d", "u", "pw"}),
    [](const auto& info) { return caseName(info.param.name); });

TEST(ServiceFile, ReadsSections) {
  // The input mixes the forms a section may take: blanks around the key, the value or the whole
  // line, and CRLF ends. The second host in [one] must not replace h1, and dbname is stored under
  // the key database.
  Result<std::vector<ServiceSection>> s =
      parseServiceFile("# comment\n\n[one]\nhost = h1\ndbname=d1\n  port=5433  \nhost=ignored\n[two]\r\nuser=u2\r\n");
  // The reads through s below need a value, so a failed parse must stop the test here.
  ASSERT_TRUE(s.ok()) << s.errorText();
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].name, "one");
  EXPECT_EQ((*s)[0].settings, (SettingMap{{"host", "h1"}, {"database", "d1"}, {"port", "5433"}}));
  EXPECT_EQ((*s)[1].settings, (SettingMap{{"user", "u2"}}));
}

struct ServiceErrorCase {
  std::string file;
  std::string error;
  friend void PrintTo(const ServiceErrorCase& c, std::ostream* os) { *os << c.error; }
};

class ServiceFileErrorTest : public ::testing::TestWithParam<ServiceErrorCase> {};

TEST_P(ServiceFileErrorTest, Error) {
  Result<std::vector<ServiceSection>> s = parseServiceFile(GetParam().file);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.errorText(), GetParam().error);
}

// The NUL row gives its length because a plain literal would end at the NUL. "[a]" and its newline
// take 4 characters and "host=" 5 more, so the NUL is the tenth and last one kept; the newline
// after it is cut off.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceFileErrorTest,
                         ::testing::Values(ServiceErrorCase{"host=h\n", "line 1 is not in a section"},
                                           ServiceErrorCase{"[a]\nhost\n", "unable to parse line 2"},
                                           ServiceErrorCase{"[a]\n=x\n", "unable to parse line 2"},
                                           ServiceErrorCase{std::string("[a]\nhost=\0\n", 10),
                                                            "line 2 holds a NUL character"}),
                         [](const auto& info) { return rowName(info.index, info.param.error); });

// GoogleTest builds a new fixture for each test, so every test starts with its own empty home and
// no file carries over to the next.
class PgFilesParseTest : public ::testing::Test {
 protected:
  // Files must be written to home before this call, since the parse reads them while it runs.
  Result<ParsedConnString> parse(std::string_view text, testing::Variables vars = {}) {
    return parseConnString(text, testEnvironment(std::move(vars), home.path()));
  }
  TempHome home;
};

TEST_F(PgFilesParseTest, PassfileSuppliesPasswordForFirstHost) {
  // The db2 line stands first and fits the second host, whose port defaults to 5432. Getting
  // "right" therefore shows that the lookup uses the first host, db1 on 5433, and not just any
  // host in the list.
  home.write(".pgpass", "db2:5432:app:u:wrong\ndb1:5433:app:u:right\n");
  Result<ParsedConnString> p = parse("postgres://u@db1:5433,db2/app");
  ASSERT_TRUE(p.ok()) << p.errorText();
  EXPECT_EQ(p->settings.password, "right");
  EXPECT_TRUE(p->warnings.empty());
}

TEST_F(PgFilesParseTest, SocketHostMatchesLocalhostAndDatabaseDefaultsToUser) {
  home.write(".pgpass", "localhost:5432:bob:bob:sockpw\n");
  // A host that is a socket directory is looked up as localhost, the port falls back to 5432, and
  // the missing database is taken to be the user, so the key is localhost, 5432, bob, bob.
  Result<ParsedConnString> p = parse("host=/var/run/postgresql user=bob");
  ASSERT_TRUE(p.ok()) << p.errorText();
  EXPECT_EQ(p->settings.password, "sockpw");
  EXPECT_EQ(p->settings.database, "");  // the match does not set a database
}

TEST_F(PgFilesParseTest, PassfileUnusedWhenPasswordIsSet) {
  home.write(".pgpass", "*:*:*:*:frompassfile\n");
  Result<ParsedConnString> fromString = parse("password=given");
  Result<ParsedConnString> fromVariable = parse("", {{"PGPASSWORD", "env"}});
  // The control case: the same file does supply a password when nothing else sets one, so the
  // other two results come from precedence and not from a file that failed to match.
  Result<ParsedConnString> fromFile = parse("");
  ASSERT_TRUE(fromString.ok() && fromVariable.ok() && fromFile.ok());
  EXPECT_EQ(fromString->settings.password, "given");
  EXPECT_EQ(fromVariable->settings.password, "env");
  EXPECT_EQ(fromFile->settings.password, "frompassfile");
}

TEST_F(PgFilesParseTest, PassfileNamedByKeyOrVariable) {
  std::string other = home.write("other.pass", "*:*:*:*:other\n");
  Result<ParsedConnString> byKey = parse("passfile=" + other);
  Result<ParsedConnString> byVariable = parse("", {{"PGPASSFILE", other}});
  ASSERT_TRUE(byKey.ok() && byVariable.ok());
  EXPECT_EQ(byKey->settings.password, "other");
  EXPECT_EQ(byVariable->settings.password, "other");
  // A password file that does not exist is no error, even when the string names it; the password
  // just stays empty.
  Result<ParsedConnString> missing = parse("passfile=" + home.path() + "/absent");
  ASSERT_TRUE(missing.ok()) << missing.errorText();
  EXPECT_EQ(missing->settings.password, "");
}

TEST_F(PgFilesParseTest, PassfileReadableByOthersIsSkippedWithWarning) {
  // The line matches every connection, so an empty password below can only mean that the file was
  // skipped. Mode 0644 lets group and others read it, while the default of write is 0600.
  home.write(".pgpass", "*:*:*:*:exposed\n", 0644);
  Result<ParsedConnString> p = parse("");
  ASSERT_TRUE(p.ok()) << p.errorText();
  EXPECT_EQ(p->settings.password, "");
  ASSERT_EQ(p->warnings.size(), 1u);
  EXPECT_NE(p->warnings[0].find("has group or world access"), std::string::npos) << p->warnings[0];
  // The warning must not quote the file's content.
  EXPECT_EQ(p->warnings[0].find("exposed"), std::string::npos);
}

TEST_F(PgFilesParseTest, ServiceSectionSitsBetweenVariablesAndString) {
  home.write(".pg_service.conf",
             "[other]\nhost=wrong\n[main]\nhost=svchost\nport=6000\ndbname=svcdb\nuser=svcuser\n"
             "application_name=svcapp\npool_max_conns=9\n[main]\nhost=second-section-ignored\n");
  // Each setting shows one step of the order. The section's svchost beats envhost from PGHOST and
  // svcdb beats envdb, while struser from the string beats the section's svcuser. The second
  // [main] is never used, so its host does not appear.
  Result<ParsedConnString> p = parse("service=main user=struser", {{"PGHOST", "envhost"}, {"PGDATABASE", "envdb"}});
  ASSERT_TRUE(p.ok()) << p.errorText();
  ASSERT_EQ(p->settings.hosts.size(), 1u);
  EXPECT_EQ(p->settings.hosts[0].host, "svchost");
  EXPECT_EQ(p->settings.hosts[0].port, 6000);
  EXPECT_EQ(p->settings.database, "svcdb");
  EXPECT_EQ(p->settings.user, "struser");
  // Section keys are sorted like those of a connection string: pool_max_conns goes to the pool
  // settings, and application_name becomes a runtime parameter.
  EXPECT_EQ(p->pool.maxConns, 9);
  EXPECT_EQ(p->settings.runtimeParams,
            (std::vector<std::pair<std::string, std::string>>{{"application_name", "svcapp"}}));
}

TEST_F(PgFilesParseTest, ServiceFromVariablesAndNamedFile) {
  std::string file = home.write("svc.conf", "[s]\nhost=fromfile\n");
  // The home holds no .pg_service.conf, so the host can only come from the file named by
  // PGSERVICEFILE.
  Result<ParsedConnString> p = parse("", {{"PGSERVICE", "s"}, {"PGSERVICEFILE", file}});
  ASSERT_TRUE(p.ok()) << p.errorText();
  EXPECT_EQ(p->settings.hosts[0].host, "fromfile");
}

TEST_F(PgFilesParseTest, ServiceErrors) {
  home.write(".pg_service.conf", "[main]\nhost=h\n");
  Result<ParsedConnString> unknown = parse("service=nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.errorText(), "cannot parse `service=nope`: failed to read service (unable to find service: nope)");

  std::string broken = home.write("broken.conf", "[main]\nno equals sign\n");
  Result<ParsedConnString> malformed = parse("service=main servicefile=" + broken);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.errorText(), "cannot parse `service=main servicefile=" + broken +
                                       "`: failed to read service (failed to read service file: " + broken + ")");
}

TEST_F(PgFilesParseTest, PasswordsFromFilesNeverInErrors) {
  // The port is what makes this parse fail, and its bad value is the same word as the password. A
  // message that quoted the value would therefore be caught.
  home.write(".pg_service.conf", "[main]\npassword=SvcS3cret\nport=SvcS3cret\n");
  Result<ParsedConnString> svc = parse("service=main");
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.errorText().find("SvcS3cret"), std::string::npos) << svc.errorText();

  home.write(".pgpass", "*:*:*:*:PassS3cret\n");
  // The string itself carries the word from the password file as an invalid value, so the error
  // must leave it out even where it describes the caller's own input.
  Result<ParsedConnString> pass = parse("target_session_attrs=PassS3cret");
  ASSERT_FALSE(pass.ok());
  EXPECT_EQ(pass.errorText().find("PassS3cret"), std::string::npos) << pass.errorText();
}

}  // namespace
}  // namespace tolvane
