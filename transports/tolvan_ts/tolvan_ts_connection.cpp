#include "tolvan_ts_connection.h"

#include <zeb/log_helpers.h>
#include <zeb/redaction.h>
#include <zeb/url.h>

#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>
#include <websocketpp/uri.hpp>

#include "task_wait.h"

namespace tolvan_ts {

namespace {

using web::websockets::client::websocket_exception;
using web::websockets::client::websocket_incoming_message;

void log_websocket_error(void* log, const char* headline, const websocket_exception& error) {
  zeb::log_error(log, "%s", headline);
  zeb::log_error(log, "\tCode: %d", error.error_code().value());
  zeb::log_error(log, "\tException: %s", zeb::redact_exception_message(error.what()).c_str());
}

void log_other_error(void* log, const char* headline, const char* what) {
  zeb::log_error(log, "%s", headline);
  zeb::log_error(log, "\tException: %s", zeb::redact_exception_message(what).c_str());
}

// The outcome of a send or receive step that failed.
StepResult failed_step() { return StepResult{zeb::kUnableToDeliver, std::nullopt}; }

// Logs the failure being handled under `headline`; call only from a catch
// block.
void log_step_failure(void* log, const char* headline) {
  try {
    throw;
  } catch (const websocket_exception& error) {
    log_websocket_error(log, headline, error);
  } catch (const std::exception& error) {
    log_other_error(log, headline, error.what());
  } catch (...) {
    log_other_error(log, headline, "unknown failure");
  }
}

}  // namespace

websocket_client_config make_client_config(const PlaneOptions& options, const std::string& token) {
  websocket_client_config config;
  if (!options.proxy_url.empty()) {
    // The library hands the proxy to its websocket layer, which refuses what
    // it cannot parse only after the connect has started; a client failed
    // that way ended the process when it was destroyed. Refuse it here.
    if (!websocketpp::uri(options.proxy_url).get_valid()) {
      throw std::invalid_argument("not a proxy address the websocket client can use");
    }
    config.set_proxy(web::web_proxy(web::uri(options.proxy_url)));
  }
  // The header collection compares names without regard to case: setting a
  // name again replaces the value and keeps the name as first written.
  web::http::http_headers& headers = config.headers();
  for (const auto& [name, value] : options.headers) headers[name] = value;
  if (!token.empty()) headers["Authorization"] = "bearer " + token;
  if (options.zone_id) headers["Tolvan-Zone-Id"] = *options.zone_id;
  headers["Origin"] = kOrigin;
  return config;
}

web::uri websocket_uri(const std::string& transport_addr) {
  Url url(transport_addr);
  if (url.scheme() == "tlts") {
    url.scheme("ws");
  } else if (url.scheme() == "tltss") {
    url.scheme("wss");
  }
  const std::string text = url.url();
  if (!websocketpp::uri(text).get_valid()) {
    throw std::invalid_argument("not an address the websocket client can use");
  }
  return web::uri(text);
}

std::shared_ptr<websocket_client> make_client(const websocket_client_config& config) {
  return std::shared_ptr<websocket_client>(new websocket_client(config),
                                           [](websocket_client* client) {
                                             ContinuationCount::started();
                                             try {
                                               std::thread([client] {
                                                 delete client;
                                                 ContinuationCount::finished();
                                               }).detach();
                                             } catch (...) {
                                               delete client;  // no thread: released here
                                               ContinuationCount::finished();
                                             }
                                           });
}

void log_cannot_connect(void* log, const ConnectTarget& target, const std::string& reason) {
  zeb::log_error(log, "TOLVAN TIMESERIES: cannot connect to %s: %s", target.address_for_log.c_str(),
                 reason.c_str());
}

StepWorker::Step connect_step(void* log, std::shared_ptr<websocket_client> client, web::uri address,
                              std::shared_ptr<const ConnectTarget> target,
                              SharedInterrupt interrupt) {
  return [log, client = std::move(client), address = std::move(address), target = std::move(target),
          interrupt = std::move(interrupt)]() -> StepResult {
    try {
      const pplx::task<void> connecting = client->connect(address);
      if (!wait_for_task(connecting, *interrupt)) return StepResult{kNotConnected, std::nullopt};
      connecting.get();
      return StepResult{kConnected, std::nullopt};
    } catch (const websocket_exception& error) {
      log_websocket_error(log, "TOLVAN TIMESERIES: CONNECT ERROR:", error);
      try {
        const std::string reason = connect_failure_reason(*target, error, *interrupt);
        if (!interrupt->raised()) log_cannot_connect(log, *target, reason);
      } catch (const std::exception&) {
      }
    } catch (const std::exception& error) {
      log_other_error(log, "TOLVAN TIMESERIES: CONNECT ERROR:", error.what());
      log_cannot_connect(log, *target, zeb::redact_exception_message(error.what()));
    } catch (...) {
      log_other_error(log, "TOLVAN TIMESERIES: CONNECT ERROR:", "unknown failure");
      log_cannot_connect(log, *target, "unknown failure");
    }
    return StepResult{kNotConnected, std::nullopt};
  };
}

StepWorker::Step send_step(void* log, const conn_t& conn, websocket_outgoing_message message,
                           SharedInterrupt interrupt) {
  return [log, client = conn.client, pending = conn.pending_receive, message = std::move(message),
          interrupt = std::move(interrupt)]() mutable -> StepResult {
    try {
      pending->task = client->receive();
      const pplx::task<void> sending = client->send(message);
      if (!wait_for_task(sending, *interrupt)) return failed_step();
      sending.get();
      return StepResult{zeb::kOk, std::nullopt};
    } catch (...) {
      log_step_failure(log, "TOLVAN TIMESERIES: Unable to send:");
    }
    return failed_step();
  };
}

StepWorker::Step receive_step(void* log, const conn_t& conn, SharedInterrupt interrupt) {
  return [log, client = conn.client, pending = conn.pending_receive,
          interrupt = std::move(interrupt)]() -> StepResult {
    try {
      pplx::task<websocket_incoming_message> receiving =
          pending->task ? std::move(*pending->task) : client->receive();
      pending->task.reset();
      if (!wait_for_task(receiving, *interrupt)) return failed_step();
      websocket_incoming_message message = receiving.get();
      return StepResult{zeb::kOk, std::move(message)};
    } catch (...) {
      log_step_failure(log, "TOLVAN TIMESERIES: Unable to receive:");
    }
    return failed_step();
  };
}

namespace {

// Waits for a task unless interrupted first, dropping its outcome (which
// the wake-up observes).
template <typename Task>
void observe(Task& task, const InterruptSignal& interrupt) {
  try {
    wait_for_task(task, interrupt);
  } catch (...) {
  }
}

}  // namespace

void close_and_retire(const conn_t& conn, SharedInterrupt interrupt) {
  if (!conn.worker) return;
  try {
    // Once interrupted the step has ended already: the worker closes, so the
    // caller does not wait behind the library (a close waits for a send in
    // progress to be framed).
    const bool close_on_worker = interrupt->raised();
    std::optional<pplx::task<void>> closing;
    if (conn.client && !close_on_worker) closing = conn.client->close();
    conn.worker->retire([closing, client = close_on_worker ? conn.client : nullptr,
                         pending = conn.pending_receive,
                         interrupt = std::move(interrupt)]() mutable {
      if (client) closing = client->close();
      if (closing) observe(*closing, *interrupt);
      if (pending && pending->task) {
        observe(*pending->task, *interrupt);
        pending->task.reset();
      }
    });
  } catch (...) {
    // A close that cannot even start leaves the worker to end with its step.
    try {
      conn.worker->retire();
    } catch (...) {
    }
  }
}

}  // namespace tolvan_ts
