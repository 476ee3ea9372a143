// Fleet layout and the connect ramp; the workers do the socket work.
#include "fleet.h"

#include <netdb.h>
#include <sys/resource.h>

#include <cstring>
#include <thread>

namespace tolvane::load {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(2);

Result<void> resolve(const std::string& host, int port, FleetTarget& target) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return makeError("cannot resolve " + host + ": " + gai_strerror(rc));
  }
  // The address belongs to the getaddrinfo list, so it is copied out before the list is freed.
  // Only the first result is used.
  std::memcpy(&target.address, found->ai_addr, found->ai_addrlen);
  target.addressSize = found->ai_addrlen;
  freeaddrinfo(found);
  // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" with port 9000
  // gives "[::1]:9000".
  const bool v6 = target.address.ss_family == AF_INET6;
  target.hostPort = (v6 ? "[" + host + "]" : host) + ":" + service;
  return {};
}

// Each socket needs one descriptor here; ask for the hard limit up front.
void raiseDescriptorLimit(rlim_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur >= wanted) return;
  // Capped at the hard limit, since asking for more would be refused. A failure is not reported
  // here; create() reads the limit back and decides.
  lim.rlim_cur = std::min(lim.rlim_max, wanted);
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

// Workers are built last, once target_ is filled in and the descriptor limit has been checked, so
// each error return leaves before a worker exists.
Result<std::unique_ptr<Fleet>> Fleet::create(const LoadOptions& o) {
  std::unique_ptr<Fleet> f(new Fleet(o));
  if (auto r = resolve(o.host, o.port, f->target_); !r) return r.error();
  f->target_.pumps = o.pumps;
  f->target_.pong = o.pong;
  f->target_.connectTimeout = std::chrono::milliseconds(static_cast<long>(o.connectTimeoutSeconds * 1000));
  f->target_.stuckReceiveBuffer = o.stuckReceiveBuffer;
  for (const std::string& line : o.headers) f->target_.extraHeaders += line + "\r\n";
  f->target_.sourceAddresses = o.sourceAddresses;
  if (o.sourceAddresses > 0 && f->target_.address.ss_family != AF_INET)
    return makeError("--source-addresses needs an IPv4 server address");
  for (int c = 0; c < o.channels; ++c) {
    f->channelNames_.push_back(o.channelPrefix + std::to_string(c));
    f->target_.paths.push_back(o.basePath + "listen/" + f->channelNames_.back());
  }

  f->stablePerChannel_.assign(static_cast<std::size_t>(o.channels), 0);
  for (int i = 0; i < o.sockets; ++i) {
    const int channel = i % o.channels;
    // Any fraction above zero turns the split on. With 4 channels and 10 sockets, 0-3 are stable,
    // 4-7 reconnect and 8-9 are stable, so stablePerChannel_ ends as 2, 2, 1, 1.
    const bool reconnecting = o.reconnectFraction > 0 && (i / o.channels) % 2 == 1;
    f->roles_.push_back(reconnecting ? SocketRole::kReconnecting : SocketRole::kStable);
    f->channelOf_.push_back(channel);
    if (reconnecting) {
      f->reconnectPool_.push_back(i);
    } else {
      ++f->stablePerChannel_[static_cast<std::size_t>(channel)];
    }
  }
  // These take the indexes from o.sockets upwards and start again at channel 0. They are left out
  // of stablePerChannel_ and reconnectPool_.
  for (int i = 0; i < o.stuckPerChannel * o.channels; ++i) {
    f->roles_.push_back(SocketRole::kStuck);
    f->channelOf_.push_back(i % o.channels);
  }

  // Asks for more headroom than the check below insists on: for 1000 sockets it requests 1256
  // descriptors but accepts 1064.
  raiseDescriptorLimit(static_cast<rlim_t>(f->roles_.size()) + 256);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < f->roles_.size() + 64) {
    return makeError("the descriptor limit " + std::to_string(lim.rlim_cur) + " is too low for " +
                     std::to_string(f->roles_.size()) + " sockets: raise ulimit -n");
  }
  for (int t = 0; t < o.threads; ++t) f->workers_.push_back(std::make_unique<Worker>(f->target_, t));
  return f;
}

// Destroys the workers while the other members, target_ among them, still exist.
Fleet::~Fleet() { workers_.clear(); }

std::uint64_t Fleet::stableDelivered() const {
  std::uint64_t n = 0;
  for (const auto& w : workers_) n += w->stableDelivered.load(std::memory_order_relaxed);
  return n;
}

std::uint64_t Fleet::textSeen() const {
  std::uint64_t n = 0;
  for (const auto& w : workers_) n += w->textSeen.load(std::memory_order_relaxed);
  return n;
}

int Fleet::openNow() const {
  int n = 0;
  for (const auto& w : workers_) n += w->openNow.load(std::memory_order_relaxed);
  return n;
}

// The counters run over the fleet's whole life, so a caller interested in one phase must subtract
// a reading taken at its start, as connectAll does.
std::uint64_t Fleet::completedNow(std::uint64_t& opened) const {
  opened = 0;
  std::uint64_t failed = 0;
  for (const auto& w : workers_) {
    opened += w->opened.load();
    failed += w->failed.load();
  }
  return opened + failed;
}

ConnectPhase Fleet::connectAll(const std::atomic<bool>& stop) {
  ConnectPhase phase;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t openedBefore = 0;
  const std::uint64_t doneBefore = completedNow(openedBefore);
  std::uint64_t opened = 0;
  const int total = totalSockets();
  for (int i = 0; i < total && !stop.load(); ++i) {
    // Each socket has a due time counted from the start, so delays do not add up: at 500 per
    // second socket 250 is due at 0.5 s. A loop that has fallen behind posts without sleeping
    // until it catches up. Zero means no ramp.
    if (options_.rampPerSecond > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(i / options_.rampPerSecond)));
    }
    // Bounded handshakes in flight: a burst of thousands of SYNs overflows the server's accept queue.
    while (static_cast<std::uint64_t>(i) - (completedNow(opened) - doneBefore) >=
               static_cast<std::uint64_t>(options_.maxPending) &&
           !stop.load()) {
      std::this_thread::sleep_for(kPollStep);
    }
    const int channel = channelOf_[static_cast<std::size_t>(i)];
    const SocketRole role = roles_[static_cast<std::size_t>(i)];
    workerOf(i).post([i, channel, role](Worker& w) { w.openSocket(i, channel, role); });
  }
  // Counts are refreshed before stop is looked at, so an interrupted phase still reports what
  // finished. If stop cut the posting short, done stays below total and complete stays false.
  for (;;) {
    const std::uint64_t done = completedNow(opened) - doneBefore;
    phase.opened = opened - openedBefore;
    phase.failed = done - phase.opened;
    if (done >= static_cast<std::uint64_t>(total)) {
      phase.complete = true;
      break;
    }
    if (stop.load()) break;
    std::this_thread::sleep_for(kPollStep);
  }
  phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return phase;
}

void Fleet::beginWindow() {
  for (auto& w : workers_) w->call([](Worker& x) { x.resetWindow(); });
}

void Fleet::reconnectSome(int count) {
  // An empty pool would make the modulo below divide by zero.
  if (reconnectPool_.empty()) return;
  for (int k = 0; k < count; ++k) {
    const int index = reconnectPool_[reconnectCursor_];
    // The cursor survives between calls, so each call goes on where the last one ended. In a pool
    // of 3 with the cursor at 2, a count of 2 takes entries 2 and 0 and leaves it at 1.
    reconnectCursor_ = (reconnectCursor_ + 1) % reconnectPool_.size();
    workerOf(index).post([index](Worker& w) { w.reconnectSocket(index); });
  }
}

void Fleet::releaseStuck() {
  for (auto& w : workers_) w->call([](Worker& x) { x.releaseStuck(); });
}

WorkerReport Fleet::collect() {
  WorkerReport all;
  // Each worker produces its own report, and the merging is done here one report at a time, so the
  // total needs no lock.
  for (auto& w : workers_) all.merge(w->call([](Worker& x) { return x.report(); }));
  return all;
}

}  // namespace tolvane::load
