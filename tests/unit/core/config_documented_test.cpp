// Every configuration key is documented where users look: the example configuration (with its
// built-in default), the packaged /etc/tolvane.toml (commented out), the man page and the README.
#include "core/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "case_name.h"
#include "core/ascii.h"
#include "core/decoders/decoders.h"

namespace tolvane {
namespace {

// Compares the list of keys the server knows with four texts: the example configuration, the man
// page and the README from the source tree, and the packaged file from the build tree. Each known
// key becomes one case of DocumentedKeyTest and is looked for in all four. The two plain tests
// work the other way round and check what the files hold beyond that. A file that cannot be read
// yields an empty text, so searches in it fail.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kSource = TOLVANE_SOURCE_DIR;
const std::string& exampleText() {
  static const std::string text = readFile(kSource + "/config/tolvane.toml.example");
  return text;
}
const std::string& conffileText() {
  static const std::string text = readFile(std::string(TOLVANE_BINARY_DIR) + "/packaging/tolvane.toml");
  return text;
}

// True when a line of `text` begins with `start`.
bool hasLineStarting(std::string_view text, std::string_view start) {
  // The bound includes text.size() so that the empty line after a final newline is visited too;
  // substr accepts that position and returns an empty view. For "a\n" the starts are 0 and 2, and
  // then 3 ends the loop.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(at, end - at).starts_with(start)) return true;
    at = end + 1;
  }
  return false;
}

class DocumentedKeyTest : public ::testing::TestWithParam<std::string_view> {};

TEST_P(DocumentedKeyTest, ExampleShowsTheBuiltInDefault) {
  std::string key(GetParam());
  // The " = " closes the key, so a longer key with the same beginning does not count as a match.
  ASSERT_TRUE(hasLineStarting(exampleText(), key + " = ")) << "config/tolvane.toml.example lacks " << key;
  Result<Value> example = decodeToml(exampleText());
  ASSERT_TRUE(example.ok()) << example.errorText();
  const Value* shown = example->find(lowerAscii(key));
  ASSERT_NE(shown, nullptr);
  // A fresh Config has had neither a file nor the environment applied, so the lookup yields the
  // built-in default.
  std::optional<Value> builtIn = Config().lookup(key);
  ASSERT_TRUE(builtIn.has_value());
  EXPECT_EQ(*shown, *builtIn) << key << ": the example shows another value than the built-in default";
}

TEST_P(DocumentedKeyTest, ConffileShowsItCommentedOut) {
  std::string key(GetParam());
  EXPECT_TRUE(hasLineStarting(conffileText(), "# " + key + " = ")) << "packaged tolvane.toml lacks " << key;
}

TEST_P(DocumentedKeyTest, ManPageDescribesIt) {
  static const std::string page = readFile(kSource + "/packaging/man/tolvane.toml.5");
  EXPECT_TRUE(hasLineStarting(page, ".BR " + std::string(GetParam()) + " \" (default"))
      << "tolvane.toml(5) lacks an entry for " << GetParam();
}

TEST_P(DocumentedKeyTest, ReadmeTableListsIt) {
  static const std::string readme = readFile(kSource + "/README.md");
  EXPECT_TRUE(hasLineStarting(readme, "| `" + std::string(GetParam()) + "` |")) << "README lacks " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Keys, DocumentedKeyTest, ::testing::ValuesIn(Config::knownKeys()),
                         [](const auto& info) { return caseName(info.param); });

// The example documents no key that the server does not read.
TEST(DocumentedKeys, ExampleHoldsOnlyKnownKeys) {
  Result<Value> example = decodeToml(exampleText());
  ASSERT_TRUE(example.ok()) << example.errorText();
  for (const auto& [name, value] : example->entries()) {
    bool known = false;
    // Names in the decoded tree are lower case, so the known key is lowered before the comparison.
    for (std::string_view key : Config::knownKeys()) known = known || lowerAscii(key) == name;
    EXPECT_TRUE(known) << "the example sets " << name << ", which no code reads";
  }
}

// Installed as it is, the packaged file changes nothing: every key in it is a comment.
TEST(DocumentedKeys, ConffileSetsNothing) {
  // Without this check a missing file could pass as one that sets nothing.
  ASSERT_FALSE(conffileText().empty());
  Result<Value> conffile = decodeToml(conffileText());
  ASSERT_TRUE(conffile.ok()) << conffile.errorText();
  EXPECT_TRUE(conffile->entries().empty());
}

}  // namespace
}  // namespace tolvane
