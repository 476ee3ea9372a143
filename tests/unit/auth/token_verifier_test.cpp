// Token verification against the table of tokens made by PyJWT, the key reload and the cache's part in it.
#include "auth/token_verifier.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "case_name.h"
#include "token_table.h"

namespace tolvane {
namespace {

using testing::TokenRow;

const std::vector<TokenRow>& tableRows() {
  static const std::vector<TokenRow> rows = testing::loadTokenRows();
  return rows;
}

// Compares a verification's outcome with the row's expectation; empty when they agree.
std::string mismatch(const TokenRow& row, const TokenResult& result) {
  if (row.expect != "ok") {
    if (result.ok()) return "accepted, want refused with \"" + row.expect + "\"";
    if (result.errorText() != row.expect)
      return "refused with \"" + result.errorText() + "\", want \"" + row.expect + "\"";
    return {};
  }
  if (!result.ok()) return "refused with \"" + result.errorText() + "\"";
  const VerifiedToken& token = **result;
  if (nlohmann::json(token.patterns) != nlohmann::json::parse(row.patterns)) {
    return "patterns " + nlohmann::json(token.patterns).dump() + ", want " + row.patterns;
  }
  const std::string subject = token.subject.value_or("-");
  if (subject != row.subject) return "subject " + subject + ", want " + row.subject;
  if (row.expiry == "-") return token.expiry ? "an expiry, want none" : "";
  if (!token.expiry) return "no expiry, want " + row.expiry;
  const double seconds = std::chrono::duration<double>(token.expiry->time_since_epoch()).count();
  const bool after = row.expiry[0] == '>';
  const double want = std::atof(row.expiry.c_str() + (after ? 1 : 0));
  if (after ? !(seconds > want) : seconds != want) return "expiry " + std::to_string(seconds) + ", want " + row.expiry;
  return {};
}

TokenVerifier verifierFor(const TokenRow& row, std::size_t cacheCapacity = TokenCache::kDefaultCapacity) {
  Result<KeySet> keys = KeySet::load(row.keys);
  if (!keys) ADD_FAILURE() << "keys of " << row.name << ": " << keys.errorText();
  return TokenVerifier(keys.ok() ? std::move(*keys) : *KeySet::load(KeySources{std::string(40, 'x'), ""}), row.rules,
                       cacheCapacity);
}

class TokenTableTest : public ::testing::TestWithParam<TokenRow> {};

// Each row on a verifier of its own, twice: the second answer comes from the cache where the
// first one was a grant, and must be the same.
TEST_P(TokenTableTest, JudgedAsTheTableSays) {
  const TokenRow& row = GetParam();
  ASSERT_EQ(row.problem, "") << "line " << row.line;
  TokenVerifier verifier = verifierFor(row);
  EXPECT_EQ(mismatch(row, verifier.verify(row.token, row.now)), "") << "line " << row.line;
  EXPECT_EQ(mismatch(row, verifier.verify(row.token, row.now)), "") << "line " << row.line << ", again";
}

INSTANTIATE_TEST_SUITE_P(Tokens, TokenTableTest, ::testing::ValuesIn(tableRows()),
                         [](const ::testing::TestParamInfo<TokenRow>& info) { return caseName(info.param.name); });

// One verifier for all the rows that share keys and rules, so each meets a cache already filled
// by the others: a token that differs from a granted one only in its signature, or a payload
// put under a granted token's signature, is still refused.
TEST(TokenVerifier, RowsSharingAVerifierAreJudgedAlone) {
  std::map<std::string, std::vector<const TokenRow*>> groups;
  for (const TokenRow& row : tableRows()) groups[row.keysText + " " + row.rulesText].push_back(&row);
  for (const auto& [name, rows] : groups) {
    TokenVerifier verifier = verifierFor(*rows.front());
    for (int pass = 0; pass < 2; ++pass) {
      for (const TokenRow* row : rows)
        EXPECT_EQ(mismatch(*row, verifier.verify(row->token, row->now)), "") << row->name;
    }
  }
}

TEST(TokenVerifier, CachedTokenExpiresWithTheLeeway) {
  const TokenRow& row = testing::tokenRow(tableRows(), "HS256 valid");  // exp now + 1 h, leeway 30 s
  TokenVerifier verifier = verifierFor(row);
  ASSERT_TRUE(verifier.verify(row.token, row.now).ok());
  using std::chrono::seconds;
  EXPECT_TRUE(verifier.verify(row.token, row.now + seconds(3629)).ok());
  TokenResult late = verifier.verify(row.token, row.now + seconds(3630));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.errorText(), "token expired");
}

TEST(TokenVerifier, WithoutCacheTheSameAnswers) {
  for (const char* name : {"RS256 valid", "ES256 valid", "HS256 signature changed"}) {
    const TokenRow& row = testing::tokenRow(tableRows(), name);
    TokenVerifier verifier = verifierFor(row, 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(mismatch(row, verifier.verify(row.token, row.now)), "") << name;
  }
}

// A key file that changes under the verifier, as on a rotation.
class KeyFile {
 public:
  KeyFile() {
    char pattern[] = "/tmp/tolvane-keyfile-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd >= 0) ::close(fd);
    path_ = pattern;
  }
  ~KeyFile() { std::remove(path_.c_str()); }
  void holdCopyOf(const std::string& source) const {
    std::ifstream in(source, std::ios::binary);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << in.rdbuf();
  }
  void hold(const std::string& text) const { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(TokenVerifier, ReloadKeepsTheOldKeysWhenTheNewFileFails) {
  const TokenRow& first = testing::tokenRow(tableRows(), "RS256 valid");
  const TokenRow& second = testing::tokenRow(tableRows(), "RS256 valid, the other RSA key");
  KeyFile file;
  file.holdCopyOf(first.keys.keyFile);
  Result<KeySet> keys = KeySet::load(KeySources{"", file.path()});
  ASSERT_TRUE(keys.ok()) << keys.errorText();
  TokenVerifier verifier(std::move(*keys), TokenRules{});
  ASSERT_TRUE(verifier.verify(first.token, first.now).ok());

  file.hold("-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n");
  Result<void> failed = verifier.reloadKeys(KeySources{"", file.path()});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.errorText().find(file.path()), std::string::npos) << failed.errorText();
  EXPECT_TRUE(verifier.verify(first.token, first.now).ok()) << "the old key still verifies";
  EXPECT_FALSE(verifier.verify(second.token, second.now).ok());

  file.holdCopyOf(second.keys.keyFile);
  ASSERT_TRUE(verifier.reloadKeys(KeySources{"", file.path()}).ok());
  EXPECT_TRUE(verifier.verify(second.token, second.now).ok()) << "the new key verifies";
  TokenResult old = verifier.verify(first.token, first.now);
  ASSERT_FALSE(old.ok()) << "a token of the removed key is not served from the cache";
  EXPECT_EQ(old.errorText(), "signature does not verify");
}

// Several threads verify while keys are reloaded: every answer is one the table allows.
TEST(TokenVerifier, ConcurrentVerificationsAndReloads) {
  std::vector<const TokenRow*> rows;
  for (const char* name : {"HS256 valid", "HS256 wrong secret", "valid in 10 s, inside the leeway",
                           "HS256 payload replaced", "expired 31 s ago, outside the leeway"}) {
    rows.push_back(&testing::tokenRow(tableRows(), name));
  }
  TokenVerifier verifier = verifierFor(*rows.front(), 2);  // smaller than the set: entries come and go
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const TokenRow& row = *rows[(i + t) % rows.size()];
        if (!mismatch(row, verifier.verify(row.token, row.now)).empty()) ++mismatches;
      }
    });
  }
  std::thread reloader([&] {
    while (!stop) EXPECT_TRUE(verifier.reloadKeys(rows.front()->keys).ok());
  });
  for (std::thread& t : threads) t.join();
  stop = true;
  reloader.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tolvane
