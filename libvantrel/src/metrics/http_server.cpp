// The HTTP side of the metrics endpoint (see metrics_endpoint.h), built as
// the module libvantrel_metrics_http.so on libmicrohttpd.
//
// One thread of the library's own (epoll) serves every connection, so a
// client that sends slowly, or not at all, holds a descriptor and a little
// memory, never a thread. The library enforces the limits a scraper never
// comes near: the connection limit per client address (one more is
// accepted and closed at once), twice that for all addresses together
// (further ones wait in the kernel's queue, holding no descriptor of
// ours), kIdleSeconds of silence, and kConnectionMemory for the request
// line and headers of one connection (a larger head is answered 431 and the
// connection closed). Everything else is decided here, on the head alone: a
// body is never read.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "metrics_endpoint.h"
#include "request_checks.h"

namespace vtr::metrics {

namespace {

constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kJsonContentType = "application/json";
constexpr const char* kTextContentType = "text/plain; charset=utf-8";

unsigned long long descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return MetricsEndpoint::kConnectionLimit * 16ULL;
  }
  return limit.rlim_cur;
}

// Marks a request whose head was accepted.
char kHeadSeen;

// Collects what the request's head says about a body.
MHD_Result note_header(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  auto* head = static_cast<RequestHead*>(cls);
  if (key != nullptr) head->add_header(key, value != nullptr ? value : "");
  return MHD_YES;
}

class HttpServer : public MetricsEndpoint::Server {
 public:
  HttpServer(const ListenAddress& address, MetricsEndpoint::Pages pages, vtlog::LogHandle log)
      : pages_(std::move(pages)), log_(log) {
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = htons(static_cast<uint16_t>(address.port));
    if (inet_pton(AF_INET, address.host.c_str(), &socket_address.sin_addr) != 1) {
      throw std::runtime_error("not an IPv4 address: " + address.host);
    }
    const unsigned per_address = connection_limit(descriptor_limit());
    // The library's own lines first, so that none goes to standard error.
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
        &HttpServer::answer, this, MHD_OPTION_EXTERNAL_LOGGER, &HttpServer::note_library_message,
        this, MHD_OPTION_SOCK_ADDR, &socket_address, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        per_address, MHD_OPTION_CONNECTION_LIMIT, 2 * per_address, MHD_OPTION_CONNECTION_TIMEOUT,
        MetricsEndpoint::kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        MetricsEndpoint::kConnectionMemory, MHD_OPTION_END);
    if (daemon_ == nullptr) {
      std::lock_guard<std::mutex> lock(message_mutex_);
      throw std::runtime_error(start_error_.empty() ? "cannot start the HTTP server"
                                                    : start_error_);
    }
    started_ = true;
  }

  // The library's thread is joined: it only ever waits on its descriptors,
  // and a page is made from memory, so this takes as long as one page at
  // most.
  ~HttpServer() override { MHD_stop_daemon(daemon_); }

 private:
  // The library's own lines: what went wrong at the start becomes the
  // error; later ones are a client's doing (a refused connection, a head
  // too large) and would let a client fill the log, so they are dropped.
  static void note_library_message(void* cls, const char* format, va_list arguments) {
    auto* server = static_cast<HttpServer*>(cls);
    if (server->started_) return;
    char text[256];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '.')) {
      message.pop_back();
    }
    std::lock_guard<std::mutex> lock(server->message_mutex_);
    if (server->start_error_.empty()) server->start_error_ = message;
  }

  // Called when the head has come (with *request_state null), and again
  // once the request is complete. A refusal is sent at the first call, so
  // that no body is read, and closes the connection; a page is sent at the
  // second, which keeps the connection for the next request.
  static MHD_Result answer(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char* /*version*/, const char* /*upload_data*/,
                           size_t* upload_data_size, void** request_state) {
    auto* server = static_cast<HttpServer*>(cls);
    try {
      RequestHead head(method, url);
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &note_header, &head);
      const Refusal refusal = head.refusal();
      if (refusal.status != 0)
        return reply(connection, {refusal.status, refusal.text, kTextContentType});
      if (*request_state == nullptr) {
        *request_state = &kHeadSeen;
        return MHD_YES;
      }
      if (*upload_data_size != 0) return MHD_NO;  // a body after all: never read
      return reply(connection, server->page_for(head));
    } catch (const std::exception& e) {
      vtlog::log_error(server->log_, "Metrics endpoint: request failed: %s", e.what());
    } catch (...) {
      vtlog::log_error(server->log_, "Metrics endpoint: request failed");
    }
    try {
      return reply(connection, {500, "internal error\n", kTextContentType});
    } catch (...) {
      return MHD_NO;  // the library closes the connection
    }
  }

  struct Reply {
    int status;
    std::string body;
    const char* content_type;
  };

  Reply page_for(const RequestHead& head) const {
    if (head.path() == kMetricsPath) return {200, pages_.metrics(), kMetricsContentType};
    if (head.path() == kHealthPath) {
      MetricsEndpoint::Page page = pages_.health();
      return {page.status, std::move(page.body), kJsonContentType};
    }
    return {404, "not found\n", kTextContentType};
  }

  // Queues the reply. Anything but a page closes the connection after it:
  // the head may announce a body that is never read.
  static MHD_Result reply(MHD_Connection* connection, const Reply& reply) {
    MHD_Response* response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type);
    if (reply.status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET");
    if (reply.status != 200 && reply.status != 503) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned int>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  const MetricsEndpoint::Pages pages_;
  const vtlog::LogHandle log_;
  std::mutex message_mutex_;
  std::string start_error_;
  std::atomic<bool> started_{false};
  MHD_Daemon* daemon_ = nullptr;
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
