#pragma once
// The subscriptions of one broker connection, and the messages it holds back
// until a subscription for them is recorded.

#include <zeb/zeb.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zebt_mqtt {

// Who receives the messages of a subscription.
struct Subscriber {
  zeb::sub_callback_t callback = nullptr;
  void* user = nullptr;

  bool operator==(const Subscriber& other) const {
    return callback == other.callback && user == other.user;
  }
};

// Topic filter -> subscriber, written on the callers' threads and read on the
// network thread. Filters may hold the MQTT wildcards + and #.
class SubscriptionTable {
 public:
  // Records the filter; false (and no change) when it is recorded already.
  bool add(const std::string& filter, Subscriber subscriber);
  void remove(const std::string& filter);
  bool contains(const std::string& filter) const;
  // Every recorded filter, in ascending byte order.
  std::vector<std::string> filters() const;

  // Replaces `out` with the distinct subscribers (by callback and user data)
  // of every filter that matches `topic`. The broker sends one copy of a
  // message for overlapping filters, so each subscriber gets it once.
  // Subscribers with a null callback are listed too. False when no filter
  // matches.
  // `version`, when given, receives the table's version as of this match.
  bool match(const char* topic, std::vector<Subscriber>& out,
             std::uint64_t* version = nullptr) const;

  // Grows with every add, so that the network thread can tell when held
  // messages may have found a subscriber.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Subscriber, std::less<>> subscriptions_;
  std::atomic<std::uint64_t> version_{0};
};

// Messages that arrived before any matching subscription was recorded (the
// queued messages of a persistent session come right after the broker
// accepts the connection, before the subscriber has asked again). Bounded in
// count and bytes, and each message is kept for a limited time. Used by the
// network thread only.
class HeldMessages {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    std::chrono::steady_clock::time_point arrived;
  };

  struct Limits {
    std::size_t max_messages = 4096;
    std::size_t max_bytes = 16u << 20;
    std::chrono::milliseconds max_age{60000};
  };

  explicit HeldMessages(Limits limits) : limits_(limits) {}

  bool empty() const { return messages_.empty(); }
  std::size_t size() const { return messages_.size(); }

  // Keeps a copy; when a bound is exceeded the oldest messages are dropped
  // and returned through `dropped` (topic of each).
  void hold(const char* topic, const void* payload, std::size_t length,
            std::chrono::steady_clock::time_point now,
            const std::function<void(const Message&)>& dropped);

  // Hands every message for which `deliver` returns true over (in arrival
  // order) and keeps the rest.
  void release(const std::function<bool(const Message&)>& deliver);

  // Drops the messages older than the age bound, through `expired`.
  void expire(std::chrono::steady_clock::time_point now,
              const std::function<void(const Message&)>& expired);

 private:
  static std::size_t weight(const Message& message) {
    return message.topic.size() + message.payload.size();
  }

  Limits limits_;
  std::deque<Message> messages_;
  std::size_t bytes_ = 0;
};

}  // namespace zebt_mqtt
