#pragma once
// Helpers of registry loading, and loading from text alone.

#include <string>

#include <nlohmann/json.hpp>

#include <zeb/log_helpers.h>
#include <zeb/registry.h>

namespace zeb {

// True when `value` is an object with a member `key`.
bool check(const nlohmann::json& value, const char* key);

// True when every plane configuration in `configs` has "transport_addr";
// logs each one that has not.
bool validate_configs(const nlohmann::json& configs, LogHandle log);

// Loads `text` as registry JSON like initialize does, but never reads a file
// whatever the text says.
int load_registry_text(RegistryFile& registry, const std::string& text);

}  // namespace zeb
