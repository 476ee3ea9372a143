// Self-check of tolvane-load's parsers and counters: frames fed in every chunking, handshake replies,
// histogram accuracy against exact quantiles, payload stamps, the sequence check and the options.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "frame_reader.h"
#include "histogram.h"
#include "options.h"
#include "payload.h"
#include "socket_stats.h"
#include "ws_protocol.h"

using namespace tolvane::load;

namespace {

// Runs the tool's parsers and counters on fixed inputs and compares the results with values worked
// out by hand or computed exactly. Each test function builds its own objects, and CHECK adds
// failures to this one counter. A failed check is printed and the run goes on, so one run can show
// several failures; main turns the counter into the exit status. The random generators have fixed
// seeds, so each run of a build sees the same data.
int gFailures = 0;

// The do/while wrapper makes the macro a single statement, so it needs a semicolon and works in an
// unbraced if.
#define CHECK(cond)                                                           \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++gFailures;                                                            \
    }                                                                         \
  } while (0)

// Records what the reader reports so that a test can inspect it after the feed. Texts are copied
// out of their views, and a ping counts only if its payload is exactly "ping", so a damaged one
// shows as a missing count.
struct Sink : FrameSink {
  std::vector<std::string> texts;
  int pings = 0;
  int closes = 0;
  int binaries = 0;
  int fragmented = 0;
  void onText(std::string_view p, bool f) override {
    texts.emplace_back(p);
    fragmented += f;
  }
  void onBinary(std::size_t, bool f) override {
    ++binaries;
    fragmented += f;
  }
  void onPing(std::string_view p) override { pings += p == "ping"; }
  void onPong() override {}
  void onClose() override { ++closes; }
};

// An unmasked server frame.
std::string frame(int opcode, bool fin, const std::string& payload) {
  std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t n = payload.size();
  // The size takes its shortest form: 5 fits in the second byte itself, 300 becomes 126 followed
  // by 01 2c, and 70000 becomes 127 followed by eight big-endian bytes ending in 01 11 70.
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  return f + payload;
}

void frameReassembly() {
  const std::string mid(300, 'y');
  const std::string big(70000, 'x');
  // Pings between the fragments of a message are handled at once; 7-, 16- and 64-bit sizes; empty text.
  const std::string stream = frame(1, true, "hello") + frame(9, true, "ping") + frame(1, false, "ab") +
                             frame(9, true, "ping") + frame(0, false, "cd") + frame(0, true, "ef") +
                             frame(1, true, mid) + frame(1, true, big) + frame(2, true, "\x01") + frame(1, true, "");
  // One-byte chunks split every header and size field, while the largest chunk exceeds the stream
  // and delivers it in one call. The outcome must be the same for all of them.
  for (std::size_t chunk : {1ul, 2ul, 3ul, 7ul, 100ul, 1000000ul}) {
    FrameReader reader;
    Sink sink;
    bool ok = true;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      ok = ok && reader.feed(std::string_view(stream).substr(i, chunk), sink).ok();
    }
    CHECK(ok);
    CHECK(sink.texts.size() == 5);
    // The checks below index up to texts[4], so a wrong count has to skip them.
    if (sink.texts.size() != 5) continue;
    CHECK(sink.texts[0] == "hello" && sink.texts[1] == "abcdef" && sink.texts[2] == mid);
    CHECK(sink.texts[3] == big && sink.texts[4].empty());
    // "abcdef" arrives in three fragments but is reported once, hence a single fragmented message;
    // the two pings sent between its parts must not disturb it.
    CHECK(sink.pings == 2 && sink.binaries == 1 && sink.fragmented == 1);
  }
}

void frameErrors() {
  std::string masked = frame(1, true, "x");
  // Sets the mask bit in the size byte. With "abcd" appended, five bytes follow the header, enough
  // for a four-byte key and one payload byte, so the frame is complete and its refusal is due to
  // the mask bit.
  masked[1] = static_cast<char>(masked[1] | 0x80);
  const std::string bad[] = {
      frame(0, true, "x"),                         // continuation outside a message
      frame(9, false, "x"),                        // fragmented control frame
      frame(9, true, std::string(126, 'p')),       // oversized control frame
      frame(3, true, "x"),                         // reserved opcode
      masked + "abcd",                             // servers must not mask
      frame(1, false, "a") + frame(1, true, "b"),  // a new message inside a fragmented one
      std::string("\xc1\x01x", 3),                 // reserved bit
  };
  // A fresh reader for each input keeps one error from influencing the next.
  for (const std::string& s : bad) {
    FrameReader reader;
    Sink sink;
    CHECK(!reader.feed(s, sink).ok());
  }
  FrameReader reader;
  Sink sink;
  // Data after a close frame is ignored rather than treated as an error: the feed succeeds, yet
  // the text never reaches the sink.
  CHECK(reader.feed(frame(8, true, "") + frame(1, true, "after close"), sink).ok());
  CHECK(sink.closes == 1 && sink.texts.empty());
}

void handshake() {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";  // the example key of RFC 6455
  CHECK(expectedAccept(key) == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string ok =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n\x81\x02hi";
  const HandshakeReply accepted = checkHandshakeReply(ok, key);
  CHECK(accepted.state == HandshakeReply::State::kAccepted);
  // The reply string ends with the first WebSocket frame, as when both arrive in one read.
  // headerSize must point just past the blank line, or those frame bytes would be lost.
  CHECK(ok.substr(accepted.headerSize) == "\x81\x02hi");
  // 40 bytes end inside the second line, so the answer must be "incomplete" and not a refusal.
  CHECK(checkHandshakeReply(ok.substr(0, 40), key).state == HandshakeReply::State::kIncomplete);
  const HandshakeReply forbidden = checkHandshakeReply("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", key);
  CHECK(forbidden.state == HandshakeReply::State::kRefused && forbidden.status == 403);
  std::string wrongAccept = ok;
  // Changes one character of the accept value while the status stays 101, so only the comparison
  // with the key can refuse this reply.
  wrongAccept[wrongAccept.find("s3p")] = 't';
  CHECK(checkHandshakeReply(wrongAccept, key).state == HandshakeReply::State::kRefused);
  std::string noUpgrade = ok;
  noUpgrade.replace(noUpgrade.find("WebSocket"), 9, "h2c");
  CHECK(checkHandshakeReply(noUpgrade, key).state == HandshakeReply::State::kRefused);

  std::mt19937_64 rng(1);
  const std::string pong = buildMaskedFrame(Opcode::kPong, "ping", rng);
  FrameHeader h;
  std::string why;
  CHECK(parseFrameHeader(pong, 125, h, why) == ParseStatus::kFrame);
  // The frame is 10 bytes long: 2 of header, 4 of mask key and 4 of payload. Opcode 10 is a pong.
  CHECK(h.masked && h.payloadSize == 4 && h.opcode == 10 && pong.size() == 2 + 4 + 4);
}

void histogram() {
  Histogram hist;
  std::vector<std::uint64_t> values;
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> latency(13, 1.5);  // around 0.5 ms in ns, long tail
  for (int i = 0; i < 100000; ++i) {
    const auto v = static_cast<std::uint64_t>(latency(rng));
    values.push_back(v);
    hist.record(v);
  }
  std::sort(values.begin(), values.end());
  for (double q : {0.5, 0.9, 0.99, 0.999}) {
    // The exact quantile is taken by rank: for q = 0.5 and 100000 values it is index 49999, the
    // 50000th smallest.
    const double exact = static_cast<double>(values[static_cast<std::size_t>(q * values.size()) - 1]);
    CHECK(std::abs(static_cast<double>(hist.quantile(q)) - exact) / exact < 0.02);
  }
  CHECK(hist.max() == values.back() && hist.count() == values.size());
  // Tests zero, values on both sides of powers of two, and the largest 64-bit value. Each must
  // land in a valid bucket whose bounds enclose it.
  for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 255ull, 256ull, 1ull << 40, ~0ull}) {
    const int b = Histogram::bucketOf(v);
    CHECK(b >= 0 && b < Histogram::kBuckets && Histogram::bucketLow(b) <= v && v <= Histogram::bucketHigh(b));
  }
}

void payloadAndSequence() {
  std::string text;
  encodePayload({3, 1, 42, 1234567890123}, 100, text);
  CHECK(text.size() == 100);
  const auto stamp = decodePayload(text);
  CHECK(stamp && stamp->trial == 3 && stamp->pump == 1 && stamp->seq == 42 && stamp->sentNs == 1234567890123);
  // A requested size below the stamp's own length must not cut it, so the text still decodes.
  encodePayload({3, 1, 42, 1234567890123}, 0, text);
  CHECK(decodePayload(text).has_value());
  // The first text stops after its third number, without the blank that must follow; the second
  // lacks the prefix; the third has a letter where the trial number belongs.
  CHECK(!decodePayload("tl1 1 2 3") && !decodePayload("hello") && !decodePayload("tl1 x 1 1 1 "));

  SequenceTracker tracker(2);
  SocketStats stats;
  // 4 after 2 opens one gap that skips one number, the second 4 is a duplicate, and 3 then arrives
  // out of order. The five distinct numbers plus the other pump's 1 make 6 delivered; the later
  // arrival of 3 does not take back the gap or the skip.
  for (std::uint64_t seq : {1, 2, 4, 4, 3, 5}) tracker.record({1, 0, seq, 0}, 1, stats);
  tracker.record({1, 1, 1, 0}, 1, stats);  // the other pump has its own numbers
  tracker.record({0, 0, 6, 0}, 1, stats);  // an earlier trial
  CHECK(stats.delivered == 6 && stats.gaps == 1 && stats.skipped == 1 && stats.duplicates == 1);
  CHECK(stats.reorders == 1 && stats.late == 1);

  SequenceTracker joined(1);
  SocketStats late;
  // After reset(true) the first number seen, 500, is taken as the starting point instead of 499
  // missed ones. Only the absent 502 counts as a gap.
  joined.reset(true);
  for (std::uint64_t seq : {500, 501, 503}) joined.record({1, 0, seq, 0}, 1, late);
  CHECK(late.delivered == 3 && late.gaps == 1 && late.skipped == 1);
}

// --source-addresses: 0 by default (the kernel picks), 1 to 250 addresses after 127.0.0.1.
void sourceAddresses() {
  // words is taken by value and owns the characters that argv points to, so they stay alive and
  // writable during the call. The repeated calls rely on parseOptions resetting optind.
  auto parse = [](std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    return parseOptions(static_cast<int>(argv.size()), argv.data());
  };
  auto plain = parse({"tolvane-load"});
  CHECK(plain && plain->sourceAddresses == 0);
  auto four = parse({"tolvane-load", "--source-addresses", "4"});
  CHECK(four && four->sourceAddresses == 4);
  CHECK(!parse({"tolvane-load", "--source-addresses", "251"}));
  // getopt takes the next word as the value even if it starts with a dash, so "-1" reaches the
  // range check and fails there.
  CHECK(!parse({"tolvane-load", "--source-addresses", "-1"}));
}

}  // namespace

int main() {
  frameReassembly();
  frameErrors();
  handshake();
  histogram();
  payloadAndSequence();
  sourceAddresses();
  if (gFailures > 0) {
    std::fprintf(stderr, "tolvane-load selftest: %d checks failed\n", gFailures);
    return 1;
  }
  std::puts("tolvane-load selftest: all checks passed");
  return 0;
}
