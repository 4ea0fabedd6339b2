#pragma once
// Why a connection to the time-series service failed, in words a user can
// act on. The websocket library reports most failures of the connection
// itself as one "Underlying Transport Error": what went wrong is found by a
// short TCP probe of the same address, and, for TLS, by watching the
// handshake through the client's TLS context.

#include <cpprest/ws_client.h>

#include <memory>
#include <mutex>
#include <string>

#include "interrupt_signal.h"

namespace tolvan_ts {

// What the TLS handshake of one connection showed. Filled on the library's
// threads; read after the connect has ended.
class TlsWatch {
 public:
  bool handshake_started() const;
  bool handshake_done() const;
  // The certificate verification error or the TLS alert; empty when none.
  std::string problem() const;

  // Hooks the watch into a TLS context of the client (its context callback).
  static void attach(const std::shared_ptr<TlsWatch>& watch, boost::asio::ssl::context& context);

 private:
  static void on_info(const SSL* ssl, int where, int value);

  mutable std::mutex mutex_;
  bool started_ = false;
  bool done_ = false;
  std::string problem_;
};

// Where a connection goes and what to say when it fails.
struct ConnectTarget {
  std::string address_for_log;  // the websocket address, user information masked
  std::string probe_host;       // the host the TCP connection goes to (the proxy's, if any)
  int probe_port = 0;
  bool through_proxy = false;
  bool secure = false;
  std::shared_ptr<TlsWatch> tls = std::make_shared<TlsWatch>();
};

// The target of a connection to `address`, through `proxy` when not empty.
ConnectTarget make_connect_target(const web::uri& address, const std::string& proxy);

// The reason for a connect that ended with `error`. May probe the target
// over TCP for up to a second, ending early when `interrupt` is raised.
std::string connect_failure_reason(const ConnectTarget& target,
                                   const web::websockets::client::websocket_exception& error,
                                   const InterruptSignal& interrupt);
// The reason for a connect that did not end within `seconds`.
std::string connect_timeout_reason(const ConnectTarget& target, int seconds);

}  // namespace tolvan_ts
