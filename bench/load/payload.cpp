// Payload stamps: written with to_chars, read with from_chars; no allocation on the receive path.
#include "payload.h"

#include <charconv>
#include <ctime>

namespace tolvane::load {
namespace {

// Writes a stamp as this prefix plus four decimal numbers, each followed by a blank, and reads the
// same form back. The blank after the last number separates it from the padding and lets the
// reader tell a whole number from a cut one.
constexpr std::string_view kMagic = "tl1 ";

template <class T>
bool readField(std::string_view& text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end test comes before *end because a string_view need not have a readable byte after its
  // last one.
  if (ec != std::errc() || end == text.data() + text.size() || *end != ' ') return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  return true;
}

template <class T>
void appendField(std::string& out, T value) {
  // A 64-bit value needs at most 20 characters, sign included, so to_chars cannot run out of room
  // here.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
  out.push_back(' ');
}

}  // namespace

void encodePayload(const PayloadStamp& stamp, std::size_t size, std::string& out) {
  out.assign(kMagic);
  appendField(out, stamp.trial);
  appendField(out, stamp.pump);
  appendField(out, stamp.seq);
  appendField(out, stamp.sentNs);
  // Stamp {3, 1, 42, 1234567890123} takes 25 bytes, so size 100 adds 75 dots and size 0 adds none.
  if (out.size() < size) out.append(size - out.size(), '.');
}

std::optional<PayloadStamp> decodePayload(std::string_view text) {
  if (text.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  text.remove_prefix(kMagic.size());
  PayloadStamp s;
  if (!readField(text, s.trial) || !readField(text, s.pump) || !readField(text, s.seq) || !readField(text, s.sentNs)) {
    return std::nullopt;
  }
  return s;
}

std::int64_t realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace tolvane::load
