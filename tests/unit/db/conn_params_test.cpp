// What each connection attempt hands to libpq: attempt order per sslmode and the keyword arrays.
#include "db/conn_params.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

struct PlanCase {
  std::string name;
  std::string sslmode;
  std::string sessionAttrs;
  std::string expected;  // per attempt: host index, "t" (TLS) or "p" (plain), "/" and the session type
};

class PlanAttemptsTest : public ::testing::TestWithParam<PlanCase> {};

// Hosts: a TCP host, a socket directory, another TCP host.
TEST_P(PlanAttemptsTest, Order) {
  ConnSettings s;
  s.hosts = {{"db1", 5432}, {"/run/postgresql", 5432}, {"db2", 5433}};
  s.sslmode = GetParam().sslmode;
  s.targetSessionAttrs = GetParam().sessionAttrs;
  std::string got;
  for (const AttemptPlan& p : planAttempts(s)) {
    if (!got.empty()) got += ' ';
    got += std::to_string(p.hostIndex) + (p.tls ? "t" : "p") + "/" + p.sessionAttrs;
  }
  EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanAttemptsTest,
                         ::testing::Values(PlanCase{"disable", "disable", "any", "0p/any 1p/any 2p/any"},
                                           PlanCase{"allow", "allow", "any", "0p/any 0t/any 1p/any 2p/any 2t/any"},
                                           PlanCase{"prefer", "prefer", "any", "0t/any 0p/any 1p/any 2t/any 2p/any"},
                                           PlanCase{"absent_is_prefer", "", "", "0t/any 0p/any 1p/any 2t/any 2p/any"},
                                           PlanCase{"require", "require", "read-write",
                                                    "0t/read-write 1p/read-write 2t/read-write"},
                                           PlanCase{"verify_full", "verify-full", "any", "0t/any 1p/any 2t/any"},
                                           PlanCase{"prefer_standby_two_passes", "disable", "prefer-standby",
                                                    "0p/standby 1p/standby 2p/standby 0p/any 1p/any 2p/any"}),
                         [](const auto& info) { return info.param.name; });

struct OptionsCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;
  std::string expected;
};

class RuntimeOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(RuntimeOptionsTest, Escaping) { EXPECT_EQ(runtimeOptions(GetParam().params), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeOptionsTest,
    ::testing::Values(OptionsCase{"none", {}, ""},
                      OptionsCase{"plain", {{"application_name", "tolvane"}}, "-c application_name=tolvane"},
                      OptionsCase{"blanks_and_backslashes",
                                  {{"application_name", "my app\\1"}, {"search_path", "a,\tb"}},
                                  "-c application_name=my\\ app\\\\1 -c search_path=a,\\\tb"},
                      OptionsCase{"quotes_stay", {{"x", "'\""}}, "-c x='\""}),
    [](const auto& info) { return info.param.name; });

TEST(ConnParamsTest, OnlySetValuesAndTheVariantsSslMode) {
  ConnSettings s;
  s.hosts = {{"db.example", 6432}};
  s.user = "u";
  s.password = "secret";
  s.sslmode = "prefer";
  s.sslrootcert = "/ca.pem";
  s.targetSessionAttrs = "any";
  s.runtimeParams = {{"application_name", "a b"}, {"search_path", "x y"}};
  ConnParams tls = connParams(s, s.hosts[0], "10.0.0.7", {0, true, "any"});
  EXPECT_EQ(*tls.find("host"), "db.example");
  EXPECT_EQ(*tls.find("hostaddr"), "10.0.0.7");
  EXPECT_EQ(*tls.find("port"), "6432");
  EXPECT_EQ(*tls.find("sslmode"), "require");
  EXPECT_EQ(*tls.find("sslrootcert"), "/ca.pem");
  EXPECT_EQ(*tls.find("password"), "secret");
  EXPECT_EQ(*tls.find("application_name"), "a b");
  EXPECT_EQ(*tls.find("options"), "-c search_path=x\\ y");
  EXPECT_EQ(*tls.find("keepalives_idle"), "300");
  EXPECT_EQ(tls.find("dbname"), nullptr);  // none set: the server takes the user name
  EXPECT_EQ(*tls.find("target_session_attrs"), "any");
  for (const auto& [k, v] : tls.pairs()) EXPECT_FALSE(v.empty()) << k;

  ConnParams plain = connParams(s, s.hosts[0], "10.0.0.7", {0, false, "standby"});
  EXPECT_EQ(*plain.find("sslmode"), "disable");
  EXPECT_EQ(plain.find("sslrootcert"), nullptr);
  EXPECT_EQ(*plain.find("target_session_attrs"), "standby");

  s.sslmode = "verify-full";
  EXPECT_EQ(*connParams(s, s.hosts[0], "", {0, true, "any"}).find("sslmode"), "verify-full");
  EXPECT_EQ(connParams(s, s.hosts[0], "", {0, true, "any"}).find("hostaddr"), nullptr);

  const char* const* keys = tls.keywords();
  const char* const* values = tls.values();
  std::size_t n = 0;
  while (keys[n] != nullptr) ++n;
  EXPECT_EQ(n, tls.pairs().size());
  EXPECT_EQ(values[n], nullptr);
}

// UTF8 unless the settings name an encoding of their own, which then goes with the other parameters.
TEST(ConnParamsTest, ClientEncodingUtf8UnlessNamed) {
  ConnSettings s;
  s.hosts = {{"db.example", 5432}};
  EXPECT_FALSE(namesClientEncoding(s));
  EXPECT_EQ(*connParams(s, s.hosts[0], "", {0, false, "any"}).find("client_encoding"), "UTF8");
  s.runtimeParams = {{"client_encoding", "LATIN1"}};
  EXPECT_TRUE(namesClientEncoding(s));
  ConnParams named = connParams(s, s.hosts[0], "", {0, false, "any"});
  EXPECT_EQ(named.find("client_encoding"), nullptr);
  EXPECT_EQ(*named.find("options"), "-c client_encoding=LATIN1");
}

}  // namespace
}  // namespace tolvane
