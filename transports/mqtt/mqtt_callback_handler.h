#pragma once
// One broker connection at work: its subscriptions, its network thread (which
// receives messages and calls the subscribers), the wait for the broker's
// answers (CONNACK, SUBACK), and reconnection with back-off.

#include <mosquitto.h>
#include <zeb/log_helpers.h>
#include <zeb/zeb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_subscriptions.h"

namespace zebt_mqtt {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Time limits of one connection. The defaults are the production values;
// tests shorten some of them.
struct ConnectionTimings {
  Millis connect_timeout{5000};  // from a connect attempt to the broker's CONNACK
  Millis suback_timeout{5000};   // from SUBSCRIBE to the broker's SUBACK
  Millis first_backoff{1000};    // the wait before the first reconnect attempt
  Millis max_doubling{1199000};  // the wait doubles while it is at most this
  Millis stable_after{10000};    // an accepted connection this old resets the back-off
  int loop_wait_ms = 1000;       // the longest wait inside one mosquitto_loop call
  HeldMessages::Limits held;     // messages kept until their subscription is recorded
};

// Outcome codes beyond libmosquitto's own (which are all below 100).
inline constexpr int kSubscriptionRefused = 128;  // SUBACK 0x80
inline constexpr int kInterrupted = 129;          // the owner is stopping

class MQTTCallbackHandler {
 public:
  // `transport` becomes the owner named in every record delivered; `log`
  // points at the transport's logger handle. `hold_unmatched`: keep messages
  // that match no subscription (a persistent session) instead of dropping
  // them. `address_for_log`: the broker's address, user information masked,
  // as the connect failure lines name it.
  MQTTCallbackHandler(zeb::Transport* transport, mosquitto* mosq, void** log, bool hold_unmatched,
                      ConnectionTimings timings = {}, std::string address_for_log = {});
  // Stops the network thread and joins it.
  ~MQTTCallbackHandler();
  MQTTCallbackHandler(const MQTTCallbackHandler&) = delete;
  MQTTCallbackHandler& operator=(const MQTTCallbackHandler&) = delete;

  // --- subscriptions (any thread) ---------------------------------------------
  bool has_subscription(const char* topic) const;
  // Records the subscriber; false when the topic is recorded already.
  bool add_subscription(const char* topic, zeb::sub_callback_t cb, void* user);
  void remove_subscription(const char* topic);
  // Sends SUBSCRIBE and waits for the broker's SUBACK: 0 granted,
  // kSubscriptionRefused, MOSQ_ERR_TIMEOUT, MOSQ_ERR_CONN_LOST, kInterrupted
  // (nothing is sent once interrupted), or the error of mosquitto_subscribe.
  int subscribe_and_wait(const char* topic, int qos);

  // --- connection (the creating thread) ---------------------------------------
  // Starts the first, non-blocking connect; libmosquitto's result. Each
  // connect attempt that fails logs once "MQTT: cannot connect to <address>:
  // <reason>".
  int begin_connect(const std::string& host, int port, int keepalive);
  // Starts the network thread: 0, 3 (already started), 14 (no thread).
  int loop_start(int qos);
  // Waits until the broker has accepted the first connect: 0, or why not
  // (a CONNACK refusal code, a loop error, MOSQ_ERR_TIMEOUT, kInterrupted).
  int wait_connected();
  // The owner is stopping: the waits for CONNACK and SUBACK end at once and
  // no further reconnect attempt starts, while the network thread goes on
  // delivering what arrives until stop(). Any thread; never blocks for long.
  void interrupt();
  // Asks the network thread to end (also from a back-off or a connect
  // attempt) without waiting for it.
  void stop();
  // stop(), then waits for the network thread to end.
  void join();

  // --- libmosquitto callbacks (network thread) --------------------------------
  int msg_rcvd(void* userdata, char* topic, const mosquitto_message* message);
  void on_connect(int rc);
  void on_disconnect(int rc);
  void on_subscribe(int mid, int qos_count, const int* granted_qos);

  mosquitto* handle() const { return mosq_; }

 private:
  enum class ConnState { kConnecting, kAccepted, kDown };

  void net_loop(int qos);
  // One round of the network loop; false when the thread is to end.
  bool loop_once();
  // After a failed loop: logs, backs off and starts the next connect attempt.
  // False when the thread is to end.
  bool reconnect_after_backoff();
  // Waits `delay` unless stopped first; false when stopped.
  bool backoff_wait(Millis delay);
  // `error_number`: the errno that came with `rc`.
  void connection_lost(int rc, int error_number);
  // Keeps why the first connect failed (under state_mutex_).
  void note_first_failure(int rc);
  // A new connect attempt begins: its failure is to be reported.
  void begin_attempt();
  // Logs why the current connect attempt failed, once per attempt.
  void report_connect_failure(const std::string& reason);
  // Notes whether the TCP connection of the attempt has come up.
  void check_tcp_established();
  bool connect_overdue() const;
  void resubscribe();

  // Hands a received message to its subscribers, or holds or drops it.
  void deliver(const char* topic, const void* payload, std::size_t length);
  void call_subscribers(const std::vector<Subscriber>& subscribers, const char* topic,
                        const void* payload, std::size_t length);
  // Delivers the held messages that now have a subscriber; `version` is the
  // subscription table's version they are checked against.
  void release_held(std::uint64_t version);
  void expire_held();
  zeb::Msg* make_record(const void* payload, std::size_t length) const;
  void log_held_drop(const HeldMessages::Message& message);

  zeb::Transport* const transport_;
  mosquitto* const mosq_;
  void** const log_;
  const bool hold_unmatched_;
  const ConnectionTimings timings_;
  const std::string address_for_log_;
  int qos_ = 0;

  SubscriptionTable subs_;

  std::atomic<bool> running_{true};
  std::atomic<bool> interrupted_{false};
  bool loop_started_ = false;
  std::thread net_thread_;

  // Connection state, shared with the creating thread and stop().
  mutable std::mutex state_mutex_;
  std::condition_variable state_changed_;
  ConnState state_ = ConnState::kConnecting;
  int first_error_ = 0;            // why the first connect failed; 0 while it has not
  bool attempt_reported_ = false;  // the current attempt's failure is logged

  // SUBACKs awaited by subscribe_and_wait, by message id.
  std::mutex ack_mutex_;
  std::condition_variable ack_changed_;
  std::map<int, std::optional<int>> awaited_acks_;

  // Network thread only (set before it starts).
  std::atomic<bool> awaiting_connack_{false};
  std::atomic<bool> tcp_established_{false};  // of the current attempt
  bool ever_accepted_ = false;
  Clock::time_point connect_deadline_;
  std::optional<Clock::time_point> accepted_at_;
  Millis next_backoff_;
  std::map<int, std::string> resubscriptions_;  // message id -> topic
  std::vector<Subscriber> matched_;             // reused for every message
  HeldMessages held_;
  std::uint64_t held_checked_version_ = 0;
  Clock::time_point last_drop_warning_{};
  std::size_t drops_since_warning_ = 0;
};

// --- the process-wide table from libmosquitto handle to handler -----------------
void add_callback_handler(mosquitto* mosq, MQTTCallbackHandler* handler);
MQTTCallbackHandler* remove_callback(mosquitto* mosq);
// Registered on every handle; each looks the handler up and hands over.
void message_callback(mosquitto* mosq, void* userdata, const mosquitto_message* message);
void connect_callback(mosquitto* mosq, void* userdata, int rc);
void disconnect_callback(mosquitto* mosq, void* userdata, int rc);
void subscribe_callback(mosquitto* mosq, void* userdata, int mid, int qos_count,
                        const int* granted_qos);

}  // namespace zebt_mqtt
