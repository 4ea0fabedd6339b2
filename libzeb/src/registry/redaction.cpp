#include "registry/redaction.h"

namespace zeb {

namespace {

constexpr std::string_view kMask = "***";
constexpr std::string_view kAuthorityStart = "://";
constexpr const char* kHeadersKey = "headers";

// Where an address ends inside free text or a JSON string: at a quote,
// white space or the end.
bool ends_address(char c) {
  return c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

nlohmann::json redact_value(const nlohmann::json& value, bool inside_headers) {
  if (value.is_object()) {
    nlohmann::json copy = nlohmann::json::object();
    for (const auto& member : value.items()) {
      const bool headers = inside_headers || member.key() == kHeadersKey;
      copy[member.key()] = redact_value(member.value(), headers);
    }
    return copy;
  }
  if (value.is_array()) {
    nlohmann::json copy = nlohmann::json::array();
    for (const auto& element : value) copy.push_back(redact_value(element, inside_headers));
    return copy;
  }
  if (inside_headers) return std::string(kMask);
  if (value.is_string()) return redact_text(value.get_ref<const std::string&>());
  return value;
}

}  // namespace

std::string redact_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t at = text.find(kAuthorityStart);
  while (at != std::string_view::npos) {
    const std::size_t start = at + kAuthorityStart.size();
    std::size_t end = start;
    while (end < text.size() && !ends_address(text[end])) ++end;
    // The last "@" before the end of the address closes the user information,
    // even where a malformed address has "/" or "?" in it.
    const std::size_t user_end = text.substr(start, end - start).rfind('@');
    if (user_end != std::string_view::npos) {
      out.append(text.substr(copied, start - copied));
      out.append(kMask);
      copied = start + user_end;
    }
    at = text.find(kAuthorityStart, end);
  }
  out.append(text.substr(copied));
  return out;
}

nlohmann::json redact_json(const nlohmann::json& value) { return redact_value(value, false); }

std::string redact_exception_message(std::string_view message) {
  // "...; last read: '<input>'" ends the JSON library's syntax errors.
  constexpr std::string_view kLastRead = "last read: '";
  std::string text = redact_text(message);
  const std::size_t quoted = text.find(kLastRead);
  if (quoted != std::string::npos) {
    text.replace(quoted + kLastRead.size(), std::string::npos, std::string(kMask) + "'");
  }
  return text;
}

std::string describe_registry_text(const std::string& text) {
  return "registry text (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace zeb
