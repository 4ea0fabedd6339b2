#pragma once
// What the translator runs when the `metrics_address` variable is set: the
// process metrics, the health page's snapshot and the endpoint that serves
// both with the registry. Nothing of it exists while the variable is unset
// (or empty): no listener, no thread.
//
// The health page shows the snapshot the translator's health loop last
// took: block methods are called on the translator's thread only, never on
// the endpoint's.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vantrel/metrics/metrics.h>
#include <vantrel/util/log_helpers.h>

#include "metrics_endpoint.h"
#include "process_metrics.h"

namespace vtr::metrics {

inline constexpr const char* kMetricsAddressVariable = "metrics_address";

struct BlockHealth {
  std::string name;
  std::string type;
  bool healthy = true;
  std::string reason;  // may be empty when not healthy: not known
};

class MetricsService {
 public:
  // Null while the variable is unset or empty; null, with an error line on
  // `log`, when its address is unusable or the endpoint cannot listen there.
  static std::unique_ptr<MetricsService> from_environment(const std::string& version,
                                                          vtlog::LogHandle log);
  // Listens on `address`; throws std::runtime_error.
  MetricsService(const ListenAddress& address, const std::string& version, vtlog::LogHandle log);
  ~MetricsService();

  // A new health snapshot, as the health page and vantrel_block_healthy
  // show it from now on.
  void update_health(const std::vector<BlockHealth>& blocks);
  // Not healthy for a reason of the whole gateway's (no configuration
  // file): no blocks, 503 and the reason.
  void report_not_running(const std::string& reason);
  // The page for the snapshot: 200 when every block is healthy, 503 when
  // one is not, before the first snapshot, or while not running.
  MetricsEndpoint::Page health_page() const;

 private:
  void show_block_health(const std::vector<BlockHealth>& blocks);

  ProcessMetrics process_;
  mutable std::mutex health_mutex_;
  MetricsEndpoint::Page health_;
  // vantrel_block_healthy, by block name; only the health loop's thread
  // changes it.
  std::map<std::string, GaugeHandle> block_healthy_;
  // Last: the endpoint stops before what it serves goes.
  std::unique_ptr<MetricsEndpoint> endpoint_;
};

// The JSON document of a snapshot; `reason`, when not empty, says why the
// gateway as a whole is not healthy.
std::string health_document(const std::vector<BlockHealth>& blocks, bool healthy,
                            const std::string& reason = "");

}  // namespace vtr::metrics
