#pragma once
// The plane options of the time-series transport, read from the plane's
// configuration (compact JSON text) when a connection is made.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvan_ts {

constexpr int kDefaultTimeoutSeconds = 60;

struct PlaneOptions {
  int timeout_seconds = kDefaultTimeoutSeconds;
  // Non-empty when the connection goes through a proxy.
  std::string proxy_url;
  // Caller headers in the JSON object's key order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> token_file;
  std::optional<std::string> zone_id;
};

// Reads the options as the transport uses them. Values of the wrong type are
// logged and skipped, except those that make a connection impossible or
// unsafe: options that are not a JSON object, a "token_file" that is not a
// string, a header that is not a string or whose name or value could not be
// sent as such, a zone id with a control character. Those are logged and
// give nullopt.
std::optional<PlaneOptions> read_plane_options(void* log, const std::string& options_text);

// True when `name` is an HTTP token (RFC 9110): one or more of the letters,
// digits and "!#$%&'*+-.^_`|~".
bool is_header_name(const std::string& name);
// True when `value` holds no control character (0x00-0x1f, 0x7f).
bool is_header_value(const std::string& value);

}  // namespace tolvan_ts
