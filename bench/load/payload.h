// The payload the pump sends and the sockets decode: trial, pump, sequence number and send time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::load {

struct PayloadStamp {
  std::uint32_t trial = 0;  // which measurement the notification belongs to
  std::uint32_t pump = 0;   // which pump connection sent it
  std::uint64_t seq = 0;    // 1, 2, ... per (trial, pump, channel)
  std::int64_t sentNs = 0;  // CLOCK_REALTIME at the pump, in nanoseconds
};

// "tl1 TRIAL PUMP SEQ NS " padded with '.' to `size` bytes; never shorter than the stamp itself.
void encodePayload(const PayloadStamp& stamp, std::size_t size, std::string& out);

// nullopt for any text that is not one of ours.
std::optional<PayloadStamp> decodePayload(std::string_view text);

std::int64_t realtimeNs();

}  // namespace tolvane::load
