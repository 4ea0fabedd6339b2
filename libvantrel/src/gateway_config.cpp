#include "gateway_config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/filesystem.hpp>

#include <vantrel/Weftline.h>
#include <vantrel/config_block.h>
#include <vantrel/vantrel.h>

#include "path_exists.h"
#include "store_forward_budget.h"

namespace vtr {

namespace {

using json = nlohmann::json;

// "$NAME": the value of the environment variable NAME ("" when unset, and
// NAME added to `unset` when given); any other text unchanged.
std::string get_env_value(const std::string& text, std::set<std::string>* unset = nullptr) {
  if (text.empty() || text.front() != '$') return text;
  const char* value = std::getenv(text.c_str() + 1);
  if (value != nullptr) return value;
  if (unset != nullptr) unset->insert(text.substr(1));
  return "";
}

// Deepest nesting of arrays and objects a configuration may have ({} is 1).
// Every step that walks a configuration recurses once per level.
constexpr std::size_t kMaxConfigDepth = 64;

// Replaces every string value that begins with "$" by the environment
// variable it names, at every depth, once. Keys stay as they are. The names
// of variables that are not set are added to `unset`. `depth` is the number
// of arrays and objects around `value`; a value nested deeper than
// kMaxConfigDepth throws std::invalid_argument.
json populate_environment_variables(json value, std::set<std::string>* unset,
                                    std::size_t depth = 0) {
  if (value.is_string()) return get_env_value(value.get_ref<const std::string&>(), unset);
  if (!value.is_array() && !value.is_object()) return value;
  if (++depth > kMaxConfigDepth) {
    throw std::invalid_argument("nested deeper than " + std::to_string(kMaxConfigDepth) +
                                " levels");
  }
  if (value.is_array()) {
    json result = json::array();
    for (json& element : value)
      result.push_back(populate_environment_variables(std::move(element), unset, depth));
    return result;
  }
  json result = json::object();
  for (auto& [key, member] : value.items()) {
    result[key] = populate_environment_variables(std::move(member), unset, depth);
  }
  return result;
}

std::string upper_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Runs one step of applying the configuration. Whatever it throws is
// reported under `heading` with its text, never passed on.
bool run_config_step(vtlog::LogHandle log, const char* heading, const std::function<void()>& step) {
  std::string reason;
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (const qel::Exception& e) {
    reason = qel::util::get_error_code_str(e.get_reason());
  } catch (...) {
    reason = "unknown exception";
  }
  vtlog::log_error(log, "%s", heading);
  vtlog::log_error(log, "\t%s", reason.c_str());
  return false;
}

// A block made by its plug-in. Every failure of the plug-in's constructor
// becomes an std::invalid_argument naming the block.
block_ptr_t create_block(BlockLoader& loader, const std::string& type, const std::string& name,
                         json config) {
  const std::string prefix = "Block '" + name + "': ";
  try {
    return loader.get_block(type, name, std::move(config));
  } catch (const std::exception& e) {
    throw std::invalid_argument(prefix + e.what());
  } catch (const qel::Exception& e) {
    throw std::invalid_argument(prefix + qel::util::get_error_code_str(e.get_reason()));
  } catch (...) {
    throw std::invalid_argument(prefix + "unknown exception");
  }
}

// Plug-ins receive the block name as a C string: a NUL would cut it, so two
// names could reach their blocks as one (and share a store-and-forward
// directory under "/data").
void refuse_name_with_nul(const std::string& block) {
  if (block.find('\0') == std::string::npos) return;
  std::string shown;
  for (const char c : block) shown += c == '\0' ? std::string("\\u0000") : std::string(1, c);
  throw std::invalid_argument("Block \"" + shown + "\": a block name cannot hold a NUL character");
}

}  // namespace

std::pair<std::string, std::string> parse_mapping(const std::string& text) {
  std::istringstream stream(text);
  std::string block;
  std::string port;
  std::getline(stream, block, ':');
  std::getline(stream, port, ':');
  return {block, port};
}

std::string config_path_from_environment() {
  const std::string configured = get_env_value("$config");
  return configured.empty() ? kDefaultConfigPath : configured;
}

GatewayConfig::GatewayConfig(vtlog::LogHandle log, std::set<std::string> taken_log_names,
                             BlockLoader& loader, BlockMap& blocks,
                             std::map<std::string, std::string>* block_types)
    : log_(log),
      taken_log_names_(std::move(taken_log_names)),
      loader_(loader),
      blocks_(blocks),
      block_types_(block_types) {}

ConfigOutcome GatewayConfig::apply_file(const std::string& path) {
  if (!path_exists(path)) {
    vtlog::log_error(log_, "Unable to find config file: \"%s\", waiting for restart", path.c_str());
    return ConfigOutcome::kNoFile;
  }
  std::ifstream stream;
  try {
    stream.open(path);
  } catch (const std::exception&) {
    vtlog::log_error(log_, "Unable to open config file: \"%s\"", path.c_str());
    return ConfigOutcome::kFailed;
  }
  json document;
  try {
    document = json::parse(stream);
  } catch (const std::exception& e) {
    vtlog::log_error(log_, "Unable to parse JSON file: \"%s\"", path.c_str());
    vtlog::log_error(log_, "\t%s", e.what());
    return ConfigOutcome::kFailed;
  }
  std::set<std::string> unset_variables;
  try {
    document = populate_environment_variables(std::move(document), &unset_variables);
  } catch (const std::invalid_argument& e) {
    vtlog::log_error(log_, "Unable to parse JSON file: \"%s\"", path.c_str());
    vtlog::log_error(log_, "\t%s", e.what());
    return ConfigOutcome::kFailed;
  }
  log_unset_variables(unset_variables);
  if (!apply(std::move(document))) {
    vtlog::log_error(log_, "Failed to parse config file: \"%s\"", path.c_str());
    return ConfigOutcome::kFailed;
  }
  return ConfigOutcome::kApplied;
}

bool GatewayConfig::apply(json config) {
  return run_config_step(log_, "Unable to initialize blocks", [&] { make_blocks(config); }) &&
         run_config_step(log_, "Unable to initialize block mappings",
                         [&] { wire_mappings(config); });
}

void GatewayConfig::make_blocks(const json& config) {
  auto found = config.is_object() ? config.find("blocks") : config.end();
  if (!config.is_object() || found == config.end()) {
    throw std::invalid_argument("\"blocks\" object not found in config");
  }
  if (!found->is_object()) {
    throw std::invalid_argument("\"blocks\" portion of config file must be of type object");
  }
  json blocks = *found;
  share_disk_budget(&blocks);
  for (auto& [name, entry] : blocks.items()) make_block(name, entry);
}

void GatewayConfig::make_block(const std::string& name, json& entry) {
  if (!entry.is_object()) {
    throw std::invalid_argument("Block \"" + name + "\" in config file must be of type object");
  }
  auto type = entry.find("type");
  if (type == entry.end()) {
    throw std::invalid_argument("\"type\" string not found in block \"" + name + "\"");
  }
  if (!type->is_string()) {
    throw std::invalid_argument("\"type\" for block \"" + name + "\" must be of type string");
  }
  const std::string type_name = upper_case(type->get<std::string>());
  auto block_config = entry.find("config");
  if (block_config == entry.end() || !block_config->is_object()) {
    entry["config"] = json::object();
  }
  refuse_name_with_nul(name);
  refuse_taken_logger_name(name, entry["config"]);
  block_ptr_t block = create_block(loader_, type_name, name, entry["config"]);
  if (!block) {
    throw std::invalid_argument("Could not find block of type \"" + type_name + "\" for: \"" +
                                name + "\"");
  }
  log_unknown_keys(name, *block);
  blocks_.insert_or_assign(name, std::move(block));
  if (block_types_ != nullptr) (*block_types_)[name] = type_name;
}

// A block's logger is shared by name and dropped with the block: one named
// like the translator's or the loader's would silence it, hiding the very
// lines that say why the configuration failed.
void GatewayConfig::refuse_taken_logger_name(const std::string& block, const json& config) const {
  std::string logger = block;
  const auto log_name = config.find("log_name");
  if (log_name != config.end()) {
    if (!log_name->is_string()) return;  // the block's constructor refuses it
    logger = log_name->get<std::string>();
  }
  if (taken_log_names_.count(logger) != 0) {
    throw std::invalid_argument("Block \"" + block + "\": logger name \"" + logger +
                                "\" is taken by the gateway's own logger");
  }
}

void GatewayConfig::share_disk_budget(json* blocks) const {
  share_store_forward_budget(
      blocks, [] { return boost::filesystem::space(kDataDir).available; }, log_);
}

void GatewayConfig::wire_mappings(const json& config) {
  auto mappings = config.find("mappings");
  if (mappings == config.end()) {
    vtlog::log_warn(log_,
                    "\"mappings\" object not found in config. No blocks will be mapped together. "
                    "If this is desired behavior, disregard this message");
    return;
  }
  if (!mappings->is_object()) {
    throw std::invalid_argument("\"mappings\" portion of config file must be of type object");
  }
  for (auto& [key, value] : mappings->items()) {
    const auto [source_name, source_port] = parse_mapping(key);
    ConfigBlock& source = find_block(source_name);
    if (!value.is_string()) {
      throw std::invalid_argument(
          "\"mappings\" section of config file should only contain strings: \"" + key + "\": \"" +
          config_text::dump(value) + "\"");
    }
    const std::string& destination_text = value.get_ref<const std::string&>();
    const auto [destination_name, destination_port] = parse_mapping(destination_text);
    ConfigBlock& destination = find_block(destination_name);
    const qel::return_code code = qel::util::check_connect(source, source_port.c_str(), destination,
                                                           destination_port.c_str());
    if (code != qel::SUCCESS) {
      throw std::invalid_argument("Problem connecting ports \"" + key + "\" -> \"" +
                                  destination_text + "\" " + qel::util::get_error_code_str(code));
    }
  }
}

ConfigBlock& GatewayConfig::find_block(const std::string& name) const {
  auto block = blocks_.find(name);
  if (block == blocks_.end()) {
    throw std::invalid_argument("Unable to map block: \"" + name + "\", block not found in config");
  }
  return *block->second;
}

// Variable names come from the file: shown as JSON texts, so that no byte of
// them can break the line. Values are never shown.
void GatewayConfig::log_unset_variables(const std::set<std::string>& names) const {
  for (const std::string& name : names) {
    vtlog::log_warn(log_,
                    "Environment variable %s is not set; config values that name it are empty",
                    config_text::dump(json(name)).c_str());
  }
}

void GatewayConfig::log_unknown_keys(const std::string& block_name,
                                     const ConfigBlock& block) const {
  for (const std::string& note : block.unknown_key_notes()) {
    vtlog::log_warn(log_, "Block '%s': %s", block_name.c_str(), note.c_str());
  }
}

}  // namespace vtr
