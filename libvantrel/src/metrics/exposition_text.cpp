// Texts of the exposition format: label values and sample values.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include <vantrel/metrics/metrics.h>

namespace vtr::metrics {

namespace {

// U+FFFD in UTF-8, put in place of each byte that starts no well-formed sequence.
constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `text[at]`, or 0.
size_t utf8_sequence_length(const std::string& text, size_t at) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // tests below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  // These bounds apply to the second byte only; later bytes always span 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the final else.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below: a three-byte lead with one byte after it is refused here,
  // not read past the end.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string escape_label_value(const std::string& value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (size_t at = 0; at < value.size();) {
    const char c = value[at];
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      const size_t length = utf8_sequence_length(value, at);
      // Only one byte is skipped, so E2 82 cut off at the end gives two replacement characters,
      // and a valid character after a bad byte survives.
      if (length == 0) {
        escaped += kReplacementCharacter;
        ++at;
        continue;
      }
      escaped.append(value, at, length);
      at += length;
      continue;
    }
    ++at;
  }
  return escaped;
}

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers up to 2^53 read best without exponent or fraction.
  constexpr double kExactIntegerLimit = 9007199254740992.0;
  // The range test also keeps the cast to int64_t defined; 1e300 is whole but goes on to to_chars.
  if (std::fabs(value) <= kExactIntegerLimit && std::trunc(value) == value) {
    return std::to_string(static_cast<int64_t>(value));
  }
  char buffer[64];
  // Gives the shortest text that reads back as the same double, whatever the locale. No NUL is
  // written, so result.ptr marks the end.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace vtr::metrics
