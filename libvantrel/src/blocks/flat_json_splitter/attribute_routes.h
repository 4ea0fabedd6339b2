#pragma once
// The routing table of a FLATJSONSPLITTER, read from its "ports" setting:
// output port name -> names of the "data" attributes that output receives.

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace flat_json_splitter {

// Ordered by port name, the order in which the outputs are created.
using AttributeRoutes = std::map<std::string, std::vector<std::string>>;

// Reads the "ports" object. Throws std::invalid_argument
//   "Error data mapping object must contain an array" for a member that is
//   not an array, and "type must be string, but is <type>" for an attribute
//   name that is not a text.
AttributeRoutes read_attribute_routes(const nlohmann::json& ports);

}  // namespace flat_json_splitter
