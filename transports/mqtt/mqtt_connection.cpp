#include "mqtt_connection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <exception>

#include "mqtt_connect_failure.h"

namespace zebt_mqtt {

namespace {

// libmosquitto is C: nothing may unwind through it. Failures inside the
// connection are caught there; this is the last guard. `userdata` is null
// once the connection has left its handle.
template <typename Call>
void with_connection(void* userdata, Call&& call) noexcept {
  try {
    if (userdata != nullptr) {
      call(*static_cast<MqttConnection*>(userdata));
    }
  } catch (...) {
  }
}

// The most packets one round reads before it turns to keep-alive, held
// messages and sending again.
constexpr int kMaxPacketsPerRound = 1024;

// libmosquitto 2.0 makes each received payload a block from calloc of its
// length + 1 bytes, NUL-terminated, and frees it (also when null) right after
// the message callback; with that library a record can take the block over.
bool payload_blocks_can_be_taken() {
  int major = 0;
  int minor = 0;
  int revision = 0;
  mosquitto_lib_version(&major, &minor, &revision);
  return major == 2 && minor == 0;
}

// What subscribe_and_wait returns for a SUBACK.
int suback_outcome(bool granted) {
  if (granted) {
    return MOSQ_ERR_SUCCESS;
  }
  return kSubscriptionRefused;
}

}  // namespace

MqttConnection::MqttConnection(zeb::Transport* transport, mosquitto* mosq, void** log,
                               bool hold_unmatched, ConnectionTimings timings,
                               std::string address_for_log,
                               vtr::metrics::MqttConnectionMetrics metrics,
                               std::shared_ptr<ConnectReport> report)
    : mosq_(mosq),
      log_(log),
      timings_(timings),
      report_(
          report ? std::move(report)
                 : std::make_shared<ConnectReport>(log, std::move(address_for_log), std::string())),
      metrics_(std::move(metrics)),
      delivery_(transport, log, hold_unmatched, timings.held, &metrics_),
      stop_signal_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      backoff_({timings.first_backoff, timings.max_doubling}) {
  attach();
}

MqttConnection::~MqttConnection() {
  join();
  mosquitto_user_data_set(mosq_, nullptr);
}

void MqttConnection::attach() {
  // The network thread runs the loop while callers publish and subscribe.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_user_data_set(mosq_, this);
  mosquitto_message_callback_set(
      mosq_, [](mosquitto*, void* self, const mosquitto_message* message) {
        with_connection(self, [&](MqttConnection& connection) {
          // The message is libmosquitto's own, not constant; it is freed after
          // this call.
          connection.take_message(*const_cast<mosquitto_message*>(message));
        });
      });
  mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
    with_connection(self, [&](MqttConnection& connection) { connection.on_connect(rc); });
  });
  mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int /*rc*/) {
    with_connection(self, [&](MqttConnection& connection) { connection.on_disconnect(); });
  });
  mosquitto_subscribe_callback_set(
      mosq_, [](mosquitto*, void* self, int mid, int qos_count, const int* granted_qos) {
        with_connection(self, [&](MqttConnection& connection) {
          connection.on_subscribe(mid, qos_count, granted_qos);
        });
      });
}

int MqttConnection::msg_rcvd(void* /*userdata*/, char* topic, const mosquitto_message* message) {
  delivery_.receive(topic, *message);
  return 1;
}

void MqttConnection::take_message(mosquitto_message& message) {
  static const bool takeable = payload_blocks_can_be_taken();
  ++round_messages_;
  round_acknowledged_ = round_acknowledged_ || message.qos > 0;
  if (takeable) {
    delivery_.receive_taking_payload(message.topic, message);
  } else {
    delivery_.receive(message.topic, message);
  }
}

// --- subscribing -----------------------------------------------------------------

int MqttConnection::subscribe_and_wait(const char* topic, int qos) {
  // The lock is held across mosquitto_subscribe, so the SUBACK (handled on
  // the network thread) cannot be seen before its message id is awaited.
  std::unique_lock<std::mutex> lock(ack_mutex_);
  if (interrupted_) {
    return kInterrupted;
  }
  int mid = 0;
  const int rc = mosquitto_subscribe(mosq_, &mid, topic, qos);
  if (rc != MOSQ_ERR_SUCCESS) {
    return rc;
  }
  auto [awaited, inserted] = awaited_acks_.emplace(mid, std::nullopt);
  (void)inserted;
  ack_changed_.wait_for(lock, timings_.suback_timeout,
                        [&] { return awaited->second.has_value() || !running_ || interrupted_; });
  int result = MOSQ_ERR_TIMEOUT;
  if (awaited->second) {
    result = *awaited->second;
  } else if (interrupted_) {
    result = kInterrupted;
  }
  awaited_acks_.erase(awaited);
  return result;
}

void MqttConnection::on_subscribe(int mid, int qos_count, const int* granted_qos) {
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
  if (awaited != awaited_acks_.end()) {
    awaited->second = suback_outcome(granted);
    ack_changed_.notify_all();
  }
}

void MqttConnection::fail_awaited_acks() {
  std::lock_guard<std::mutex> lock(ack_mutex_);
  for (auto& awaited : awaited_acks_) {
    if (!awaited.second) {
      awaited.second = MOSQ_ERR_CONN_LOST;
    }
  }
  ack_changed_.notify_all();
}

void MqttConnection::resubscribe() {
  for (const std::string& topic : delivery_.filters()) {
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

// --- connecting --------------------------------------------------------------------

int MqttConnection::begin_connect(const std::string& host, int port, int keepalive) {
  begin_attempt();
  errno = 0;
  const int rc = mosquitto_connect_async(mosq_, host.c_str(), port, keepalive);
  if (rc != MOSQ_ERR_SUCCESS) {
    const int error_number = errno;
    report_connect_failure(connect_failure_reason(rc, error_number, false));
    errno = error_number;
  }
  return rc;
}

void MqttConnection::begin_attempt() {
  tcp_established_.store(false, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    attempt_reported_ = false;
  }
  connect_deadline_ = Clock::now() + timings_.connect_timeout;
  awaiting_connack_.store(true, std::memory_order_relaxed);
}

void MqttConnection::report_connect_failure(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (attempt_reported_) {
      return;
    }
    attempt_reported_ = true;
  }
  report_->attempt_failed(reason);
}

void MqttConnection::check_tcp_established() {
  if (!awaiting_connack_.load(std::memory_order_relaxed) ||
      tcp_established_.load(std::memory_order_relaxed)) {
    return;
  }
  const int fd = mosquitto_socket(mosq_);
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    tcp_established_.store(true, std::memory_order_relaxed);
  }
}

bool MqttConnection::connect_overdue() const {
  return awaiting_connack_.load(std::memory_order_relaxed) && Clock::now() >= connect_deadline_;
}

int MqttConnection::wait_connected() {
  std::unique_lock<std::mutex> lock(state_mutex_);
  state_changed_.wait_for(lock, timings_.connect_timeout, [this] {
    return state_ == ConnState::kAccepted || first_error_ != 0 || !running_ || interrupted_;
  });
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
  lock.unlock();
  report_connect_failure(connect_timeout_reason(timings_.connect_timeout, tcp_established_.load()));
  return MOSQ_ERR_TIMEOUT;
}

void MqttConnection::on_connect(int rc) try {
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
  const bool reconnected = ever_accepted_;
  ever_accepted_ = true;
  session_up_ = true;
  accepted_at_ = Clock::now();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = ConnState::kAccepted;
    state_changed_.notify_all();
  }
  metrics_.set_connected(true);
  report_->accepted();
  if (reconnected) {
    metrics_.reconnected();
    zeb::log_debug(*log_, "MQTT: Successfully reconnected to broker");
    resubscribe();
  }
} catch (const std::exception& error) {
  zeb::log_error(*log_, "MQTT: Resubscription failed: %s", error.what());
}

void MqttConnection::on_disconnect() {
  session_up_ = false;
  metrics_.set_connected(false);
  fail_awaited_acks();
}

void MqttConnection::note_first_failure(int rc) {
  if (!ever_accepted_ && first_error_ == 0) {
    first_error_ = rc != 0 ? rc : MOSQ_ERR_NO_CONN;
  }
}

// --- the network thread ------------------------------------------------------------

int MqttConnection::loop_start(int qos) {
  if (mosq_ == nullptr || loop_started_) {
    return MOSQ_ERR_INVAL;
  }
  qos_ = qos;  // for resubscription
  loop_started_ = true;
  try {
    net_thread_ = std::thread([this] { net_loop(); });
  } catch (const std::exception&) {
    loop_started_ = false;
    return MOSQ_ERR_ERRNO;
  }
  return MOSQ_ERR_SUCCESS;
}

void MqttConnection::net_loop() {
  pthread_setname_np(pthread_self(), "vt-mqtt");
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

bool MqttConnection::loop_once() {
  round_messages_ = 0;
  round_acknowledged_ = false;
  // Waits for the socket (or a packet to send) and reads one packet.
  int rc = mosquitto_loop(mosq_, timings_.loop_wait_ms, 1);
  int error_number = errno;
  bool emptied = true;
  if (rc == MOSQ_ERR_SUCCESS && round_messages_ > 0 && session_up_ && running_) {
    rc = read_waiting_packets(&error_number, &emptied);
  }
  if (!running_) {
    return false;
  }
  delivery_.tend_held();
  if (rc == MOSQ_ERR_SUCCESS) {
    check_tcp_established();
    if (!connect_overdue()) {
      pause_after_busy_round(emptied);
      return true;
    }
    rc = MOSQ_ERR_TIMEOUT;
  } else if (rc == MOSQ_ERR_KEEPALIVE && awaiting_connack_.load(std::memory_order_relaxed)) {
    // The keep-alive and the CONNACK wait have the same length: on a busy
    // machine libmosquitto's keep-alive may give up on a connect first. It
    // is the same fault, the connect timed out.
    check_tcp_established();
    rc = MOSQ_ERR_TIMEOUT;
  }
  connection_lost(rc, error_number);
  return reconnect_after_backoff();
}

int MqttConnection::read_waiting_packets(int* error_number, bool* emptied) {
  *emptied = false;
  for (int packet = 0; packet < kMaxPacketsPerRound && running_; ++packet) {
    // libmosquitto reads one packet per call here and reports an empty socket
    // (also under TLS) by success with errno EAGAIN.
    errno = 0;
    const int rc = mosquitto_loop_read(mosq_, 1);
    const int read_errno = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
      *error_number = read_errno;
      return rc;
    }
    if (read_errno == EAGAIN || read_errno == EWOULDBLOCK || !session_up_) {
      *emptied = true;
      break;
    }
  }
  if (!mosquitto_want_write(mosq_)) {
    return MOSQ_ERR_SUCCESS;
  }
  errno = 0;
  const int rc = mosquitto_loop_write(mosq_, 1);
  *error_number = errno;
  return rc;
}

void MqttConnection::pause_after_busy_round(bool emptied) {
  // Acknowledged messages come no faster than they are acknowledged: a pause
  // would only slow their sender down.
  if (round_messages_ == 0 || !emptied || round_acknowledged_ ||
      timings_.coalesce_wait <= Micros::zero() || !stop_signal_.is_open()) {
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timings_.coalesce_wait);
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.coalesce_wait - seconds);
  const timespec wait{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
  pollfd stop_signal{stop_signal_.get(), POLLIN, 0};
  // A signal cutting the pause short only shortens it.
  ppoll(&stop_signal, 1, &wait, nullptr);
}

void MqttConnection::connection_lost(int rc, int error_number) {
  session_up_ = false;
  metrics_.set_connected(false);
  awaiting_connack_.store(false, std::memory_order_relaxed);
  ConnState was;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    was = state_;
  }
  log_connection_lost(was, rc, error_number);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = ConnState::kDown;
    note_first_failure(rc);
    state_changed_.notify_all();
  }
  fail_awaited_acks();
  resubscriptions_.clear();
}

void MqttConnection::log_connection_lost(ConnState was, int rc, int error_number) {
  if (was == ConnState::kConnecting) {
    const bool established = tcp_established_.load(std::memory_order_relaxed);
    report_connect_failure(rc == MOSQ_ERR_TIMEOUT
                               ? connect_timeout_reason(timings_.connect_timeout, established)
                               : connect_failure_reason(rc, error_number, established));
  }
  if (was == ConnState::kAccepted) {
    report_->lost();
    zeb::log_error(
        *log_, "MQTT: Disconnected from broker with return code %d. Attempting to reconnect", rc);
  } else if (ever_accepted_) {
    // A reconnect attempt that did not come through; the report above says
    // so at error when due.
    zeb::log_debug(*log_, "MQTT: Failed to reconnect. Backing off to retry");
  } else {
    // The first connect failed; whoever waits for it reports that.
    zeb::log_debug(*log_, "MQTT: Connect attempt failed with return code %d", rc);
  }
}

bool MqttConnection::reconnect_after_backoff() {
  // Only a connection that stayed up for a while counts as recovered; a
  // broker that accepts and then drops the client keeps the delay growing.
  if (accepted_at_ && Clock::now() - *accepted_at_ >= timings_.stable_after) {
    backoff_.reset();
  }
  accepted_at_.reset();
  for (;;) {
    if (!backoff_wait(backoff_.fail())) {
      return false;
    }
    if (interrupted_) {
      continue;  // the owner is stopping: only stop() ends this
    }
    int error_number = 0;
    const int rc = begin_reconnect(&error_number);
    if (rc == MOSQ_ERR_SUCCESS) {
      return true;
    }
    report_connect_failure(connect_failure_reason(rc, error_number, false));
    zeb::log_debug(*log_, "MQTT: Failed to reconnect. Backing off to retry");
    awaiting_connack_.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = ConnState::kDown;
  }
}

int MqttConnection::begin_reconnect(int* error_number) {
  zeb::log_debug(*log_, "MQTT: Attempting to reconnect");
  begin_attempt();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = ConnState::kConnecting;
  }
  errno = 0;
  const int rc = mosquitto_reconnect_async(mosq_);
  *error_number = errno;
  return rc;
}

bool MqttConnection::backoff_wait(Millis delay) {
  std::unique_lock<std::mutex> lock(state_mutex_);
  state_changed_.wait_for(lock, delay, [this] { return !running_; });
  return running_;
}

// --- stopping ------------------------------------------------------------------------

void MqttConnection::interrupt() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    interrupted_ = true;
    state_changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(ack_mutex_);
  ack_changed_.notify_all();
}

void MqttConnection::stop() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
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
  if (stop_signal_.is_open()) {
    const std::uint64_t one = 1;
    stop_signal_.write_all(&one, sizeof one);
  }
  // Wakes a mosquitto_loop in progress, also during a connect attempt.
  mosquitto_disconnect(mosq_);
}

void MqttConnection::join() {
  stop();
  if (net_thread_.joinable()) {
    net_thread_.join();
  }
}

}  // namespace zebt_mqtt
