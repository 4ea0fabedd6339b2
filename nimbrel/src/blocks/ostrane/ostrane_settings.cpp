/*
 * Turns the publisher's JSON configuration into a PublisherSettings and throws
 * std::invalid_argument at the first value it refuses. read_publisher_settings runs the readers
 * and checks one after another, so of several bad values the one read first is reported. The
 * functions ending in _problem return a text, empty when nothing is wrong, and leave it to the
 * caller to throw. read_publisher_settings does not check the target's port; target_port_problem
 * is a separate call for that.
 */
#include "ostrane_settings.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include <string_view>
#include <vector>

#include <vantrel/config_values.h>
#include <zeb/redaction.h>

#include "blocks/block_config_checks.h"

namespace ostrane {

namespace {

bool is_printable_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// The value at `key`, read with the JSON library's own `at` and conversion;
// its errors become std::invalid_argument with the same text.
template <typename T>
T get_json_value(const json& j, const std::string& key) {
  try {
    return j.at(key).get<T>();
  } catch (const std::exception& e) {
    throw std::invalid_argument(e.what());
  }
}

// The key is required. The JSON library's own conversion would turn -1 into 18446744073709551615;
// read_unsigned gives no value for it, and that becomes an error.
uint64_t get_unsigned_value(const json& j, const std::string& key) {
  const json& value = [&]() -> const json& {
    try {
      return j.at(key);
    } catch (const std::exception& e) {
      throw std::invalid_argument(e.what());
    }
  }();
  const std::optional<uint64_t> result = vtr::read_unsigned(value, vtr::kWholeNumbersOnly);
  if (!result) {
    // With its default handler dump throws on text that is not valid UTF-8, which would put
    // another error in place of this one; replace prevents that.
    throw std::invalid_argument(
        key + " must be a whole number of at least 0, but is " +
        printable(value.dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  return *result;
}

// No cadence is refused. A missing or unreadable value gives the default of 1000, a readable one
// is clamped: 0 becomes 100 and 1e12 becomes 86400000. The clamp runs on 64 bits before the cast,
// so a large number cannot wrap in a narrower size_t.
size_t read_batch_cadence(const json& config) {
  uint64_t cadence = kBatchCadenceDefault;
  auto it = config.find(kBatchCadenceKey);
  if (it != config.end()) {
    cadence = vtr::read_unsigned(*it, vtr::kWholeNumbersOnly).value_or(kBatchCadenceDefault);
  }
  return static_cast<size_t>(
      std::clamp<uint64_t>(cadence, kBatchCadenceMinimum, kBatchCadenceMaximum));
}

bool has_grpc_target_scheme(const std::string& addr) {
  const auto colon = addr.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = addr.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "dns" || scheme == "ipv4" || scheme == "ipv6" || scheme == "unix";
}

}  // namespace

std::string header_value_problem(const std::string& value) {
  for (unsigned char c : value) {
    if (!is_printable_ascii(c)) return "it holds a character outside printable ASCII";
  }
  return {};
}

std::string strip_transport_addr_prefix(std::string addr) {
  if (has_grpc_target_scheme(addr)) return addr;
  const auto separator = addr.find("://");
  if (separator != std::string::npos) addr.erase(0, separator + 3);
  return addr;
}

std::string grpc_target(const std::string& transport_addr) {
  std::string target = strip_transport_addr_prefix(transport_addr);
  if (target.empty()) {
    throw std::invalid_argument("transport_addr address cannot be empty: " +
                                zeb::redact_text(transport_addr));
  }
  return target;
}

std::string target_port_problem(const std::string& target) {
  const auto colon = target.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : target.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "unix" || scheme == "unix-abstract" || scheme == "vsock") return {};
  std::vector<std::string_view> addresses;
  const std::string_view text(target);
  if (scheme == "dns") {
    // dns:[//authority/]host[:port]
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) == "//") {
      const auto slash = rest.find('/', 2);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    addresses.push_back(rest);
  } else if (scheme == "ipv4" || scheme == "ipv6") {
    // ipv4:address[:port][,address[:port],...]
    std::string_view rest = text.substr(colon + 1);
    for (size_t start = 0; start <= rest.size();) {
      const size_t comma = rest.find(',', start);
      addresses.push_back(
          rest.substr(start, comma == std::string_view::npos ? rest.npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  } else {
    addresses.push_back(text);
  }
  for (const std::string_view address : addresses) {
    const std::string_view port = blockcfg::port_text(address);
    if (!port.empty() && blockcfg::broker_port(std::string(port)) < 0) {
      return "needs a port from 1 to 65535";
    }
  }
  return {};
}

std::chrono::milliseconds read_ack_timeout(const json& config) {
  auto it = config.find(kAckTimeoutKey);
  if (it == config.end()) return std::chrono::milliseconds(kAckTimeoutDefaultMs);
  // An unreadable value becomes 0, which lies below the minimum, so the range check refuses it
  // too. Unlike the cadence, a bad time-out does not fall back to the default.
  const uint64_t timeout = vtr::read_unsigned(*it, vtr::kWholeNumbersOnly).value_or(0);
  if (timeout < static_cast<uint64_t>(kAckTimeoutMinimumMs) ||
      timeout > static_cast<uint64_t>(kAckTimeoutMaximumMs)) {
    throw std::invalid_argument(
        std::string(kAckTimeoutKey) + " must be a number of milliseconds from " +
        std::to_string(kAckTimeoutMinimumMs) + " to " + std::to_string(kAckTimeoutMaximumMs));
  }
  return std::chrono::milliseconds(static_cast<int64_t>(timeout));
}

void check_ostrane_topic(const std::string& topic) {
  std::string problem = disk_name_problem(topic);
  // A name can pass as a directory and still fail here, as one with a UTF-8 accented letter does.
  if (problem.empty()) problem = header_value_problem(topic);
  if (!problem.empty()) {
    throw std::invalid_argument("Ostrane topic \"" + printable(topic) +
                                "\" cannot be used: " + problem);
  }
}

void check_zone_id(const std::string& zone_id) {
  const std::string problem = header_value_problem(zone_id);
  if (!problem.empty()) {
    // The zone id goes out as a header: it is never shown.
    throw std::invalid_argument(std::string(kOstraneZoneIdKey) + " cannot be used: " + problem);
  }
}

PublisherSettings read_publisher_settings(const json& config) {
  PublisherSettings settings;
  settings.access_token_path = get_json_value<std::string>(config, kOstraneTokenFileKey);
  settings.tolvan_zone_id = get_json_value<std::string>(config, kOstraneZoneIdKey);
  check_zone_id(settings.tolvan_zone_id);
  settings.batch_cadence_ms = read_batch_cadence(config);
  settings.cache_size = get_unsigned_value(config, kCacheSizeKey);
  settings.transport_addr = get_json_value<std::string>(config, kTransportAddrKey);
  settings.target = grpc_target(settings.transport_addr);
  settings.base_path = get_json_value<std::string>(config, kStoreForwardBasePathKey);
  // Read as array_t, an object is refused here; a loop over the JSON value itself would walk an
  // object's values as if they were entries.
  const json::array_t entries = get_json_value<json::array_t>(config, kOstraneTopicMapKey);
  if (entries.empty()) {
    throw std::invalid_argument(std::string(kOstraneTopicMapKey) +
                                " must name at least one Ostrane topic");
  }
  // One unusable topic refuses the whole configuration. Names are kept as they come, duplicates
  // and those past kMaxOstraneTopicCount included.
  for (const json& entry : entries) {
    std::string topic = get_json_value<std::string>(entry, kOstraneTopicKey);
    check_ostrane_topic(topic);
    settings.topics.push_back(std::move(topic));
  }
  settings.ack_timeout = read_ack_timeout(config);
  return settings;
}

}  // namespace ostrane
