// The metrics endpoint in the real gateway process: off unless asked for,
// loopback by default, an unusable address is an error and the gateway runs
// on, the health page follows the blocks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_process.h"
#include "http_get.h"
#include "testing/gateway_log.h"

namespace vttest {
namespace {

using json = nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

// "<address>:<port>" of every TCP socket the process listens on, the address
// as the kernel shows it (hex, e.g. "0100007F" for 127.0.0.1).
std::vector<std::string> listening_sockets(pid_t pid) {
  // Works in two steps: the process's descriptors give the inodes of its sockets, then the
  // kernel's TCP table is filtered by those inodes. The table covers the whole network namespace,
  // so without the first step other processes' listeners would be counted too. Only IPv4 sockets
  // are in this table.
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fd_dir.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      char target[128] = {};
      const std::string link = fd_dir + "/" + entry->d_name;
      // readlink does not end the text with a zero byte, so the length it returns is what bounds
      // the string. Entries that are not links, such as "." and "..", give -1 and so an empty
      // text.
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      const std::string text(target, n > 0 ? static_cast<size_t>(n) : 0);
      // A socket's link reads like "socket:[12345]", 14 characters: skipping the 8 of the prefix
      // and taking 14 - 9 = 5 leaves "12345" without the closing bracket.
      if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    closedir(dir);
  }
  std::vector<std::string> listening;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The fields are split at white space. The two queue sizes are joined by a colon and so make
    // one field, as do the timer's two parts; reading them as separate fields would shift the
    // inode.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // 0A is the kernel's code for the LISTEN state; connections already accepted have other states
    // and are left out.
    if (state == "0A" && inodes.count(inode) != 0) listening.push_back(local);
  }
  return listening;
}

// Four upper-case digits, as the kernel prints ports in /proc/net/tcp: 9464 becomes "24F8", and 80
// becomes "0050".
std::string hex_port(int port) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", port);
  return text;
}

// A port on 127.0.0.1 that this test listens on.
class TakenPort {
 public:
  // The port is left at 0, so the kernel picks a free one. SOCK_CLOEXEC keeps the socket out of a
  // gateway started while it is held; inherited, it would show up among the gateway's own
  // listening sockets.
  TakenPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { close(fd_); }
  // A copy would close the same descriptor a second time.
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// SIGTERM must lead to an exit with status 0, not to death by the signal. The ASSERT leaves only
// this function, so callers make it their last step.
void stop_cleanly(GatewayProcess& gateway) {
  gateway.signal(SIGTERM);
  const auto status = gateway.wait_exit();
  ASSERT_TRUE(status) << gateway.transcript();
  EXPECT_TRUE(status->exited_with(0)) << gateway.transcript();
}

// Runs the real gateway with one PROBE block whose health the test controls through a flag file:
// the block is unhealthy until flag_'s "healthy" file is written.
class MetricsProcessTest : public testing::Test {
 protected:
  GatewayOptions gateway_options(const std::string& metrics_address) {
    const json block = {
        {"type", "PROBE"},
        {"config",
         {{"healthy_while", flag_.file("healthy")}, {"unhealthy_reason", "waiting for the flag"}}}};
    GatewayOptions options = probe_gateway(json{{"blocks", {{"probe", block}}}}.dump());
    // An empty address leaves the variable out of the options instead of setting it to an empty
    // string.
    if (!metrics_address.empty()) options.env["metrics_address"] = metrics_address;
    // One second between health checks, so that a change of the flag file reaches the page
    // quickly.
    options.env["healthcheck_interval"] = "1";
    return options;
  }

  TempDir flag_;
};

TEST_F(MetricsProcessTest, HealthPageFollowsTheBlocksAndMetricsAreServedOnLoopback) {
  const int port = pick_free_tcp_port();
  GatewayProcess gateway(gateway_options(":" + std::to_string(port)));
  ASSERT_TRUE(
      wait_for_log(gateway, "info",
                   "Metrics endpoint listening on http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(listening_sockets(gateway.pid()),
            std::vector<std::string>{"0100007F:" + hex_port(port)});

  const json unhealthy = {{"healthy", false},
                          {"blocks",
                           {{{"name", "probe"},
                             {"type", "PROBE"},
                             {"healthy", false},
                             {"reason", "waiting for the flag"}}}}};
  // Polled because the page starts as a 503 with no blocks and shows the probe only after the
  // first check. A body that is not JSON gives a discarded value instead of an exception, so it
  // just counts as not yet equal.
  ASSERT_TRUE(wait_until([&] {
    const auto reply = http_get(port, "/health");
    return reply && reply->status == 503 && json::parse(reply->body, nullptr, false) == unhealthy;
  })) << gateway.transcript();

  write_file(flag_.file("healthy"), "");
  // A healthy block has no "reason" member, so the one shown before must be gone.
  const json healthy = {{"healthy", true},
                        {"blocks", {{{"name", "probe"}, {"type", "PROBE"}, {"healthy", true}}}}};
  ASSERT_TRUE(wait_until([&] {
    const auto reply = http_get(port, "/health");
    return reply && reply->status == 200 && json::parse(reply->body, nullptr, false) == healthy;
  })) << gateway.transcript();

  const auto metrics = http_get(port, "/metrics");
  ASSERT_TRUE(metrics);
  // The leading line break pins the match to the start of a line, so that a name within a HELP or
  // TYPE comment does not count as a sample.
  EXPECT_THAT(metrics->body,
              HasSubstr("\nvantrel_build_info{version=\"" VT_PROJECT_VERSION "\"} 1\n"));
  for (const char* name :
       {"process_cpu_seconds_total ", "process_start_time_seconds ", "process_open_fds ",
        "process_resident_memory_bytes ", "vantrel_process_threads ",
        "vantrel_block_healthy{block=\"probe\",type=\"PROBE\"} 1"}) {
    EXPECT_THAT(metrics->body, HasSubstr(std::string("\n") + name)) << metrics->body;
  }
  stop_cleanly(gateway);
}

// No health file, and a 503 page, until the first check after the
// configuration was applied has found every block healthy.
TEST_F(MetricsProcessTest, NotHealthyBeforeTheFirstCheck) {
  // The flag is there from the start, so a 503 can only mean that no check has been made yet.
  write_file(flag_.file("healthy"), "");
  const int port = pick_free_tcp_port();
  GatewayOptions options = gateway_options(":" + std::to_string(port));
  // A longer interval leaves time to look at the page before the first check.
  options.env["healthcheck_interval"] = "5";
  GatewayProcess gateway(options);
  ASSERT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
  EXPECT_FALSE(gateway.read_data_file("isHealthy")) << gateway.transcript();
  const auto before = http_get(port, "/health");
  ASSERT_TRUE(before) << gateway.transcript();
  EXPECT_EQ(before->status, 503);
  EXPECT_EQ(json::parse(before->body, nullptr, false),
            (json{{"healthy", false}, {"blocks", json::array()}}));

  ASSERT_TRUE(gateway.wait_for_data_file("isHealthy")) << gateway.transcript();
  // Read once, without polling: the page must already show the healthy snapshot by the time the
  // health file exists.
  const auto after = http_get(port, "/health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << after->body;
  stop_cleanly(gateway);
}

// A missing configuration file is waited out, never reported healthy.
TEST_F(MetricsProcessTest, WithoutAConfigurationFileNothingIsHealthy) {
  const int port = pick_free_tcp_port();
  GatewayOptions options = gateway_options(":" + std::to_string(port));
  options.config_json.reset();
  options.args = {"-f", "/nonexistent/vantrel/config.json"};
  GatewayProcess gateway(options);
  ASSERT_TRUE(wait_for_log(gateway, "error",
                           "Unable to find config file: \"/nonexistent/vantrel/config.json\", "
                           "waiting for restart"));
  // The reason stands at the top level, as it concerns the gateway and not a block.
  const json expected = {
      {"healthy", false}, {"blocks", json::array()}, {"reason", "no configuration file"}};
  EXPECT_TRUE(wait_until([&] {
    const auto reply = http_get(port, "/health");
    return reply && reply->status == 503 && json::parse(reply->body, nullptr, false) == expected;
  })) << gateway.transcript();
  // Three checks pass (one a second) without a health file.
  EXPECT_FALSE(gateway.wait_for_data_file("isHealthy", Duration(3500))) << gateway.transcript();
  stop_cleanly(gateway);
}

// Waits until the block has run and the chain has started before looking, so that an empty list is
// not just the result of looking too early.
TEST_F(MetricsProcessTest, WithoutTheVariableNothingListens) {
  GatewayProcess gateway(gateway_options(""));
  ASSERT_TRUE(gateway.wait_for_data_file("probe.ran")) << gateway.transcript();
  ASSERT_TRUE(gateway.wait_for_line("Starting block chain")) << gateway.transcript();
  EXPECT_TRUE(listening_sockets(gateway.pid()).empty());
  EXPECT_EQ(gateway.count_lines("Metrics endpoint"), 0u) << gateway.transcript();
  stop_cleanly(gateway);
}

struct UnusableCase {
  const char* name;
  std::string address;  // "<taken>" stands for a port in use
  std::string error;    // the start of the error line's message
};

class UnusableMetricsAddress : public MetricsProcessTest,
                               public testing::WithParamInterface<UnusableCase> {};

// The gateway must become healthy despite the bad address, log one matching error line, and listen
// on nothing.
TEST_P(UnusableMetricsAddress, IsAnErrorLineAndTheGatewayRunsOn) {
  const TakenPort taken_port;
  const int taken = taken_port.port();
  std::string address = GetParam().address;
  std::string error = GetParam().error;
  const std::string marker = "<taken>";
  for (std::string* text : {&address, &error}) {
    const size_t at = text->find(marker);
    if (at != std::string::npos) text->replace(at, marker.size(), std::to_string(taken));
  }
  write_file(flag_.file("healthy"), "");
  GatewayProcess gateway(gateway_options(address));
  ASSERT_TRUE(gateway.wait_for_data_file("isHealthy")) << gateway.transcript();
  // The output is read on its own thread: the line may come after the file.
  const auto error_logged = [&] {
    for (const std::string& line : gateway.lines()) {
      const std::string prefix = "] [vantrel] [error] ";
      const size_t at = line.find(prefix);
      // The expected text must follow the prefix directly, but the line may go on after it, for
      // example with the system's reason.
      if (at != std::string::npos && line.compare(at + prefix.size(), error.size(), error) == 0 &&
          line.find("; no metrics endpoint") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(wait_until(error_logged)) << gateway.transcript();
  EXPECT_TRUE(listening_sockets(gateway.pid()).empty());
  stop_cleanly(gateway);
}

// The first two addresses are turned down when parsed; the third is well formed and fails only
// when the endpoint tries to listen.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableMetricsAddress,
    testing::Values(
        UnusableCase{"Ipv6", "[::1]:9464",
                     "metrics_address \"[::1]:9464\" is not usable: IPv6 addresses cannot be "
                     "served, use an IPv4 address"},
        UnusableCase{"PortOutOfRange", "127.0.0.1:70000",
                     "metrics_address \"127.0.0.1:70000\" is not usable: the port must be a "
                     "number from 1 to 65535"},
        UnusableCase{"PortTaken", "127.0.0.1:<taken>",
                     "Metrics endpoint cannot listen on http://127.0.0.1:<taken>/: "}),
    [](const testing::TestParamInfo<UnusableCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vttest
