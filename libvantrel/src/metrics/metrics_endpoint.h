#pragma once
// The metrics endpoint: an HTTP server (libmicrohttpd's) that serves
//   GET /metrics  the registry in the text exposition format 0.0.4
//   GET /health   the blocks' health as JSON (200 when all are healthy,
//                 503 otherwise)
// and refuses everything else (request_checks.h): 404 for another path, 405
// (with "Allow: GET") for another method, 400 for a bad Content-Length, 413
// at once for a request that announces a body (none is ever read), 414 for
// a target longer than kMaxTargetBytes, 431 for a head that does not fit in
// kConnectionMemory. No request header is ever logged. Pages are made on
// the library's one thread; they only call the two page makers, which must
// be safe to call from any thread.
//
// Limits against clients that never finish: at most kConnectionLimit
// connections from one client address (one more is accepted and closed at
// once) and twice that from all, each closed after kIdleSeconds without
// progress. The limit stays far below the process's
// descriptor limit (connection_limit), so that the endpoint never takes
// what the blocks need.
//
// The HTTP side lives in a module of its own, libvantrel_metrics_http.so
// beside libvantrel.so (http_server.cpp), loaded only when an endpoint is
// made: a gateway without one never loads the HTTP library or starts its
// thread. The module stays loaded once loaded.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <vantrel/util/log_helpers.h>

#include "listen_address.h"
#include "request_checks.h"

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

  // At most this many connections, and at most 1/16 of the process's
  // descriptor limit (connection_limit).
  static constexpr unsigned kConnectionLimit = 64;
  static constexpr unsigned kIdleSeconds = 10;
  // Memory for one connection's request line and headers.
  static constexpr size_t kConnectionMemory = 8 * 1024;

  // What the module serves with: stops listening when destroyed, closing
  // every connection; that takes no longer than making one page.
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

// The connection limit under a descriptor limit of `descriptors`: at most
// kConnectionLimit and 1/16 of the descriptors, at least 1.
inline unsigned connection_limit(unsigned long long descriptors) {
  const unsigned long long share = descriptors / 16;
  if (share >= MetricsEndpoint::kConnectionLimit) return MetricsEndpoint::kConnectionLimit;
  return share > 0 ? static_cast<unsigned>(share) : 1;
}

// The module's entry: a server listening on `address`, or null with the
// reason in *error. Never throws.
using StartHttpServer = MetricsEndpoint::Server* (*)(const ListenAddress& address,
                                                     const MetricsEndpoint::Pages& pages,
                                                     vtlog::LogHandle log, std::string* error);
inline constexpr const char* kHttpModuleName = "libvantrel_metrics_http.so";
inline constexpr const char* kHttpModuleEntry = "vt_start_metrics_http_server";

}  // namespace vtr::metrics
