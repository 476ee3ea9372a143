// Floor sender: the least a server must do to open a WebSocket (read the request, answer 101).
#include "handshake.h"

#include <algorithm>
#include <cctype>

#include "core/digest.h"

namespace tolvane::floor {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Written in lower case because sameLower folds only the request's character. The leading CRLF
// ties the match to the start of a header line, so the same text inside another header's value is
// not taken for the key.
constexpr std::string_view kKeyHeader = "\r\nsec-websocket-key:";

bool sameLower(char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }

}  // namespace

std::optional<std::string> upgradeAnswer(std::string_view head) {
  if (head.find("\r\n\r\n") == std::string_view::npos) return std::nullopt;
  auto at = std::search(head.begin(), head.end(), kKeyHeader.begin(), kKeyHeader.end(), sameLower);
  if (at == head.end()) return std::string();
  std::string_view rest = head.substr(static_cast<std::size_t>(at - head.begin()) + kKeyHeader.size());
  rest = rest.substr(0, rest.find("\r\n"));
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  // The key is hashed as the text the client sent, without decoding its base64, which is why
  // surrounding blanks had to go first: one stray space would change the digest.
  std::string keyed(rest);
  keyed += kGuid;
  Sha1Digest digest = sha1(keyed);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         base64Encode(digest) + "\r\n\r\n";
}

}  // namespace tolvane::floor
