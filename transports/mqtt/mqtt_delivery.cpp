/*
 * Routes each message a broker connection receives to the matching subscribers, or else holds or
 * drops it. Both receive variants wrap the payload and go through one path that logs it, matches
 * the topic and hands each subscriber a record of its own. Held messages are retried when the
 * subscription table's version differs from the one they were last checked against, either before
 * the next incoming message is delivered or when the network loop tends them. The matching buffer,
 * held queue and drop counters have no lock here, so receiving and tending must stay on the
 * network thread.
 */
#include "mqtt_delivery.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace zebt_mqtt {

namespace {

constexpr std::chrono::milliseconds kHeldDropWarningInterval{1000};

// The "%.*s" precision is an int, so a longer payload is cut in the log: 3000000000 bytes print as
// at most 2147483647.
int clamp_to_int(std::size_t length) {
  return length > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(length);
}

// payloadlen is a signed int; a negative one would turn into a huge size_t, so -1 counts as 0, an
// empty payload.
std::size_t payload_length(const mosquitto_message& message) {
  return message.payloadlen > 0 ? static_cast<std::size_t>(message.payloadlen) : 0;
}

// A copy of `length` bytes with a NUL after them, from malloc; null when out
// of memory.
char* copy_payload(const char* bytes, std::size_t length) {
  auto* data = static_cast<char*>(std::malloc(length + 1));
  if (data == nullptr) {
    return nullptr;
  }
  if (length > 0) {
    std::memcpy(data, bytes, length);
  }
  data[length] = '\0';
  return data;
}

}  // namespace

MqttDelivery::MqttDelivery(zeb::Transport* owner, void** log, bool hold_unmatched,
                           HeldMessages::Limits held,
                           const vtr::metrics::MqttConnectionMetrics* metrics)
    : owner_(owner), log_(log), hold_unmatched_(hold_unmatched), metrics_(metrics), held_(held) {
  // Matching up to eight subscribers then needs no growth of this buffer while messages arrive.
  matched_.reserve(8);
}

// --- subscriptions -------------------------------------------------------------

bool MqttDelivery::has_subscription(const char* topic) const { return subs_.contains(topic); }

bool MqttDelivery::add_subscription(const char* topic, zeb::sub_callback_t cb, void* user) {
  return subs_.add(topic, Subscriber{cb, user});
}

void MqttDelivery::remove_subscription(const char* topic) { subs_.remove(topic); }

std::vector<std::string> MqttDelivery::filters() const { return subs_.filters(); }

// --- receiving -------------------------------------------------------------------

void MqttDelivery::receive(const char* topic, const mosquitto_message& message) {
  const std::size_t length = payload_length(message);
  // With no takeable block every record gets a copy, so the caller's message stays untouched. An
  // empty payload is given as "" so that the bytes pointer is never null for it.
  receive_payload(topic,
                  {length > 0 ? static_cast<const char*>(message.payload) : "", length, nullptr});
}

void MqttDelivery::receive_taking_payload(const char* topic, mosquitto_message& message) {
  const std::size_t length = payload_length(message);
  if (length == 0 || message.payload == nullptr) {
    // The message keeps whatever block it has; the records get a one-byte block holding just the
    // NUL.
    receive_payload(topic, {"", 0, nullptr});
    return;
  }
  // The address of the caller's pointer travels along, so that make_record can null it. The
  // caller's later free of the payload then does nothing instead of freeing a block the record
  // owns.
  receive_payload(topic, {static_cast<const char*>(message.payload), length, &message.payload});
}

void MqttDelivery::receive_payload(const char* topic, const Payload& payload) {
  // Logged before delivery: afterwards a subscriber may own the block and have freed it already.
  zeb::log_debug(*log_, "MQTT: Message received from topic \"%s\":\n%.*s", topic,
                 clamp_to_int(payload.length), payload.bytes);
  try {
    deliver(topic, payload);
  } catch (const std::exception& error) {
    if (const auto due = failed_drops_.record(error.what())) {
      zeb::log_error(*log_, "MQTT: Message from topic \"%s\" dropped%s", topic,
                     due->summary().c_str());
    }
  } catch (...) {
    if (const auto due = failed_drops_.record()) {
      zeb::log_error(*log_, "MQTT: Message from topic \"%s\" dropped%s", topic,
                     due->summary().c_str());
    }
  }
}

void MqttDelivery::tend_held() {
  if (held_.empty()) {
    return;
  }
  const std::uint64_t version = subs_.version();
  // Release comes before expiry, so a message whose subscriber has just appeared is delivered even
  // if its time is up.
  if (version != held_checked_version_) {
    release_held(version);
  }
  expire_held();
}

void MqttDelivery::deliver(const char* topic, const Payload& payload) {
  std::uint64_t version = 0;
  bool matched = subs_.match(topic, matched_, &version);
  if (!held_.empty() && version != held_checked_version_) {
    // A subscription was recorded since held messages were last looked at:
    // they go first, so that each topic keeps its order. The version comes
    // from the same look-up as the match, so no recording slips in between.
    release_held(version);
    // Matched afresh, since callbacks run for the held messages, or other threads, may have
    // changed the subscriptions meanwhile.
    matched = subs_.match(topic, matched_, &version);
  }
  if (!matched) {
    if (hold_unmatched_) {
      // The queue reports through the callback what it drops to stay within its limits.
      held_.hold(topic, payload.bytes, payload.length, Clock::now(),
                 [this](const HeldMessages::Message& dropped) { log_held_drop(dropped); });
      report_held();
      return;
    }
    report_unmatched(topic);
    return;
  }
  call_subscribers(matched_, topic, payload);
}

void MqttDelivery::call_subscribers(const std::vector<Subscriber>& subscribers, const char* topic,
                                    const Payload& payload) {
  // The last subscriber called may take the payload's block over; those
  // before it get copies.
  std::size_t remaining = 0;
  // Null callbacks are left out of the count, or the block might never be taken. With three
  // subscribers, the second without a callback, it starts at 2: the first gets a copy (1 left),
  // the third may take the block (0 left).
  for (const Subscriber& subscriber : subscribers) {
    remaining += subscriber.callback != nullptr ? 1 : 0;
  }
  for (const Subscriber& subscriber : subscribers) {
    if (subscriber.callback == nullptr) {
      continue;
    }
    --remaining;
    zeb::Msg* record = make_record(payload, remaining == 0);
    if (record == nullptr) {
      zeb::log_error(*log_, "MQTT: No memory for a message from topic \"%s\"", topic);
      // Lack of memory costs this subscriber its message; the others are still tried.
      continue;
    }
    try {
      // From here the record and its data are the callback's to free.
      subscriber.callback(nullptr, topic, record, subscriber.user);
    } catch (...) {
      // A subscriber's failure must not unwind through libmosquitto.
      zeb::log_error(*log_, "MQTT: Subscriber of topic \"%s\" failed", topic);
    }
  }
}

zeb::Msg* MqttDelivery::make_record(const Payload& payload, bool take) const {
  // Allocated before the block is taken, so that a failure here leaves the payload with the
  // message.
  auto* record = new (std::nothrow) zeb::Msg{owner_, nullptr, nullptr, payload.length};
  if (record == nullptr) {
    return nullptr;
  }
  if (take && payload.takeable != nullptr && *payload.takeable != nullptr) {
    record->data = static_cast<char*>(*payload.takeable);
    *payload.takeable = nullptr;
  } else {
    record->data = copy_payload(payload.bytes, payload.length);
  }
  if (record->data == nullptr) {
    delete record;
    return nullptr;
  }
  return record;
}

// --- held messages -----------------------------------------------------------------

void MqttDelivery::release_held(std::uint64_t version) {
  // The version was read before this pass, so a subscription recorded during it gives a different
  // one and leads to another pass.
  held_checked_version_ = version;
  std::vector<Subscriber> subscribers;
  held_.release([&](const HeldMessages::Message& message) {
    if (!subs_.match(message.topic.c_str(), subscribers)) {
      // False keeps the message held for a later pass.
      return false;
    }
    // The queue owns these bytes, so nothing is takeable and each subscriber gets a copy.
    call_subscribers(subscribers, message.topic.c_str(),
                     {message.payload.data(), message.payload.size(), nullptr});
    return true;
  });
  report_held();
}

void MqttDelivery::expire_held() {
  held_.expire(Clock::now(), [this](const HeldMessages::Message& message) {
    report_unmatched(message.topic.c_str());
  });
  report_held();
}

void MqttDelivery::report_held() const noexcept {
  if (metrics_ != nullptr) {
    metrics_->set_held_messages(held_.size());
  }
}

void MqttDelivery::report_unmatched(const char* topic) {
  if (const auto due = unmatched_drops_.record()) {
    zeb::log_error(*log_, "MQTT: No callback found for topic \"%s\"%s", topic,
                   due->summary().c_str());
  }
}

// Counts every drop but warns at most once per interval. If 500 drops follow within a second of a
// warning, they stay silent, and the next drop after that second logs 501.
void MqttDelivery::log_held_drop(const HeldMessages::Message& message) {
  ++drops_since_warning_;
  const Clock::time_point now = Clock::now();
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
