#include "topic_router.h"

namespace ostrane {

namespace {

// The levels of an MQTT topic or filter ("a//b" has an empty middle level).
std::vector<std::string> split_levels(const std::string& text) {
  std::vector<std::string> levels;
  std::string::size_type start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    if (slash == std::string::npos) {
      levels.push_back(text.substr(start));
      return levels;
    }
    levels.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool is_valid_filter_level(const std::string& level, bool last) {
  if (level == "#") return last;
  if (level == "+") return true;
  return level.find_first_of("+#") == std::string::npos;
}

}  // namespace

bool is_topic_filter(const std::string& key) {
  return key.find_first_of("+#") != std::string::npos;
}

bool topic_matches_filter(const std::string& filter, const std::string& topic) {
  if (filter.empty() || topic.empty()) return false;
  const std::vector<std::string> filter_levels = split_levels(filter);
  const std::vector<std::string> topic_levels = split_levels(topic);
  for (size_t i = 0; i < filter_levels.size(); ++i) {
    if (!is_valid_filter_level(filter_levels[i], i + 1 == filter_levels.size())) return false;
  }
  const bool system_topic = topic[0] == '$';
  for (size_t i = 0; i < filter_levels.size(); ++i) {
    const std::string& level = filter_levels[i];
    const bool wildcard = level == "#" || level == "+";
    if (wildcard && i == 0 && system_topic) return false;
    if (level == "#") return true;
    if (i >= topic_levels.size()) return false;
    if (level != "+" && level != topic_levels[i]) return false;
  }
  return filter_levels.size() == topic_levels.size();
}

void TopicRouter::set(const std::string& mqtt_key, const std::string& ostrane_topic) {
  by_key_[mqtt_key] = ostrane_topic;
  filters_.clear();
  for (const auto& entry : by_key_) {
    if (is_topic_filter(entry.first)) filters_.push_back(&entry);
  }
}

const std::string* TopicRouter::route(const std::string& mqtt_topic) const {
  auto exact = by_key_.find(mqtt_topic);
  if (exact != by_key_.end()) return &exact->second;
  for (const auto* entry : filters_) {
    if (topic_matches_filter(entry->first, mqtt_topic)) return &entry->second;
  }
  return nullptr;
}

}  // namespace ostrane
