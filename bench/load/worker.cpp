// The client socket state machine on one epoll loop; level-triggered, bounded reads per event.
#include "worker.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame_reader.h"
#include "payload.h"
#include "ws_protocol.h"

namespace tolvane::load {
namespace {

// Drives a set of client sockets on one thread per Worker. Other threads hand in functions with
// post(), which wakes the loop through an eventfd; they run between event batches, so the sockets
// and plain counters need no lock. A socket goes from connecting through sending and reading to
// open or stuck, and handleEvent() picks the step by that state. Received bytes go to the
// FrameReader, which calls back into Conn to count messages and queue pongs. Methods that touch
// sockets or plain counters, report() included, belong on the loop thread.
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};
// One buffer serves all sockets of a worker, as the loop reads one at a time.
constexpr std::size_t kScratchBytes = 256 * 1024;
constexpr int kReadsPerEvent = 4;  // then the loop moves on, so one busy socket cannot starve the rest
constexpr int kMaxEvents = 512;
// Also the longest epoll_wait, so timeouts are checked and counters published when no socket
// stirs.
constexpr auto kSweepPeriod = std::chrono::milliseconds(250);

// kConnecting, kSending and kReading are counted in `pending`, kOpen and kStuck in `openNow`. A
// change of state between these groups must move the counts along.
enum class ConnState : std::uint8_t { kIdle, kConnecting, kSending, kReading, kOpen, kStuck, kFailed, kDropped };

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Binds to 127.0.0.(2 + index mod count) and leaves the port to connect(), which then needs it unique
// per destination only, not per source address as a bind to port 0 would.
std::string bindSource(int fd, int index, int count) {
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // Added in host order, then converted: index 5 with count 4 gives 127.0.0.3.
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(index % count));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return errnoText("bind", errno);
  return {};
}

}  // namespace

// A slot that is reused across reconnects. The frame callbacks run inside reader.feed(), so they
// only count or append to `out` and leave sending and closing to the caller.
struct Worker::Conn final : FrameSink {
  Worker* worker = nullptr;
  int index = 0;
  int channel = 0;
  SocketRole role = SocketRole::kStable;
  int fd = -1;
  // Goes up with each openSocket() and forms the upper half of the epoll tag.
  std::uint32_t generation = 0;
  // The event mask last given to epoll; lets setInterest() skip needless system calls.
  std::uint32_t interest = 0;
  ConnState state = ConnState::kIdle;
  std::chrono::steady_clock::time_point started{};
  std::string key;
  std::string out;  // bytes waiting to be sent: the request, later pongs
  std::size_t outSent = 0;
  std::string head;  // the handshake response so far
  FrameReader reader;
  SequenceTracker sequence;
  SocketStats stats;

  void onText(std::string_view payload, bool fragmented) override {
    stats.bytes += payload.size();
    ++worker->textSeenLocal_;
    if (fragmented) ++stats.fragmented;
    const auto stamp = decodePayload(payload);
    if (!stamp) {
      ++stats.foreign;
      return;
    }
    const std::uint32_t trial = worker->target_.trial.load(std::memory_order_relaxed);
    // False covers late, foreign and duplicate stamps, none of which may add a latency.
    if (!sequence.record(*stamp, trial, stats)) return;
    // A stuck socket's frames waited on purpose: they would only blur the others' latency.
    if (role == SocketRole::kStuck) return;
    const std::int64_t latency = worker->batchNowNs_ - stamp->sentNs;
    // Both times are wall clock, so a clock step can make the difference negative; it is recorded
    // as 0, since the cast would turn it into a huge value.
    worker->latencyNs_.record(latency > 0 ? static_cast<std::uint64_t>(latency) : 0);
    if (role == SocketRole::kStable) ++worker->stableDeliveredLocal_;
  }
  void onBinary(std::size_t, bool fragmented) override {
    ++stats.binary;
    if (fragmented) ++stats.fragmented;
  }
  void onPing(std::string_view payload) override {
    ++stats.pings;
    if (!worker->target_.pong) return;
    // WebSocket requires client frames to be masked. The pong is only queued here; readFrames()
    // sends it once the received bytes are parsed.
    out.append(buildMaskedFrame(Opcode::kPong, payload, worker->rng_));
    ++worker->pongsSent_;
  }
  void onPong() override { ++stats.pongs; }
  void onClose() override { ++stats.closes; }
};

void WorkerReport::merge(WorkerReport&& other) {
  latencyNs.merge(other.latencyNs);
  handshakeUs.merge(other.handshakeUs);
  // Appended without matching indexes: a socket reported by two workers would be counted twice.
  sockets.insert(sockets.end(), other.sockets.begin(), other.sockets.end());
  for (const auto& [k, v] : other.failures) failures[k] += v;
  for (const auto& [k, v] : other.drops) drops[k] += v;
  pongsSent += other.pongsSent;
  reconnects += other.reconnects;
}

Worker::Worker(FleetTarget& target, int id)
    : target_(target), scratch_(kScratchBytes), rng_(std::random_device{}() ^ (std::uint64_t{1} << id)) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // A socket tag equals this only with generation and slot both at 0xffffffff.
  ev.data.u64 = kWakeTag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  // Started last, because run() uses epoll_ and wake_ from its first turn.
  thread_ = std::thread([this] { run(); });
}

Worker::~Worker() {
  // Stopping goes through the queue, so commands posted earlier still run, and the wake-up ends a
  // waiting epoll_wait.
  post([](Worker& w) { w.running_ = false; });
  // Must finish before the descriptors below are closed, as the loop still uses them.
  thread_.join();
  for (auto& c : conns_) {
    if (c->fd >= 0) ::close(c->fd);
  }
  ::close(wake_);
  ::close(epoll_);
}

void Worker::post(std::function<void(Worker&)> fn) {
  {
    std::lock_guard lock(commandsMutex_);
    commands_.push_back(std::move(fn));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

void Worker::run() {
  epoll_event events[kMaxEvents];
  while (running_) {
    const int n = epoll_wait(epoll_, events, kMaxEvents, static_cast<int>(kSweepPeriod.count()));
    bool wake = false;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        // Only noted here, so that commands run after the batch's socket events.
        wake = true;
        continue;
      }
      // Slot in the low 32 bits, generation in the high ones: slot 7 in generation 3 is
      // 0x300000007.
      const std::size_t slot = tag & 0xffffffffu;
      if (slot >= conns_.size()) continue;
      Conn& c = *conns_[slot];
      // An event of a socket closed earlier in this batch, or of its predecessor in the slot.
      if (c.fd < 0 || c.generation != static_cast<std::uint32_t>(tag >> 32)) continue;
      handleEvent(c, events[i].events);
    }
    if (wake) {
      std::uint64_t count = 0;
      // Cleared before the queue is taken. A post() landing in between runs now and costs one
      // empty wake-up; in the other order its wake-up could be swallowed and the command left
      // waiting.
      [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
      runCommands();
    }
    if (pending.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() - lastSweep_ >= kSweepPeriod) {
      sweepTimeouts();
    }
    // Published once per loop turn, not per message: the main thread only watches progress.
    stableDelivered.store(stableDeliveredLocal_, std::memory_order_relaxed);
    textSeen.store(textSeenLocal_, std::memory_order_relaxed);
  }
}

void Worker::runCommands() {
  std::vector<std::function<void(Worker&)>> batch;
  {
    std::lock_guard lock(commandsMutex_);
    // Swapped out so that commands run without the lock; one that calls post() does not deadlock,
    // and its function runs on a later turn.
    batch.swap(commands_);
  }
  for (auto& fn : batch) fn(*this);
}

void Worker::setInterest(Conn& c, std::uint32_t events) {
  if (c.interest == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = (std::uint64_t{c.generation} << 32) | slotOf_[c.index];
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  c.interest = events;
}

void Worker::openSocket(int index, int channel, SocketRole role) {
  // An index keeps its slot for good and conns_ only grows, so slots in epoll tags stay valid. A
  // new index gets the current size, the place push_back fills next.
  auto [it, fresh] = slotOf_.try_emplace(index, conns_.size());
  if (fresh) {
    conns_.push_back(std::make_unique<Conn>());
    conns_.back()->worker = this;
    conns_.back()->sequence = SequenceTracker(target_.pumps);
  }
  Conn& c = *conns_[it->second];
  // Closed while the old state still stands, so that its count is taken back before the new
  // attempt adds its own.
  if (c.fd >= 0) closeSocket(c);
  c.index = index;
  c.channel = channel;
  c.role = role;
  ++c.generation;
  c.reader.reset();
  c.sequence.reset(role == SocketRole::kReconnecting);
  c.head.clear();
  c.key = makeWebSocketKey(rng_);
  c.out = buildHandshakeRequest(target_.hostPort, target_.paths[static_cast<std::size_t>(channel)], c.key,
                                target_.extraHeaders);
  c.outSent = 0;
  c.started = std::chrono::steady_clock::now();
  c.state = ConnState::kConnecting;
  // Counted before the first step that can fail: fail() goes through closeSocket(), which
  // subtracts it again because the state is kConnecting.
  pending.fetch_add(1);

  c.fd = ::socket(target_.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return fail(c, errnoText("socket", errno));
  if (role == SocketRole::kStuck) {
    // Set before connect so that the window the client advertises stays small.
    setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &target_.stuckReceiveBuffer, sizeof target_.stuckReceiveBuffer);
  }
  if (target_.sourceAddresses > 0) {
    if (std::string error = bindSource(c.fd, index, target_.sourceAddresses); !error.empty()) return fail(c, error);
  }
  // EINPROGRESS is the normal answer of a non-blocking connect; the outcome arrives later as
  // EPOLLOUT and is read in handleEvent().
  if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&target_.address), target_.addressSize) < 0 &&
      errno != EINPROGRESS) {
    return fail(c, errnoText("connect", errno));
  }
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.u64 = (std::uint64_t{c.generation} << 32) | it->second;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
  c.interest = EPOLLOUT;
}

void Worker::reconnectSocket(int index) {
  const auto it = slotOf_.find(index);
  if (it == slotOf_.end()) return;
  Conn& c = *conns_[it->second];
  // A handshake under way is left to finish and not counted as a reconnect; failed and dropped
  // sockets do get a new attempt.
  if (c.state == ConnState::kConnecting || c.state == ConnState::kSending || c.state == ConnState::kReading) return;
  ++reconnects_;
  // Set here because closeSocket() leaves this flag alone.
  c.stats.openThroughout = false;
  openSocket(index, c.channel, c.role);
}

void Worker::closeSocket(Conn& c) {
  if (c.fd >= 0) ::close(c.fd);  // also removes it from the epoll set
  c.fd = -1;
  c.interest = 0;
  c.out.clear();
  c.outSent = 0;
  // The state must still be the one being left, as it decides which count goes down. fail() and
  // drop() therefore set theirs afterwards, and a second call changes no count.
  if (c.state == ConnState::kConnecting || c.state == ConnState::kSending || c.state == ConnState::kReading) {
    pending.fetch_sub(1);
  }
  if (c.state == ConnState::kOpen || c.state == ConnState::kStuck) openNow.fetch_sub(1);
  c.stats.openNow = false;
  c.state = ConnState::kIdle;
}

// For sockets that have not completed the handshake; drop() takes those that have. The reason text
// is the map key, so equal texts add up.
void Worker::fail(Conn& c, const std::string& reason) {
  closeSocket(c);
  c.state = ConnState::kFailed;
  ++failures_[reason];
  failed.fetch_add(1);
}

void Worker::drop(Conn& c, const std::string& reason) {
  closeSocket(c);
  c.state = ConnState::kDropped;
  ++c.stats.drops;
  c.stats.openThroughout = false;
  ++drops_[reason];
}

void Worker::handleEvent(Conn& c, std::uint32_t events) {
  switch (c.state) {
    case ConnState::kConnecting: {
      int err = 0;
      socklen_t len = sizeof err;
      // Writable means only that the connect attempt has ended; SO_ERROR tells whether it worked.
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail(c, errnoText("connect", err));
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) return fail(c, "connect: hang-up");
      c.state = ConnState::kSending;
      return flushOutput(c);
    }
    case ConnState::kSending: return flushOutput(c);
    case ConnState::kReading: return readHandshake(c);
    case ConnState::kOpen:
      if ((events & EPOLLOUT) != 0) flushOutput(c);
      // The flush may have dropped the socket, hence the second look at fd.
      if (c.fd >= 0 && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) readFrames(c);
      return;
    case ConnState::kStuck:
      // Only hang-ups are watched: a stuck client never reads what the server sends.
      if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) drop(c, "stuck socket closed by the server");
      return;
    default: return;
  }
}

void Worker::flushOutput(Conn& c) {
  while (c.outSent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An open socket keeps reading while its pongs wait; before the handshake there is nothing
      // to read yet.
      setInterest(c, c.state == ConnState::kOpen ? (EPOLLIN | EPOLLOUT) : EPOLLOUT);
      return;
    }
    if (n < 0) {
      if (c.state == ConnState::kOpen) return drop(c, errnoText("send", errno));
      return fail(c, errnoText("send", errno));
    }
    c.outSent += static_cast<std::size_t>(n);
  }
  c.out.clear();
  c.outSent = 0;
  if (c.state == ConnState::kSending) c.state = ConnState::kReading;
  // Writing is no longer watched: with level triggering, an idle writable socket would wake the
  // loop on each turn.
  setInterest(c, EPOLLIN);
}

void Worker::readHandshake(Conn& c) {
  for (;;) {
    const ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
    if (n == 0) return fail(c, "closed before the handshake completed");
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) return fail(c, errnoText("recv", errno));
    c.head.append(scratch_.data(), static_cast<std::size_t>(n));
    // The response can arrive in pieces, so all of it so far is checked after each read.
    const HandshakeReply reply = checkHandshakeReply(c.head, c.key);
    if (reply.state == HandshakeReply::State::kIncomplete) continue;
    if (reply.state == HandshakeReply::State::kRefused) return fail(c, reply.reason);

    const auto took = std::chrono::steady_clock::now() - c.started;
    handshakeUs_.record(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    // The socket moves from `pending` to `openNow` here. Nothing may close it until the state
    // below follows, or closeSocket() would subtract from `pending` a second time.
    pending.fetch_sub(1);
    opened.fetch_add(1);
    openNow.fetch_add(1);
    ++c.stats.connects;
    c.stats.openNow = true;
    const std::string rest = c.head.substr(reply.headerSize);
    c.head.clear();
    c.head.shrink_to_fit();
    if (c.role == SocketRole::kStuck) {
      c.head = rest;  // the first frames, kept for releaseStuck()
      c.state = ConnState::kStuck;
      // EPOLLIN is left out because the unread data would report the socket again and again.
      setInterest(c, EPOLLRDHUP);
      return;
    }
    c.state = ConnState::kOpen;
    // Frames that came in the same read as the response are out of the kernel's buffer, so epoll
    // will not announce them; they are parsed now.
    if (!rest.empty()) {
      batchNowNs_ = realtimeNs();
      if (auto r = c.reader.feed(rest, c); !r) return drop(c, "protocol: " + r.errorText());
      if (!c.out.empty()) flushOutput(c);
    }
    return;
  }
}

void Worker::readFrames(Conn& c) {
  // Data left after the last read is not lost: level triggering reports the socket again on the
  // next turn.
  for (int i = 0; i < kReadsPerEvent; ++i) {
    const ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
    if (n == 0) return drop(c, "closed by the server");
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return drop(c, errnoText("recv", errno));
    batchNowNs_ = realtimeNs();
    if (auto r = c.reader.feed(std::string_view(scratch_.data(), static_cast<std::size_t>(n)), c); !r) {
      return drop(c, "protocol: " + r.errorText());
    }
    if (static_cast<std::size_t>(n) < scratch_.size()) break;  // the socket is empty for now
  }
  // Pongs queued during these reads leave together.
  if (!c.out.empty()) flushOutput(c);
}

void Worker::sweepTimeouts() {
  const auto now = std::chrono::steady_clock::now();
  lastSweep_ = now;
  for (auto& p : conns_) {
    Conn& c = *p;
    if (c.state != ConnState::kConnecting && c.state != ConnState::kSending && c.state != ConnState::kReading) continue;
    // Counted from openSocket(), so one limit spans both the connect and the handshake.
    if (now - c.started < target_.connectTimeout) continue;
    fail(c, c.state == ConnState::kReading ? "timeout waiting for the handshake response" : "timeout connecting");
  }
}

void Worker::releaseStuck() {
  for (auto& p : conns_) {
    Conn& c = *p;
    if (c.state != ConnState::kStuck) continue;
    c.state = ConnState::kOpen;
    setInterest(c, EPOLLIN);
    const std::string first = std::move(c.head);
    c.head.clear();
    batchNowNs_ = realtimeNs();
    // These bytes open the frame stream, so they go to the reader before anything is received from
    // the socket.
    if (auto r = c.reader.feed(first, c); !r) drop(c, "protocol: " + r.errorText());
  }
}

// Starts the counts of a window anew. Handshake times and failures stay, as they describe the
// connecting phase, and textSeen keeps running.
void Worker::resetWindow() {
  for (auto& c : conns_) c->stats.resetWindow(c->state == ConnState::kOpen || c->state == ConnState::kStuck);
  latencyNs_.reset();
  stableDeliveredLocal_ = 0;
  stableDelivered.store(0);
  drops_.clear();
  pongsSent_ = 0;
  reconnects_ = 0;
}

WorkerReport Worker::report() const {
  WorkerReport r;
  r.latencyNs = latencyNs_;
  r.handshakeUs = handshakeUs_;
  r.failures = failures_;
  r.drops = drops_;
  r.pongsSent = pongsSent_;
  r.reconnects = reconnects_;
  r.sockets.reserve(conns_.size());
  // Failed sockets are listed too; summarize() needs them to count those not open at the start.
  for (const auto& c : conns_) r.sockets.push_back(SocketReport{c->index, c->channel, c->role, c->stats});
  return r;
}

}  // namespace tolvane::load
