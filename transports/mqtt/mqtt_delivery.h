#pragma once
// What becomes of the messages one broker connection receives: each goes to
// the subscribers whose filters match its topic, is held until a matching
// subscription is recorded (a persistent session), or is dropped.

#include <mosquitto.h>
#include <vantrel/metrics/gateway_metrics.h>
#include <vantrel/util/drop_report.h>
#include <zeb/log_helpers.h>
#include <zeb/zeb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mqtt_subscriptions.h"

namespace zebt_mqtt {

class MqttDelivery {
 public:
  // `owner` becomes the owner named in every record delivered; `log` points
  // at the transport's logger handle. `hold_unmatched`: keep messages that
  // match no subscription instead of dropping them, within `held`.
  // `metrics`, when given, is told how many messages are held; it must
  // outlive the delivery.
  MqttDelivery(zeb::Transport* owner, void** log, bool hold_unmatched, HeldMessages::Limits held,
               const vtr::metrics::MqttConnectionMetrics* metrics = nullptr);

  // --- subscriptions (any thread) ---------------------------------------------
  bool has_subscription(const char* topic) const;
  // Records the subscriber; false when the topic is recorded already.
  bool add_subscription(const char* topic, zeb::sub_callback_t cb, void* user);
  void remove_subscription(const char* topic);
  // Every recorded filter, in ascending byte order.
  std::vector<std::string> filters() const;

  // --- the network thread -------------------------------------------------------
  // Hands a received message to its subscribers, or holds or drops it; each
  // record gets a copy of the payload. A failure to deliver is logged, not
  // thrown.
  void receive(const char* topic, const mosquitto_message& message);
  // As receive, for a message whose payload is a block from malloc of
  // payloadlen + 1 bytes with a NUL after the payload (as libmosquitto makes
  // them): one record takes that block over instead of a copy, and
  // message.payload is then null.
  void receive_taking_payload(const char* topic, mosquitto_message& message);
  // Between two rounds of the network loop: delivers the held messages that
  // have found a subscriber since, and drops those held too long.
  void tend_held();

 private:
  using Clock = std::chrono::steady_clock;

  // A received payload. `takeable`, when not null, points at the payload's
  // own block, which one record may take over (nulling it).
  struct Payload {
    const char* bytes;
    std::size_t length;
    void** takeable;
  };

  void receive_payload(const char* topic, const Payload& payload);
  void deliver(const char* topic, const Payload& payload);
  void call_subscribers(const std::vector<Subscriber>& subscribers, const char* topic,
                        const Payload& payload);
  // Delivers the held messages that now have a subscriber; `version` is the
  // subscription table's version they are checked against.
  void release_held(std::uint64_t version);
  void expire_held();
  // Shows the count of held messages.
  void report_held() const noexcept;
  // A record for one subscriber: it takes the payload's block over when
  // `take` is set and the block is takeable, else gets a copy.
  zeb::Msg* make_record(const Payload& payload, bool take) const;
  void log_held_drop(const HeldMessages::Message& message);
  // A message that no subscription matches is dropped: logged when due.
  void report_unmatched(const char* topic);

  zeb::Transport* const owner_;
  void** const log_;
  const bool hold_unmatched_;
  const vtr::metrics::MqttConnectionMetrics* const metrics_;

  SubscriptionTable subs_;

  // Network thread only.
  std::vector<Subscriber> matched_;  // reused for every message
  HeldMessages held_;
  std::uint64_t held_checked_version_ = 0;
  Clock::time_point last_drop_warning_{};
  std::size_t drops_since_warning_ = 0;
  // Messages dropped: matched by no subscription, or their delivery failed.
  vtr::DropReport unmatched_drops_;
  vtr::DropReport failed_drops_;
};

}  // namespace zebt_mqtt
