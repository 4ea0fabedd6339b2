/*
 * Finds the target topic for an MQTT topic through an exact key or a wildcard filter. Setting a
 * key rebuilds the list of filter entries; routing looks for the exact key first, then returns the
 * first filter in list order that matches. Matching walks filter and topic level by level.
 */
#include "topic_router.h"

namespace ostrane {

namespace {

// Walks the levels of an MQTT topic or filter ("a//b" has an empty middle
// level) without copying them.
class Levels {
 public:
  explicit Levels(std::string_view text) : text_(text) {}

  // The next level into `level`; false past the last one.
  bool next(std::string_view& level) {
    if (done_) return false;
    const auto slash = text_.find('/', start_);
    if (slash == std::string_view::npos) {
      level = text_.substr(start_);
      // What follows the last slash is a level too: "a/" gives "a" and "", and an empty text gives
      // one empty level.
      done_ = true;
    } else {
      level = text_.substr(start_, slash - start_);
      start_ = slash + 1;
    }
    return true;
  }
  // The level last returned was the last one.
  bool at_end() const { return done_; }

 private:
  std::string_view text_;
  std::string_view::size_type start_ = 0;
  bool done_ = false;
};

// A wildcard must fill its whole level, and "#" must be the last one: "a/+/#" passes, "a+/b" and
// "#/a" do not.
bool is_valid_filter_level(std::string_view level, bool last) {
  if (level == "#") return last;
  if (level == "+") return true;
  return level.find_first_of("+#") == std::string_view::npos;
}

bool is_valid_filter(std::string_view filter) {
  Levels levels(filter);
  std::string_view level;
  while (levels.next(level)) {
    if (!is_valid_filter_level(level, levels.at_end())) return false;
  }
  return true;
}

}  // namespace

bool is_topic_filter(const std::string& key) {
  return key.find_first_of("+#") != std::string::npos;
}

bool topic_matches_filter(std::string_view filter, std::string_view topic) {
  // Validity comes first because the loop returns at "#" and would otherwise let "a/#/b" match
  // "a/x".
  if (filter.empty() || topic.empty() || !is_valid_filter(filter)) return false;
  const bool system_topic = topic[0] == '$';
  Levels filter_levels(filter);
  Levels topic_levels(topic);
  std::string_view level;
  std::string_view topic_level;
  for (bool first = true; filter_levels.next(level); first = false) {
    const bool wildcard = level == "#" || level == "+";
    // "#" does not match "$SYS/x", but "$SYS/#" does.
    if (wildcard && first && system_topic) return false;
    // Decided before a topic level is taken, so "a/#" also matches "a".
    if (level == "#") return true;
    if (!topic_levels.next(topic_level)) return false;
    if (level != "+" && level != topic_level) return false;
  }
  // As many levels as the filter.
  return !topic_levels.next(topic_level);
}

void TopicRouter::set(const std::string& mqtt_key, const std::string& ostrane_topic) {
  by_key_[mqtt_key] = ostrane_topic;
  // The list points at entries of by_key_; building it afresh keeps a key that is set twice from
  // appearing twice.
  filters_.clear();
  for (const auto& entry : by_key_) {
    if (is_topic_filter(entry.first)) filters_.push_back(&entry);
  }
}

const std::string* TopicRouter::route(std::string_view mqtt_topic) const {
  auto exact = by_key_.find(mqtt_topic);
  if (exact != by_key_.end()) return &exact->second;
  for (const auto* entry : filters_) {
    if (topic_matches_filter(entry->first, mqtt_topic)) return &entry->second;
  }
  return nullptr;
}

}  // namespace ostrane
