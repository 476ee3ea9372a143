// Password hiding: textual rules that hold for strings the parser rejects as well as accepts.
#include "db/conn_redact.h"

#include <algorithm>
#include <optional>

#include "core/format.h"
#include "db/connstring_forms.h"

namespace tolvane {
namespace {

constexpr std::string_view kHidden = "xxxxx";
constexpr std::string_view kHiddenGuess = "xxxxxx";
constexpr std::string_view kKey = "password";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsKeyAt(std::string_view s, std::size_t i) {
  if (s.size() - i < kKey.size()) return false;
  for (std::size_t k = 0; k < kKey.size(); ++k) {
    if (lower(s[i + k]) != kKey[k]) return false;
  }
  return true;
}

void addSecret(Redaction& r, std::string_view raw, std::optional<std::string> decoded) {
  if (!raw.empty()) r.secrets.emplace_back(raw);
  if (decoded && !decoded->empty() && *decoded != raw) r.secrets.push_back(std::move(*decoded));
}

// End of a keyword/value value that starts at i: a quoted value through its closing quote
// (or the end), a bare one up to the next blank; a backslash always takes the next character.
std::size_t dsnValueEnd(std::string_view s, std::size_t i) {
  if (i < s.size() && s[i] == '\'') {
    for (++i; i < s.size() && s[i] != '\''; ++i) {
      if (s[i] == '\\') ++i;
    }
    return std::min(i + 1, s.size());
  }
  for (; i < s.size() && !isBlank(s[i]); ++i) {
    if (s[i] == '\\') ++i;
  }
  return std::min(i, s.size());
}

std::string_view unquote(std::string_view v) {
  if (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  if (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  return v;
}

// "password" (any case, also inside "sslpassword") followed by "=" and a value: the value is
// hidden. In the keyword/value form a lone "password" word followed by another word counts too.
std::string hidePasswordKeys(std::string_view s, bool uri, Redaction& r) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!equalsKeyAt(s, i)) continue;
    std::size_t j = i + kKey.size();
    while (j < s.size() && isBlank(s[j])) ++j;
    bool hasEquals = j < s.size() && s[j] == '=';
    if (hasEquals) {
      ++j;
      while (j < s.size() && isBlank(s[j])) ++j;
    } else {
      bool wordStart = i == 0 || isBlank(s[i - 1]) || (i >= 3 && s.substr(i - 3, 3) == "ssl");
      if (uri || !wordStart || j == i + kKey.size() || j == s.size()) continue;
    }
    std::size_t end = j;
    if (uri) {
      while (end < s.size() && s[end] != '&' && !isBlank(s[end])) ++end;
      addSecret(r, s.substr(j, end - j), uriPercentDecode(s.substr(j, end - j)));
    } else {
      end = dsnValueEnd(s, j);
      std::string_view raw = unquote(s.substr(j, end - j));
      addSecret(r, raw, unescapeDsnValue(raw));
    }
    out.append(s.substr(copied, i + kKey.size() - copied));
    out += '=';
    out += kHidden;
    copied = end;
    i = end == 0 ? 0 : end - 1;
  }
  out.append(s.substr(copied));
  return out;
}

// Keyword/value form: in each blank-free word, the text between its first ':' and an '@'.
std::string hideColonAt(std::string_view s, Redaction& r) {
  std::string out;
  std::size_t copied = 0, segment = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (isBlank(s[i])) segment = i + 1;
    if (s[i] != '@') continue;
    std::size_t colon = s.find(':', segment);
    if (colon != std::string_view::npos && colon + 1 < i) {
      r.guessed = true;
      addSecret(r, s.substr(colon + 1, i - colon - 1), std::nullopt);
      out.append(s.substr(copied, colon + 1 - copied));
      out += kHiddenGuess;
      copied = i;
    }
    segment = i + 1;
  }
  out.append(s.substr(copied));
  return out;
}

// URI form: the user info's password, the values of password query parameters, and for a
// malformed authority (no '@' before the path) the span from its first ':' to the last '@'.
std::string hideUriPasswords(std::string_view s, Redaction& r) {
  std::size_t start = s.find("://") + 3;
  std::string_view rest = s.substr(start);
  std::size_t authEnd = std::min(rest.find_first_of("/?"), rest.size());
  std::string_view authority = rest.substr(0, authEnd);
  std::string out(s.substr(0, start));

  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    std::size_t lastAt = rest.rfind('@');
    std::size_t colon = rest.find(':');
    if (lastAt != std::string_view::npos && colon != std::string_view::npos && colon + 1 < lastAt) {
      r.guessed = true;
      addSecret(r, rest.substr(colon + 1, lastAt - colon - 1),
                uriPercentDecode(rest.substr(colon + 1, lastAt - colon - 1)));
      out.append(rest.substr(0, colon + 1));
      out += kHiddenGuess;
      out.append(rest.substr(lastAt));
      return out;
    }
    out.append(authority);
  } else if (std::size_t colon = authority.substr(0, at).find(':'); colon != std::string_view::npos && colon + 1 < at) {
    std::string_view password = authority.substr(colon + 1, at - colon - 1);
    addSecret(r, password, uriPercentDecode(password));
    out.append(authority.substr(0, colon + 1));
    out += kHidden;
    out.append(authority.substr(at));
  } else {
    out.append(authority);
  }

  std::string_view tail = rest.substr(authEnd);
  std::size_t query = tail.find('?');
  out.append(tail.substr(0, query));
  if (query == std::string_view::npos) return out;
  std::string_view params = tail.substr(query + 1);
  out += '?';
  bool first = true;
  while (true) {
    std::size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    if (!first) out += '&';
    first = false;
    std::size_t eq = param.find('=');
    std::string_view key = param.substr(0, eq);
    std::string name = uriPercentDecode(key).value_or(std::string(key));
    std::transform(name.begin(), name.end(), name.begin(), lower);
    if (eq != std::string_view::npos && name.find(kKey) != std::string::npos && eq + 1 < param.size()) {
      addSecret(r, param.substr(eq + 1), uriPercentDecode(param.substr(eq + 1)));
      out.append(param.substr(0, eq + 1));
      out += kHidden;
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

Redaction redactPasswords(std::string_view text) {
  Redaction r;
  if (isUriForm(text)) {
    std::string step = hideUriPasswords(text, r);
    r.text = hidePasswordKeys(step, true, r);
  } else {
    std::string step = hidePasswordKeys(text, false, r);
    r.text = hideColonAt(step, r);
  }
  // Hidden markers are not secrets; a secret made only of 'x' would otherwise scrub them again.
  std::erase_if(r.secrets, [](const std::string& s) { return s == kHidden || s == kHiddenGuess; });
  return r;
}

std::string redactConnString(std::string_view text) { return redactPasswords(text).text; }

void SecretScrubber::add(std::string_view secret) {
  if (secret.empty()) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);
  // Also as it reads inside a Go-style quoted text, in case a value is echoed quoted.
  std::string quoted;
  appendEscaped(quoted, secret);
  if (quoted != secret) secrets_.push_back(std::move(quoted));
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void SecretScrubber::addAll(const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) add(s);
}

std::string SecretScrubber::scrub(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) {
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kHidden.size())) {
      out.replace(at, secret.size(), kHidden);
    }
  }
  return out;
}

}  // namespace tolvane
