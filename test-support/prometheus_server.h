// A real Prometheus server for tests: runs Debian's /usr/bin/prometheus on a
// free loopback port with a generated configuration that scrapes the given
// targets every `scrape_interval`, and answers instant queries through its
// HTTP API.
//
// Link the CMake target vt_test_support and include "prometheus_server.h".
//
//   vttest::PrometheusServer prometheus({"127.0.0.1:9464"});  // throws on failure
//   ASSERT_TRUE(prometheus.wait_for_value("vantrel_uploaded_bytes_total",
//                                         [](double v) { return v > 0; }));
//
// It runs through the whole-process harness (gateway_process.h), so it gets
// a private mount namespace whose "/data" tmpfs holds its time-series
// database, and dies with the test. It is ready when "/-/ready" answers 200.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace vttest {

class GatewayProcess;

inline constexpr const char* kPrometheusBinary = "/usr/bin/prometheus";
inline constexpr const char* kPromtoolBinary = "/usr/bin/promtool";

struct PrometheusOptions {
  // "host:port" of each target, scraped at "/metrics".
  std::vector<std::string> targets;
  Duration scrape_interval{1000};
};

class PrometheusServer {
 public:
  explicit PrometheusServer(PrometheusOptions options);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  int port() const { return port_; }
  // What the server logged.
  std::string log() const;

  // The value of an instant query that gives one sample; nullopt when it
  // gives none (or several), or the query fails.
  std::optional<double> query_value(const std::string& promql) const;
  // Waits until query_value(promql) gives a value that `accept` takes.
  bool wait_for_value(const std::string& promql, const std::function<bool(double)>& accept,
                      Duration timeout = kDefaultTimeout) const;
  // Waits until every target's last scrape succeeded ("up" is 1). The server
  // opens its storage and scrapes only after that: on a loaded machine,
  // under a sanitizer, its first good scrape can take far longer than a test
  // step.
  bool wait_for_targets_up(Duration timeout = std::chrono::seconds(60)) const;

 private:
  bool start_on(int port);

  PrometheusOptions options_;
  TempDir config_dir_;
  int port_ = 0;
  std::unique_ptr<GatewayProcess> process_;
};

}  // namespace vttest
