/*
 * Turns the method field of a rule, a number or a text, into an int mask. Numbers are
 * range-checked before narrowing, and text is searched for the method words.
 */
#include "registry/method_mask.h"

#include <climits>
#include <cstdint>
#include <stdexcept>

namespace zeb {

namespace {

struct MethodWord {
  const char* word;
  int bit;
};
constexpr MethodWord kMethodWords[] = {
    {"GET", kMethodGet}, {"SET", kMethodSet}, {"PUB", kMethodPub}, {"SUB", kMethodSub}};

[[noreturn]] void throw_out_of_range(const nlohmann::json& value) {
  throw std::out_of_range("method mask " + value.dump() + " is out of range");
}

}  // namespace

int method_mask_from_text(const std::string& text) {
  std::string upper = text;
  // Only ASCII letters are changed, so the result does not depend on the locale.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  int mask = 0;
  for (const MethodWord& method : kMethodWords) {
    // Words are found anywhere in the text: "getset" gives 8+4 = 12, and a text with none of them
    // gives 0.
    if (upper.find(method.word) != std::string::npos) mask |= method.bit;
  }
  return mask;
}

int method_mask_from_json(const nlohmann::json& value) {
  // Tested first because the library also counts unsigned values as integers, and one above the
  // int64 range would not survive the signed read below.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT_MAX)) throw_out_of_range(value);
    return static_cast<int>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < INT_MIN || number > INT_MAX) throw_out_of_range(value);
    return static_cast<int>(number);
  }
  if (value.is_number_float()) {
    // Cut toward zero; only values whose integer part fits in an int.
    const double number = value.get<double>();
    // Casting a double outside int is undefined, hence the check. 2147483647.9 passes and is cut
    // to 2147483647, 2147483648.0 is refused, and the negated form also refuses NaN.
    if (!(number > static_cast<double>(INT_MIN) - 1.0 &&
          number < static_cast<double>(INT_MAX) + 1.0)) {
      throw_out_of_range(value);
    }
    return static_cast<int>(number);
  }
  return method_mask_from_text(value.get<std::string>());
}

}  // namespace zeb
