// The service manager's readiness datagram: sent to a real AF_UNIX socket, by path and by
// abstract name, and every way it can fail without blocking the caller.
#include "process/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "case_name.h"

namespace tolvane {
namespace {

// A datagram socket bound to an address as NOTIFY_SOCKET names it, as systemd listens.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& address) : address_(address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    if (address[0] == '@') sa.sun_path[0] = '\0';
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), length) == 0;
    timeval wait{2, 0};  // a missing datagram fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~NotifyListener() {
    ::close(fd_);
    if (address_[0] == '/') ::unlink(address_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram, or "(none)" after two seconds.
  std::string receive() {
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? "(none)" : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

std::string uniqueName(const char* what) {
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : test) c = c == '/' ? '_' : c;  // a parameterised test's name holds a "/"
  return std::string(what) + "-" + std::to_string(::getpid()) + "-" + test;
}

// NOTIFY_SOCKET is a path, or a name in the abstract namespace after "@".
class ServiceNotifySends : public ::testing::TestWithParam<const char*> {};

TEST_P(ServiceNotifySends, TheStateAsOneDatagram) {
  std::string address = uniqueName(GetParam());
  NotifyListener listener(address);
  ASSERT_TRUE(listener.bound());
  Result<void> sent = sendServiceNotification(address, "READY=1\nSTATUS=x");
  ASSERT_TRUE(sent.ok()) << sent.errorText();
  EXPECT_EQ(listener.receive(), "READY=1\nSTATUS=x");
}

INSTANTIATE_TEST_SUITE_P(Addresses, ServiceNotifySends, ::testing::Values("/tmp/tolvane-notify", "@tolvane-notify"),
                         [](const auto& info) { return std::string(info.param[0] == '/' ? "path" : "abstract"); });

TEST(ServiceNotify, ReadyNamesTheStatusFromTheEnvironmentsSocket) {
  std::string address = uniqueName("@tolvane-notify");
  NotifyListener listener(address);
  ASSERT_TRUE(listener.bound());
  ::setenv("NOTIFY_SOCKET", address.c_str(), 1);
  notifyServiceReady("Serving HTTP at 127.0.0.1:7700");
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(listener.receive(), "READY=1\nSTATUS=Serving HTTP at 127.0.0.1:7700");
}

// A receiver that never reads fills up; the sender gets an error at once instead of waiting,
// since it runs on an event loop.
TEST(ServiceNotify, AFullQueueFailsWithoutBlocking) {
  std::string address = uniqueName("@tolvane-notify");
  NotifyListener listener(address);
  ASSERT_TRUE(listener.bound());
  std::string error;
  ::alarm(10);  // a send that blocks ends the test binary (SIGALRM) instead of hanging it
  for (int i = 0; i < 100000 && error.empty(); ++i) {
    Result<void> sent = sendServiceNotification(address, "STATUS=filling");
    if (!sent) error = sent.errorText();
  }
  ::alarm(0);
  EXPECT_NE(error.find("sendto(): Resource temporarily unavailable"), std::string::npos) << error;
}

struct BadAddressCase {
  std::string name;
  std::string address;
  std::string error;  // a part of the error text
};

class ServiceNotifyBadAddress : public ::testing::TestWithParam<BadAddressCase> {};

TEST_P(ServiceNotifyBadAddress, FailsWithItsReason) {
  Result<void> sent = sendServiceNotification(GetParam().address, "READY=1");
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.errorText().find(GetParam().error), std::string::npos) << sent.errorText();
}

const BadAddressCase kBadAddresses[] = {
    {"empty", "", "unsupported NOTIFY_SOCKET \"\""},
    {"relative path", "run/notify", "unsupported NOTIFY_SOCKET \"run/notify\""},
    {"vsock", "vsock:2:999", "unsupported NOTIFY_SOCKET"},
    {"lone at", "@", "unsupported NOTIFY_SOCKET"},
    {"too long", "/" + std::string(200, 'x'), "is too long"},
    {"no such socket", "/tmp/tolvane-no-such-notify-socket", "sendto(): No such file or directory"},
    {"no such abstract name", "@tolvane-no-such-notify-name", "sendto(): Connection refused"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ServiceNotifyBadAddress, ::testing::ValuesIn(kBadAddresses),
                         [](const auto& info) { return caseName(info.param.name); });

}  // namespace
}  // namespace tolvane
