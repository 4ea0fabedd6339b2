#include <zeb/redaction.h>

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

// ---- "headers" members inside a text ---------------------------------------
// A JSON text, or a longer line holding one (also one written inside a JSON
// string, with its quotes escaped), shows the values of its "headers"
// member as "***". A value that cannot be read as JSON is masked to the end
// of the text: a header is never shown for want of a closing brace.

constexpr std::string_view kHeadersName = "headers";
constexpr std::string_view kEscapedQuote = "\\\"";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

// Where the quoted member name "headers" ends (after its closing quote, plain
// or escaped) when `at` starts such a name; npos otherwise.
std::size_t end_of_headers_name(std::string_view text, std::size_t at) {
  if (at == 0 || text[at - 1] != '"') return std::string_view::npos;
  const std::size_t after = at + kHeadersName.size();
  if (after < text.size() && text[after] == '"') return after + 1;
  if (text.substr(after, kEscapedQuote.size()) == kEscapedQuote)
    return after + kEscapedQuote.size();
  return std::string_view::npos;
}

// Headers are one flat object; a value nested deeper than this is not read
// (and so masked to the end), which keeps the copy's recursion shallow.
constexpr int kMaxHeadersDepth = 32;

// End (one past) of the JSON object or array starting at `start`, quotes and
// escapes inside strings respected; npos when it does not close.
std::size_t end_of_container(std::string_view text, std::size_t start) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxHeadersDepth) return std::string_view::npos;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// End (one past) of the JSON string starting at `start`; npos when it does
// not close.
std::size_t end_of_string(std::string_view text, std::size_t start) {
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

struct MaskedValue {
  std::string text;
  std::size_t end;  // where the original value ends
};

// The masked form of the "headers" value starting at `start`.
MaskedValue mask_headers_value(std::string_view text, std::size_t start) {
  const MaskedValue to_the_end{std::string(kMask), text.size()};
  const char first = text[start];
  if (first == '{' || first == '[') {
    const std::size_t end = end_of_container(text, start);
    if (end == std::string_view::npos) return to_the_end;
    const auto parsed = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (parsed.is_discarded()) return to_the_end;
    return {
        redact_value(parsed, true).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        end};
  }
  if (first == '"') {
    const std::size_t end = end_of_string(text, start);
    if (end == std::string_view::npos) return to_the_end;
    return {"\"" + std::string(kMask) + "\"", end};
  }
  if (text.substr(start, kEscapedQuote.size()) == kEscapedQuote) {
    const std::size_t close = text.find(kEscapedQuote, start + kEscapedQuote.size());
    if (close == std::string_view::npos) return to_the_end;
    return {std::string(kEscapedQuote) + std::string(kMask) + std::string(kEscapedQuote),
            close + kEscapedQuote.size()};
  }
  return {std::string(), start};  // a number, true ...: nothing to hide
}

std::string mask_headers(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t at = text.find(kHeadersName);
  while (at != std::string_view::npos) {
    std::size_t next = at + kHeadersName.size();
    const std::size_t name_end = end_of_headers_name(text, at);
    if (name_end != std::string_view::npos) {
      const std::size_t colon = skip_blanks(text, name_end);
      if (colon < text.size() && text[colon] == ':') {
        const std::size_t value = skip_blanks(text, colon + 1);
        if (value < text.size()) {
          const MaskedValue masked = mask_headers_value(text, value);
          if (masked.end != value) {
            out.append(text.substr(copied, value - copied));
            out.append(masked.text);
            copied = masked.end;
            next = masked.end;
          }
        }
      }
    }
    at = next < text.size() ? text.find(kHeadersName, next) : std::string_view::npos;
  }
  out.append(text.substr(copied));
  return out;
}

std::string mask_user_information(std::string_view text) {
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

}  // namespace

std::string redact_text(std::string_view text) {
  if (text.find(kHeadersName) == std::string_view::npos) return mask_user_information(text);
  return mask_user_information(mask_headers(text));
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
