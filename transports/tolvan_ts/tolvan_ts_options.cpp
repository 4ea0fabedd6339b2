/*
 * Turns the options text of a plane into a PlaneOptions value. read_plane_options parses the text
 * and passes the same JSON object and output value to one reader after another. The timeout and
 * proxy readers return nothing, so a value they refuse leaves the default in place. The header,
 * token file and zone readers can return false, which makes the whole read give nullopt.
 */
#include "tolvan_ts_options.h"

#include <zeb/log_helpers.h>
#include <zeb/redaction.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "json_int32.h"

namespace tolvan_ts {

namespace {

using json = nlohmann::json;

// Takes an unsigned char because isalnum is undefined for negative values. strchr also finds the
// terminating NUL of its list, so without the '\0' test a NUL byte would pass as a token
// character.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) != 0 || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

void read_timeout(void* log, const json& options, PlaneOptions& out) {
  const auto timeout = options.find("timeout");
  if (timeout == options.end()) return;
  if (!timeout->is_number()) {
    zeb::log_error(log, "TOLVAN TIMESERIES: Unable to parse json, timeout must be number");
    return;
  }
  const std::optional<int32_t> seconds = json_to_int32(*timeout, Fraction::kCutOff);
  // A number that does not fit keeps the default: 5000000000 is beyond 32 bits, so it is logged
  // and timeout_seconds stays 60.
  if (!seconds) {
    zeb::log_error(log, "TOLVAN TIMESERIES: Unable to parse json, timeout out of range: %s",
                   timeout->dump().c_str());
    return;
  }
  out.timeout_seconds = *seconds;
}

void read_proxy(void* log, const json& options, PlaneOptions& out) {
  const auto proxy = options.find("proxy_url");
  if (proxy == options.end()) return;
  if (!proxy->is_string()) {
    zeb::log_error(log, "TOLVAN TIMESERIES: Unable to parse json, proxy url must be string");
    return;
  }
  out.proxy_url = proxy->get<std::string>();
}

bool read_headers(void* log, const json& options, PlaneOptions& out) {
  const auto headers = options.find("headers");
  if (headers == options.end()) return true;
  if (!headers->is_object()) {
    zeb::log_error(log, "TOLVAN TIMESERIES: Unable to parse json, headers must be object");
    return true;
  }
  for (const auto& member : headers->items()) {
    const std::string& name = member.key();
    if (!is_header_name(name)) {
      // This name failed the token check and may hold control characters; dumping it as ASCII-only
      // JSON escapes them before they reach the log.
      zeb::log_error(log, "TOLVAN TIMESERIES: header name %s is not a valid HTTP header name",
                     json(name).dump(-1, ' ', true, json::error_handler_t::replace).c_str());
      return false;
    }
    if (!member.value().is_string()) {
      zeb::log_error(log, "TOLVAN TIMESERIES: Unable to parse json, header %s must be string",
                     name.c_str());
      return false;
    }
    const std::string& value = member.value().get_ref<const std::string&>();
    if (!is_header_value(value)) {
      zeb::log_error(log, "TOLVAN TIMESERIES: header %s holds a control character", name.c_str());
      return false;
    }
    out.headers.emplace_back(name, value);
  }
  return true;
}

// A wrong type ends the read instead of being skipped, since without a token file the connection
// would be attempted with no token.
bool read_token_file(void* log, const json& options, PlaneOptions& out) {
  const auto token_file = options.find("token_file");
  if (token_file == options.end()) return true;
  if (!token_file->is_string()) {
    zeb::log_error(log, "TOLVAN TIMESERIES: token_file field must be a string: ");
    return false;
  }
  out.token_file = token_file->get<std::string>();
  return true;
}

bool read_zone_id(void* log, const json& options, PlaneOptions& out) {
  const auto zone = options.find("tolvan_zone_id");
  if (zone == options.end() || !zone->is_string()) return true;
  const std::string& value = zone->get_ref<const std::string&>();
  if (!is_header_value(value)) {
    zeb::log_error(log, "TOLVAN TIMESERIES: tolvan_zone_id holds a control character");
    return false;
  }
  out.zone_id = value;
  return true;
}

}  // namespace

bool is_header_name(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_header_value(const std::string& value) {
  for (const char c : value) {
    // Where plain char is signed, a UTF-8 byte such as 0xC3 would be negative, compare below 0x20
    // and be refused. Tab (0x09) is refused too; an empty value passes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::optional<PlaneOptions> read_plane_options(void* log, const std::string& options_text) {
  json options;
  try {
    options = json::parse(options_text);
  } catch (const json::exception& error) {
    // The JSON library's parse messages quote part of the input, which can hold header values.
    zeb::log_error(log, "TOLVAN TIMESERIES: Unable to parse options as json: %s",
                   zeb::redact_exception_message(error.what()).c_str());
    return std::nullopt;
  }
  PlaneOptions out;
  if (!options.is_object()) {
    return out;
  }
  read_timeout(log, options, out);
  read_proxy(log, options, out);
  if (!read_headers(log, options, out) || !read_token_file(log, options, out) ||
      !read_zone_id(log, options, out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tolvan_ts
