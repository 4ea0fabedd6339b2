#pragma once
// One broker connection at work: the connect and the wait for the broker's
// CONNACK, the connection's state, its network thread, reconnection with
// back-off, SUBSCRIBE and the wait for the SUBACK, and the interrupt of all
// these waits. What arrives goes to its MqttDelivery.
//
// The connection is libmosquitto's user data on its handle: the C callbacks
// find it there, and nothing may unwind through them.

#include <mosquitto.h>
#include <posix/file_handle.h>
#include <vantrel/metrics/gateway_metrics.h>
#include <vantrel/util/backoff_policy.h>
#include <zeb/log_helpers.h>
#include <zeb/zeb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mqtt_connect_report.h"
#include "mqtt_delivery.h"
#include "mqtt_subscriptions.h"

namespace zebt_mqtt {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using Micros = std::chrono::microseconds;

// Time limits of one connection. The defaults are the production values;
// tests shorten some of them.
struct ConnectionTimings {
  Millis connect_timeout{5000};  // from a connect attempt to the broker's CONNACK
  Millis suback_timeout{5000};   // from SUBSCRIBE to the broker's SUBACK
  Millis first_backoff{1000};    // the wait before the first reconnect attempt
  Millis max_doubling{1199000};  // the wait doubles while it is at most this
  Millis stable_after{10000};    // an accepted connection this old resets the back-off
  int loop_wait_ms = 1000;       // the longest wait inside one mosquitto_loop call
  // After a round that received messages and emptied the socket, the pause
  // before the next round, so that it finds many messages waiting: the most
  // a message's delivery is delayed under load. An idle connection does not
  // pause: the first message after a quiet spell is read at once.
  Micros coalesce_wait{2000};
  HeldMessages::Limits held;  // messages kept until their subscription is recorded
};

// Outcomes of a connect or a subscribe beyond libmosquitto's own codes
// (which are all below 100).
enum MqttOutcome : int {
  kSubscriptionRefused = 128,  // SUBACK 0x80
  kInterrupted = 129,          // the owner is stopping
};

class MqttConnection {
 public:
  // Becomes the user data of `mosq` and installs libmosquitto's callbacks
  // there. `transport` becomes the owner named in every record delivered;
  // `log` points at the transport's logger handle. `hold_unmatched`: keep
  // messages that match no subscription (a persistent session) instead of
  // dropping them. `address_for_log`: the broker's address, user information
  // masked, as the connect failure lines name it. `metrics`: the
  // connection's state, reconnects and held messages are shown there; the
  // connection owns them. `report`: what the log says of the plane's
  // connection, shared with the connections made before this one; none: a
  // report of the connection's own.
  MqttConnection(zeb::Transport* transport, mosquitto* mosq, void** log, bool hold_unmatched,
                 ConnectionTimings timings = {}, std::string address_for_log = {},
                 vtr::metrics::MqttConnectionMetrics metrics = {},
                 std::shared_ptr<ConnectReport> report = nullptr);
  // Stops the network thread, joins it, and leaves the handle's callbacks
  // with nothing to call.
  ~MqttConnection();
  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;

  // --- subscriptions (any thread) ---------------------------------------------
  bool has_subscription(const char* topic) const { return delivery_.has_subscription(topic); }
  // Records the subscriber; false when the topic is recorded already.
  bool add_subscription(const char* topic, zeb::sub_callback_t cb, void* user) {
    return delivery_.add_subscription(topic, cb, user);
  }
  void remove_subscription(const char* topic) { delivery_.remove_subscription(topic); }
  // Sends SUBSCRIBE and waits for the broker's SUBACK: 0 granted,
  // kSubscriptionRefused, MOSQ_ERR_TIMEOUT, MOSQ_ERR_CONN_LOST, kInterrupted
  // (nothing is sent once interrupted), or the error of mosquitto_subscribe.
  int subscribe_and_wait(const char* topic, int qos);

  // --- connection (the creating thread) ---------------------------------------
  // Starts the first, non-blocking connect; libmosquitto's result. Each
  // connect attempt that fails is reported once: "MQTT: cannot connect to
  // <address>: <reason>", at error when the report is due, else at debug.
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

  // A received message, as libmosquitto hands it over on the network thread;
  // always 1.
  int msg_rcvd(void* userdata, char* topic, const mosquitto_message* message);
  // A received message whose payload block one record may take over (see
  // MqttDelivery::receive_taking_payload); the network thread's own path.
  void take_message(mosquitto_message& message);

 private:
  enum class ConnState { kConnecting, kAccepted, kDown };

  // Makes this connection the handle's user data and installs the callbacks.
  void attach();
  void on_connect(int rc);
  void on_disconnect();
  void on_subscribe(int mid, int qos_count, const int* granted_qos);

  void net_loop();
  // One round of the network loop; false when the thread is to end.
  bool loop_once();
  // Reads the packets already in the socket, without waiting, and sends
  // what they call for (acknowledgements). libmosquitto's result; in
  // `*error_number` the errno that came with a failure, in `*emptied`
  // whether the socket was read to its end.
  int read_waiting_packets(int* error_number, bool* emptied);
  // After a round that received messages and emptied the socket, waits
  // coalesce_wait unless stopped first.
  void pause_after_busy_round(bool emptied);
  // After a failed loop: logs, backs off and starts the next connect attempt.
  // False when the thread is to end.
  bool reconnect_after_backoff();
  // Starts one reconnect attempt; libmosquitto's result, and in
  // `*error_number` the errno that came with it.
  int begin_reconnect(int* error_number);
  // Waits `delay` unless stopped first; false when stopped.
  bool backoff_wait(Millis delay);
  // `error_number`: the errno that came with `rc`.
  void connection_lost(int rc, int error_number);
  void log_connection_lost(ConnState was, int rc, int error_number);
  // Ends every SUBACK wait still open: no SUBACK comes on a lost connection.
  void fail_awaited_acks();
  // Keeps why the first connect failed (under state_mutex_).
  void note_first_failure(int rc);
  // A new connect attempt begins: its CONNACK is awaited from now on, and
  // its failure is to be reported.
  void begin_attempt();
  // Reports why the current connect attempt failed, once per attempt.
  void report_connect_failure(const std::string& reason);
  // Notes whether the TCP connection of the attempt has come up.
  void check_tcp_established();
  bool connect_overdue() const;
  void resubscribe();

  mosquitto* const mosq_;
  void** const log_;
  const ConnectionTimings timings_;
  const std::shared_ptr<ConnectReport> report_;
  int qos_ = 0;

  // Before delivery_, which reports to it.
  const vtr::metrics::MqttConnectionMetrics metrics_;
  MqttDelivery delivery_;

  std::atomic<bool> running_{true};
  std::atomic<bool> interrupted_{false};
  // Readable once stop() has been called: ends the pause after a busy round.
  nimbrel::FileHandle stop_signal_;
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
  std::size_t round_messages_ = 0;       // messages received in the current round
  bool round_acknowledged_ = false;      // one of them awaits an acknowledgement (QoS > 0)
  std::atomic<bool> session_up_{false};  // the broker has accepted the current connection
  std::atomic<bool> awaiting_connack_{false};
  std::atomic<bool> tcp_established_{false};  // of the current attempt
  bool ever_accepted_ = false;
  Clock::time_point connect_deadline_;
  std::optional<Clock::time_point> accepted_at_;
  vtr::BackoffPolicy backoff_;
  std::map<int, std::string> resubscriptions_;  // message id -> topic
};

}  // namespace zebt_mqtt
