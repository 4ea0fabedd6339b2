/*
 * Runs a Prometheus process under GatewayProcess and reads single numbers back through its HTTP
 * API. The constructor writes the configuration once, then tries ports until start_on sees the
 * server ready, so a finished object has a process and a port that answered. Both waiting methods
 * end in query_value, which turns a failed request or an unexpected answer into nullopt, so the
 * poll simply tries again.
 */
#include "prometheus_server.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "gateway_process.h"
#include "http_get.h"

namespace vttest {

namespace {

// pick_free_tcp_port releases its port before Prometheus binds it, so another process can take it
// in between; a new attempt picks another port.
constexpr int kStartAttempts = 3;

// Prometheus refuses a scrape timeout longer than the interval and its default timeout is 10s, so
// a short interval needs the timeout set as well. Targets a:1 and b:2 become ['a:1', 'b:2'].
std::string configuration(const PrometheusOptions& options) {
  const std::string interval = std::to_string(options.scrape_interval.count()) + "ms";
  std::string targets;
  for (const std::string& target : options.targets) {
    if (!targets.empty()) targets += ", ";
    targets += "'" + target + "'";
  }
  return "global:\n  scrape_interval: " + interval + "\n  scrape_timeout: " + interval +
         "\nscrape_configs:\n  - job_name: gateway\n    static_configs:\n      - targets: [" +
         targets + "]\n";
}

}  // namespace

PrometheusServer::PrometheusServer(PrometheusOptions options) : options_(std::move(options)) {
  write_file(config_dir_.file("prometheus.yml"), configuration(options_));
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (start_on(pick_free_tcp_port())) return;
  }
  throw std::runtime_error("Prometheus did not start:\n" + log());
}

PrometheusServer::~PrometheusServer() = default;

bool PrometheusServer::start_on(int port) {
  GatewayOptions options;
  options.binary = kPrometheusBinary;
  options.args = {"--config.file=" + config_dir_.file("prometheus.yml"),
                  "--web.listen-address=127.0.0.1:" + std::to_string(port),
                  "--storage.tsdb.path=/data/tsdb", "--log.level=warn"};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.data_size = "256m";
  // A retry replaces the earlier attempt's process here, so log() shows the last attempt only.
  process_ = std::make_unique<GatewayProcess>(options);
  port_ = port;
  const bool ready = wait_until([&] {
    // An exited process ends the wait at once instead of using up the timeout; the check after the
    // wait turns that into a failure.
    if (!process_->running()) return true;
    const auto reply = http_get(port, "/-/ready", Duration(1000));
    return reply && reply->status == 200;
  });
  return ready && process_->running();
}

std::string PrometheusServer::log() const { return process_ ? process_->transcript() : ""; }

std::optional<double> PrometheusServer::query_value(const std::string& promql) const {
  const auto reply = http_get(port_, "/api/v1/query?query=" + url_encode(promql), Duration(5000));
  if (!reply || reply->status != 200) return std::nullopt;
  const nlohmann::json answer = nlohmann::json::parse(reply->body, nullptr, false);
  if (!answer.is_object() || answer.value("status", "") != "success") return std::nullopt;
  const nlohmann::json& result = answer["data"]["result"];
  if (!result.is_array() || result.size() != 1) return std::nullopt;
  const nlohmann::json& value = result[0]["value"];
  // A sample is a pair of timestamp and value, with the value as a string such as "3" or "NaN".
  if (!value.is_array() || value.size() != 2 || !value[1].is_string()) return std::nullopt;
  try {
    return std::stod(value[1].get<std::string>());
  } catch (const std::logic_error&) {
    return std::nullopt;
  }
}

bool PrometheusServer::wait_for_value(const std::string& promql,
                                      const std::function<bool(double)>& accept,
                                      Duration timeout) const {
  return wait_until(
      [&] {
        const std::optional<double> value = query_value(promql);
        return value && accept(*value);
      },
      timeout, Duration(200));
}

bool PrometheusServer::wait_for_targets_up(Duration timeout) const {
  // A target adds 1 to sum(up) when its last scrape worked and 0 otherwise, so three targets must
  // give exactly 3.
  const double targets = static_cast<double>(options_.targets.size());
  return wait_for_value(
      "sum(up)", [targets](double up) { return up == targets; }, timeout);
}

}  // namespace vttest
