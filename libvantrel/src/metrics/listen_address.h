#pragma once
// The listen address of the metrics endpoint, from the `metrics_address`
// variable:
//   "127.0.0.1:9464", "0.0.0.0:9464"   an IPv4 address and a port
//   "localhost:9464"                   127.0.0.1
//   ":9464", "9464"                    127.0.0.1: loopback unless an address
//                                      says otherwise
// The port is a decimal number from 1 to 65535. Host names other than
// "localhost" are refused: the endpoint binds exactly where it is told. IPv6
// addresses ("[::1]:9464") are refused with their own reason: cpprest's
// listener cannot bind them (its resolver is handed the host with the port
// split off at the wrong colon).

#include <optional>
#include <string>

namespace vtr::metrics {

struct ListenAddress {
  std::string host;  // an IPv4 literal
  int port = 0;

  // "http://<host>:<port>/".
  std::string uri() const;
};

// The address, or nullopt with the reason in *problem.
std::optional<ListenAddress> parse_listen_address(const std::string& text, std::string* problem);

}  // namespace vtr::metrics
