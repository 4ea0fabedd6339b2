// The stalling peers stall: connects that never complete, connections that
// never answer, and name look-ups that neither succeed nor fail.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "gateway_process.h"
#include "network_stalls.h"

namespace {

using std::chrono::milliseconds;

// A non-blocking connect to 127.0.0.1:`port`; the caller owns the socket.
int start_connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(static_cast<uint16_t>(port));
  connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
  return fd;
}

// What poll reports for `fd` within `timeout` (0: nothing happened).
short events_within(int fd, short wanted, milliseconds timeout) {
  pollfd entry{fd, wanted, 0};
  return poll(&entry, 1, static_cast<int>(timeout.count())) > 0 ? entry.revents : 0;
}

TEST(NetworkStallsTest, DroppingListenerNeverCompletesAConnect) {
  vttest::DroppingListener dropping;
  const int fd = start_connect(dropping.port());
  EXPECT_EQ(events_within(fd, POLLOUT, milliseconds(500)), 0);
  close(fd);
}

TEST(NetworkStallsTest, SilentListenerCompletesAConnectButNeverAnswers) {
  vttest::SilentListener silent;
  const int fd = start_connect(silent.port());
  ASSERT_EQ(events_within(fd, POLLOUT, milliseconds(5000)), POLLOUT);
  int error = -1;
  socklen_t length = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  EXPECT_EQ(error, 0);
  const char hello[] = "\x16\x03\x01 client hello";
  EXPECT_GT(send(fd, hello, sizeof hello, MSG_NOSIGNAL), 0);
  EXPECT_EQ(events_within(fd, POLLIN, milliseconds(500)), 0);
  close(fd);
}

// Without the silent servers the same look-up fails at once (no one listens
// on those addresses), so a look-up still running shows the stall.
TEST(NetworkStallsTest, LookUpThroughSilentDnsServersHangsInsideTheSandbox) {
  vttest::SilentDnsServers dns;
  vttest::GatewayOptions options;
  options.binary = "/usr/bin/getent";
  options.args = {"hosts", vttest::SilentDnsServers::kUnresolvableHost};
  options.file_binds.push_back({dns.resolv_conf_path(), "/etc/resolv.conf"});
  vttest::GatewayProcess lookup(options);
  EXPECT_FALSE(lookup.wait_exit(milliseconds(1500))) << lookup.transcript();
}

TEST(NetworkStallsTest, BoundFileReplacesTheMachinesFileOnlyInsideTheSandbox) {
  vttest::SilentDnsServers dns;
  const auto machine_file = vttest::read_file("/etc/resolv.conf");
  vttest::GatewayOptions options;
  options.binary = "/bin/cat";
  options.args = {"/etc/resolv.conf"};
  options.file_binds.push_back({dns.resolv_conf_path(), "/etc/resolv.conf"});
  vttest::GatewayProcess cat(options);
  ASSERT_TRUE(cat.wait_exit()) << cat.transcript();
  EXPECT_EQ(cat.lines().at(0), "nameserver " + dns.addresses().at(0));
  EXPECT_EQ(cat.lines().size(), 3u);
  EXPECT_EQ(vttest::read_file("/etc/resolv.conf"), machine_file);
}

}  // namespace
