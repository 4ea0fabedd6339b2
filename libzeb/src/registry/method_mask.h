#pragma once
// The method mask of a rule as a registry file writes it.

#include <string>

#include <nlohmann/json.hpp>

#include <zeb/wire_contract.h>

namespace zeb {

// 8 when the upper-cased text contains "GET", plus 4 for "SET", 2 for "PUB",
// 1 for "SUB"; separators are ignored.
int method_mask_from_text(const std::string& text);

// A number (a floating-point one cut to an integer) or a text as above.
// Throws std::out_of_range for a number outside int, and the JSON library's
// type error for anything but a number or a text.
int method_mask_from_json(const nlohmann::json& value);

}  // namespace zeb
