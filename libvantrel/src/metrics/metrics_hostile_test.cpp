// The metrics endpoint of the real gateway against hostile clients, each a
// real client (hostile_clients.py, raw sockets): heads and bodies too large,
// idle connections, methods other than GET, bad Content-Lengths, and a stop
// in the middle of a burst of connections.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "gateway_process.h"
#include "testing/gateway_log.h"

namespace vttest {
namespace {

using testing::HasSubstr;

const std::string kClients =
    std::string(VT_SOURCE_DIR) + "/libvantrel/src/metrics/hostile_clients.py";

// A gateway with one healthy PROBE block and the endpoint on `port`.
GatewayOptions gateway_with_endpoint(int port) {
  GatewayOptions options = probe_gateway(R"({"blocks": {"probe": {"type": "PROBE"}}})");
  options.env["metrics_address"] = "127.0.0.1:" + std::to_string(port);
  return options;
}

// The client script, run like a gateway (its output captured line by line).
GatewayOptions clients(int port, std::vector<std::string> args) {
  GatewayOptions options;
  options.binary = "/usr/bin/python3";
  options.args = {kClients, std::to_string(port)};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.data = DataMode::kMissing;
  return options;
}

TEST(MetricsEndpointHostileClients, EveryCaseOfTheTableIsRefusedOrClosedAndScrapesGoOn) {
  const int port = pick_free_tcp_port();
  GatewayProcess gateway(gateway_with_endpoint(port));
  ASSERT_TRUE(
      wait_for_log(gateway, "info",
                   "Metrics endpoint listening on http://127.0.0.1:" + std::to_string(port) + "/"));
  GatewayProcess table(clients(port, {"table", "--pid", std::to_string(gateway.pid())}));
  // The idle case alone takes up to 15 s.
  const auto status = table.wait_exit(Duration(120000));
  ASSERT_TRUE(status) << table.transcript();
  for (const std::string& line : table.lines()) std::cout << line << "\n";
  EXPECT_TRUE(status->exited_with(0)) << table.transcript();
  EXPECT_EQ(table.count_lines("\"ok\": true"), 9u) << table.transcript();
  EXPECT_EQ(gateway.count_lines("Metrics endpoint"), 1u) << gateway.transcript();

  gateway.signal(SIGTERM);
  const auto stopped = gateway.wait_exit();
  ASSERT_TRUE(stopped) << gateway.transcript();
  EXPECT_TRUE(stopped->exited_with(0)) << gateway.transcript();
}

// SIGTERM while connections keep coming: the blocks stop, then the
// endpoint, and the process ends within 5 s, every time.
TEST(MetricsEndpointHostileClients,
     SigtermDuringABurstOfConnectionsEndsTheProcessWithinFiveSeconds) {
  constexpr int kRuns = 5;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int port = pick_free_tcp_port();
    GatewayProcess gateway(gateway_with_endpoint(port));
    ASSERT_TRUE(wait_for_log(
        gateway, "info",
        "Metrics endpoint listening on http://127.0.0.1:" + std::to_string(port) + "/"));
    GatewayProcess burst(clients(port, {"burst", "2000"}));
    ASSERT_TRUE(burst.wait_for_line("opened 500")) << burst.transcript();

    const auto signalled = std::chrono::steady_clock::now();
    gateway.signal(SIGTERM);
    const auto status = gateway.wait_exit(Duration(5000));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalled);
    ASSERT_TRUE(status) << "still running 5 s after SIGTERM\n" << gateway.transcript();
    EXPECT_TRUE(status->exited_with(0)) << gateway.transcript();
    std::cout << "run " << run << ": exited " << took.count() << " ms after SIGTERM\n";
  }
}

}  // namespace
}  // namespace vttest
