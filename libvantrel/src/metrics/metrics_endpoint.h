#pragma once
// The metrics endpoint: an HTTP listener (cpprest's) that serves
//   GET /metrics  the registry in the text exposition format 0.0.4
//   GET /health   the blocks' health as JSON (200 when all are healthy,
//                 503 otherwise)
// and refuses everything else: 404 for another path, 405 for another method,
// 413 for a request that carries a body above kMaxBodyBytes (or a chunked
// one), 414 for a target longer than kMaxTargetBytes. No request header is
// ever logged. Handlers run on the library's threads; they only call the two
// page makers, which must be safe to call from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <vantrel/util/log_helpers.h>

#include "listen_address.h"

namespace vtr::metrics {

class MetricsEndpoint {
 public:
  struct Page {
    int status = 200;
    std::string body;
  };
  struct Pages {
    std::function<std::string()> metrics;  // the exposition text
    std::function<Page()> health;          // the JSON document and its status
  };

  static constexpr size_t kMaxBodyBytes = 1024;
  static constexpr size_t kMaxTargetBytes = 1024;
  // How long the stop waits for the listener to close.
  static constexpr std::chrono::seconds kCloseBound{3};

  // Listens on `address`; throws std::runtime_error when it cannot.
  MetricsEndpoint(const ListenAddress& address, Pages pages, vtlog::LogHandle log);
  // Stops listening, waiting at most kCloseBound.
  ~MetricsEndpoint();

  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vtr::metrics
