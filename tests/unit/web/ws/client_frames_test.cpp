// The client frame parser: what it finds in a stream of client frames, cut into chunks at every size.
#include "web/ws/client_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "case_name.h"
#include "client_frame_builder.h"

namespace tolvane {
namespace {

// Feeds streams of client frames to ClientFrameParser and compares what it reports. eventsOf cuts
// a stream into chunks, hands each chunk to one parser until it is used up or the parser has
// ended, and turns the events into text. The table test repeats that for several chunk sizes and
// expects the same list each time, so parser state must carry over from chunk to chunk. The last
// test looks at single steps instead: the bytes used and where the payload lies.
std::string closeBody(std::uint16_t code, const std::string& reason = "") {
  // High byte first: 1000 is 0x03E8 and gives the bytes 03 and E8.
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code)} + reason;
}

// What the parser finds in the stream when handed chunk bytes at a time, each event as text:
// "pong", "ping <data>", "close <code>", "violation <code> <fault>".
std::vector<std::string> eventsOf(const std::string& stream, std::size_t chunk) {
  ClientFrameParser parser;
  std::vector<std::string> events;
  // A copy that may be written to, since the parser unmasks a payload in the caller's bytes.
  std::vector<std::uint8_t> bytes(stream.begin(), stream.end());
  for (std::size_t at = 0; at < bytes.size() && !parser.ended();) {
    std::span<std::uint8_t> piece(bytes.data() + at, std::min(chunk, bytes.size() - at));
    // One piece can hold several frames, so it is parsed until nothing is left of it. Once the
    // parser has ended, the rest is dropped.
    while (!piece.empty() && !parser.ended()) {
      ClientFrameParser::Step step = parser.parse(piece);
      EXPECT_LE(step.used, piece.size());
      // This also keeps the loop moving: a step without an event leaves an empty piece and so ends
      // the inner loop.
      if (step.event == ClientEvent::none) {
        EXPECT_EQ(step.used, piece.size()) << "a parse without an event takes the whole chunk";
      }
      piece = piece.subspan(step.used);
      switch (step.event) {
        case ClientEvent::none: break;
        case ClientEvent::pong: events.push_back("pong"); break;
        case ClientEvent::ping:
          // Copied at once, as the payload is only a view, which for a whole frame lies in the
          // chunk itself.
          events.push_back("ping " + std::string(step.payload.begin(), step.payload.end()));
          break;
        case ClientEvent::close: events.push_back("close " + std::to_string(step.code)); break;
        case ClientEvent::violation:
          events.push_back("violation " + std::to_string(step.code) + " " + std::string(step.fault));
          break;
      }
    }
    // The same length as the piece above, since at has not changed in between. With 10 bytes in
    // chunks of 7 the steps are 7 and 3, ending exactly at the size.
    at += std::min(chunk, bytes.size() - at);
  }
  return events;
}

struct StreamCase {
  const char* name;
  std::string stream;
  std::vector<std::string> events;
};

// 125 bytes is the most a control frame may carry; the row that adds one more p must be refused.
const std::string k125(125, 'p');
// Exactly 65536 bytes, which is still accepted; the row that announces one more gets 1009.
const std::string kBig(64 * 1024, 'd');

// In the first byte 0x80 marks the last fragment, the low four bits are the opcode and 0x70 is
// reserved: 0x09 is a ping without the final bit, 0xC1 a text frame with 0x40 set. The rows built
// with announce send a header only, so the length must be refused before any payload arrives.
const StreamCase kStreams[] = {
    {"data is dropped, a pong only counted",
     clientFrame(0x8A, "ping") + clientFrame(0x81, "text") + clientFrame(0x82, std::string(300, 'b')),
     {"pong"}},
    {"a ping's data comes back", clientFrame(0x89, "hello"), {"ping hello"}},
    {"an empty ping", clientFrame(0x89, ""), {"ping "}},
    {"a ping of 125 bytes", clientFrame(0x89, k125), {"ping " + k125}},
    {"pings between the fragments of a message",
     clientFrame(0x01, "frag") + clientFrame(0x89, "one") + clientFrame(0x00, "ment") + clientFrame(0x89, "two") +
         clientFrame(0x80, "end"),
     {"ping one", "ping two"}},
    {"a data frame of 64 KiB in the long form",
     clientFrame(0x82, kBig, true, true) + clientFrame(0x89, "after"),
     {"ping after"}},
    {"a close with a code", clientFrame(0x8A, "x") + clientFrame(0x88, closeBody(1000, "bye")), {"pong", "close 1000"}},
    {"a close without a code", clientFrame(0x88, ""), {"close 0"}},
    {"a close with an application code", clientFrame(0x88, closeBody(4999)), {"close 4999"}},
    {"a close with a UTF-8 reason", clientFrame(0x88, closeBody(1001, "\xc3\xa9t\xc3\xa9")), {"close 1001"}},
    {"nothing after a close is read",
     clientFrame(0x88, closeBody(1000)) + clientFrame(0x89, "late") + "\xff\xff",
     {"close 1000"}},
    {"unmasked frame", clientFrame(0x81, "text", false), {"violation 1002 unmasked frame"}},
    {"reserved bit 1", clientFrame(0xC1, "text"), {"violation 1002 reserved bits set"}},
    {"reserved bit 3", clientFrame(0x91, "text"), {"violation 1002 reserved bits set"}},
    {"unknown data opcode", clientFrame(0x83, "x"), {"violation 1002 unknown opcode"}},
    {"unknown control opcode", clientFrame(0x8B, "x"), {"violation 1002 unknown opcode"}},
    {"control frame over 125 bytes", clientFrame(0x89, k125 + "p"), {"violation 1002 control frame over 125 bytes"}},
    {"close over 125 bytes", clientFrame(0x88, closeBody(1000, k125)), {"violation 1002 control frame over 125 bytes"}},
    {"fragmented ping", clientFrame(0x09, "x"), {"violation 1002 fragmented control frame"}},
    {"continuation first", clientFrame(0x80, "x"), {"violation 1002 continuation frame outside a fragmented message"}},
    {"continuation after a whole message",
     clientFrame(0x81, "x") + clientFrame(0x80, "y"),
     {"violation 1002 continuation frame outside a fragmented message"}},
    {"new message inside a fragmented one",
     clientFrame(0x01, "x") + clientFrame(0x81, "y"),
     {"violation 1002 new message inside a fragmented one"}},
    {"close of one byte", clientFrame(0x88, "\x03"), {"violation 1002 close frame of one byte"}},
    {"close code 999", clientFrame(0x88, closeBody(999)), {"violation 1002 close code that may not be sent"}},
    {"close code 1005", clientFrame(0x88, closeBody(1005)), {"violation 1002 close code that may not be sent"}},
    {"close code 1006", clientFrame(0x88, closeBody(1006)), {"violation 1002 close code that may not be sent"}},
    {"close code 1015", clientFrame(0x88, closeBody(1015)), {"violation 1002 close code that may not be sent"}},
    {"close code 5000", clientFrame(0x88, closeBody(5000)), {"violation 1002 close code that may not be sent"}},
    {"close reason not UTF-8",
     clientFrame(0x88, closeBody(1000, "\xc3(")),
     {"violation 1007 close reason that is not UTF-8"}},
    {"a frame one byte over 64 KiB", announce(0x82, 64 * 1024 + 1), {"violation 1009 frame over 64 KiB"}},
    {"a frame of 2^63 bytes", announce(0x81, std::uint64_t{1} << 63), {"violation 1009 frame over 64 KiB"}},
    {"a fault after a ping",
     clientFrame(0x89, "first") + clientFrame(0x81, "x", false),
     {"ping first", "violation 1002 unmasked frame"}},
};

class ClientStreams : public ::testing::TestWithParam<StreamCase> {};

// The same events whatever the chunks: a header, a mask or a control payload may be cut anywhere.
TEST_P(ClientStreams, SameEventsInChunksOfAnySize) {
  const StreamCase& c = GetParam();
  // At 1 every header and mask is cut. A masked ping of 125 bytes takes 2 + 4 + 125 = 131, so 130
  // leaves its last byte for the next chunk. 1 << 20 is larger than any stream here and hands it
  // over whole.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7},
                            std::size_t{16}, std::size_t{130}, std::size_t{1} << 20}) {
    EXPECT_EQ(eventsOf(c.stream, chunk), c.events) << "in chunks of " << chunk << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientStreams, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return caseName(info.param.name); });

// A ping's data is unmasked in the chunk itself when the frame is whole there: the step points
// into the caller's bytes, and what follows the frame is left for the next parse.
TEST(ClientFrameParser, AWholePingIsReadInPlaceAndStopsRightAfterIt) {
  // The masked frame with abc has 2 header bytes, 4 mask bytes and 3 of data, 9 in all, so its
  // data starts at 6 and the second frame at 9.
  std::string stream = clientFrame(0x89, "abc") + clientFrame(0x89, "de");
  std::vector<std::uint8_t> bytes(stream.begin(), stream.end());
  ClientFrameParser parser;
  ClientFrameParser::Step step = parser.parse(bytes);
  ASSERT_EQ(step.event, ClientEvent::ping);
  EXPECT_EQ(step.used, 9u);
  EXPECT_EQ(step.payload.data(), bytes.data() + 6);
  EXPECT_EQ(std::string(step.payload.begin(), step.payload.end()), "abc");
  step = parser.parse(std::span(bytes).subspan(9));
  ASSERT_EQ(step.event, ClientEvent::ping);
  EXPECT_EQ(std::string(step.payload.begin(), step.payload.end()), "de");
}

}  // namespace
}  // namespace tolvane
