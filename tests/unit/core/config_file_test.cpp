// The configuration file: search directories, search order, format choice, read and decode
// outcomes, and the loading step with its log lines (against real files in a temporary tree).
#include "core/config_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/value_convert.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A fresh directory tree per test, removed afterwards.
class TempTree {
 public:
  // mkdtemp overwrites the X's in the buffer it is given, so pattern must be a modifiable string
  // and holds the real name afterwards. If it fails, root_ stays empty.
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "tolvane-config-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do. An empty root_ is skipped because no directory was made.
  ~TempTree() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  // Creates the parent directories as needed and replaces a file that is already there, so a test
  // can write the same path twice with different content.
  std::string write(const std::string& relative, const std::string& content) const {
    std::string p = path(relative);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string mkdir(const std::string& relative) const {
    fs::create_directories(path(relative));
    return path(relative);
  }

 private:
  std::string root_;
};

// Catches what the process logger writes to standard error while it lives.
class CapturedStderr {
 public:
  // Works on descriptor 2 itself, so it catches output whichever way it is written. The flush
  // comes first so that text buffered earlier still goes to the real standard error and not into
  // the capture.
  CapturedStderr() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~CapturedStderr() { restore(); }
  // Ends the capture before reading, so call it once the code under test is done. The redirected
  // descriptor shares its file offset with file_, which therefore stands at the end of the output
  // until it is rewound.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) out.append(buffer, n);
    return out;
  }

 private:
  // Runs from text() and again from the destructor; saved_ at -1 makes the second call do nothing.
  // The flush must precede the switch back, or buffered lines would miss the temporary file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

// Sets the directories directly, without the cleaning that makeFileChoice does, and leaves path
// empty so that the file is searched for. The base name keeps its default, which the tests expect
// to be "tolvane".
ConfigFileChoice searchIn(const Strings& dirs) {
  ConfigFileChoice choice;
  choice.directories = dirs;
  return choice;
}

TEST(CleanPath, Lexical) {
  EXPECT_EQ(cleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(cleanPath("/../x"), "/x");
  EXPECT_EQ(cleanPath("/"), "/");
  EXPECT_EQ(cleanPath(""), ".");
  // "a" cancels the first "..", and the second has nothing left to cancel, so it stays in a
  // relative path. In "/../x" above it is dropped, since nothing lies above the root.
  EXPECT_EQ(cleanPath("a/../../b"), "../b");
  EXPECT_EQ(absolutePath("./config", "/srv/app"), "/srv/app/config");
  EXPECT_EQ(absolutePath("../etc", "/srv/app/"), "/srv/etc");
  EXPECT_EQ(absolutePath("/etc/", "/srv"), "/etc");
}

TEST(FileChoice, ConfigFlagIsTakenUnchanged) {
  ConfigFileChoice choice = makeFileChoice("./x/../settings.yaml", "/srv");
  EXPECT_EQ(choice.path, "./x/../settings.yaml");
  EXPECT_TRUE(choice.directories.empty());
}

TEST(FileChoice, SearchDirectoriesAreAbsoluteAndCleaned) {
  ConfigFileChoice choice = makeFileChoice("", "/srv/app");
  EXPECT_EQ(choice.path, "");
  EXPECT_EQ(choice.baseName, "tolvane");
  EXPECT_EQ(choice.directories, (Strings{"/srv/app/config", "/config", "/etc"}));
}

TEST(FileChoice, WorkingDirectoryRootSearchesConfigOnce) {
  // With "/" as working directory the relative config directory becomes "/config", which is
  // already in the default list, so it appears once.
  EXPECT_EQ(makeFileChoice("", "/").directories, (Strings{"/config", "/etc"}));
  // The first three spellings all clean to "/srv/config". Duplicates are recognised only after
  // cleaning, and the first one keeps its place in the order.
  EXPECT_EQ(makeFileChoice("", "/srv", {"config/", "./config", "/srv/config/.", "/etc"}).directories,
            (Strings{"/srv/config", "/etc"}));
}

TEST(FindConfigFile, FirstDirectoryWins) {
  TempTree t;
  t.write("etc/tolvane.toml", "");
  // work/config does not exist yet: a missing directory is passed over, not reported.
  EXPECT_EQ(findConfigFile(searchIn({t.path("work/config"), t.path("etc")})), t.path("etc/tolvane.toml"));
  t.write("work/config/tolvane.toml", "");
  EXPECT_EQ(findConfigFile(searchIn({t.path("work/config"), t.path("etc")})), t.path("work/config/tolvane.toml"));
  // A later directory is tried only when this one has none of the candidates, even a later one.
  t.write("etc/tolvane.json", "");
  EXPECT_EQ(findConfigFile(searchIn({t.path("work/config"), t.path("etc")})), t.path("work/config/tolvane.toml"));
}

TEST(FindConfigFile, CandidateOrderWithinADirectory) {
  TempTree t;
  const Strings order = {"tolvane.json",  "tolvane.toml", "tolvane.yaml", "tolvane.yml",    "tolvane.properties",
                         "tolvane.props", "tolvane.prop", "tolvane.hcl",  "tolvane.tfvars", "tolvane.dotenv",
                         "tolvane.env",   "tolvane.ini",  "tolvane"};
  for (const std::string& name : order) t.write("c/" + name, "");
  t.write("c/tolvane.txt", "");
  // All 13 files exist at the start, and each round deletes the current winner. Every candidate is
  // thus shown to win over all those after it, not merely to be found.
  for (const std::string& name : order) {
    EXPECT_EQ(findConfigFile(searchIn({t.path("c")})), t.path("c/" + name));
    fs::remove(t.path("c/" + name));
  }
  EXPECT_EQ(findConfigFile(searchIn({t.path("c")})), std::nullopt);  // tolvane.txt is no candidate
}

TEST(FindConfigFile, DirectoriesAreSkipped) {
  TempTree t;
  t.mkdir("c/tolvane.json");
  t.mkdir("c/tolvane");
  EXPECT_EQ(findConfigFile(searchIn({t.path("c"), t.path("d")})), std::nullopt);
  t.write("d/tolvane", "");
  EXPECT_EQ(findConfigFile(searchIn({t.path("c"), t.path("d")})), t.path("d/tolvane"));
  t.write("c/tolvane.toml", "");
  // The directory tolvane.json comes earlier in the candidate order, yet it does not hide the
  // regular file next to it.
  EXPECT_EQ(findConfigFile(searchIn({t.path("c"), t.path("d")})), t.path("c/tolvane.toml"));
}

TEST(FormatByExtension, ExactLowerCaseOnly) {
  EXPECT_EQ(pathExtension("/a.b/settings.yaml"), "yaml");
  // Only the last path component counts, so the dot in the directory "a.b" gives no extension.
  EXPECT_EQ(pathExtension("/a.b/settings"), "");
  EXPECT_EQ(pathExtension("settings."), "");
  EXPECT_EQ(pathExtension("x.tar.toml"), "toml");
  EXPECT_EQ(formatForExtension("yml"), ConfigFormat::Yaml);
  EXPECT_EQ(formatForExtension("tfvars"), ConfigFormat::Hcl);
  EXPECT_EQ(formatForExtension("env"), ConfigFormat::Dotenv);
  EXPECT_EQ(formatForExtension("prop"), ConfigFormat::Properties);
  EXPECT_EQ(formatForExtension("TOML"), std::nullopt);
  EXPECT_EQ(formatForExtension("Json"), std::nullopt);
  EXPECT_EQ(formatForExtension(""), std::nullopt);
}

TEST(ReadConfigFile, SearchedFileIsAlwaysToml) {
  TempTree t;
  // The name says JSON but the content is TOML, and it loads: for a searched file the extension
  // plays no part in choosing the decoder. Real JSON under the same name is then refused below.
  std::string path = t.write("c/tolvane.json", "httpport = 8000\n");
  auto outcome = readConfigFile(searchIn({t.path("c")}));
  ASSERT_TRUE(outcome.ok()) << outcome.errorText();
  EXPECT_EQ(outcome->kind, ConfigFileOutcome::Kind::Loaded);
  EXPECT_EQ(outcome->path, path);
  EXPECT_EQ(valueToText(*outcome->tree.find("httpport")), "8000");

  t.write("c/tolvane.json", "{\"httpport\": 8000}");
  outcome = readConfigFile(searchIn({t.path("c")}));
  ASSERT_FALSE(outcome.ok());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(outcome.errorText().rfind("While parsing config: ", 0), 0u) << outcome.errorText();
}

TEST(ReadConfigFile, NamedFileByExtension) {
  TempTree t;
  std::string yaml = t.write("settings.yaml", "HttpPort: 8001\n");
  auto outcome = readConfigFile(makeFileChoice(yaml, "/"));
  ASSERT_TRUE(outcome.ok()) << outcome.errorText();
  EXPECT_EQ(outcome->kind, ConfigFileOutcome::Kind::Loaded);
  EXPECT_EQ(outcome->path, yaml);
  // The file spells the key HttpPort and the lookup HTTPPORT: finding a key ignores case.
  EXPECT_EQ(valueToText(*outcome->tree.find("HTTPPORT")), "8001");
}

TEST(ReadConfigFile, UnsupportedTypeIsNotOpened) {
  // None of these paths exists, so an attempt to open one would give an error. The ok result with
  // kind Unsupported shows that the extension is judged first.
  for (const auto& [name, type] : {std::pair{"/nonexistent/settings.TOML", "TOML"},
                                   std::pair{"/nonexistent/settings", ""}, std::pair{"/nonexistent/s.conf", "conf"}}) {
    auto outcome = readConfigFile(makeFileChoice(name, "/"));
    ASSERT_TRUE(outcome.ok()) << name << ": " << outcome.errorText();
    EXPECT_EQ(outcome->kind, ConfigFileOutcome::Kind::Unsupported) << name;
    EXPECT_EQ(outcome->type, type) << name;
  }
}

TEST(ReadConfigFile, UnreadableFileGivesTheSystemReason) {
  TempTree t;
  auto missing = readConfigFile(makeFileChoice(t.path("missing.toml"), "/"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.errorText(), "open " + t.path("missing.toml") + ": No such file or directory");
  t.mkdir("dir.toml");
  auto directory = readConfigFile(makeFileChoice(t.path("dir.toml"), "/"));
  ASSERT_FALSE(directory.ok());
  EXPECT_NE(directory.errorText().find("Is a directory"), std::string::npos) << directory.errorText();
}

TEST(ReadConfigFile, NotFound) {
  TempTree t;
  auto outcome = readConfigFile(searchIn({t.path("a"), t.path("b")}));
  ASSERT_TRUE(outcome.ok());
  // A search that finds nothing is a normal outcome, unlike a named file that is missing, which is
  // an error.
  EXPECT_EQ(outcome->kind, ConfigFileOutcome::Kind::NotFound);
}

// ---- loadConfiguration: the explicit DbConnection, the file layer and the log lines ----

class LoadConfigurationTest : public ::testing::Test {
 protected:
  // Clears the variables that would override the values under test, so the result does not depend
  // on the shell that runs it. The old values are kept as optionals, because an unset variable and
  // an empty one must be restored differently. The log level is lowered to Debug because some
  // tests look for debug lines.
  void SetUp() override {
    for (const char* name : {"DATABASE_URL", "TL_DBCONNECTION", "TL_HTTPPORT"}) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      ::unsetenv(name);
    }
    level_ = processLog().level();
    processLog().setLevel(Level::Debug);
    target_.enableEnvironment("tl");
  }
  // Puts back the log level and the environment, which belong to the whole process and would
  // otherwise leak into later tests. A variable that was unset before is removed again, not set to
  // empty.
  void TearDown() override {
    processLog().setLevel(level_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Returns the log of one loading step. It suits only loads that come back: a fatal error exits
  // the process, so the tests for those call loadConfiguration inside EXPECT_EXIT.
  std::string load() {
    CapturedStderr capture;
    loadConfiguration(target_);
    return capture.text();
  }

  TempTree tree_;
  Config target_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  Level level_ = Level::Info;
};

TEST_F(LoadConfigurationTest, DatabaseUrlWinsOverEveryLayer) {
  ::setenv("DATABASE_URL", "postgres://db/x", 1);
  ::setenv("TL_DBCONNECTION", "host=env", 1);
  // Three sources now give DbConnection a different value: DATABASE_URL, the TL_ variable and the
  // file.
  target_.setFileChoice(makeFileChoice(tree_.write("s.toml", "dbconnection = 'host=file'"), "/"));
  std::string log = load();
  EXPECT_EQ(target_.getString("DbConnection"), "postgres://db/x");
  EXPECT_NE(log.find("level=info msg=\"Using database connection info from environment variable DATABASE_URL\""),
            std::string::npos)
      << log;
}

TEST_F(LoadConfigurationTest, EmptyDatabaseUrlIsNotSet) {
  ::setenv("DATABASE_URL", "", 1);
  target_.setFileChoice(searchIn({tree_.path("none")}));
  std::string log = load();
  // The searched directory does not exist and no other source sets the key, so this is the
  // built-in default.
  EXPECT_EQ(target_.getString("DbConnection"), "sslmode=disable");
  EXPECT_EQ(log.find("DATABASE_URL"), std::string::npos) << log;
}

TEST_F(LoadConfigurationTest, FoundFileBecomesTheFileLayer) {
  std::string path = tree_.write("work/config/tolvane.toml", "HttpPort = 8000\nChannels = ['a', 'b']\n");
  tree_.write("etc/tolvane.toml", "HttpPort = 9000\n");
  // "./config" is resolved against the working directory "work", while the absolute etc path stays
  // as it is. Both hold a file, and 8000 rather than 9000 shows that the first was used.
  target_.setFileChoice(makeFileChoice("", tree_.path("work"), {"./config", tree_.path("etc")}));
  std::string log = load();
  EXPECT_EQ(target_.getInt("HttpPort"), 8000);
  EXPECT_EQ(target_.getStrings("Channels"), (Strings{"a", "b"}));
  EXPECT_NE(log.find("msg=\"Using config file: " + path + "\""), std::string::npos) << log;
  ::setenv("TL_HTTPPORT", "8001", 1);  // the environment still wins over the file
  // No second load is needed: the environment is consulted at the time of the lookup.
  EXPECT_EQ(target_.getInt("HttpPort"), 8001);
}

TEST_F(LoadConfigurationTest, NotFoundIsADebugLineListingTheDirectories) {
  target_.setFileChoice(searchIn({tree_.path("a"), tree_.path("b")}));
  std::string log = load();
  EXPECT_NE(log.find("level=debug"), std::string::npos) << log;
  EXPECT_NE(log.find("tolvane"), std::string::npos) << log;
  EXPECT_NE(log.find(tree_.path("a") + ", " + tree_.path("b")), std::string::npos) << log;
  EXPECT_EQ(target_.getInt("HttpPort"), 7700);
}

TEST_F(LoadConfigurationTest, UnsupportedTypeIsADebugLineNamingTheType) {
  tree_.write("settings.TOML", "httpport = 1");
  target_.setFileChoice(makeFileChoice(tree_.path("settings.TOML"), "/"));
  std::string log = load();
  EXPECT_NE(log.find("level=debug"), std::string::npos) << log;
  EXPECT_NE(log.find("TOML"), std::string::npos) << log;
  // The file exists and sets the port to 1, so the default 7700 shows that its content was not
  // used.
  EXPECT_EQ(target_.getInt("HttpPort"), 7700);
}

TEST_F(LoadConfigurationTest, MissingNamedFileIsFatal) {
  target_.setFileChoice(makeFileChoice(tree_.path("missing.toml"), "/"));
  // EXPECT_EXIT runs the statement in a child process and matches the pattern against its standard
  // error, so the exit does not end the test run.
  EXPECT_EXIT(loadConfiguration(target_), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Configuration file error: open .*missing.toml: No such file or directory\"");
}

TEST_F(LoadConfigurationTest, UndecodableFileIsFatal) {
  target_.setFileChoice(makeFileChoice(tree_.write("bad.json", "{\"a\": "), "/"));
  EXPECT_EXIT(loadConfiguration(target_), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Configuration file error: While parsing config: ");
}

// The shipped example must decode and restate the built-in defaults, key for key.
TEST(ExampleFile, RestatesTheDefaults) {
  std::ifstream in(std::string(TOLVANE_TEST_DATA) + "/../../../config/tolvane.toml.example");
  ASSERT_TRUE(in) << "config/tolvane.toml.example is missing";
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto tree = decodeConfig(ConfigFormat::Toml, text);
  ASSERT_TRUE(tree.ok()) << tree.errorText();
  const Config defaults;
  // The loop below checks only the keys that are present, so a key dropped from the example would
  // go unnoticed without this count. It has to change whenever a key is added or removed.
  EXPECT_EQ(tree->entries().size(), 27u);
  for (const auto& [key, value] : tree->entries()) {
    auto expected = defaults.lookup(key);
    ASSERT_TRUE(expected.has_value()) << key << " is no key of the system";
    EXPECT_EQ(value, *expected) << key;
  }
}

}  // namespace
}  // namespace tolvane
