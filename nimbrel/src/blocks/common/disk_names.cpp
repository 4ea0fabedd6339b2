/*
 * Decides whether a name can be a single directory and makes names fit for log lines; the check
 * answers with a phrase to put in an error, and lists escape their names as single ones are.
 */
#include "disk_names.h"

#include <cstdio>

namespace cloudblock {

namespace {

bool is_printable_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// Bytes from 0x80 up do not count, so UTF-8 names pass.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string disk_name_problem(const std::string& name) {
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it names a directory that exists already";
  for (unsigned char c : name) {
    if (c == '/') return "it holds a \"/\"";
    // NUL is also below 0x20, so this test must precede is_control to keep its own wording.
    if (c == '\0') return "it holds a NUL byte";
    if (is_control(c)) return "it holds a control character";
  }
  return {};
}

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_printable_ascii(c) && c != '\\') {
      out += static_cast<char>(c);
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      // Holds a backslash, x, two hex digits and the terminator.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

std::string name_some(const std::vector<std::string>& names, std::size_t shown) {
  std::string text;
  const std::size_t named = names.size() < shown ? names.size() : shown;
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) text += ", ";
    text += "\"" + printable(names[i]) + "\"";
  }
  if (names.size() > named) text += " and " + std::to_string(names.size() - named) + " more";
  return text;
}

}  // namespace cloudblock
