#pragma once
// The listen address of the metrics endpoint, from the `metrics_address`
// variable:
//   "127.0.0.1:9464", "0.0.0.0:9464"   an IPv4 address and a port
//   "[::1]:9464", "[::]:9464"          an IPv6 address in brackets and a port
//   "localhost:9464"                   127.0.0.1
//   ":9464", "9464"                    127.0.0.1: loopback unless an address
//                                      says otherwise
// The port is a decimal number from 1 to 65535. Host names other than
// "localhost" are refused: the endpoint binds exactly where it is told.

#include <optional>
#include <string>

namespace vtr::metrics {

struct ListenAddress {
  std::string host;  // an IP literal, IPv6 without brackets
  int port = 0;
  bool ipv6 = false;

  // "http://<host>:<port>/", IPv6 in brackets.
  std::string uri() const;
};

// The address, or nullopt with the reason in *problem.
std::optional<ListenAddress> parse_listen_address(const std::string& text, std::string* problem);

}  // namespace vtr::metrics
