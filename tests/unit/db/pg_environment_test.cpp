// Built-in defaults on both path layouts, the PG* variable table, and the real process.
#include "db/pg_environment.h"

#include <gtest/gtest.h>

#include "pg_test_env.h"

namespace tolvane {
namespace {

using testing::TempHome;
using testing::testEnvironment;

// Checks which settings the code derives from a process's surroundings before any connection
// string is read. Most tests build a PgEnvironment with testEnvironment, so the variables, account
// name and home directory are fixed by the test and the PG* variables of the machine cannot change
// the result. A TempHome supplies real files where builtInDefaults looks at the disk. The last
// test goes through PgEnvironment::fromProcess and so depends on the account that runs it.
TEST(BuiltInDefaults, PosixLayoutUnderHome) {
  TempHome home;
  SettingMap s = builtInDefaults(testEnvironment({}, home.path()));
  EXPECT_EQ(s["host"], "localhost");
  EXPECT_EQ(s["port"], "5432");
  EXPECT_EQ(s["user"], "alice");
  EXPECT_EQ(s["passfile"], home.path() + "/.pgpass");
  EXPECT_EQ(s["servicefile"], home.path() + "/.pg_service.conf");
  EXPECT_EQ(s["target_session_attrs"], "any");
  EXPECT_EQ(s["min_read_buffer_size"], "8192");
  // These keys must be absent, not empty. None of them is indexed above, because operator[] on a
  // standard map inserts a missing key and contains would then find it.
  EXPECT_FALSE(s.contains("sslcert") || s.contains("sslkey") || s.contains("sslrootcert") || s.contains("database") ||
               s.contains("sslmode"));
}

TEST(BuiltInDefaults, CertificatesOnlyWhenFilesExist) {
  TempHome home;
  home.write(".postgresql/postgresql.crt", "c");
  EXPECT_FALSE(builtInDefaults(testEnvironment({}, home.path())).contains("sslcert"));  // key missing

  // With the key beside it the certificate is now offered. The files are looked up on each call,
  // so those written after the first call count in the second.
  home.write(".postgresql/postgresql.key", "k");
  home.write(".postgresql/root.crt", "r");
  SettingMap s = builtInDefaults(testEnvironment({}, home.path()));
  EXPECT_EQ(s["sslcert"], home.path() + "/.postgresql/postgresql.crt");
  EXPECT_EQ(s["sslkey"], home.path() + "/.postgresql/postgresql.key");
  EXPECT_EQ(s["sslrootcert"], home.path() + "/.postgresql/root.crt");
}

TEST(BuiltInDefaults, WindowsLayoutUsesAppData) {
  PgEnvironment env = testEnvironment({{"APPDATA", R"(C:\Users\al\AppData\Roaming)"}}, R"(C:\Users\al)");
  // testEnvironment picks the posix style, so it is overridden here. Only strings are compared, so
  // this runs on a POSIX machine too.
  env.pathStyle = PathStyle::windows;
  SettingMap s = builtInDefaults(env);
  EXPECT_EQ(s["passfile"], R"(C:\Users\al\AppData\Roaming\postgresql\pgpass.conf)");
  EXPECT_EQ(s["servicefile"], R"(C:\Users\al\.pg_service.conf)");
  EXPECT_EQ(s["user"], "alice");
}

TEST(BuiltInDefaults, UnknownAccountLeavesOnlyFixedDefaults) {
  TempHome home;
  // This file exists on purpose: without an account even a root certificate in the home directory
  // is not picked up. Comparing the whole map also proves that user, passfile and servicefile are
  // absent.
  home.write(".postgresql/root.crt", "r");
  SettingMap s = builtInDefaults(testEnvironment({}, home.path(), std::nullopt));
  EXPECT_EQ(
      s,
      (SettingMap{
          {"host", "localhost"}, {"port", "5432"}, {"target_session_attrs", "any"}, {"min_read_buffer_size", "8192"}}));
}

TEST(EnvironmentSettings, EveryVariableAndItsKey) {
  const std::pair<const char*, const char*> table[] = {
      {"PGHOST", "host"},
      {"PGPORT", "port"},
      {"PGDATABASE", "database"},
      {"PGUSER", "user"},
      {"PGPASSWORD", "password"},
      {"PGPASSFILE", "passfile"},
      {"PGAPPNAME", "application_name"},
      {"PGCONNECT_TIMEOUT", "connect_timeout"},
      {"PGSSLMODE", "sslmode"},
      {"PGSSLKEY", "sslkey"},
      {"PGSSLCERT", "sslcert"},
      {"PGSSLROOTCERT", "sslrootcert"},
      {"PGSSLPASSWORD", "sslpassword"},
      {"PGTARGETSESSIONATTRS", "target_session_attrs"},
      {"PGSERVICE", "service"},
      {"PGSERVICEFILE", "servicefile"},
  };
  // Neither name is in the table, so a setting made from either would break the comparison of
  // whole maps.
  testing::Variables vars{{"PGOPTIONS", "ignored"}, {"HOME", "ignored"}};
  SettingMap expected;
  for (const auto& [variable, key] : table) {
    // Each value names its own variable, so two swapped keys cannot go unnoticed. Values are not
    // checked at this stage: "v-PGPORT" passes through as the port.
    vars[variable] = std::string("v-") + variable;
    expected[key] = std::string("v-") + variable;
  }
  EXPECT_EQ(environmentSettings(testEnvironment(vars)), expected);
  // A variable set to the empty string counts as unset: the key disappears instead of overriding a
  // lower default with "".
  vars["PGHOST"] = "";
  expected.erase("host");
  EXPECT_EQ(environmentSettings(testEnvironment(vars)), expected);
}

TEST(ProcessEnvironment, ReadsAccountAndVariables) {
  PgEnvironment env = PgEnvironment::fromProcess();
  ASSERT_TRUE(env.account.has_value());
  EXPECT_FALSE(env.account->empty());
  EXPECT_FALSE(env.homeDir.empty());
  // Set after fromProcess has returned, so the lookup must read the live environment and not a
  // copy taken at that time.
  setenv("TOLVANE_H3_PROBE", "x", 1);
  EXPECT_EQ(env.variable("TOLVANE_H3_PROBE"), "x");
  setenv("TOLVANE_H3_PROBE", "", 1);
  EXPECT_EQ(env.variable("TOLVANE_H3_PROBE"), std::nullopt);
}

}  // namespace
}  // namespace tolvane
