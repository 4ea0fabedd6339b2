#pragma once
// Configuration checks shared by the blocks that subscribe MQTT topics
// (TIMESERIES, OSTRANE). A configuration that could only fail once running
// (a filter the broker refuses, a broker address without host, an address
// with a port out of range, a quality of service that is none) is refused
// while the block is built, naming the setting; and no error text of the
// construction shows a password or a header value.
//
// Header code; the blocks link the data-plane client library, whose URL
// parser reads broker addresses exactly as the MQTT transport does.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <zeb/redaction.h>
#include <zeb/url.h>

namespace blockcfg {

inline constexpr std::size_t kMaxTopicLength = 65535;
inline constexpr int kDefaultBrokerPort = 1883;
inline constexpr int kMaxBrokerPort = 65535;

// Why `filter` is no MQTT topic filter; empty when it is one. The rules:
// not empty, at most 65535 bytes, no NUL; "#" only as the whole last level;
// "+" only as a whole level.
inline std::string topic_filter_problem(std::string_view filter) {
  if (filter.empty()) return "must not be empty";
  if (filter.size() > kMaxTopicLength) return "is longer than 65535 bytes";
  if (filter.find('\0') != std::string_view::npos) return "holds a NUL byte";
  std::size_t level_start = 0;
  for (;;) {
    const std::size_t level_end = filter.find('/', level_start);
    const std::string_view level =
        filter.substr(level_start, level_end == std::string_view::npos ? std::string_view::npos
                                                                       : level_end - level_start);
    const bool last = level_end == std::string_view::npos;
    if (level.find('#') != std::string_view::npos && (level != "#" || !last)) {
      return "is no valid filter: \"#\" may only be the whole last level";
    }
    if (level.find('+') != std::string_view::npos && level != "+") {
      return "is no valid filter: \"+\" may only be a whole level";
    }
    if (last) return {};
    level_start = level_end + 1;
  }
}

// Throws std::invalid_argument "<path> <problem>" for a filter that cannot be
// subscribed. The filter itself is not shown.
inline void check_topic_filter(std::string_view filter, const std::string& path) {
  const std::string problem = topic_filter_problem(filter);
  if (!problem.empty()) throw std::invalid_argument(path + " " + problem);
}

// Where a block's MQTT client connects, as the broker is compared between
// blocks: host in lower case (names are not resolved) and port.
struct BrokerEndpoint {
  std::string host;
  int port = kDefaultBrokerPort;

  std::string text() const {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
};

// Port text of an address: empty gives the MQTT default; otherwise decimal
// digits for 1 to 65535. -1 when unusable.
inline int broker_port(const std::string& text) {
  if (text.empty()) return kDefaultBrokerPort;
  if (text.size() > 5) return -1;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= kMaxBrokerPort ? port : -1;
}

// The port text of an address ("[scheme://][user@]host[:port][/...]", the
// host possibly an IPv6 address in brackets); empty when it names none. A
// bare IPv6 address (more than one ':') names no port.
inline std::string_view port_text(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  if (scheme_end != std::string_view::npos) address.remove_prefix(scheme_end + 3);
  address = address.substr(0, address.find_first_of("/?#"));
  const std::size_t at = address.rfind('@');
  if (at != std::string_view::npos) address.remove_prefix(at + 1);
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return {};
    }
    return address.substr(close + 2);
  }
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
    return {};
  }
  return address.substr(colon + 1);
}

// Throws std::invalid_argument "<path> needs a port from 1 to 65535" when
// `address` names a port outside 1-65535 (or one that is no number). The
// address is not shown, since it may carry a password.
inline void check_address_port(std::string_view address, const std::string& path) {
  const std::string_view port = port_text(address);
  if (port.empty()) return;
  if (broker_port(std::string(port)) < 0) {
    throw std::invalid_argument(path + " needs a port from 1 to 65535");
  }
}

// The MQTT quality of service under "qos" of the object `mqtt` (0 when
// absent): the integer 0, 1 or 2. Anything else (a text "1", 3, 1.5) throws
// std::invalid_argument naming `path`: a quality of service read as another
// would change the delivery guarantee unseen.
inline int read_qos(const nlohmann::json& mqtt, const std::string& path) {
  if (!mqtt.is_object()) return 0;
  const auto value = mqtt.find("qos");
  if (value == mqtt.end()) return 0;
  if (value->is_number()) {
    const double number = value->get<double>();
    for (int qos = 0; qos <= 2; ++qos) {
      if (number == qos) return qos;
    }
  }
  std::string shown = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  constexpr std::size_t kLongestShown = 40;
  if (shown.size() > kLongestShown) shown = shown.substr(0, kLongestShown) + "...";
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  throw std::invalid_argument(path + " must be the integer 0, 1 or 2, but is " + shown);
}

// Host and port of the broker address `address` (a URL with a scheme, as the
// MQTT transport takes it). Throws std::invalid_argument naming `path` when
// the address does not parse, has no host, or has a port outside 1-65535;
// the address is not shown, since it may carry a password.
inline BrokerEndpoint broker_endpoint(const std::string& address, const std::string& path) {
  BrokerEndpoint endpoint;
  std::string port;
  try {
    const Url url(address);
    endpoint.host = url.host();
    port = url.port();
  } catch (const std::exception&) {
    throw std::invalid_argument(path + " is no valid broker address");
  }
  if (endpoint.host.empty()) throw std::invalid_argument(path + " names no broker host");
  for (char& c : endpoint.host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  endpoint.port = broker_port(port);
  if (endpoint.port < 0) throw std::invalid_argument(path + " needs a port from 1 to 65535");
  return endpoint;
}

// Runs `build` (a block's construction) and passes its exceptions on with
// their texts redacted, so that no password or header value reaches a log
// line: std::invalid_argument stays one, any other std::exception becomes a
// std::runtime_error.
template <typename Build>
void with_redacted_errors(Build&& build) {
  try {
    build();
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(zeb::redact_exception_message(e.what()));
  } catch (const std::exception& e) {
    throw std::runtime_error(zeb::redact_exception_message(e.what()));
  }
}

}  // namespace blockcfg
