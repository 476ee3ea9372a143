// Building the access checks from their settings; the Origin check; the key reload.
#include "web/access/access.h"

#include "core/format.h"

namespace tolvane {

// Turns access settings into ready checks. create compiles the origin patterns, then loads the
// keys, and gives up at the first error, so callers never get a half-built object. The verifier
// exists only when a secret or key file is set, and its absence is what switches tokens off.
Access::Access(AccessSettings settings) : settings_(std::move(settings)), sockets_(settings_.maxSockets) {}

Result<std::shared_ptr<Access>> Access::create(AccessSettings settings) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Access> access(new Access(std::move(settings)));
  for (const std::string& text : access->settings_.allowedOrigins) {
    Result<GlobPattern> pattern = compileGlob(text);
    if (!pattern)
      return makeError(formatMessage("AllowedOrigins: pattern %q does not compile: %s", text, pattern.error()));
    access->origins_.push_back(std::move(*pattern));
  }
  const KeySources& keys = access->settings_.keys;
  if (!keys.secret.empty() || !keys.keyFile.empty()) {
    Result<KeySet> set = KeySet::load(keys);
    if (!set) return set.error();
    access->verifier_ = std::make_unique<TokenVerifier>(std::move(*set), access->settings_.rules);
  }
  return access;
}

bool Access::originAllowed(const HttpRequest& request) const {
  if (origins_.empty()) return true;
  // Repeated Origin headers must all pass: one unmatched value refuses the request, even after a
  // matching one.
  for (std::string_view origin : request.headerValues("Origin")) {
    bool matched = false;
    for (const GlobPattern& pattern : origins_) {
      if (pattern.matches(origin)) {
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

bool Access::reloadKeys(Result<void>& outcome) {
  // Here outcome is left untouched, so the caller may read it only after true.
  if (!verifier_) return false;
  outcome = verifier_->reloadKeys(settings_.keys);
  return true;
}

}  // namespace tolvane
