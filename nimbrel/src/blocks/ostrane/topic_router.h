#pragma once
// Which Ostrane topic an MQTT message goes to. Keys are MQTT topics or MQTT
// topic filters ("sensors/+/temp", "plant/#"). A message goes to the Ostrane
// topic of the key equal to its topic when there is one, else to that of the
// first filter, in key order, that matches it; never to more than one.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrane {

// MQTT matching of a concrete topic against a filter: "+" is one level, a
// final "#" the rest (also none: "a/#" matches "a"); wildcards do not match
// a first level that starts with "$". A malformed filter matches nothing.
// Allocates nothing.
bool topic_matches_filter(std::string_view filter, std::string_view topic);

// True when `key` holds an MQTT wildcard character.
bool is_topic_filter(const std::string& key);

class TopicRouter {
 public:
  // Sets the Ostrane topic of `mqtt_key`; a later call for the same key wins.
  void set(const std::string& mqtt_key, const std::string& ostrane_topic);
  // The Ostrane topic for a message on `mqtt_topic`, or null. Allocates
  // nothing.
  const std::string* route(std::string_view mqtt_topic) const;
  // Every key with its Ostrane topic, in key order.
  const std::map<std::string, std::string, std::less<>>& entries() const { return by_key_; }

 private:
  std::map<std::string, std::string, std::less<>> by_key_;
  // The entries whose key is a filter, in key order.
  std::vector<const std::pair<const std::string, std::string>*> filters_;
};

}  // namespace ostrane
