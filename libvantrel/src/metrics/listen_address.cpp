/*
 * Turns the text of a listen address into an IPv4 literal and a port, or into the reason for
 * refusing it. parse_listen_address first splits the text, then checks the port, then the host, so
 * a text with several faults gets the reason of the earliest check. No name is looked up:
 * localhost is replaced by a constant, and any other host must itself be a literal.
 */
#include "listen_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace vtr::metrics {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr size_t kMaxPortDigits = 5;
constexpr int kMaxPort = 65535;

bool all_digits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::optional<int> read_port(const std::string& text) {
  // The length is checked before stoi, which would throw on a number too large for int. Five
  // digits reach at most 99999, which the range check then refuses. Leading zeros count as digits:
  // 00080 gives 80, but 000080 is refused.
  if (!all_digits(text) || text.size() > kMaxPortDigits) return std::nullopt;
  const int port = std::stoi(text);
  if (port < 1 || port > kMaxPort) return std::nullopt;
  return port;
}

bool is_ipv4(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool is_ipv6(const std::string& host) {
  in6_addr address{};
  return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// Splits "<host>:<port>" or "[<ipv6>]:<port>"; false when neither.
bool split_host_port(const std::string& text, std::string* host, std::string* port, bool* ipv6) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // In "[::1]:9464" close is 4, the colon sits at 5 and the port starts at 6. For "[::1]" close
    // + 1 equals the size, so the text is refused before text[close + 1] is read.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
    *ipv6 = true;
    return true;
  }
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    *host = "";
    *port = text;
  } else {
    if (text.find(':', colon + 1) != std::string::npos) return false;  // IPv6 needs brackets
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
  }
  *ipv6 = false;
  return true;
}

}  // namespace

std::string ListenAddress::uri() const {
  return "http://" + host + ":" + std::to_string(port) + "/";
}

std::optional<ListenAddress> parse_listen_address(const std::string& text, std::string* problem) {
  std::string host;
  std::string port_text;
  bool ipv6 = false;
  if (!split_host_port(text, &host, &port_text, &ipv6)) {
    *problem = "expected <address>:<port>, [<IPv6 address>]:<port> or <port>";
    return std::nullopt;
  }
  const std::optional<int> port = read_port(port_text);
  if (!port) {
    *problem = "the port must be a number from 1 to 65535";
    return std::nullopt;
  }
  if (ipv6) {
    *problem = is_ipv6(host) ? "IPv6 addresses cannot be served, use an IPv4 address"
                             : "not an IPv6 address";
    return std::nullopt;
  }
  if (host.empty() || host == "localhost") host = kLoopback;
  if (!is_ipv4(host)) {
    *problem = "the address must be an IPv4 address or localhost";
    return std::nullopt;
  }
  return ListenAddress{host, *port};
}

}  // namespace vtr::metrics
