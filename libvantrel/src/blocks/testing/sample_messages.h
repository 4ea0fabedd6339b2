#pragma once
// Realistic flat JSON messages for the blocks' benchmarks: a device reading
// with a timestamp, a few identifying members and N attributes, each an
// object with a value, a unit and a quality text.

#include <nlohmann/json.hpp>

#include <string>

namespace blocktest {

inline std::string attribute_name(int index) {
  return std::string("attr") + (index < 10 ? "0" : "") + std::to_string(index);
}

inline std::string realistic_flat_message(int attribute_count) {
  nlohmann::json data = nlohmann::json::object();
  for (int i = 0; i < attribute_count; ++i) {
    data[attribute_name(i)] = {{"val", 20.0 + i * 1.37}, {"unit", "degC"}, {"quality", "good"}};
  }
  const nlohmann::json message = {{"timestamp", 1700000000123LL},
                                  {"deviceId", "pump-station-7"},
                                  {"site", "north-field"},
                                  {"data", data}};
  return message.dump();
}

}  // namespace blocktest
