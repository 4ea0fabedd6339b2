// libFuzzer harness for OSTRANE's topic-filter matcher, held against
// libmosquitto's own (mosquitto_topic_matches_sub). The input is a filter, a
// zero byte and a topic. For every topic the broker can deliver (not empty,
// no wildcard character, no zero byte): a filter libmosquitto finds invalid
// (mosquitto_sub_topic_check) matches nothing (libmosquitto's matcher stops
// reading a filter as soon as it has decided, so it may match with one:
// "/+/#+" and "/"); for a valid one the two matchers agree; and a router that
// holds only that filter routes the topic exactly when it matches or is the
// filter itself. Nothing may crash for any other input.
#include <mosquitto.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "topic_router.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool can_be_delivered(std::string_view topic) {
  return !topic.empty() && topic.find_first_of("+#") == std::string_view::npos &&
         topic.find('\0') == std::string_view::npos;
}

bool mosquitto_matches(const std::string& filter, const std::string& topic) {
  bool result = false;
  return mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &result) == MOSQ_ERR_SUCCESS &&
         result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) {
    ostrane::topic_matches_filter(input, input);
    return 0;
  }
  const std::string filter(input.substr(0, split));
  const std::string topic(input.substr(split + 1));
  const bool matches = ostrane::topic_matches_filter(filter, topic);
  if (!can_be_delivered(topic) || filter.find('\0') != std::string::npos) return 0;
  if (mosquitto_sub_topic_check(filter.c_str()) == MOSQ_ERR_SUCCESS) {
    require(matches == mosquitto_matches(filter, topic));
  } else {
    require(!matches);
  }

  ostrane::TopicRouter router;
  router.set(filter, "ostrane");
  const std::string* routed = router.route(topic);
  require((routed != nullptr) == (matches || filter == topic));
  return 0;
}
