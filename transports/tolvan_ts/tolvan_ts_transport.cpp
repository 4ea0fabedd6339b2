/*
 * Uploads a payload over a websocket and turns the service's reply into a status. Each address has
 * a Slot that caches one connection, and set takes the slot's turn so that uploads to one address
 * run one at a time. Connecting, sending and receiving run as steps on the connection's worker,
 * each with a deadline, while the calling thread waits. Dropped connections leave their workers in
 * a retired list, which later uploads and the destructor join. A shared interrupt signal ends the
 * waits early, and nothing here lowers it once raised.
 */
#include "tolvan_ts_transport.h"

#include <zeb/client_funcs.h>
#include <zeb/log_helpers.h>
#include <zeb/redaction.h>

#include <cstring>
#include <exception>
#include <utility>

#include "library_pin.h"
#include "task_wait.h"
#include "token_file.h"
#include "tolvan_ts_reply.h"

namespace tolvan_ts {

namespace {

using web::websockets::client::websocket_exception;

// Computed afresh for each wait, so the timeout bounds a step and not the whole upload. With the
// default of 60 seconds, a first upload that waits for a token, connects, sends and receives may
// take up to about 240 seconds.
Clock::time_point deadline_after(int seconds) {
  return Clock::now() + std::chrono::seconds(seconds);
}

std::string redacted(const std::string& text) { return zeb::redact_text(text); }

// The websocket library runs its threads, and this plug-in's code on them,
// for as long as one of its operations is pending: both stay loaded.
void pin_libraries(void* log) {
  // A function's address identifies the library that contains it: this one lies in the plug-in,
  // the scheduler getter in the websocket library. Both pins are attempted even when the first
  // fails.
  const bool plugin = pin_library_of(reinterpret_cast<const void*>(&pin_libraries));
  const bool websocket =
      pin_library_of(reinterpret_cast<const void*>(&pplx::get_ambient_scheduler));
  zeb::log_warn(log,
                "TOLVAN TIMESERIES: connection work still running at shutdown; the plug-in stays "
                "loaded%s",
                plugin && websocket ? "" : " (could not pin every library)");
}

}  // namespace

// The null entry ends the list, since get_schemes hands out only a pointer and no length.
const char* TolvanTsTransport::schemes[] = {"tlts", "tltss", nullptr};

TolvanTsTransport::TolvanTsTransport(int id, void* log)
    : BaseTransport(id), log_(log), interrupt_(std::make_shared<InterruptSignal>()) {}

// The order matters. Raising the interrupt first lets running uploads give up their slots;
// discarding connections then adds their workers to the retired list, which must be complete
// before it is waited on. One deadline covers all three waits, so they share kAbandonedWorkerWait
// instead of each getting it in full. If work still remains, the libraries are pinned so that its
// code is not unloaded under it.
TolvanTsTransport::~TolvanTsTransport() {
  interrupt_->raise();
  const Clock::time_point deadline = Clock::now() + kAbandonedWorkerWait;
  discard_all_connections(deadline);
  const size_t still_running = wait_for_workers(deadline);
  const bool continuations_pending = !ContinuationCount::wait_idle_until(deadline);
  if (still_running > 0 || continuations_pending) pin_libraries(log_);
}

void TolvanTsTransport::discard_all_connections(Clock::time_point deadline) {
  std::map<std::string, std::shared_ptr<Slot>> cache;
  {
    // The map is taken out under the lock and walked without it, so cache_mutex_ is not held while
    // waiting for a busy slot.
    std::lock_guard<std::mutex> lock(cache_mutex_);
    cache.swap(cache_);
  }
  for (auto& [address, slot] : cache) {
    std::unique_lock<std::mutex> lock(slot->mutex);
    // An upload still running ends at once: the transport is interrupted.
    if (!slot->released.wait_until(lock, deadline, [&] { return !slot->busy; })) continue;
    remove_from_map(*slot);
  }
}

size_t TolvanTsTransport::wait_for_workers(Clock::time_point deadline) {
  std::vector<std::shared_ptr<StepWorker>> retired;
  {
    std::lock_guard<std::mutex> lock(retired_mutex_);
    retired.swap(retired_);
  }
  size_t still_running = 0;
  for (const auto& worker : retired) {
    // The deadline is absolute, so a slow worker uses up the time of those after it. The result
    // counts the workers that did not end in time.
    if (!worker->join_until(deadline)) ++still_running;
  }
  // A worker still running holds all it uses; it is let go here.
  return still_running;
}

// Only the interrupt option with the value "1" has an effect; other keys and values, null
// included, are ignored and also give 1.
int TolvanTsTransport::set_option(const char* key, const char* value) {
  if (key != nullptr && value != nullptr && std::strcmp(key, zeb::kInterruptOption) == 0 &&
      std::strcmp(value, "1") == 0) {
    interrupt_->raise();
  }
  return 1;
}

// Runs on normal return and on an exception alike, so a slot cannot stay busy after its upload.
// Clearing busy under the mutex keeps a waiter from missing the change between its test and its
// sleep. Both queued uploads and discard_all_connections may be waiting, hence notify_all.
TolvanTsTransport::Turn::~Turn() {
  std::lock_guard<std::mutex> lock(slot_.mutex);
  slot_.busy = false;
  slot_.released.notify_all();
}

// Returns true with the slot marked busy, which the caller must hand to a Turn at once. The
// interrupt is tested again after the wait because it wins even when the slot is free.
bool TolvanTsTransport::wait_for_turn(Slot& slot) {
  const InterruptSignal::Wake wake(*interrupt_, slot.mutex, slot.released);
  std::unique_lock<std::mutex> lock(slot.mutex);
  slot.released.wait(lock, [&] { return !slot.busy || interrupt_->raised(); });
  if (interrupt_->raised()) return false;
  slot.busy = true;
  return true;
}

const char* TolvanTsTransport::get_transport_name() { return "TOLVAN_TSDB"; }

const char** TolvanTsTransport::get_schemes() { return schemes; }

int TolvanTsTransport::get_supported_methods() { return zeb::kMethodSet; }

int TolvanTsTransport::free_msg(zeb::Msg* msg) {
  delete msg;
  return 1;
}

// No exception leaves this method: whatever is thrown below becomes kUnableToDeliver.
zeb::Status TolvanTsTransport::set(const char* /*ref*/, void* entry, char* data, std::size_t len) {
  if (data == nullptr || len == 0) {
    zeb::log_error(log_, "TOLVAN TIMESERIES: Unable to send: the upload is empty");
    return zeb::kInvalidOption;
  }
  if (interrupt_->raised()) return zeb::kConnectionFailed;
  try {
    // Joins the workers that have ended since, so the retired list does not grow with every
    // dropped connection.
    join_ended_workers();
    const std::shared_ptr<Slot> slot = slot_for(zeb_get_transport_addr(entry));
    if (!wait_for_turn(*slot)) return zeb::kConnectionFailed;
    const Turn turn(*slot);
    try {
      // The turn is declared outside this try block, so the handler below still owns the slot when
      // it drops the connection.
      return upload(*slot, entry, data, len);
    } catch (...) {
      // The connection may be half-way through an exchange: never reuse it.
      remove_from_map(*slot);
      throw;
    }
  } catch (const std::exception& error) {
    zeb::log_error(log_, "TOLVAN TIMESERIES: Upload failed: %s",
                   zeb::redact_exception_message(error.what()).c_str());
  } catch (...) {
    zeb::log_error(log_, "TOLVAN TIMESERIES: Upload failed");
  }
  return zeb::kUnableToDeliver;
}

// A new address gets an empty slot, which stays in the map when its connection is dropped. The
// caller shares ownership, so the slot outlives the swap in discard_all_connections, and
// cache_mutex_ is free during the upload.
std::shared_ptr<TolvanTsTransport::Slot> TolvanTsTransport::slot_for(const std::string& address) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  std::shared_ptr<Slot>& slot = cache_[address];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

zeb::Status TolvanTsTransport::upload(Slot& slot, void* entry, const char* data, std::size_t len) {
  conn_t conn;
  bool reused = false;
  if (get_websocket_conn(slot, entry, &conn, &reused) == 0) return zeb::kConnectionFailed;
  bool timed_out = false;
  zeb::Status status = send_payload(conn, data, len, &timed_out);
  if (status != zeb::kOk) {
    remove_from_map(slot);
    // A connection that the service closed while it lay idle fails the
    // send at once, with nothing sent: connect again and send once more.
    if (!reused || timed_out || interrupt_->raised()) return status;
    zeb::log_debug(log_, "TOLVAN TIMESERIES: connection was closed, connecting again");
    // The slot was just emptied, so this opens a new connection. A second failure is final: a
    // payload is sent at most twice.
    if (get_websocket_conn(slot, entry, &conn, &reused) == 0) return zeb::kConnectionFailed;
    status = send_payload(conn, data, len, &timed_out);
    if (status != zeb::kOk) {
      remove_from_map(slot);
      return status;
    }
  }
  // Once the send has succeeded nothing is sent again, since the service may already have taken
  // the payload even if no reply arrives.
  bool failed = false;
  status = receive_reply(conn, &failed);
  // After a 401 the next upload connects again and so reads a rotated token.
  if (failed || status == zeb::kUnauthorized) remove_from_map(slot);
  return status;
}

// Gives 1 with a connection in out, or 0. A cached connection is returned without looking at the
// entry's options, so changed headers, token file or timeout take effect only at the next connect.
int TolvanTsTransport::get_websocket_conn(Slot& slot, void* entry, conn_t* out, bool* reused) {
  if (slot.conn) {
    *out = *slot.conn;
    *reused = true;
    return 1;
  }
  *reused = false;
  conn_t conn;
  if (create_websocket_conn(entry, &conn) == 0) return 0;
  // The slot's copy and the caller's share the same worker and pending receive.
  slot.conn = conn;
  *out = std::move(conn);
  return 1;
}

// Gives 0 on failure and writes the finished connection to out only at the end; until then out
// carries just the timeout. The cheap checks and the token wait come before any network connection
// is opened.
int TolvanTsTransport::create_websocket_conn(void* entry, conn_t* out) {
  const std::string address = zeb_get_transport_addr(entry);
  const std::optional<PlaneOptions> options = read_plane_options(log_, zeb_get_options(entry));
  if (!options) return 0;
  out->timeout = options->timeout_seconds;

  std::string token;
  if (options->token_file) {
    try {
      token = wait_for_valid_access_token(log_, *options->token_file, deadline_after(out->timeout),
                                          interrupt_.get());
    } catch (const std::exception& error) {
      zeb::log_error(log_, "TOLVAN TIMESERIES: CONNECT ERROR: %s", error.what());
      return 0;
    }
    // An interrupt is a requested stop, so it returns without an error line; the step time-outs
    // below make the same distinction.
    if (token.empty() && interrupt_->raised()) return 0;
    if (token.empty()) {
      zeb::log_error(log_, "TOLVAN TIMESERIES: CONNECT ERROR: no valid token in %s in time",
                     options->token_file->c_str());
      return 0;
    }
    zeb::log_debug(log_, "Found access token");
  }

  websocket_client_config config;
  try {
    config = make_client_config(*options, token);
  } catch (const std::exception& error) {
    zeb::log_error(log_, "TOLVAN TIMESERIES: CONNECT ERROR: invalid proxy_url %s: %s",
                   redacted(options->proxy_url).c_str(),
                   zeb::redact_exception_message(error.what()).c_str());
    return 0;
  }
  web::uri uri;
  try {
    uri = websocket_uri(address);
  } catch (const std::exception& error) {
    zeb::log_error(log_, "TOLVAN TIMESERIES: CONNECT ERROR: invalid address %s: %s",
                   redacted(address).c_str(), zeb::redact_exception_message(error.what()).c_str());
    return 0;
  }
  std::shared_ptr<ConnectTarget> target;
  try {
    // Shared because the connect step may still be using it after a time-out has ended this call.
    target = std::make_shared<ConnectTarget>(make_connect_target(uri, options->proxy_url));
    config.set_ssl_context_callback([watch = target->tls](boost::asio::ssl::context& context) {
      try {
        TlsWatch::attach(watch, context);
      } catch (...) {
        // Without the watch a TLS failure is still reported, in less detail.
      }
    });
  } catch (const std::exception& error) {
    zeb::log_error(log_, "TOLVAN TIMESERIES: CONNECT ERROR: invalid address %s: %s",
                   redacted(address).c_str(), zeb::redact_exception_message(error.what()).c_str());
    return 0;
  }
  zeb::log_debug(log_, "TOLVAN TIMESERIES: connecting to %s%s%s", redacted(uri.to_string()).c_str(),
                 options->proxy_url.empty() ? "" : " through ",
                 redacted(options->proxy_url).c_str());

  conn_t conn;
  conn.timeout = out->timeout;
  try {
    conn.client = make_client(config);
    conn.pending_receive = std::make_shared<PendingReceive>();
    conn.worker = std::make_shared<StepWorker>();
  } catch (const std::exception&) {
    // No worker for the connect: counts as a connect time-out.
    zeb::log_error(log_, "TOLVAN TIMESERIES: CONNECT ERROR: Timed out waiting to connect");
    return 0;
  }
  // An empty result means that the deadline passed or the interrupt was raised, and the step may
  // then still be running on the worker.
  const std::optional<StepResult> result =
      conn.worker->run(connect_step(log_, conn.client, uri, target, interrupt_),
                       deadline_after(conn.timeout), kNotConnected, *interrupt_);
  if (!result && !interrupt_->raised()) {
    zeb::log_error(log_, "TOLVAN TIMESERIES: CONNECT ERROR: Timed out waiting to connect");
    zeb::log_error(log_, "TOLVAN TIMESERIES: cannot connect to %s: %s",
                   target->address_for_log.c_str(),
                   connect_timeout_reason(*target, conn.timeout).c_str());
  }
  if (!result || result->status != kConnected) {
    // This connection never reached a slot, so remove_from_map cannot clean it up; its worker must
    // be retired here.
    close_and_retire(conn, interrupt_);
    bury(conn);
    return 0;
  }
  *out = std::move(conn);
  return 1;
}

// Does nothing on an empty slot, so the handler in set may call it after upload already has. The
// caller must own the slot's turn or, as in discard_all_connections, hold its mutex while it is
// not busy.
void TolvanTsTransport::remove_from_map(Slot& slot) {
  if (!slot.conn) return;
  close_and_retire(*slot.conn, interrupt_);
  bury(*slot.conn);
  slot.conn.reset();
}

zeb::Status TolvanTsTransport::send_payload(const conn_t& conn, const char* data, std::size_t len,
                                            bool* timed_out) {
  websocket_outgoing_message message;
  // Copies the payload, because a step that outlives its deadline must not read the caller's
  // buffer.
  message.set_utf8_message(std::string(data, len));
  const std::optional<StepResult> result =
      conn.worker->run(send_step(log_, conn, std::move(message), interrupt_),
                       deadline_after(conn.timeout), zeb::kUnableToDeliver, *interrupt_);
  *timed_out = !result;
  if (!result && !interrupt_->raised()) {
    zeb::log_error(log_, "TOLVAN TIMESERIES: SEND ERROR: Timed out waiting to send");
  }
  if (!result) return zeb::kUnableToDeliver;
  return result->status == zeb::kOk ? zeb::kOk : zeb::kUnableToDeliver;
}

// failed speaks of the connection, not of the answer. A reply that arrives but maps to kBadRequest
// leaves it false, and upload keeps the connection.
zeb::Status TolvanTsTransport::receive_reply(const conn_t& conn, bool* failed) {
  const std::optional<StepResult> result =
      conn.worker->run(receive_step(log_, conn, interrupt_), deadline_after(conn.timeout),
                       zeb::kUnableToDeliver, *interrupt_);
  *failed = !result || result->status != zeb::kOk || !result->message;
  if (!result && !interrupt_->raised()) {
    zeb::log_error(log_, "TOLVAN TIMESERIES: RECEIVE ERROR: Timed out waiting to receive");
  }
  if (*failed) return zeb::kUnableToDeliver;
  std::string reply;
  try {
    reply = result->message->extract_string().get();
  } catch (const websocket_exception& error) {
    zeb::log_error(log_, "TOLVAN TIMESERIES: Unable to extract message:");
    zeb::log_error(log_, "\tCode: %d", error.error_code().value());
    zeb::log_error(log_, "\tException: %s", error.what());
    return zeb::kInvalidResponse;
  } catch (const std::exception& error) {
    zeb::log_error(log_, "TOLVAN TIMESERIES: Unable to extract message:");
    zeb::log_error(log_, "\tException: %s", error.what());
    return zeb::kInvalidResponse;
  }
  return map_reply(log_, reply);
}

// Keeps the worker reachable after its connection is dropped, so that it can be joined later
// without holding up the upload.
void TolvanTsTransport::bury(const conn_t& conn) {
  if (!conn.worker) return;
  std::lock_guard<std::mutex> lock(retired_mutex_);
  retired_.push_back(conn.worker);
}

void TolvanTsTransport::join_ended_workers() {
  std::lock_guard<std::mutex> lock(retired_mutex_);
  // A deadline of now makes each join a mere check. With A ended and B running, A is joined and
  // the list becomes just B.
  const Clock::time_point now = Clock::now();
  std::vector<std::shared_ptr<StepWorker>> running;
  for (auto& worker : retired_) {
    if (!worker->join_until(now)) running.push_back(std::move(worker));
  }
  retired_.swap(running);
}

}  // namespace tolvan_ts
