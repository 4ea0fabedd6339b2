// The HTTP side of the metrics endpoint (see metrics_endpoint.h), built as
// the module libvantrel_metrics_http.so.
#include "metrics_endpoint.h"

#include <cpprest/http_listener.h>

#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace vtr::metrics {

namespace {

namespace http = web::http;

constexpr const char* kMetricsPath = "/metrics";
constexpr const char* kHealthPath = "/health";
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kJsonContentType = "application/json";
constexpr const char* kTextContentType = "text/plain; charset=utf-8";
constexpr std::chrono::seconds kRequestTimeout{10};

// A reply whose failure (the peer went away) is observed, as every task's
// must be.
void send_reply(const http::http_request& request, int status, const std::string& body,
                const char* content_type) {
  http::http_response response(static_cast<http::status_code>(status));
  response.set_body(body, content_type);
  if (status == http::status_codes::MethodNotAllowed) response.headers().add("Allow", "GET");
  request.reply(response).then([](const pplx::task<void>& sent) {
    try {
      sent.get();
    } catch (...) {
    }
  });
}

bool carries_large_body(const http::http_request& request) {
  const http::http_headers& headers = request.headers();
  if (headers.has(http::header_names::transfer_encoding)) return true;
  return headers.content_length() > MetricsEndpoint::kMaxBodyBytes;
}

// cpprest's listener serving the pages; the close runs on a thread of its
// own, holding the listener, so that a close that does not end in time
// leaves the stop free to go on.
class HttpServer : public MetricsEndpoint::Server {
 public:
  HttpServer(const ListenAddress& address, MetricsEndpoint::Pages pages, vtlog::LogHandle log)
      : state_(std::make_shared<State>(address, std::move(pages), log)) {
    State* state = state_.get();
    state_->listener.support(
        [state](const http::http_request& request) { state->guarded_serve(request); });
    state_->listener.open().wait();
  }

  ~HttpServer() override {
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    try {
      std::thread([state = state_, closed] {
        try {
          state->listener.close().wait();
        } catch (...) {
        }
        closed->set_value();
      }).detach();
    } catch (...) {
      return;
    }
    if (done.wait_for(MetricsEndpoint::kCloseBound) != std::future_status::ready) {
      vtlog::log_error(state_->log, "Metrics endpoint did not close within %lld s",
                       static_cast<long long>(MetricsEndpoint::kCloseBound.count()));
    }
  }

 private:
  struct State {
    State(const ListenAddress& address, MetricsEndpoint::Pages pages_in, vtlog::LogHandle log_in)
        : pages(std::move(pages_in)), log(log_in), listener(make_listener(address)) {}

    static http::experimental::listener::http_listener make_listener(const ListenAddress& address) {
      http::experimental::listener::http_listener_config config;
      config.set_timeout(kRequestTimeout);
      return http::experimental::listener::http_listener(address.uri(), config);
    }

    void serve(const http::http_request& request) const {
      if (request.method() != http::methods::GET) {
        send_reply(request, http::status_codes::MethodNotAllowed, "only GET is served\n",
                   kTextContentType);
        return;
      }
      if (request.request_uri().to_string().size() > MetricsEndpoint::kMaxTargetBytes) {
        send_reply(request, http::status_codes::RequestUriTooLarge, "request target too long\n",
                   kTextContentType);
        return;
      }
      if (carries_large_body(request)) {
        send_reply(request, http::status_codes::RequestEntityTooLarge, "request too large\n",
                   kTextContentType);
        return;
      }
      const std::string path = request.relative_uri().path();
      if (path == kMetricsPath) {
        send_reply(request, http::status_codes::OK, pages.metrics(), kMetricsContentType);
      } else if (path == kHealthPath) {
        const MetricsEndpoint::Page page = pages.health();
        send_reply(request, page.status, page.body, kJsonContentType);
      } else {
        send_reply(request, http::status_codes::NotFound, "not found\n", kTextContentType);
      }
    }

    void guarded_serve(const http::http_request& request) const noexcept {
      try {
        serve(request);
      } catch (const std::exception& e) {
        vtlog::log_error(log, "Metrics endpoint: request failed: %s", e.what());
        try {
          send_reply(request, http::status_codes::InternalError, "internal error\n",
                     kTextContentType);
        } catch (...) {
        }
      } catch (...) {
        vtlog::log_error(log, "Metrics endpoint: request failed");
      }
    }

    const MetricsEndpoint::Pages pages;
    const vtlog::LogHandle log;
    http::experimental::listener::http_listener listener;
  };

  std::shared_ptr<State> state_;
};

}  // namespace

}  // namespace vtr::metrics

extern "C" vtr::metrics::MetricsEndpoint::Server* vt_start_metrics_http_server(
    const vtr::metrics::ListenAddress& address, const vtr::metrics::MetricsEndpoint::Pages& pages,
    vtlog::LogHandle log, std::string* error) {
  try {
    return new vtr::metrics::HttpServer(address, pages, log);
  } catch (const std::exception& e) {
    *error = e.what();
  } catch (...) {
    *error = "unknown error";
  }
  return nullptr;
}
