/*
 * Connects one MQTT client to its broker and feeds what arrives to the recorded subscribers.
 * libmosquitto's C callbacks carry only a handle, so a process-wide table turns that handle into
 * the handler object, which must be registered there before it can receive an event. From
 * loop_start() on, one thread alternates between mosquitto_loop and a back-off with reconnect, and
 * CONNACK, SUBACK and messages are handled inside that loop call. Other threads wait on two
 * condition variables: one with state_mutex_ for the connection state, one with ack_mutex_ for
 * SUBACKs. Messages without a subscriber can be held, and a change of the subscription table's
 * version triggers another look at them.
 */
#include "mqtt_callback_handler.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <shared_mutex>

#include "mqtt_connect_failure.h"

namespace zebt_mqtt {

namespace {

// Drops of held messages closer together than this are counted and reported together in a later
// warning.
constexpr Millis kHeldDropWarningInterval{1000};

// The handle -> handler table, shared by every transport of the process.
struct CallbackTable {
  std::shared_mutex mutex;
  std::map<mosquitto*, MQTTCallbackHandler*> handlers;
};

// The function-local static is built on first use, and the language makes that thread-safe, so the
// table is ready whichever transport comes first.
CallbackTable& callbacks() {
  static CallbackTable table;
  return table;
}

// The lock covers only the look-up, so callbacks run without it and may register or remove
// handlers. In return, a handler has to outlive every callback that may still be using the
// pointer.
MQTTCallbackHandler* find_handler(mosquitto* mosq) {
  CallbackTable& table = callbacks();
  std::shared_lock<std::shared_mutex> lock(table.mutex);
  const auto found = table.handlers.find(mosq);
  return found != table.handlers.end() ? found->second : nullptr;
}

// printf takes the precision of %.*s as an int. A length of 3000000000 becomes 2147483647 instead
// of turning negative, which would lift the limit altogether.
int clamp_to_int(std::size_t length) {
  return length > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(length);
}

}  // namespace

void add_callback_handler(mosquitto* mosq, MQTTCallbackHandler* handler) {
  CallbackTable& table = callbacks();
  std::unique_lock<std::shared_mutex> lock(table.mutex);
  // Registering a handle again replaces its earlier handler.
  table.handlers[mosq] = handler;
}

// Takes the handle out of the table and gives back its handler, or nullptr if there was none. The
// handler itself is not destroyed; that stays with the caller.
MQTTCallbackHandler* remove_callback(mosquitto* mosq) {
  CallbackTable& table = callbacks();
  std::unique_lock<std::shared_mutex> lock(table.mutex);
  const auto found = table.handlers.find(mosq);
  if (found == table.handlers.end()) {
    return nullptr;
  }
  MQTTCallbackHandler* handler = found->second;
  table.handlers.erase(found);
  return handler;
}

// libmosquitto is C: nothing may unwind through it. Failures inside the
// handlers are caught there; this is the last guard.
template <typename Call>
void guarded(mosquitto* mosq, Call&& call) noexcept {
  try {
    // An event for a handle that is not in the table is ignored without a log line.
    if (MQTTCallbackHandler* handler = find_handler(mosq)) {
      call(*handler);
    }
  } catch (...) {
  }
}

void message_callback(mosquitto* mosq, void* userdata, const mosquitto_message* message) {
  guarded(mosq, [&](MQTTCallbackHandler& handler) {
    handler.msg_rcvd(userdata, message->topic, message);
  });
}

void connect_callback(mosquitto* mosq, void* /*userdata*/, int rc) {
  guarded(mosq, [&](MQTTCallbackHandler& handler) { handler.on_connect(rc); });
}

void disconnect_callback(mosquitto* mosq, void* /*userdata*/, int rc) {
  guarded(mosq, [&](MQTTCallbackHandler& handler) { handler.on_disconnect(rc); });
}

void subscribe_callback(mosquitto* mosq, void* /*userdata*/, int mid, int qos_count,
                        const int* granted_qos) {
  guarded(mosq,
          [&](MQTTCallbackHandler& handler) { handler.on_subscribe(mid, qos_count, granted_qos); });
}

MQTTCallbackHandler::MQTTCallbackHandler(zeb::Transport* transport, mosquitto* mosq, void** log,
                                         bool hold_unmatched, ConnectionTimings timings,
                                         std::string address_for_log)
    : transport_(transport),
      mosq_(mosq),
      log_(log),
      hold_unmatched_(hold_unmatched),
      timings_(timings),
      address_for_log_(std::move(address_for_log)),
      next_backoff_(timings.first_backoff),
      held_(timings.held) {
  matched_.reserve(8);
}

// The thread works on this object's members, so it has to end before they are destroyed.
// Destroying a std::thread that is still joinable would also terminate the process.
MQTTCallbackHandler::~MQTTCallbackHandler() { join(); }

// --- subscriptions -------------------------------------------------------------

bool MQTTCallbackHandler::has_subscription(const char* topic) const {
  return subs_.contains(topic);
}

bool MQTTCallbackHandler::add_subscription(const char* topic, zeb::sub_callback_t cb, void* user) {
  return subs_.add(topic, Subscriber{cb, user});
}

void MQTTCallbackHandler::remove_subscription(const char* topic) { subs_.remove(topic); }

int MQTTCallbackHandler::subscribe_and_wait(const char* topic, int qos) {
  // The lock is held across mosquitto_subscribe, so the SUBACK (handled on
  // the network thread) cannot be seen before its message id is awaited.
  std::unique_lock<std::mutex> lock(ack_mutex_);
  // interrupt() sets the flag before it takes ack_mutex_. It is therefore either seen here, or its
  // notification comes once the wait below has released the mutex.
  if (interrupted_) {
    return kInterrupted;
  }
  int mid = 0;
  const int rc = mosquitto_subscribe(mosq_, &mid, topic, qos);
  if (rc != MOSQ_ERR_SUCCESS) {
    return rc;
  }
  // Several threads may wait at once, each on its own message id. Iterators of a std::map survive
  // insertions and the erasing of other entries, so `awaited` stays valid during the wait.
  auto [awaited, inserted] = awaited_acks_.emplace(mid, std::nullopt);
  (void)inserted;
  ack_changed_.wait_for(lock, timings_.suback_timeout,
                        [&] { return awaited->second.has_value() || !running_ || interrupted_; });
  // An answer that has arrived wins, even when an interrupt came at the same time. Without one, an
  // interrupt gives kInterrupted, and both an elapsed wait and a plain stop() give
  // MOSQ_ERR_TIMEOUT.
  const int result = awaited->second.value_or(interrupted_ ? kInterrupted : MOSQ_ERR_TIMEOUT);
  awaited_acks_.erase(awaited);
  return result;
}

// --- connection ------------------------------------------------------------------

int MQTTCallbackHandler::begin_connect(const std::string& host, int port, int keepalive) {
  begin_attempt();
  // The deadline and the flag are set before the connect call, so the attempt is already being
  // timed when the network thread first looks at it.
  connect_deadline_ = Clock::now() + timings_.connect_timeout;
  awaiting_connack_.store(true, std::memory_order_relaxed);
  // Cleared so that a value left by an earlier call is not taken for the cause of this failure.
  errno = 0;
  const int rc = mosquitto_connect_async(mosq_, host.c_str(), port, keepalive);
  if (rc != MOSQ_ERR_SUCCESS) {
    const int error_number = errno;
    report_connect_failure(connect_failure_reason(rc, error_number, false));
    // Logging may change errno, so the caller gets back the value that belongs to `rc`.
    errno = error_number;
  }
  return rc;
}

void MQTTCallbackHandler::begin_attempt() {
  tcp_established_.store(false, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(state_mutex_);
  attempt_reported_ = false;
}

void MQTTCallbackHandler::report_connect_failure(const std::string& reason) {
  {
    // The waiting thread and the network thread can both find the same attempt failed. Testing and
    // setting the flag under one lock lets whichever comes first write the line, and the lock is
    // released before logging.
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (attempt_reported_) {
      return;
    }
    attempt_reported_ = true;
  }
  zeb::log_error(*log_, "MQTT: cannot connect to %s: %s", address_for_log_.c_str(), reason.c_str());
}

void MQTTCallbackHandler::check_tcp_established() {
  if (!awaiting_connack_.load(std::memory_order_relaxed) ||
      tcp_established_.load(std::memory_order_relaxed)) {
    return;
  }
  const int fd = mosquitto_socket(mosq_);
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // getpeername succeeds only on a connected socket, so it shows when the non-blocking connect has
  // got through. The result decides how a later timeout is worded: no TCP connection, or no answer
  // on it.
  if (fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    tcp_established_.store(true, std::memory_order_relaxed);
  }
}

int MQTTCallbackHandler::loop_start(int qos) {
  // loop_started_ is not cleared when the thread ends, so a handler can run its loop only once,
  // even after join().
  if (mosq_ == nullptr || loop_started_) {
    return MOSQ_ERR_INVAL;
  }
  // Written before the thread is created, which makes it visible there without a lock.
  qos_ = qos;
  loop_started_ = true;
  try {
    net_thread_ = std::thread([this, qos] { net_loop(qos); });
  } catch (const std::exception&) {
    loop_started_ = false;
    return MOSQ_ERR_ERRNO;
  }
  return MOSQ_ERR_SUCCESS;
}

int MQTTCallbackHandler::wait_connected() {
  std::unique_lock<std::mutex> lock(state_mutex_);
  state_changed_.wait_for(lock, timings_.connect_timeout, [this] {
    return state_ == ConnState::kAccepted || first_error_ != 0 || !running_ || interrupted_;
  });
  // Acceptance is tested first, so a retry that got through before this thread woke counts as
  // success even though first_error_ is set.
  if (state_ == ConnState::kAccepted) {
    return MOSQ_ERR_SUCCESS;
  }
  if (first_error_ != 0) {
    return first_error_;
  }
  if (interrupted_) {
    return kInterrupted;
  }
  if (!running_) {
    return MOSQ_ERR_TIMEOUT;
  }
  // report_connect_failure() locks state_mutex_ itself, and a std::mutex must not be locked twice
  // by one thread.
  lock.unlock();
  report_connect_failure(connect_timeout_reason(timings_.connect_timeout, tcp_established_.load()));
  return MOSQ_ERR_TIMEOUT;
}

void MQTTCallbackHandler::interrupt() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    interrupted_ = true;
    state_changed_.notify_all();
  }
  // subscribe_and_wait() holds this mutex from its check of interrupted_ until it waits. Taking it
  // here keeps the notification from falling into that gap, where it would be lost.
  std::lock_guard<std::mutex> lock(ack_mutex_);
  ack_changed_.notify_all();
}

void MQTTCallbackHandler::stop() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Only the first call does the work, so an explicit stop() followed by the destructor is fine.
    if (!running_) {
      return;
    }
    running_ = false;
    state_changed_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(ack_mutex_);
    ack_changed_.notify_all();
  }
  // Wakes a mosquitto_loop in progress, also during a connect attempt.
  mosquitto_disconnect(mosq_);
}

// Must not run on the network thread, and so not in a subscriber, because a thread cannot join
// itself. If the loop was never started, or was joined before, there is nothing to wait for.
void MQTTCallbackHandler::join() {
  stop();
  if (net_thread_.joinable()) {
    net_thread_.join();
  }
}

void MQTTCallbackHandler::net_loop(int qos) {
  (void)qos;  // kept in qos_ for resubscription
  zeb::log_debug(*log_, "MQTT net_loop: Starting loop_forever");
  while (running_) {
    try {
      if (!loop_once()) {
        break;
      }
    } catch (const std::exception& error) {
      // Nothing may end the thread but a stop; the next round tries again.
      zeb::log_error(*log_, "MQTT net_loop: %s", error.what());
    } catch (...) {
      zeb::log_error(*log_, "MQTT net_loop: unknown failure");
    }
  }
  zeb::log_debug(*log_, "MQTT net_loop: Exiting loop_forever");
}

bool MQTTCallbackHandler::loop_once() {
  int rc = mosquitto_loop(mosq_, timings_.loop_wait_ms, 1);
  // Read at once, before any other call can overwrite it.
  const int error_number = errno;
  // stop() disconnects to wake the loop, so a result seen after it is no lost connection and must
  // not lead to a reconnect.
  if (!running_) {
    return false;
  }
  // deliver() also releases held messages, but only when another one arrives. This check serves a
  // new subscription on a quiet connection, after at most about one loop wait. Releasing comes
  // before expiring, so a message that has just found its subscriber is delivered rather than
  // dropped.
  if (!held_.empty()) {
    const std::uint64_t version = subs_.version();
    if (version != held_checked_version_) {
      release_held(version);
    }
    expire_held();
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    check_tcp_established();
    if (!connect_overdue()) {
      return true;
    }
    // The loop itself was fine but the CONNACK is late. Treated as a timeout, it takes the same
    // path as a broken connection.
    rc = MOSQ_ERR_TIMEOUT;
  }
  connection_lost(rc, error_number);
  return reconnect_after_backoff();
}

bool MQTTCallbackHandler::connect_overdue() const {
  return awaiting_connack_.load(std::memory_order_relaxed) && Clock::now() >= connect_deadline_;
}

void MQTTCallbackHandler::connection_lost(int rc, int error_number) {
  awaiting_connack_.store(false, std::memory_order_relaxed);
  ConnState was;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    was = state_;
  }
  // A refused attempt has already been set to kDown and reported by on_connect(), so only an
  // attempt without any answer gets its reason logged here.
  if (was == ConnState::kConnecting) {
    const bool established = tcp_established_.load(std::memory_order_relaxed);
    report_connect_failure(rc == MOSQ_ERR_TIMEOUT
                               ? connect_timeout_reason(timings_.connect_timeout, established)
                               : connect_failure_reason(rc, error_number, established));
  }
  if (was == ConnState::kAccepted) {
    zeb::log_error(
        *log_, "MQTT: Disconnected from broker with return code %d. Attempting to reconnect", rc);
  } else if (ever_accepted_) {
    // A reconnect attempt that did not come through.
    zeb::log_error(*log_, "MQTT: Failed to reconnect. Backing off to retry");
  } else {
    // The first connect failed; whoever waits for it reports that.
    zeb::log_debug(*log_, "MQTT: Connect attempt failed with return code %d", rc);
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = ConnState::kDown;
    note_first_failure(rc);
    state_changed_.notify_all();
  }
  {
    // A SUBACK can no longer come for what was sent on this connection.
    std::lock_guard<std::mutex> lock(ack_mutex_);
    // Only entries without an answer are filled in; a SUBACK that came before the loss keeps its
    // result.
    for (auto& awaited : awaited_acks_) {
      if (!awaited.second) {
        awaited.second = MOSQ_ERR_CONN_LOST;
      }
    }
    ack_changed_.notify_all();
  }
  // These message ids belong to the lost connection. resubscribe() enters new ones after the next
  // accept.
  resubscriptions_.clear();
}

bool MQTTCallbackHandler::reconnect_after_backoff() {
  // Only a connection that stayed up for a while counts as recovered; a
  // broker that accepts and then drops the client keeps the delay growing.
  if (accepted_at_ && Clock::now() - *accepted_at_ >= timings_.stable_after) {
    next_backoff_ = timings_.first_backoff;
  }
  accepted_at_.reset();
  for (;;) {
    const Millis delay = next_backoff_;
    // The limit is tested before doubling, so the longest delay can exceed it. With the defaults
    // the waits run 1, 2, 4 and so on to 1024 s; 1024 is still within 1199, so the next is 2048 s,
    // and there it stays.
    if (next_backoff_ <= timings_.max_doubling) {
      next_backoff_ *= 2;
    }
    if (!backoff_wait(delay)) {
      return false;
    }
    if (interrupted_) {
      continue;  // the owner is stopping: only stop() ends this
    }
    zeb::log_debug(*log_, "MQTT: Attempting to reconnect");
    begin_attempt();
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      // Set before the call so that connection_lost() recognises a failure of this attempt and
      // reports its reason.
      state_ = ConnState::kConnecting;
    }
    connect_deadline_ = Clock::now() + timings_.connect_timeout;
    awaiting_connack_.store(true, std::memory_order_relaxed);
    errno = 0;
    const int rc = mosquitto_reconnect_async(mosq_);
    // Success only means that the attempt is under way. Its outcome shows up in later rounds of
    // loop_once().
    if (rc == MOSQ_ERR_SUCCESS) {
      return true;
    }
    report_connect_failure(connect_failure_reason(rc, errno, false));
    zeb::log_error(*log_, "MQTT: Failed to reconnect. Backing off to retry");
    awaiting_connack_.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = ConnState::kDown;
  }
}

void MQTTCallbackHandler::note_first_failure(int rc) {
  // Keeps the first cause and ignores failures after any accepted connect. Zero stands for "no
  // failure yet", so an rc of 0 is stored as MOSQ_ERR_NO_CONN; otherwise wait_connected() would go
  // on waiting.
  if (!ever_accepted_ && first_error_ == 0) {
    first_error_ = rc != 0 ? rc : MOSQ_ERR_NO_CONN;
  }
}

bool MQTTCallbackHandler::backoff_wait(Millis delay) {
  std::unique_lock<std::mutex> lock(state_mutex_);
  // Only running_ is tested, so the notification sent by interrupt() does not cut the delay short.
  state_changed_.wait_for(lock, delay, [this] { return !running_; });
  return running_;
}

// The try block spans the whole body, so an exception thrown while resubscribing is logged here
// rather than lost without a trace in guarded().
void MQTTCallbackHandler::on_connect(int rc) try {
  awaiting_connack_.store(false, std::memory_order_relaxed);
  if (rc != 0) {
    // Refused. The loop reports the failure next and the back-off follows.
    zeb::log_debug(*log_, "MQTT: The broker refused the connection: %s",
                   mosquitto_connack_string(rc));
    report_connect_failure(connack_refusal_reason(rc));
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = ConnState::kDown;
    note_first_failure(MOSQ_ERR_CONN_REFUSED);
    state_changed_.notify_all();
    return;
  }
  // Read before it is set: the first accept has nothing to restore, while each later one sends the
  // recorded subscriptions again.
  const bool reconnected = ever_accepted_;
  ever_accepted_ = true;
  accepted_at_ = Clock::now();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = ConnState::kAccepted;
    state_changed_.notify_all();
  }
  if (reconnected) {
    zeb::log_debug(*log_, "MQTT: Successfully reconnected to broker");
    resubscribe();
  }
} catch (const std::exception& error) {
  zeb::log_error(*log_, "MQTT: Resubscription failed: %s", error.what());
}

// Ends the SUBACK waits from within the callback. connection_lost() does the same afterwards and
// leaves the entries filled here alone, but loop_once() skips it once stop() was called.
void MQTTCallbackHandler::on_disconnect(int /*rc*/) {
  std::lock_guard<std::mutex> lock(ack_mutex_);
  for (auto& awaited : awaited_acks_) {
    if (!awaited.second) {
      awaited.second = MOSQ_ERR_CONN_LOST;
    }
  }
  ack_changed_.notify_all();
}

// Does not wait for the SUBACKs: it runs on the network thread, which is the one that has to
// receive them. The ids go into resubscriptions_ instead, and on_subscribe() checks them later on
// this same thread, so no lock is needed.
void MQTTCallbackHandler::resubscribe() {
  for (const std::string& topic : subs_.filters()) {
    zeb::log_debug(*log_, "MQTT: Resubscribing to topic \"%s\" with qos: %d", topic.c_str(), qos_);
    int mid = 0;
    if (mosquitto_subscribe(mosq_, &mid, topic.c_str(), qos_) == MOSQ_ERR_SUCCESS) {
      resubscriptions_[mid] = topic;
      zeb::log_debug(*log_, "MQTT: Successfully resubscribed to topic \"%s\"", topic.c_str());
    } else {
      zeb::log_error(*log_, "MQTT: Could not resubscribe to topic \"%s\"", topic.c_str());
    }
  }
}

void MQTTCallbackHandler::on_subscribe(int mid, int qos_count, const int* granted_qos) {
  // Each SUBSCRIBE sent here names one topic, so the first entry is the whole answer. A granted
  // QoS of 1 counts as success, 128 as refused, and an empty list as refused too.
  const bool granted = qos_count >= 1 && granted_qos != nullptr && granted_qos[0] >= 0 &&
                       granted_qos[0] < kSubscriptionRefused;
  const auto resubscription = resubscriptions_.find(mid);
  if (resubscription != resubscriptions_.end()) {
    if (!granted) {
      zeb::log_error(*log_, "MQTT: Could not resubscribe to topic \"%s\"",
                     resubscription->second.c_str());
    }
    resubscriptions_.erase(resubscription);
    return;
  }
  std::lock_guard<std::mutex> lock(ack_mutex_);
  const auto awaited = awaited_acks_.find(mid);
  // No entry means that the waiter has already given up and erased it; the late answer is dropped.
  if (awaited != awaited_acks_.end()) {
    awaited->second = granted ? MOSQ_ERR_SUCCESS : kSubscriptionRefused;
    ack_changed_.notify_all();
  }
}

// --- receiving -------------------------------------------------------------------

int MQTTCallbackHandler::msg_rcvd(void* /*userdata*/, char* topic,
                                  const mosquitto_message* message) {
  const std::size_t length =
      message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0;
  // An empty message may come with a null payload, which must not reach the log's format.
  const char* payload = length > 0 ? static_cast<const char*>(message->payload) : "";
  zeb::log_debug(*log_, "MQTT: Message received from topic \"%s\":\n%.*s", topic,
                 clamp_to_int(length), payload);
  try {
    deliver(topic, payload, length);
  } catch (const std::exception& error) {
    zeb::log_error(*log_, "MQTT: Message from topic \"%s\" dropped: %s", topic, error.what());
  } catch (...) {
    zeb::log_error(*log_, "MQTT: Message from topic \"%s\" dropped", topic);
  }
  return 1;
}

void MQTTCallbackHandler::deliver(const char* topic, const void* payload, std::size_t length) {
  std::uint64_t version = 0;
  bool matched = subs_.match(topic, matched_, &version);
  if (!held_.empty() && version != held_checked_version_) {
    // A subscription was recorded since held messages were last looked at:
    // they go first, so that each topic keeps its order. The version comes
    // from the same look-up as the match, so no recording slips in between.
    release_held(version);
    // Subscribers called by release_held() may have added or removed subscriptions, so the first
    // match can be out of date.
    matched = subs_.match(topic, matched_, &version);
  }
  if (!matched) {
    if (hold_unmatched_) {
      held_.hold(topic, payload, length, Clock::now(),
                 [this](const HeldMessages::Message& dropped) { log_held_drop(dropped); });
      return;
    }
    zeb::log_error(*log_, "MQTT: No callback found for topic \"%s\"", topic);
    return;
  }
  call_subscribers(matched_, topic, payload, length);
}

void MQTTCallbackHandler::call_subscribers(const std::vector<Subscriber>& subscribers,
                                           const char* topic, const void* payload,
                                           std::size_t length) {
  for (const Subscriber& subscriber : subscribers) {
    if (subscriber.callback == nullptr) {
      continue;
    }
    // Each subscriber owns its record and frees it, so each needs a copy of its own. If one
    // allocation fails, only that subscriber misses the message.
    zeb::Msg* record = make_record(payload, length);
    if (record == nullptr) {
      zeb::log_error(*log_, "MQTT: No memory for a message from topic \"%s\"", topic);
      continue;
    }
    try {
      subscriber.callback(nullptr, topic, record, subscriber.user);
    } catch (...) {
      // A subscriber's failure must not unwind through libmosquitto.
      zeb::log_error(*log_, "MQTT: Subscriber of topic \"%s\" failed", topic);
    }
  }
}

zeb::Msg* MQTTCallbackHandler::make_record(const void* payload, std::size_t length) const {
  // The payload comes from malloc and the record from new, so the receiver must use free for the
  // one and delete for the other. The extra byte holds a terminator that the length leaves out:
  // "tick" takes 5 bytes and is passed on with length 4.
  auto* data = static_cast<char*>(std::malloc(length + 1));
  if (data == nullptr) {
    return nullptr;
  }
  if (length > 0) {
    std::memcpy(data, payload, length);
  }
  data[length] = '\0';
  // The nothrow form returns null instead of throwing past `data`, which can then be freed.
  auto* record = new (std::nothrow) zeb::Msg{transport_, nullptr, data, length};
  if (record == nullptr) {
    std::free(data);
  }
  return record;
}

void MQTTCallbackHandler::release_held(std::uint64_t version) {
  // Stored before matching. A subscription recorded during the release gives the table a newer
  // version, so the remaining messages are looked at again.
  held_checked_version_ = version;
  std::vector<Subscriber> subscribers;
  held_.release([&](const HeldMessages::Message& message) {
    if (!subs_.match(message.topic.c_str(), subscribers)) {
      return false;
    }
    call_subscribers(subscribers, message.topic.c_str(), message.payload.data(),
                     message.payload.size());
    return true;
  });
}

void MQTTCallbackHandler::expire_held() {
  held_.expire(Clock::now(), [this](const HeldMessages::Message& message) {
    zeb::log_error(*log_, "MQTT: No callback found for topic \"%s\"", message.topic.c_str());
  });
}

void MQTTCallbackHandler::log_held_drop(const HeldMessages::Message& message) {
  ++drops_since_warning_;
  const Clock::time_point now = Clock::now();
  // After a warning at 0 ms, drops at 300 and 700 ms are only counted, and one at 1200 ms logs a
  // count of 3. The warning is written by a drop, not by a timer.
  if (now - last_drop_warning_ < kHeldDropWarningInterval) {
    return;
  }
  zeb::log_warn(*log_,
                "MQTT: Too many messages waiting for a subscription; dropped %zu, the last from "
                "topic \"%s\"",
                drops_since_warning_, message.topic.c_str());
  last_drop_warning_ = now;
  drops_since_warning_ = 0;
}

}  // namespace zebt_mqtt
