#include "registry/json_text.h"

namespace zeb {

JsonTooDeep::JsonTooDeep()
    : std::invalid_argument("JSON nested deeper than " + std::to_string(kMaxJsonDepth) +
                            " levels") {}

nlohmann::json parse_json_bounded(const std::string& text) {
  // The callback sees each array or object start with the number of
  // containers already open around it.
  const auto refuse_deep = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonDepth) throw JsonTooDeep();
    return true;
  };
  return nlohmann::json::parse(text, refuse_deep);
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zeb
