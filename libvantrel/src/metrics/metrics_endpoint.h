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
//
// The HTTP side lives in a module of its own, libvantrel_metrics_http.so
// beside libvantrel.so (http_server.cpp), loaded only when an endpoint is
// made: a gateway without one never loads the HTTP library or starts its
// threads. The module stays loaded once loaded (the library's threads may
// outlive a listener).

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

  // What the module serves with: stops listening when destroyed, waiting
  // at most kCloseBound.
  class Server {
   public:
    virtual ~Server() = default;
  };

  // Loads the module and listens on `address`; throws std::runtime_error
  // when it cannot.
  MetricsEndpoint(const ListenAddress& address, Pages pages, vtlog::LogHandle log);
  ~MetricsEndpoint();

  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

 private:
  std::unique_ptr<Server> server_;
};

// The module's entry: a server listening on `address`, or null with the
// reason in *error. Never throws.
using StartHttpServer = MetricsEndpoint::Server* (*)(const ListenAddress& address,
                                                     const MetricsEndpoint::Pages& pages,
                                                     vtlog::LogHandle log, std::string* error);
inline constexpr const char* kHttpModuleName = "libvantrel_metrics_http.so";
inline constexpr const char* kHttpModuleEntry = "vt_start_metrics_http_server";

}  // namespace vtr::metrics
