// The OpenSSL error queue read into a text and emptied.
#include "auth/openssl_ptr.h"

#include <openssl/err.h>

namespace tolvane {

std::string takeOpenSslError() {
  const unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : "OpenSSL error " + std::to_string(code);
  }
  ERR_clear_error();
  return text;
}

}  // namespace tolvane
