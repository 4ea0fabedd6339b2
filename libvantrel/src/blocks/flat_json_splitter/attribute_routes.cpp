/*
 * Turns the "ports" object into a map from output name to attribute names, checking each value
 * first. The first bad value throws, so a caller never gets a partial table.
 */
#include "attribute_routes.h"

#include <stdexcept>

namespace flat_json_splitter {

namespace {

// An empty array is accepted; its output exists but never gets a copy.
std::vector<std::string> read_attribute_names(const nlohmann::json& names) {
  if (!names.is_array()) {
    throw std::invalid_argument("Error data mapping object must contain an array");
  }
  std::vector<std::string> result;
  result.reserve(names.size());
  for (const auto& name : names) {
    if (!name.is_string()) {
      throw std::invalid_argument(std::string("type must be string, but is ") + name.type_name());
    }
    result.push_back(name.get<std::string>());
  }
  return result;
}

}  // namespace

AttributeRoutes read_attribute_routes(const nlohmann::json& ports) {
  AttributeRoutes routes;
  for (const auto& [port_name, names] : ports.items()) {
    routes.emplace(port_name, read_attribute_names(names));
  }
  return routes;
}

}  // namespace flat_json_splitter
