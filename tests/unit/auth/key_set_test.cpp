// Loading the key set: every way a setting or key file can fail names the file and the fault.
#include "auth/key_set.h"

#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>

#include "auth/token_verifier.h"
#include "case_name.h"
#include "token_table.h"

namespace tolvane {
namespace {

// A directory of key files for one case, removed afterwards.
class KeyDir {
 public:
  // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
  // array. On failure the path stays empty, which a test can check before it uses the directory.
  KeyDir() {
    char pattern[] = "/tmp/tolvane-keys-XXXXXX";
    path_ = ::mkdtemp(pattern) != nullptr ? pattern : "";
  }
  ~KeyDir() {
    // With an error code the removal reports failure without throwing, which in a destructor would
    // end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    // Binary mode keeps line ends byte for byte. The temporary stream closes at the end of this
    // statement, so the content is written out before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A key made by OpenSSL for the cases the committed keys cannot show, as PEM text.
std::string pemOf(EVP_PKEY* key, bool withPrivate) {
  std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
  if (withPrivate) {
    // No cipher and no passphrase: the private key is written unencrypted, so reading it back
    // needs no password.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio.get(), key);
  }
  char* data = nullptr;
  // The data pointer refers to memory owned by the BIO, so the text has to be copied into the
  // returned string while the BIO is still alive.
  const long n = BIO_get_mem_data(bio.get(), &data);
  // Takes ownership of the key, which lets callers pass a newly generated one straight in.
  EVP_PKEY_free(key);
  return std::string(data, static_cast<std::size_t>(n));
}

// The JSON library reads a braced list as an object when each item is a pair that starts with a
// string, and as an array otherwise. So {{{"kty", "EC"}}} is a list of one key object, and {"RSA"}
// a list of one string.
std::string jwks(const nlohmann::json& keys) { return nlohmann::json{{"keys", keys}}.dump(); }

const std::string kB64Of32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 32 zero bytes

// The setup is a function because its directory does not exist until the test body runs; the table
// itself is built before that.
struct LoadCase {
  std::string name;
  // Makes the case's files in the directory and gives the settings.
  std::function<KeySources(const KeyDir&)> setup;
  // The error; "$DIR" stands for the directory. A trailing "*" takes any rest (OpenSSL's reasons).
  std::string error;
  // GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
  // object's raw bytes.
  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

// PEM and JSON cases share the default name "keys", so the loader cannot tell the formats apart by
// file extension.
KeySources keyFile(const KeyDir& dir, const std::string& content, const std::string& name = "keys") {
  return KeySources{"", dir.file(name, content)};
}

const LoadCase kLoadCases[] = {
    {"nothing set", [](const KeyDir&) { return KeySources{}; }, "neither JwtSecret nor JwtKeyFile is set"},
    {"secret too short",
     [](const KeyDir&) {
       return KeySources{"short", ""};
     },
     "JwtSecret is 5 bytes long; an HMAC secret needs 32 at least"},
    {"secret one byte short",
     [](const KeyDir&) {
       // 31 is the longest length still refused, which pins the limit at exactly 32.
       return KeySources{std::string(31, 's'), ""};
     },
     "JwtSecret is 31 bytes long; an HMAC secret needs 32 at least"},
    {"secret file missing",
     [](const KeyDir& d) {
       // A leading "@" makes the rest of the setting the path of a file that holds the secret.
       return KeySources{"@" + d.path() + "/none", ""};
     },
     "cannot read JwtSecret file \"$DIR/none\": No such file or directory"},
    {"secret file short once its line end goes",
     [](const KeyDir& d) {
       // The file holds 33 bytes, enough to pass if counted as they are. Both bytes of the CR LF
       // go first, which leaves 31, so the length must be measured after the line end is dropped.
       return KeySources{"@" + d.file("s", std::string(31, 's') + "\r\n"), ""};
     },
     "JwtSecret file \"$DIR/s\" is 31 bytes long; an HMAC secret needs 32 at least"},
    {"key file missing",
     [](const KeyDir& d) {
       return KeySources{"", d.path() + "/none.pem"};
     },
     "cannot read JwtKeyFile \"$DIR/none.pem\": No such file or directory"},
    {"key file a directory",
     [](const KeyDir& d) {
       return KeySources{"", d.path()};
     },
     "cannot read JwtKeyFile \"$DIR\": Is a directory"},
    {"key file over 1 MiB", [](const KeyDir& d) { return keyFile(d, std::string(kMaxKeyFileBytes + 1, '\n')); },
     "cannot read JwtKeyFile \"$DIR/keys\": larger than 1 MiB"},
    {"key file empty", [](const KeyDir& d) { return keyFile(d, ""); },
     "JwtKeyFile \"$DIR/keys\": holds no PEM public key"},
    {"PEM block not base64",
     [](const KeyDir& d) { return keyFile(d, "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n"); },
     "JwtKeyFile \"$DIR/keys\": PEM block 1 cannot be read: *"},
    {"PEM block not a key",
     [](const KeyDir& d) { return keyFile(d, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"); },
     "JwtKeyFile \"$DIR/keys\": PEM block 1 does not decode: *"},
    {"PEM of another kind",
     [](const KeyDir& d) {
       // "AAAA" is valid base64, so the block itself can be read and the refusal rests on its
       // label.
       return keyFile(d, "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n");
     },
     "JwtKeyFile \"$DIR/keys\": PEM block 1 is a \"CERTIFICATE REQUEST\" block, not a public key or certificate"},
    {"private key", [](const KeyDir& d) { return keyFile(d, pemOf(EVP_EC_gen("P-256"), true)); },
     "JwtKeyFile \"$DIR/keys\": PEM block 1 holds a private key; only the public key belongs here"},
    {"RSA key of 1024 bits", [](const KeyDir& d) { return keyFile(d, pemOf(EVP_RSA_gen(1024), false)); },
     "JwtKeyFile \"$DIR/keys\": PEM block 1: RSA key of 1024 bits is too short (2048 at least)"},
    {"EC key on P-521", [](const KeyDir& d) { return keyFile(d, pemOf(EVP_EC_gen("P-521"), false)); },
     "JwtKeyFile \"$DIR/keys\": PEM block 1: EC curve secp521r1 is not supported (P-256 and P-384 are)"},
    {"Ed448 key",
     [](const KeyDir& d) { return keyFile(d, pemOf(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"), false)); },
     "JwtKeyFile \"$DIR/keys\": PEM block 1: ED448 keys are not supported (RSA, EC and Ed25519 are)"},
    {"JSON not an object", [](const KeyDir& d) { return keyFile(d, "{\"keys\": [}"); },
     "JwtKeyFile \"$DIR/keys\": is not a JSON object (or names a member twice)"},
    {"JWKS naming keys twice", [](const KeyDir& d) { return keyFile(d, "{\"keys\": [], \"keys\": []}"); },
     "JwtKeyFile \"$DIR/keys\": is not a JSON object (or names a member twice)"},
    {"JWKS keys not a list", [](const KeyDir& d) { return keyFile(d, "{\"keys\": {}}"); },
     "JwtKeyFile \"$DIR/keys\": has a keys member that is not a list"},
    {"JSON neither a set nor a key", [](const KeyDir& d) { return keyFile(d, "{\"n\": \"AQAB\"}"); },
     "JwtKeyFile \"$DIR/keys\": is neither a JWK Set (keys) nor a JWK (kty)"},
    {"JWK not an object", [](const KeyDir& d) { return keyFile(d, jwks({"RSA"})); },
     "JwtKeyFile \"$DIR/keys\": key 1: not a JSON object"},
    {"RSA JWK without n",
     [](const KeyDir& d) {
       return keyFile(d, jwks({{{"kty", "RSA"}, {"kid", "a"}, {"e", "AQAB"}}}));
     },
     "JwtKeyFile \"$DIR/keys\": key 1 (kid \"a\"): n is missing or not base64url"},
    {"RSA JWK with a padded e",
     [](const KeyDir& d) {
       // A 32-byte n is far below 2048 bits too, yet the error is about e: the members are decoded
       // before the key size is judged.
       return keyFile(d, jwks({{{"kty", "RSA"}, {"n", kB64Of32}, {"e", "AQAB=="}}}));
     },
     "JwtKeyFile \"$DIR/keys\": key 1: e is missing or not base64url"},
    {"RSA JWK too short",
     [](const KeyDir& d) {
       // "3" stands for the bits 110111, so the top bit of the 32-byte modulus is set and the
       // reported size is exactly 256 bits.
       return keyFile(d, jwks({{{"kty", "RSA"}, {"n", "3" + kB64Of32.substr(1)}, {"e", "AQAB"}}}));
     },
     "JwtKeyFile \"$DIR/keys\": key 1: RSA key of 256 bits is too short (2048 at least)"},
    {"RSA JWK with private members",
     [](const KeyDir& d) {
       // This n is too short as well; naming the private members shows that they are looked for
       // before the size is checked.
       return keyFile(d, jwks({{{"kty", "RSA"}, {"n", kB64Of32}, {"e", "AQAB"}, {"d", "AQAB"}}}));
     },
     "JwtKeyFile \"$DIR/keys\": key 1: private key members are present; only the public key belongs here"},
    {"EC JWK coordinate short",
     [](const KeyDir& d) {
       // Three characters fewer leave 40, and 40 times 6 bits are 30 bytes.
       return keyFile(d, jwks({{{"kty", "EC"}, {"crv", "P-256"}, {"x", kB64Of32.substr(3)}, {"y", kB64Of32}}}));
     },
     "JwtKeyFile \"$DIR/keys\": key 1: x is 30 bytes long, not 32"},
    {"EC JWK point off the curve",
     [](const KeyDir& d) {
       // Both coordinates have the right length, so the fault shows only when the key is built,
       // and the error ends in OpenSSL's own reason.
       return keyFile(d, jwks({{{"kty", "EC"}, {"crv", "P-256"}, {"kid", "e"}, {"x", kB64Of32}, {"y", kB64Of32}}}));
     },
     "JwtKeyFile \"$DIR/keys\": key 1 (kid \"e\"): not a valid key: *"},
    {"EC JWK without crv",
     [](const KeyDir& d) {
       // y is missing too, but crv is reported first.
       return keyFile(d, jwks({{{"kty", "EC"}, {"x", kB64Of32}}}));
     },
     "JwtKeyFile \"$DIR/keys\": key 1: crv is missing or not a string"},
    {"Ed25519 JWK coordinate long",
     [](const KeyDir& d) {
       // Four more characters add three bytes: 32 become 35.
       return keyFile(d, jwks({{{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", kB64Of32 + "AAAA"}}}));
     },
     "JwtKeyFile \"$DIR/keys\": key 1: x is 35 bytes long, not 32"},
    {"JWK alg of another key type",
     [](const KeyDir& d) {
       // ES256 signs with an EC key on P-256, while an Ed25519 key signs with EdDSA.
       return keyFile(d, jwks({{{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", kB64Of32}, {"alg", "ES256"}}}));
     },
     "JwtKeyFile \"$DIR/keys\": key 1: alg ES256 does not fit the key"},
    {"JWK kid a number",
     [](const KeyDir& d) {
       // crv and x are missing as well; kid is checked ahead of them.
       return keyFile(d, jwks({{{"kty", "OKP"}, {"kid", 3}}}));
     },
     "JwtKeyFile \"$DIR/keys\": key 1: kid is not a string"},
    {"JWK without kty",
     [](const KeyDir& d) {
       // The kid is read before kty, so even this error can name the key by it.
       return keyFile(d, jwks({{{"kid", "k"}}}));
     },
     "JwtKeyFile \"$DIR/keys\": key 1 (kid \"k\"): kty is missing or not a string"},
    {"JWKS of keys for other uses only",
     [](const KeyDir& d) {
       // Each key is passed over for another reason: meant for encryption, symmetric, on an
       // unsupported curve, or limited to an operation other than verify. The first has no n and
       // the third no coordinates, so skipping has to come before the members are read, or the
       // file would fail with a missing member. A P-521 key in a PEM file is an error instead.
       return keyFile(d, jwks({{{"kty", "RSA"}, {"use", "enc"}},
                               {{"kty", "oct"}, {"k", "AAAA"}},
                               {{"kty", "EC"}, {"crv", "P-521"}},
                               {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", kB64Of32}, {"key_ops", {"encrypt"}}}}));
     },
     "JwtKeyFile \"$DIR/keys\": holds no key for JWS signatures (4 skipped)"},
    {"JWKS of 65 keys",
     [](const KeyDir& d) {
       // The parentheses pick the constructor that repeats one value 65 times, one more than the
       // limit.
       return keyFile(d, jwks(nlohmann::json::array_t(65, {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", kB64Of32}})));
     },
     "JwtKeyFile \"$DIR/keys\": holds 65 keys, more than 64"},
};

class KeySetLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(KeySetLoadTest, FailsNamingFileAndFault) {
  const LoadCase& c = GetParam();
  KeyDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The directory outlives the load because it is a local of the test, and it is removed even when
  // an assertion returns early.
  Result<KeySet> keys = KeySet::load(c.setup(dir));
  ASSERT_FALSE(keys.ok());
  std::string want = c.error;
  // Replaces the first "$DIR" only, which is enough as no row has more than one.
  if (std::size_t at = want.find("$DIR"); at != std::string::npos) want.replace(at, 4, dir.path());
  if (want.back() == '*') {
    want.pop_back();
    // Only the part before the star is compared, since the wording of OpenSSL's reasons is not
    // fixed here. The text must still be longer than that part, so an empty reason fails.
    EXPECT_EQ(keys.errorText().substr(0, want.size()), want) << keys.errorText();
    EXPECT_GT(keys.errorText().size(), want.size()) << "OpenSSL's reason follows";
  } else {
    EXPECT_EQ(keys.errorText(), want);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeySetLoadTest, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return caseName(info.param.name); });

TEST(KeySet, SummarySaysWhatItHolds) {
  const std::string dir = testing::tokenDataPath("token_keys");
  Result<KeySet> keys = KeySet::load(KeySources{"@" + dir + "/hs_secret.txt", dir + "/jwks.json"});
  ASSERT_TRUE(keys.ok()) << keys.errorText();
  EXPECT_EQ(keys->summary(), "an HMAC secret and 5 keys from \"" + dir + "/jwks.json\" (2 skipped)");
  // With no secret set and no key skipped, both the opening words about the secret and the count
  // in parentheses are left out.
  Result<KeySet> pem = KeySet::load(KeySources{"", dir + "/rsa_and_ec.pem"});
  ASSERT_TRUE(pem.ok()) << pem.errorText();
  EXPECT_EQ(pem->summary(), "2 keys from \"" + dir + "/rsa_and_ec.pem\"");
}

// The secret as a file with each kind of line end, and given inline: the same key each time.
TEST(KeySet, SecretFileLosesOneLineEnd) {
  const std::vector<testing::TokenRow> rows = testing::loadTokenRows();
  const testing::TokenRow& row = testing::tokenRow(rows, "HS256 valid");
  // The row's secret setting is a file path behind an "@", which is cut off to open the file
  // directly.
  std::ifstream in(row.keys.secret.substr(1), std::ios::binary);
  std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Makes sure that the byte removed next is a line end and not part of the secret; otherwise all
  // the variants below would be built from a wrong key.
  ASSERT_EQ(secret.back(), '\n');
  secret.pop_back();
  KeyDir dir;
  // A byte left over from a line end would still give a secret long enough to load, so each
  // variant also has to verify a token signed with the real one.
  for (const std::string& setting : {secret, "@" + dir.file("lf", secret + "\n"),
                                     "@" + dir.file("crlf", secret + "\r\n"), "@" + dir.file("bare", secret)}) {
    Result<KeySet> keys = KeySet::load(KeySources{setting, ""});
    ASSERT_TRUE(keys.ok()) << keys.errorText();
    // The verifier takes the key set by move, so each round loads its own. The row's rules and
    // time keep the token valid, which leaves the secret as the only thing that varies.
    TokenVerifier verifier(std::move(*keys), row.rules);
    EXPECT_TRUE(verifier.verify(row.token, row.now).ok()) << setting;
  }
  // One newline stays and counts as part of the secret. Loading succeeds, as the secret is only
  // longer, but the HMAC key differs and the token's signature no longer matches.
  Result<KeySet> twoEnds = KeySet::load(KeySources{"@" + dir.file("two", secret + "\n\n"), ""});
  ASSERT_TRUE(twoEnds.ok());
  TokenVerifier verifier(std::move(*twoEnds), row.rules);
  EXPECT_FALSE(verifier.verify(row.token, row.now).ok()) << "only one line end is dropped";
}

}  // namespace
}  // namespace tolvane
