#pragma once
// JSON text in and out, the way the registry reads and writes it.

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace zeb {

// Registry and plane documents may nest at most this many arrays and
// objects, so that writing them out (which recurses) stays shallow.
constexpr int kMaxJsonDepth = 64;

class JsonTooDeep : public std::invalid_argument {
 public:
  JsonTooDeep();
};

// Parses `text` (a UTF-8 byte-order mark is skipped). Throws the JSON
// library's parse_error, or JsonTooDeep.
nlohmann::json parse_json_bounded(const std::string& text);

// Compact text: no blanks, members in key order; invalid UTF-8 replaced.
std::string compact_json(const nlohmann::json& value);

}  // namespace zeb
