// Password hiding: textual rules that hold for strings the parser rejects as well as accepts.
#include "db/conn_redact.h"

#include <algorithm>
#include <optional>

#include "core/ascii.h"
#include "core/format.h"
#include "db/connstring_forms.h"

namespace tolvane {
namespace {

constexpr std::string_view kHidden = "xxxxx";
constexpr std::string_view kHiddenGuess = "xxxxxx";
constexpr std::string_view kKey = "password";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool equalsKeyAt(std::string_view s, std::size_t i) { return equalsIgnoreCase(s.substr(i, kKey.size()), kKey); }

void addSecret(Redaction& r, std::string_view raw, std::optional<std::string> decoded) {
  if (!raw.empty()) r.secrets.emplace_back(raw);
  if (decoded && !decoded->empty() && *decoded != raw) r.secrets.push_back(std::move(*decoded));
}

// End of a keyword/value value that starts at i: up to the next blank outside quotes (so a
// quoted value runs through its closing quote and whatever sticks to it), a backslash always
// taking the next character.
std::size_t dsnValueEnd(std::string_view s, std::size_t i) {
  bool quoted = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '\'') {
      quoted = !quoted;
    } else if (!quoted && isBlank(s[i])) {
      break;
    }
  }
  return std::min(i, s.size());
}

std::string_view unquote(std::string_view v) {
  if (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  if (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  return v;
}

// End of a URI query value that starts at i: the next '&', as the query is read, except that
// pieces without "=" after it are taken in too: the parser refuses them, and after a password
// they are most likely its own unencoded '&' and what follows.
std::size_t uriValueEnd(std::string_view s, std::size_t i) {
  std::size_t end = std::min(s.find('&', i), s.size());
  while (end < s.size()) {
    std::size_t next = std::min(s.find('&', end + 1), s.size());
    if (s.substr(end + 1, next - end - 1).find('=') != std::string_view::npos) break;
    end = next;
  }
  return end;
}

// Parts of the text to hide, each judged on the original text and replaced in one pass, so
// that no rule works on what another has already changed. Overlapping parts merge and take
// the replacement of the one that starts first.
class Hider {
 public:
  Hider(std::string_view text, Redaction& r) : text_(text), r_(r) {}

  void hide(std::size_t begin, std::size_t end, std::string_view replacement, std::optional<std::string> decoded) {
    if (begin >= end) return;
    addSecret(r_, text_.substr(begin, end - begin), std::move(decoded));
    spans_.push_back(Span{begin, end, replacement});
  }
  // Replaces "=VALUE" (with any blanks around the "=") after a password key.
  void hideValue(std::size_t keyEnd, std::size_t valueEnd, std::string secret, std::optional<std::string> decoded) {
    if (!secret.empty()) r_.secrets.push_back(std::move(secret));
    if (decoded && !decoded->empty()) r_.secrets.push_back(std::move(*decoded));
    spans_.push_back(Span{keyEnd, valueEnd, "=xxxxx"});
  }

  bool covers(std::size_t pos) const {
    return std::any_of(spans_.begin(), spans_.end(), [&](const Span& sp) { return sp.begin <= pos && pos < sp.end; });
  }

  std::string render() {
    std::sort(spans_.begin(), spans_.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    std::size_t copied = 0;
    for (std::size_t k = 0; k < spans_.size();) {
      const Span& first = spans_[k];
      std::size_t end = first.end;
      for (++k; k < spans_.size() && spans_[k].begin <= end; ++k) end = std::max(end, spans_[k].end);
      out.append(text_.substr(copied, first.begin - copied));
      out += first.replacement;
      copied = end;
    }
    out.append(text_.substr(copied));
    return out;
  }

 private:
  struct Span {
    std::size_t begin, end;
    std::string_view replacement;
  };
  std::string_view text_;
  Redaction& r_;
  std::vector<Span> spans_;
};

// "password" (any case, also inside "sslpassword") followed by "=" and a value: the value is
// hidden. In the keyword/value form a lone "password" word followed by another word counts too.
// Each occurrence is judged on its own, even inside another one's value: a broken string cannot
// make one key's value swallow the next key and leave that one's password in view.
void hidePasswordKeys(std::string_view s, bool uri, Hider& hider) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!equalsKeyAt(s, i)) continue;
    const std::size_t keyEnd = i + kKey.size();
    std::size_t j = keyEnd;
    while (j < s.size() && isBlank(s[j])) ++j;
    if (j < s.size() && s[j] == '=') {
      ++j;
      while (j < s.size() && isBlank(s[j])) ++j;
    } else {
      bool wordStart = i == 0 || isBlank(s[i - 1]) || (i >= 3 && s.substr(i - 3, 3) == "ssl");
      if (uri || !wordStart || j == keyEnd || j == s.size()) continue;
    }
    if (uri) {
      std::size_t end = uriValueEnd(s, j);
      std::string_view raw = s.substr(j, end - j);
      hider.hideValue(keyEnd, end, std::string(raw), uriPercentDecode(raw));
    } else {
      std::size_t end = dsnValueEnd(s, j);
      std::string_view raw = unquote(s.substr(j, end - j));
      hider.hideValue(keyEnd, end, std::string(raw), unescapeDsnValue(raw));
    }
  }
}

// Keyword/value form: in each blank-free word, the text between its first ':' and an '@'.
void hideColonAt(std::string_view s, Hider& hider, Redaction& r) {
  std::size_t segment = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (isBlank(s[i])) segment = i + 1;
    if (s[i] != '@') continue;
    std::size_t colon = s.find(':', segment);
    // An '@' inside a password value already hidden is the password's own character.
    if (colon != std::string_view::npos && colon + 1 < i && !hider.covers(i)) {
      r.guessed = true;
      hider.hide(colon + 1, i, kHiddenGuess, std::nullopt);
    }
    segment = i + 1;
  }
}

// URI form: the user info's password, the values of password query parameters, and for a
// malformed authority (no '@' before the path) the span from its first ':' to the last '@'.
void hideUriPasswords(std::string_view s, Hider& hider, Redaction& r) {
  const std::size_t start = s.find("://") + 3;
  const std::size_t authEnd = std::min(s.find_first_of("/?", start), s.size());
  std::string_view authority = s.substr(start, authEnd - start);

  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::size_t colon = authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      std::string_view password = authority.substr(colon + 1, at - colon - 1);
      hider.hide(start + colon + 1, start + at, kHidden, uriPercentDecode(password));
    }
  } else {
    std::size_t lastAt = s.rfind('@');
    std::size_t colon = s.find(':', start);
    if (lastAt != std::string_view::npos && lastAt > start && colon != std::string_view::npos && colon + 1 < lastAt &&
        !hider.covers(lastAt)) {
      r.guessed = true;
      hider.hide(colon + 1, lastAt, kHiddenGuess, uriPercentDecode(s.substr(colon + 1, lastAt - colon - 1)));
    }
  }

  std::size_t query = s.find('?', authEnd);
  if (query == std::string_view::npos) return;
  for (std::size_t p = query + 1; p <= s.size();) {
    std::size_t amp = std::min(s.find('&', p), s.size());
    std::string_view param = s.substr(p, amp - p);
    std::size_t eq = param.find('=');
    std::string_view key = param.substr(0, eq);
    std::string name = lowerAscii(uriPercentDecode(key).value_or(std::string(key)));
    if (eq != std::string_view::npos && name.find(kKey) != std::string::npos) {
      std::size_t end = uriValueEnd(s, p + eq + 1);
      hider.hide(p + eq + 1, end, kHidden, uriPercentDecode(s.substr(p + eq + 1, end - p - eq - 1)));
      amp = end;
    }
    p = amp + 1;
  }
}

}  // namespace

Redaction redactPasswords(std::string_view text) {
  Redaction r;
  Hider hider(text, r);
  const bool uri = isUriForm(text);
  hidePasswordKeys(text, uri, hider);
  if (uri) {
    hideUriPasswords(text, hider, r);
  } else {
    hideColonAt(text, hider, r);
  }
  r.text = hider.render();
  // Hidden markers are not secrets; a secret made only of 'x' would otherwise scrub them again.
  std::erase_if(r.secrets, [](const std::string& s) { return s == kHidden || s == kHiddenGuess; });
  return r;
}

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
