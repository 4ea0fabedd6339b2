#pragma once
// What the translator runs when the `metrics_address` variable is set: the
// process metrics, the health page's snapshot and the endpoint that serves
// both with the registry. Nothing of it exists while the variable is unset
// (or empty): no listener, no thread.
//
// The health page shows the snapshot the translator's health loop last
// took: block methods are called on the translator's thread only, never on
// the endpoint's.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

  // A new health snapshot, as the health page shows it from now on.
  void update_health(const std::vector<BlockHealth>& blocks);
  // The page for the snapshot: 200 when every block is healthy, 503 when
  // one is not or before the first snapshot.
  MetricsEndpoint::Page health_page() const;

 private:
  ProcessMetrics process_;
  mutable std::mutex health_mutex_;
  MetricsEndpoint::Page health_;
  // Last: the endpoint stops before what it serves goes.
  std::unique_ptr<MetricsEndpoint> endpoint_;
};

// The JSON document of a snapshot.
std::string health_document(const std::vector<BlockHealth>& blocks, bool healthy);

}  // namespace vtr::metrics
