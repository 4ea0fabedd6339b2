#include "mqtt_subscriptions.h"

#include <mosquitto.h>

#include <algorithm>

namespace zebt_mqtt {

bool SubscriptionTable::add(const std::string& filter, Subscriber subscriber) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool added = subscriptions_.emplace(filter, subscriber).second;
  if (added) {
    version_.fetch_add(1, std::memory_order_acq_rel);
  }
  return added;
}

void SubscriptionTable::remove(const std::string& filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  subscriptions_.erase(filter);
}

bool SubscriptionTable::contains(const std::string& filter) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subscriptions_.find(filter) != subscriptions_.end();
}

std::vector<std::string> SubscriptionTable::filters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> all;
  all.reserve(subscriptions_.size());
  for (const auto& entry : subscriptions_) {
    all.push_back(entry.first);
  }
  return all;
}

bool SubscriptionTable::match(const char* topic, std::vector<Subscriber>& out,
                              std::uint64_t* version) const {
  out.clear();
  bool matched = false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (version != nullptr) {
    *version = version_.load(std::memory_order_relaxed);
  }
  for (const auto& [filter, subscriber] : subscriptions_) {
    bool matches = false;
    if (mosquitto_topic_matches_sub(filter.c_str(), topic, &matches) != MOSQ_ERR_SUCCESS ||
        !matches) {
      continue;
    }
    matched = true;
    if (std::find(out.begin(), out.end(), subscriber) == out.end()) {
      out.push_back(subscriber);
    }
  }
  return matched;
}

void HeldMessages::hold(const char* topic, const void* payload, std::size_t length,
                        std::chrono::steady_clock::time_point now,
                        const std::function<void(const Message&)>& dropped) {
  Message message{topic, std::string(static_cast<const char*>(payload), length), now};
  bytes_ += weight(message);
  messages_.push_back(std::move(message));
  while (messages_.size() > limits_.max_messages || bytes_ > limits_.max_bytes) {
    bytes_ -= weight(messages_.front());
    dropped(messages_.front());
    messages_.pop_front();
  }
}

void HeldMessages::release(const std::function<bool(const Message&)>& deliver) {
  std::deque<Message> kept;
  std::size_t kept_bytes = 0;
  for (Message& message : messages_) {
    if (!deliver(message)) {
      kept_bytes += weight(message);
      kept.push_back(std::move(message));
    }
  }
  messages_.swap(kept);
  bytes_ = kept_bytes;
}

void HeldMessages::expire(std::chrono::steady_clock::time_point now,
                          const std::function<void(const Message&)>& expired) {
  while (!messages_.empty() && now - messages_.front().arrived >= limits_.max_age) {
    bytes_ -= weight(messages_.front());
    expired(messages_.front());
    messages_.pop_front();
  }
}

}  // namespace zebt_mqtt
