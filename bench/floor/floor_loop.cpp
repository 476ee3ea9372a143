// Floor sender: one thread's loop: accept and upgrade its share of the sockets, then write the
// same frame to each of them at the given rate, as a bare server would and nothing more.
#include "floor_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>

#include "handshake.h"

namespace tolvane::floor {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kPingPeriodNs = 2 * kNsPerSecond;
constexpr int kPingSlots = 20;  // pings spread over the period in 100 ms slots, as a wheel would
constexpr std::string_view kPing("\x89\x00", 2);
constexpr std::int64_t kStartDelayNs = 100'000'000;

std::int64_t nowNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::int64_t{t.tv_sec} * kNsPerSecond + t.tv_nsec;
}

void sleepUntil(std::int64_t monoNs) {
  timespec t{static_cast<time_t>(monoNs / kNsPerSecond), static_cast<long>(monoNs % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
  }
}

int openListener(const FloorOptions& options, int cpu) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (options.incomingCpu && cpu >= 0) ::setsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, sizeof cpu);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(options.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("floor: cannot listen");
    std::_Exit(1);
  }
  return fd;
}

// The frame of tick `seq`: a text frame whose payload wsfan reads as send time and sequence.
std::string makeFrame(std::int64_t sentRealNs, long long seq, int size) {
  std::string payload = "t=" + std::to_string(sentRealNs) + ";s=" + std::to_string(seq) + ";p=0;";
  if (payload.size() < static_cast<std::size_t>(size)) payload.resize(static_cast<std::size_t>(size), 'x');
  std::string frame;
  frame += '\x81';
  frame += static_cast<char>(payload.size());  // payloads stay below 126 bytes
  return frame + payload;
}

// Accepts and upgrades until every loop together holds all the sockets asked for.
std::vector<int> acceptAll(const FloorOptions& options, FloorShared& shared, int listener) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::unordered_map<int, std::string> heads;
  std::vector<int> open;
  epoll_event events[256];
  while (shared.open.load() < options.sockets) {
    int n = ::epoll_wait(ep, events, 256, 20);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          heads[c];
        }
        continue;
      }
      char buf[2048];
      ssize_t got = ::read(fd, buf, sizeof buf);
      std::string& head = heads[fd];
      if (got > 0) head.append(buf, static_cast<std::size_t>(got));
      std::optional<std::string> answer = upgradeAnswer(head);
      if (got > 0 && !answer) continue;
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      heads.erase(fd);
      // Nothing is read after the upgrade: the pongs stay in the receive buffer.
      if (got <= 0 || answer->empty() ||
          ::write(fd, answer->data(), answer->size()) != static_cast<ssize_t>(answer->size())) {
        ::close(fd);
        continue;
      }
      open.push_back(fd);
      shared.open.fetch_add(1);
    }
  }
  ::close(ep);
  return open;
}

}  // namespace

LoopResult runFloorLoop(const FloorOptions& options, FloorShared& shared, int cpu) {
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  int listener = openListener(options, cpu);
  std::vector<int> sockets = acceptAll(options, shared, listener);
  ::close(listener);
  if (options.shuffle) std::shuffle(sockets.begin(), sockets.end(), std::mt19937(static_cast<unsigned>(cpu + 7)));

  // The first loop to see every socket open sets the start for all, a little ahead, since the
  // others may still be waiting out their epoll timeout.
  std::int64_t expected = 0;
  if (shared.startMonoNs.compare_exchange_strong(expected, nowNs(CLOCK_MONOTONIC) + kStartDelayNs))
    shared.startRealNs.store(nowNs(CLOCK_REALTIME) + kStartDelayNs);
  while (shared.startRealNs.load() == 0) {
  }
  const std::int64_t startMono = shared.startMonoNs.load();
  const std::int64_t startReal = shared.startRealNs.load();

  LoopResult result;
  result.sockets = static_cast<int>(sockets.size());
  std::unique_ptr<FrameWriter> writer = makeFrameWriter(options.mode, static_cast<std::size_t>(options.batch));
  if (!writer) {
    std::fprintf(stderr, "floor: io_uring is not available\n");
    std::_Exit(1);
  }
  const std::int64_t tickNs = static_cast<std::int64_t>(kNsPerSecond / options.rate);
  const long long ticks = static_cast<long long>(options.durationSeconds * options.rate);
  const std::int64_t slotNs = kPingPeriodNs / kPingSlots;
  long long tick = 0;
  long long slot = 1;  // the first pings are due one slot after the start
  std::string frame;
  while (tick < ticks) {
    std::int64_t frameAt = startMono + tick * tickNs;
    std::int64_t pingAt = startMono + slot * slotNs;
    sleepUntil(std::min(frameAt, pingAt));
    if (pingAt < frameAt) {
      for (std::size_t i = static_cast<std::size_t>(slot % kPingSlots); i < sockets.size(); i += kPingSlots)
        writer->queue(sockets[i], kPing);
      writer->flush();
      result.pings += static_cast<long long>(
          (sockets.size() + kPingSlots - 1 - static_cast<std::size_t>(slot % kPingSlots)) / kPingSlots);
      ++slot;
      continue;
    }
    frame = makeFrame(startReal + tick * tickNs, tick, options.size);
    for (int fd : sockets) writer->queue(fd, frame);
    writer->flush();
    ++tick;
  }
  result.frames = writer->counts();
  result.frames.written -= result.pings;  // pings went through the same writer
  return result;
}

}  // namespace tolvane::floor
