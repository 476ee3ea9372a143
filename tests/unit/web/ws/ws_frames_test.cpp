// The frames of one write: their exact bytes from any point on, moves in mid-write, limits, payload owners.
#include "web/ws/ws_frames.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {
namespace {

namespace asio = boost::asio;

RelayMessage note(std::string payload) {
  return std::make_shared<const Notification>(
      Notification{1, "orders", std::make_shared<const std::string>(std::move(payload))});
}

std::string bytesOf(const WsFrames& frames) {
  WsFrames::Parts parts;
  std::string out;
  for (const asio::const_buffer& b : frames.gather(parts)) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

// Raw bytes, text frames of both short header sizes (an empty one included) and a ping, and the
// bytes they must put on the wire one after the other.
class FramesFromAnyPoint : public ::testing::Test {
 protected:
  void SetUp() override {
    expected_ = "HTTP";
    for (std::size_t length : {std::size_t{0}, std::size_t{5}, std::size_t{126}, std::size_t{300}}) {
      std::string payload(length, static_cast<char>('a' + length % 26));
      notes_.push_back(note(payload));
      FrameHeaderBuffer header{};
      expected_.append(reinterpret_cast<const char*>(header.data()), encodeFrameHeader(Opcode::Text, length, header));
      expected_ += payload;
    }
    expected_ += std::string("\x89\x04ping", 6);
    build(frames_);
  }

  void build(WsFrames& frames) {
    frames.addRaw("HTTP");
    for (const RelayMessage& n : notes_) frames.addText(n);
    frames.addPing();
  }

  std::vector<RelayMessage> notes_;
  std::string expected_;
  WsFrames frames_;
};

TEST_F(FramesFromAnyPoint, GatherAllOfThemInOrder) { EXPECT_EQ(bytesOf(frames_), expected_); }

// Every split point, in a header, in a payload or between frames: what is left is exactly the rest.
TEST_F(FramesFromAnyPoint, GatherOnlyWhatIsLeftAfterAnyPartialWrite) {
  for (std::size_t written = 1; written < expected_.size(); ++written) {
    WsFrames frames;
    build(frames);
    ASSERT_FALSE(frames.advance(written)) << written;
    ASSERT_EQ(bytesOf(frames), expected_.substr(written)) << "after " << written << " bytes";
  }
  EXPECT_TRUE(frames_.advance(expected_.size()));
}

// A write that has to wait moves its frames to the heap: the rest and the payloads' owners go along.
TEST_F(FramesFromAnyPoint, AMoveInMidWriteKeepsTheRestAndTheOwners) {
  ASSERT_FALSE(frames_.advance(7));
  auto kept = std::make_unique<WsFrames>(std::move(frames_));
  EXPECT_TRUE(frames_.empty());
  EXPECT_EQ(bytesOf(frames_), "");
  for (const RelayMessage& n : notes_) EXPECT_EQ(n.use_count(), 2);
  EXPECT_EQ(bytesOf(*kept), expected_.substr(7));
  kept.reset();
  for (const RelayMessage& n : notes_) EXPECT_EQ(n.use_count(), 1);
}

TEST_F(FramesFromAnyPoint, ClearLetsGoOfThePayloads) {
  frames_.clear();
  EXPECT_TRUE(frames_.empty());
  EXPECT_EQ(bytesOf(frames_), "");
  for (const RelayMessage& n : notes_) EXPECT_EQ(n.use_count(), 1);
}

struct LimitCase {
  const char* name;
  std::size_t payloadLength;
  std::size_t framesWhenFull;
};

class FramesLimit : public ::testing::TestWithParam<LimitCase> {};

// A write carries at most kMaxFrames frames, and takes no further one once it holds kMaxBytes.
TEST_P(FramesLimit, FullAtTheFrameOrByteLimit) {
  const LimitCase& c = GetParam();
  WsFrames frames;
  std::size_t added = 0;
  while (!frames.full()) {
    frames.addText(note(std::string(c.payloadLength, 'x')));
    ++added;
  }
  EXPECT_EQ(added, c.framesWhenFull);
}

INSTANTIATE_TEST_SUITE_P(Limits, FramesLimit,
                         ::testing::Values(LimitCase{"SmallPayloadsStopAtTheFrameCount", 10, WsFrames::kMaxFrames},
                                           LimitCase{"LargePayloadsStopAtTheByteCount", 20000, 4},
                                           LimitCase{"OneHugePayloadFillsItAlone", 100000, 1}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane
