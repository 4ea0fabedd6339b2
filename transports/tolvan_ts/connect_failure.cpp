/*
 * Turns a failed or timed-out websocket connect into a short reason for people to read. A
 * TlsWatch, attached to the TLS context before the handshake, is filled by OpenSSL's info callback
 * with the handshake's progress and its first alert. After a failure, connect_failure_reason goes
 * from the most specific evidence to the least: the recorded alert, the exception text, the
 * handshake state, and last a TCP connect of its own. connect_timeout_reason relies on the watch
 * alone and does no network work.
 */
#include "connect_failure.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <posix/file_handle.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zeb/redaction.h>
#include <zeb/url.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "library_pin.h"
#include "transport/connect_error_text.h"

namespace tolvan_ts {

namespace {

// Bounds the wait for the probe's TCP connect only; the name lookup before it is not covered.
constexpr int kProbeMillis = 1000;

// The TLS context's slot for its watch (a heap-held shared_ptr, freed with
// the context).
int watch_index() {
  // OpenSSL keeps the free function below for the rest of the process, so
  // the code that holds it must stay loaded as long.
  static const bool pinned = pin_library_of(reinterpret_cast<const void*>(&watch_index));
  (void)pinned;
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* slot, CRYPTO_EX_DATA*, int, long, void*) {
        // OpenSSL also runs this for a context that never got a watch; the slot is then null and
        // the delete does nothing.
        delete static_cast<std::shared_ptr<TlsWatch>*>(slot);
      });
  return index;
}

const char* socket_error_reason(int error_number) {
  const char* reason = zeb::connect_error_reason(error_number);
  return reason != nullptr ? reason : std::strerror(error_number);
}

// Waits for a non-blocking connect; its errno, or ETIMEDOUT, or EINTR when
// interrupted.
int wait_for_connect(int fd, const InterruptSignal& interrupt) {
  pollfd fds[2] = {{fd, POLLOUT, 0}, {interrupt.wake_fd(), POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeMillis);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Time left is measured against a fixed deadline, so signals do not prolong the wait: one
    // after 300 ms leaves at most 700. Stopping at 0 also keeps a negative timeout, which means
    // forever, away from poll.
    if (left.count() <= 0) return ETIMEDOUT;
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0) return errno;
    // Looked at before the socket, so an interrupt wins when both are ready.
    if (fds[1].revents != 0) return EINTR;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
}

// Why a TCP connection to host:port cannot be made; empty when it can.
std::string probe_tcp(const std::string& host, int port, const InterruptSignal& interrupt) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) return std::string("name not resolved (") + gai_strerror(resolved) + ")";
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  const nimbrel::FileHandle socket_fd(
      ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket_fd.is_open()) return std::strerror(errno);
  int error = 0;
  if (connect(socket_fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    // EINPROGRESS is the normal start of a non-blocking connect; other errors are final at once.
    error = errno == EINPROGRESS ? wait_for_connect(socket_fd.get(), interrupt) : errno;
  }
  if (error == 0) return "";
  if (error == ETIMEDOUT) return "timed out: the TCP connect did not complete";
  return socket_error_reason(error);
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

bool TlsWatch::handshake_started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

bool TlsWatch::handshake_done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

std::string TlsWatch::problem() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problem_;
}

void TlsWatch::attach(const std::shared_ptr<TlsWatch>& watch, boost::asio::ssl::context& context) {
  SSL_CTX* native = context.native_handle();
  // The heap copy of the shared_ptr keeps the watch alive as long as the context. Attach one watch
  // per context, since setting the slot again does not free the earlier copy.
  auto* slot = new std::shared_ptr<TlsWatch>(watch);
  if (SSL_CTX_set_ex_data(native, watch_index(), slot) != 1) {
    delete slot;
    return;
  }
  SSL_CTX_set_info_callback(native, &TlsWatch::on_info);
}

void TlsWatch::on_info(const SSL* ssl, int where, int value) {
  auto* slot = static_cast<std::shared_ptr<TlsWatch>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), watch_index()));
  if (slot == nullptr || !*slot) return;
  TlsWatch& watch = **slot;
  std::lock_guard<std::mutex> lock(watch.mutex_);
  if ((where & SSL_CB_HANDSHAKE_START) != 0) watch.started_ = true;
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) watch.done_ = true;
  // Only the first alert is kept, so later ones cannot overwrite the cause.
  if ((where & SSL_CB_ALERT) == 0 || !watch.problem_.empty()) return;
  const long verified = SSL_get_verify_result(ssl);
  // An alert this side writes after a failed certificate check is worded by the verify result,
  // which says more than the alert. Otherwise the alert's own text is used: value 552 is 2 * 256 +
  // 40, a fatal "handshake failure".
  if ((where & SSL_CB_WRITE) != 0 && verified != X509_V_OK) {
    watch.problem_ =
        std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
  } else if ((where & SSL_CB_WRITE) != 0) {
    watch.problem_ = std::string("alert sent: ") + SSL_alert_desc_string_long(value);
  } else {
    watch.problem_ = std::string("alert from the service: ") + SSL_alert_desc_string_long(value);
  }
}

ConnectTarget make_connect_target(const web::uri& address, const std::string& proxy) {
  ConnectTarget target;
  target.address_for_log = zeb::redact_text(address.to_string());
  target.secure = address.scheme() == "wss";
  const web::uri through = proxy.empty() ? address : web::uri(proxy);
  target.through_proxy = !proxy.empty();
  // With a proxy the TCP connection goes to the proxy, so that is what gets probed. Without an
  // explicit port, wss and https give 443 and other schemes 80.
  target.probe_host = through.host();
  target.probe_port = through.port() > 0                                         ? through.port()
                      : through.scheme() == "wss" || through.scheme() == "https" ? 443
                                                                                 : 80;
  return target;
}

std::string connect_failure_reason(const ConnectTarget& target,
                                   const web::websockets::client::websocket_exception& error,
                                   const InterruptSignal& interrupt) {
  const std::string what = zeb::redact_exception_message(error.what());
  // A secure target must carry its watch in tls by now, as it is used without a null check.
  if (target.secure) {
    const std::string problem = target.tls->problem();
    if (!problem.empty()) return "TLS: " + problem;
  }
  if (contains(what, "Invalid HTTP status")) {
    return "the service refused the websocket handshake (HTTP status other than 101)";
  }
  if (target.secure && target.tls->handshake_started() && !target.tls->handshake_done()) {
    return "TLS: handshake failed (" + what + ")";
  }
  // Reached when nothing above explains the failure. This can block for the name lookup plus up to
  // a second. An empty result means TCP works, so the connection must have failed later.
  const std::string reason = probe_tcp(target.probe_host, target.probe_port, interrupt);
  if (!reason.empty()) return target.through_proxy ? "proxy: " + reason : reason;
  return "the connection ended during the handshake (" + what + ")";
}

std::string connect_timeout_reason(const ConnectTarget& target, int seconds) {
  const std::string after = "timed out after " + std::to_string(seconds) + " s: ";
  if (target.secure && target.tls->handshake_started()) {
    return after + (target.tls->handshake_done() ? "no answer to the websocket handshake"
                                                 : "no answer to the TLS handshake");
  }
  if (target.secure) return after + "no TCP connection";
  // A plain connection has no watch, so the two cases cannot be told apart.
  return after + "no TCP connection or no answer to the websocket handshake";
}

}  // namespace tolvan_ts
