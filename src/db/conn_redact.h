// Hiding passwords in connection strings, for error texts and any log line that names one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// A connection string with its passwords hidden, and what was hidden.
struct Redaction {
  // The text with its passwords hidden. URI form: the password of the user info becomes
  // "xxxxx", and so does the value of a query parameter whose name holds "password". Both
  // forms: "password=VALUE" (also "password = 'quoted value'", sslpassword, any letter case)
  // becomes "password=xxxxx". A password written between a colon and an at-sign outside those
  // places (a malformed URI, a URI without its scheme) becomes "xxxxxx".
  std::string text;
  std::vector<std::string> secrets;  // each hidden value, as written and as decoded
  // A colon-to-at-sign span was hidden where the parser does not read a password, so pieces of
  // it may turn up as a host, port or database: texts derived from those must not be shown.
  bool guessed = false;
};
Redaction redactPasswords(std::string_view text);

// Replaces every occurrence of a known secret with "xxxxx": the last line of defence for error
// texts that echo a value from the string, the environment or a file.
class SecretScrubber {
 public:
  void add(std::string_view secret);
  void addAll(const std::vector<std::string>& secrets);
  std::string scrub(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // longest first, so a secret inside another goes whole
};

}  // namespace tolvane
