#pragma once
// Log lines and dumps never show secrets in the clear: the user information
// of an address (user:password@), and caller "headers" such as an
// authorization header. Both are shown as "***".

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zeb {

// `text` with the user information of every "scheme://user@host" in it
// replaced by "***", and every value inside a "headers" member of JSON text
// in it (also JSON written inside a JSON string) shown as "***". A "headers"
// value that cannot be read, such as one cut off, is masked to the end of the
// text.
std::string redact_text(std::string_view text);

// A copy of `value` in which every string is redacted as by redact_text and
// every value inside a "headers" member is "***".
nlohmann::json redact_json(const nlohmann::json& value);

// The message of an exception for a log line: redacted as by redact_text,
// and without the text a JSON parse error quotes from its input.
std::string redact_exception_message(std::string_view message);

// How a registry given as JSON text is named in log lines: by its source and
// length, never its content.
std::string describe_registry_text(const std::string& text);

}  // namespace zeb
