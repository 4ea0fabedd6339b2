/*
 * Turns the blocks' health into an HTTP page and a set of gauges, and runs the endpoint that
 * serves them. from_environment() decides whether a service exists at all. After that,
 * update_health() or report_not_running() replaces the stored page, and the endpoint's thread
 * picks it up through health_page(). The stored page is the only state the two threads share here,
 * guarded by health_mutex_. Metrics are rendered from the registry at each request instead.
 */
#include "metrics_service.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <vantrel/metrics/gateway_metrics.h>
#include <vantrel/metrics/metrics.h>

namespace vtr::metrics {

namespace {

constexpr int kHealthyStatus = 200;
constexpr int kUnhealthyStatus = 503;

// Makes an unset variable and an empty one the same to the caller.
std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string health_document(const std::vector<BlockHealth>& blocks, bool healthy,
                            const std::string& reason) {
  nlohmann::json document = {{"healthy", healthy}, {"blocks", nlohmann::json::array()}};
  if (!reason.empty()) document["reason"] = reason;
  for (const BlockHealth& block : blocks) {
    nlohmann::json entry = {{"name", block.name}, {"type", block.type}, {"healthy", block.healthy}};
    // A reason left over on a healthy block is dropped.
    if (!block.healthy && !block.reason.empty()) entry["reason"] = block.reason;
    document["blocks"].push_back(std::move(entry));
  }
  // Names are the configuration's; bytes that are not UTF-8 must not fail it.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Problems with the address end in an error line and a null result, not an exception, so the
// gateway can run on without metrics.
std::unique_ptr<MetricsService> MetricsService::from_environment(const std::string& version,
                                                                 vtlog::LogHandle log) {
  const std::string text = environment_value(kMetricsAddressVariable);
  if (text.empty()) return nullptr;
  std::string problem;
  const std::optional<ListenAddress> address = parse_listen_address(text, &problem);
  if (!address) {
    vtlog::log_error(log, "%s \"%s\" is not usable: %s; no metrics endpoint",
                     kMetricsAddressVariable, text.c_str(), problem.c_str());
    return nullptr;
  }
  try {
    auto service = std::make_unique<MetricsService>(*address, version, log);
    vtlog::log_info(log, "Metrics endpoint listening on %s", address->uri().c_str());
    return service;
  } catch (const std::exception& e) {
    vtlog::log_error(log, "Metrics endpoint cannot listen on %s: %s; no metrics endpoint",
                     address->uri().c_str(), e.what());
  }
  return nullptr;
}

// The page starts as 503 with no blocks, so a request before the first check is not told that all
// is well. The endpoint is made last because it may call both page makers as soon as it listens.
MetricsService::MetricsService(const ListenAddress& address, const std::string& version,
                               vtlog::LogHandle log)
    : process_(version), health_{kUnhealthyStatus, health_document({}, false)} {
  Registry::instance().set_log(log);
  MetricsEndpoint::Pages pages;
  pages.metrics = [] { return Registry::instance().render(); };
  pages.health = [this] { return health_page(); };
  endpoint_ = std::make_unique<MetricsEndpoint>(address, std::move(pages), log);
}

MetricsService::~MetricsService() = default;

// An empty list counts as healthy, since all_of is true for it. The page is built before the lock
// is taken, so a request waits only for a move.
void MetricsService::update_health(const std::vector<BlockHealth>& blocks) {
  const bool healthy = std::all_of(blocks.begin(), blocks.end(),
                                   [](const BlockHealth& block) { return block.healthy; });
  MetricsEndpoint::Page page{healthy ? kHealthyStatus : kUnhealthyStatus,
                             health_document(blocks, healthy)};
  show_block_health(blocks);
  std::lock_guard<std::mutex> lock(health_mutex_);
  health_ = std::move(page);
}

void MetricsService::report_not_running(const std::string& reason) {
  MetricsEndpoint::Page page{kUnhealthyStatus, health_document({}, false, reason)};
  show_block_health({});
  std::lock_guard<std::mutex> lock(health_mutex_);
  health_ = std::move(page);
}

// Builds the new map from the old one. With a and b shown and b and c given, b keeps its gauge, c
// gets a new one, and a stays behind in the old map, to go when that is replaced.
void MetricsService::show_block_health(const std::vector<BlockHealth>& blocks) {
  std::map<std::string, GaugeHandle> shown;
  for (const BlockHealth& block : blocks) {
    auto found = block_healthy_.find(block.name);
    GaugeHandle gauge =
        found != block_healthy_.end()
            ? std::move(found->second)
            : Registry::instance().gauge(kBlockHealthy, block_labels(block.name, block.type));
    gauge.set(block.healthy ? 1 : 0);
    shown.emplace(block.name, std::move(gauge));
  }
  // The blocks no longer there take their series with them.
  block_healthy_ = std::move(shown);
}

MetricsEndpoint::Page MetricsService::health_page() const {
  // The copy is made under the lock, so status and body come from the same snapshot.
  std::lock_guard<std::mutex> lock(health_mutex_);
  return health_;
}

}  // namespace vtr::metrics
