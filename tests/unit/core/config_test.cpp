// The configuration store: defaults, layer precedence, the environment and the file layer.
#include "core/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "case_name.h"
#include "core/decoders/decoders.h"

namespace tolvane {
namespace {

using Strings = std::vector<std::string>;

// Clears the variables these tests touch, and puts back what was there before.
class ConfigTest : public ::testing::Test {
 protected:
  // SetUp and TearDown handle just these names. A test that sets another variable must add it
  // here, or its value leaks into the tests that run after it in the same process.
  static constexpr const char* kVariables[] = {"TL_HTTPPORT", "TL_CHANNELS", "TL_DBCONNECTION", "TL_BASEPATH",
                                               "DATABASE_URL"};
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* old = std::getenv(name);
      // The value is copied into a std::string before unsetenv, which may invalidate the pointer
      // getenv returned. Presence is kept apart because an empty variable and an unset one both
      // give an empty copy.
      saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& s : saved_) {
      if (s.present) {
        ::setenv(s.name.c_str(), s.value.c_str(), 1);
      } else {
        ::unsetenv(s.name.c_str());
      }
    }
  }
  // Tests may call setenv before or after this, since variables are looked up on access. The
  // prefix joins the upper-cased key: "tl" and HttpPort give TL_HTTPPORT.
  static Config withEnvironment() {
    Config c;
    c.enableEnvironment("tl");
    return c;
  }
  // Bad TOML is recorded as a failure without ending the test, because gtest's ASSERT macros need
  // a function returning void. The empty table lets the caller go on to its own checks.
  static Value toml(std::string_view text) {
    auto tree = decodeToml(text);
    EXPECT_TRUE(tree.ok()) << (tree.ok() ? "" : tree.errorText());
    return tree.ok() ? *tree : Value::table();
  }

 private:
  struct Saved {
    std::string name;
    bool present;
    std::string value;
  };
  std::vector<Saved> saved_;
};

TEST_F(ConfigTest, DefaultsOfEveryKey) {
  const Config& c = config();  // the process-wide one has them before anything else runs
  EXPECT_EQ(c.getString("DbConnection"), "sslmode=disable");
  EXPECT_EQ(c.getString("HttpHost"), "0.0.0.0");
  EXPECT_EQ(c.getInt("HttpPort"), 7700);
  EXPECT_EQ(c.getString("UrlBase"), "");
  EXPECT_EQ(c.getString("AssetsPath"), "./assets");
  EXPECT_EQ(c.getString("DbPoolMaxConnLifeTime"), "1h");
  EXPECT_EQ(c.getInt32("DbPoolMaxConns"), 4);
  EXPECT_EQ(c.getString("BasePath"), "/");
  EXPECT_EQ(c.getStrings("Channels"), Strings{"*"});
  EXPECT_EQ(c.getString("ChannelLinger"), "5s");
  EXPECT_EQ(c.getInt("MaxChannels"), 10000);
  EXPECT_EQ(c.getInt("SocketQueueLength"), 4096);
  EXPECT_EQ(c.getInt("SocketQueueBytes"), 1048576);
  EXPECT_EQ(c.getString("ListenMode"), "channel");
  EXPECT_EQ(c.getString("JwtSecret"), "");
  EXPECT_EQ(c.getString("JwtKeyFile"), "");
  EXPECT_EQ(c.getStrings("JwtAudience"), Strings{});
  EXPECT_EQ(c.getString("JwtIssuer"), "");
  EXPECT_EQ(c.getString("JwtChannelsClaim"), "channels");
  EXPECT_EQ(c.getString("JwtLeeway"), "30s");
  EXPECT_EQ(c.getString("JwtCookie"), "");
  EXPECT_FALSE(c.getBool("JwtQueryParam"));
  EXPECT_EQ(c.getStrings("AllowedOrigins"), Strings{});
  EXPECT_EQ(c.getInt("MaxSockets"), 0);
}

struct BoolCase {
  const char* name;
  Value value;
  bool expected;
};

class ConfigBoolTest : public ::testing::TestWithParam<BoolCase> {};

// A file's boolean, a number, or a truth value in text (the environment's only form).
TEST_P(ConfigBoolTest, Reads) {
  // The environment stays off here, so the file layer answers alone and the ConfigTest fixture is
  // not needed. The key is stored as "flag" and read as "Flag".
  Config c;
  Value::Table file;
  file["flag"] = GetParam().value;
  c.setFileLayer(Value(std::move(file)));
  EXPECT_EQ(c.getBool("Flag"), GetParam().expected);
}

// Unrecognised forms read as false instead of failing: "yes" is one, and a list is not unwrapped
// even when its single item is true. Integers count by being non-zero, as 2 and 0 show.
INSTANTIATE_TEST_SUITE_P(
    Values, ConfigBoolTest,
    ::testing::Values(BoolCase{"bool_true", Value(true), true}, BoolCase{"bool_false", Value(false), false},
                      BoolCase{"text_true", Value("true"), true}, BoolCase{"text_On", Value("On"), true},
                      BoolCase{"text_1", Value("1"), true}, BoolCase{"text_off", Value("off"), false},
                      BoolCase{"text_yes_is_no_truth_value", Value("yes"), false},
                      BoolCase{"integer_2", Value(2), true}, BoolCase{"integer_0", Value(0), false},
                      BoolCase{"list", Value(Value::List{Value(true)}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, KeysMatchWithoutCase) {
  Config c = withEnvironment();
  EXPECT_EQ(c.getInt("httpport"), 7700);
  EXPECT_EQ(c.getInt("HTTPPORT"), 7700);
  ::setenv("TL_HTTPPORT", "8081", 1);
  EXPECT_EQ(c.getInt("hTTpPoRt"), 8081);
  ::unsetenv("TL_HTTPPORT");
  c.setFileLayer(toml("HTTPPort = 8000"));
  EXPECT_EQ(c.getInt("HttpPort"), 8000);
}

TEST_F(ConfigTest, UnknownKeyReadsEmpty) {
  Config c = withEnvironment();
  EXPECT_EQ(c.getString("NoSuchKey"), "");
  EXPECT_EQ(c.getInt("NoSuchKey"), 0);
  EXPECT_EQ(c.getInt32("NoSuchKey"), 0);
  EXPECT_EQ(c.getStrings("NoSuchKey"), Strings{});
  // The getters give zero or empty for a missing key; lookup is what tells it from a key holding
  // such a value.
  EXPECT_FALSE(c.lookup("NoSuchKey").has_value());
}

TEST_F(ConfigTest, EnvironmentIsOffUntilEnabled) {
  ::setenv("TL_HTTPPORT", "8080", 1);
  Config c;
  EXPECT_EQ(c.getInt("HttpPort"), 7700);
  EXPECT_EQ(c.environmentName("HttpPort"), "");
  c.enableEnvironment("tl");
  EXPECT_EQ(c.environmentName("HttpPort"), "TL_HTTPPORT");
  EXPECT_EQ(c.getInt("HttpPort"), 8080);
}

TEST_F(ConfigTest, EnvironmentIsReadAtEachAccess) {
  Config c = withEnvironment();
  ::setenv("TL_BASEPATH", "/a", 1);
  EXPECT_EQ(c.getString("BasePath"), "/a");
  ::setenv("TL_BASEPATH", "/b", 1);
  EXPECT_EQ(c.getString("BasePath"), "/b");
  ::unsetenv("TL_BASEPATH");
  EXPECT_EQ(c.getString("BasePath"), "/");
}

struct PortCase {
  std::string env;
  std::int64_t port;
};
// WithParamInterface adds the parameter without a second testing::Test base, which TestWithParam
// would bring; the environment handling comes from ConfigTest.
class EnvironmentPortTest : public ConfigTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(EnvironmentPortTest, ReadsAsInteger) {
  Config c = withEnvironment();
  ::setenv("TL_HTTPPORT", GetParam().env.c_str(), 1);
  EXPECT_EQ(c.getInt("HttpPort"), GetParam().port) << "TL_HTTPPORT=\"" << GetParam().env << "\"";
}

// 0x1F90 is 8080 in hexadecimal and 010 is octal, so 8. Text that is no number, including "8080 "
// with its trailing space, reads as 0 and not as the default 7700: the variable is set, so its
// layer still wins.
INSTANTIATE_TEST_SUITE_P(Values, EnvironmentPortTest,
                         ::testing::Values(PortCase{"8080", 8080}, PortCase{"0x1F90", 8080}, PortCase{"8080.0", 8080},
                                           PortCase{"010", 8}, PortCase{"8080 ", 0}, PortCase{"abc", 0},
                                           PortCase{"", 7700}),  // set but empty: not set
                         [](const auto& info) { return rowName(info.index, info.param.env); });

struct ChannelsCase {
  std::string env;
  Strings channels;
};
class EnvironmentChannelsTest : public ConfigTest, public ::testing::WithParamInterface<ChannelsCase> {};

TEST_P(EnvironmentChannelsTest, SplitsAtWhiteSpace) {
  Config c = withEnvironment();
  ::setenv("TL_CHANNELS", GetParam().env.c_str(), 1);
  EXPECT_EQ(c.getStrings("Channels"), GetParam().channels) << "TL_CHANNELS=\"" << GetParam().env << "\"";
}

// Runs of spaces and tabs separate names; a comma does not, so "orders,invoices" is one channel.
// Three spaces count as set and give an empty list, while an empty string falls through to the
// default "*".
INSTANTIATE_TEST_SUITE_P(Values, EnvironmentChannelsTest,
                         ::testing::Values(ChannelsCase{"orders  invoices", {"orders", "invoices"}},
                                           ChannelsCase{"orders,invoices", {"orders,invoices"}},
                                           ChannelsCase{"  orders\t", {"orders"}}, ChannelsCase{"   ", {}},
                                           ChannelsCase{"", {"*"}}),
                         [](const auto& info) { return rowName(info.index, info.param.env); });

TEST_F(ConfigTest, FileTopLevelOnly) {
  Config c = withEnvironment();
  c.setFileLayer(toml("httpport = 8000"));
  EXPECT_EQ(c.getInt("HttpPort"), 8000);
  // The new layer replaces the earlier one whole: were they merged, the first file's 8000 would
  // still show. httpport inside [server] does not match the key, so the default returns.
  c.setFileLayer(toml("[server]\nhttpport = 8000"));
  EXPECT_EQ(c.getInt("HttpPort"), 7700);
}

TEST_F(ConfigTest, FileValuesKeepTheirType) {
  Config c = withEnvironment();
  // Conversion happens on reading: the text "8000" gives 8000, 12.9 is cut to 12, and the float
  // 1.5 becomes "1.5".
  c.setFileLayer(toml("HttpPort = \"8000\"\nChannels = []\nDbPoolMaxConns = 12.9\nUrlBase = 1.5"));
  EXPECT_EQ(c.getInt("HttpPort"), 8000);
  EXPECT_EQ(c.getStrings("Channels"), Strings{});  // an empty list overrides the default
  EXPECT_EQ(c.getInt32("DbPoolMaxConns"), 12);
  EXPECT_EQ(c.getString("UrlBase"), "1.5");
}

TEST_F(ConfigTest, FileNullFallsThroughToTheDefault) {
  Config c = withEnvironment();
  // YAML is used since TOML has no null; a bare key and ~ both decode to one.
  auto tree = decodeYaml("httpport:\nbasepath: ~\n");
  ASSERT_TRUE(tree.ok());
  c.setFileLayer(*tree);
  EXPECT_EQ(c.getInt("HttpPort"), 7700);
  EXPECT_EQ(c.getString("BasePath"), "/");
}

TEST_F(ConfigTest, LayerPrecedence) {
  Config c = withEnvironment();
  c.setFileLayer(toml("dbconnection = 'file'\nhttpport = 1"));
  EXPECT_EQ(c.getString("DbConnection"), "file");
  ::setenv("TL_DBCONNECTION", "env", 1);
  ::setenv("TL_HTTPPORT", "2", 1);
  EXPECT_EQ(c.getString("DbConnection"), "env");
  EXPECT_EQ(c.getInt("HttpPort"), 2);
  // Only DbConnection gets an explicit value, so HttpPort can still show the environment and file
  // layers below.
  c.set("DbConnection", "explicit");
  EXPECT_EQ(c.getString("DbConnection"), "explicit");
  ::setenv("TL_HTTPPORT", "", 1);  // set but empty: the file shows again
  EXPECT_EQ(c.getInt("HttpPort"), 1);
}

TEST_F(ConfigTest, NonTableFileLayerIsEmpty) {
  Config c;
  // The text is ignored as a layer, leaving the defaults readable.
  c.setFileLayer(Value("not a table"));
  EXPECT_EQ(c.getInt("HttpPort"), 7700);
}

}  // namespace
}  // namespace tolvane
