// Fuzz target for the client frame parser: the first byte sets the chunk size; the stream parsed in
// those chunks must give the events it gives in one piece, and every step must keep its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/ws/client_frames.h"

namespace {

using tolvane::ClientEvent;
using tolvane::ClientFrameParser;

std::vector<std::string> eventsOf(std::vector<std::uint8_t> bytes, std::size_t chunk) {
  ClientFrameParser parser;
  std::vector<std::string> events;
  for (std::size_t at = 0; at < bytes.size() && !parser.ended();) {
    const std::size_t n = std::min(chunk, bytes.size() - at);
    std::span<std::uint8_t> piece(bytes.data() + at, n);
    while (!piece.empty() && !parser.ended()) {
      const ClientFrameParser::Step step = parser.parse(piece);
      if (step.used > piece.size()) std::abort();
      if (step.event == ClientEvent::none && step.used != piece.size()) std::abort();
      if (step.payload.size() > tolvane::kMaxControlPayload) std::abort();
      piece = piece.subspan(step.used);
      if (step.event == ClientEvent::none) continue;
      if (step.event == ClientEvent::violation && step.fault.empty()) std::abort();
      if ((step.event == ClientEvent::close || step.event == ClientEvent::violation) && !parser.ended()) std::abort();
      events.push_back(std::to_string(static_cast<int>(step.event)) + ":" + std::to_string(step.code) + ":" +
                       std::string(step.payload.begin(), step.payload.end()));
    }
    at += n;
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> stream(data + 1, data + size);
  const std::size_t chunk = 1 + data[0] % 32;
  if (eventsOf(stream, chunk) != eventsOf(stream, stream.size() + 1)) std::abort();
  return 0;
}
