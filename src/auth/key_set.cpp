// Loading the key set: the secret, the key file (PEM or JWK Set), and the choice of keys for a token.
#include "auth/key_set.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "auth/jwks.h"
#include "auth/pem_keys.h"
#include "core/format.h"

namespace tolvane {
namespace {

// The whole file, or an error text ("No such file or directory", "larger than 1 MiB").
Result<std::string> readBounded(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return makeError(std::strerror(errno));
  // One byte more than the limit is asked for, so that a file of exactly 1048576 bytes passes
  // while a longer one fills all 1048577 and is refused, without asking for the file's size first.
  std::string text(kMaxKeyFileBytes + 1, '\0');
  const std::size_t n = std::fread(text.data(), 1, text.size(), file.get());
  if (std::ferror(file.get())) return makeError(std::strerror(errno));
  if (n > kMaxKeyFileBytes) return makeError("larger than 1 MiB");
  text.resize(n);
  return text;
}

// The secret's bytes and how messages name where they came from.
struct Secret {
  std::string bytes;
  std::string origin;
};

Result<Secret> readSecret(const std::string& setting) {
  if (setting.empty() || setting[0] != '@') return Secret{setting, "JwtSecret"};
  const std::string path = setting.substr(1);
  Result<std::string> text = readBounded(path);
  if (!text) return makeError(formatMessage("cannot read JwtSecret file %q: %s", path, text.error()));
  std::string bytes = std::move(*text);
  // The order matters: the "\r" of a final "\r\n" is last only once the "\n" is gone. At most one
  // line end goes, so "abc\n\n" keeps its first "\n".
  if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  return Secret{std::move(bytes), formatMessage("JwtSecret file %q", path)};
}

bool looksLikeJson(std::string_view text) {
  // Leading white space is passed over. An empty or blank file is not taken for JSON and goes to
  // the PEM reader.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

std::string countKeys(std::size_t n) { return n == 1 ? "1 key" : formatMessage("%d keys", n); }

}  // namespace

// The secret goes in before the file's keys, and the file's keys keep their order; keysFor hands
// out candidates in that same order. Any failure returns at once, so no partly loaded set gets
// out.
Result<KeySet> KeySet::load(const KeySources& sources) {
  if (sources.secret.empty() && sources.keyFile.empty()) return makeError("neither JwtSecret nor JwtKeyFile is set");
  KeySet set;
  std::vector<std::string> parts;
  if (!sources.secret.empty()) {
    Result<Secret> secret = readSecret(sources.secret);
    if (!secret) return secret.error();
    // Measured after the line end was removed: a file of 31 characters and "\n" is 32 bytes long
    // but gives a 31-byte secret and is refused.
    if (secret->bytes.size() < kMinSecretBytes) {
      return makeError(formatMessage("%s is %d bytes long; an HMAC secret needs %d at least", secret->origin,
                                     secret->bytes.size(), kMinSecretBytes));
    }
    VerificationKey key;
    key.type = KeyType::Hmac;
    key.secret = std::move(secret->bytes);
    set.keys_.push_back(std::move(key));
    parts.push_back("an HMAC secret");
  }
  if (!sources.keyFile.empty()) {
    const std::string& path = sources.keyFile;
    Result<std::string> text = readBounded(path);
    if (!text) return makeError(formatMessage("cannot read JwtKeyFile %q: %s", path, text.error()));
    std::size_t skipped = 0;
    std::vector<VerificationKey> keys;
    if (looksLikeJson(*text)) {
      Result<JwksKeys> jwks = readJwks(*text);
      if (!jwks) return makeError(formatMessage("JwtKeyFile %q: %s", path, jwks.error()));
      keys = std::move(jwks->keys);
      skipped = jwks->skipped;
    } else {
      Result<std::vector<VerificationKey>> pem = readPemKeys(*text);
      if (!pem) return makeError(formatMessage("JwtKeyFile %q: %s", path, pem.error()));
      keys = std::move(*pem);
    }
    if (keys.size() > kMaxKeys) {
      return makeError(formatMessage("JwtKeyFile %q holds %d keys, more than %d", path, keys.size(), kMaxKeys));
    }
    std::string part = formatMessage("%s from %q", countKeys(keys.size()), path);
    if (skipped != 0) part += formatMessage(" (%d skipped)", skipped);
    parts.push_back(std::move(part));
    for (VerificationKey& key : keys) set.keys_.push_back(std::move(key));
  }
  set.summary_ = joinText(parts, " and ");
  return set;
}

// The pointers returned point into keys_, so they hold only while this set exists and is neither
// moved from nor assigned to.
Result<std::vector<const VerificationKey*>, TokenRefusal> KeySet::keysFor(Algorithm alg, std::string_view kid) const {
  auto named = [&](std::string_view wanted) {
    std::vector<const VerificationKey*> out;
    for (const VerificationKey& key : keys_) {
      if (key.kid == wanted) out.push_back(&key);
    }
    return out;
  };
  std::vector<const VerificationKey*> candidates;
  if (kid.empty()) {
    for (const VerificationKey& key : keys_) candidates.push_back(&key);
  } else {
    candidates = named(kid);
    // The fallback depends on the kid alone. If a key does carry the kid but does not fit alg, the
    // keys without a kid are not tried and the answer is KeyMismatch.
    if (candidates.empty()) candidates = named("");
  }
  if (candidates.empty()) return refuse(Refusal::UnknownKid);
  // Filtering comes after the choice by kid, which is what keeps UnknownKid and KeyMismatch apart.
  // Erasing leaves the remaining candidates in their order.
  std::erase_if(candidates, [alg](const VerificationKey* key) { return !keyFits(*key, alg); });
  if (candidates.empty()) return refuse(Refusal::KeyMismatch);
  return candidates;
}

}  // namespace tolvane
