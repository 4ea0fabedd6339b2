#pragma once
// One websocket connection to the time-series service: its handshake
// configuration, its address, and the steps its worker runs.

#include <cpprest/ws_client.h>
#include <zeb/wire_contract.h>

#include <memory>
#include <optional>
#include <string>

#include "connect_failure.h"
#include "step_worker.h"
#include "tolvan_ts_options.h"

namespace tolvan_ts {

using web::websockets::client::websocket_client;
using web::websockets::client::websocket_client_config;
using web::websockets::client::websocket_outgoing_message;

// Results of the connect step. The send and receive steps end with
// zeb::kOk or zeb::kUnableToDeliver.
enum ConnectOutcome : int {
  kNotConnected = 0,
  kConnected = 1,
};

// The fixed "Origin" of every handshake.
constexpr const char* kOrigin = "http://localhost";

// The receive of the reply to the upload in progress. It is asked for before
// the upload is sent: the library drops a message that arrives while no
// receive is pending once the connection has closed, so a service that
// answers and closes at once would otherwise lose its reply. Used only on
// the connection's worker thread.
struct PendingReceive {
  std::optional<pplx::task<web::websockets::client::websocket_incoming_message>> task;
};

// One cached connection: the time-out of each wait on it, the client and the
// worker that runs its steps. Copies share the client and the worker.
struct conn_t {
  int timeout = kDefaultTimeoutSeconds;
  std::shared_ptr<websocket_client> client;
  std::shared_ptr<StepWorker> worker;
  std::shared_ptr<PendingReceive> pending_receive;
};

// The client configuration: the proxy and the handshake headers, in this
// order (a later one replaces an earlier one of the same name, compared
// without regard to case): the caller headers, "Authorization" ("bearer " +
// token, only with a non-empty token), "Tolvan-Zone-Id", "Origin".
// Throws web::uri_exception or std::invalid_argument for a proxy that the
// client cannot use.
websocket_client_config make_client_config(const PlaneOptions& options, const std::string& token);

// The websocket address of a transport address: scheme "tlts" becomes "ws",
// "tltss" becomes "wss", everything else stays. Throws Url::parse_error,
// Url::build_error, web::uri_exception or std::invalid_argument (an address
// the client cannot use, such as one with user information).
web::uri websocket_uri(const std::string& transport_addr);

// A client released on a thread of its own: its destructor waits for the
// library's connection thread, which a stuck handshake keeps for seconds.
// The release counts as pending work of the library (ContinuationCount).
std::shared_ptr<websocket_client> make_client(const websocket_client_config& config);

using SharedInterrupt = std::shared_ptr<const InterruptSignal>;

// The steps. Each logs its own failure through `log` and holds what it
// uses, so it may outlive the caller. Each ends at once, without a log line,
// when `interrupt` is raised. A failed connect also logs "TOLVAN TIMESERIES:
// cannot connect to <address>: <reason>".
StepWorker::Step connect_step(void* log, std::shared_ptr<websocket_client> client, web::uri address,
                              std::shared_ptr<const ConnectTarget> target,
                              SharedInterrupt interrupt);
// The send step first asks for the reply's receive, which the receive step
// then waits for.
StepWorker::Step send_step(void* log, const conn_t& conn, websocket_outgoing_message message,
                           SharedInterrupt interrupt);
StepWorker::Step receive_step(void* log, const conn_t& conn, SharedInterrupt interrupt);

// Starts closing the connection's client (a pending step then ends with an
// error) and retires its worker, which waits for the close and for a receive
// still pending, unless `interrupt` is raised first; their outcome is
// observed either way. Never throws.
void close_and_retire(const conn_t& conn, SharedInterrupt interrupt);

}  // namespace tolvan_ts
