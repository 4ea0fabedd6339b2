#pragma once
// The gateway's JSON configuration: read from its file, "$NAME" values
// resolved from the environment, and applied:
//
//   {"blocks": {"<name>": {"type": "<TYPE>", "config": {...}}, ...},
//    "mappings": {"<block>:<port>": "<block>:<port>", ...}}
//
// Every block is made by the plug-in of its type (types in any case), after
// the data volume's space is shared out among the blocks that store and
// forward (store_forward_budget.h); then the ports are wired. Every failure
// is logged on the translator's logger with its reason; none throws.

#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include <vantrel/block_defs.h>
#include <vantrel/block_loader.h>
#include <vantrel/util/log_helpers.h>

namespace vtr {

inline constexpr const char* kDefaultConfigPath = "config.json";

// The file that the environment's `config` names, or kDefaultConfigPath.
std::string config_path_from_environment();

enum class ConfigOutcome {
  kApplied,  // every block made and every mapping wired
  kNoFile,   // nothing at the path: nothing to run until a restart brings one
  kFailed,   // logged; the blocks made so far stay in the map
};

class GatewayConfig {
 public:
  // Blocks are made through `loader` into `blocks`, and their types noted
  // in `block_types` (by block name) when given. No block's logger may take
  // one of the `taken_log_names` (the translator's and the loader's).
  GatewayConfig(vtlog::LogHandle log, std::set<std::string> taken_log_names, BlockLoader& loader,
                BlockMap& blocks, std::map<std::string, std::string>* block_types = nullptr);

  ConfigOutcome apply_file(const std::string& path);
  // True when the blocks were made and wired; false: failed (logged).
  bool apply(nlohmann::json config);

 private:
  // These throw std::invalid_argument with the reason.
  void make_blocks(const nlohmann::json& config);
  void make_block(const std::string& name, nlohmann::json& entry);
  void wire_mappings(const nlohmann::json& config);
  ConfigBlock& find_block(const std::string& name) const;
  void refuse_taken_logger_name(const std::string& block, const nlohmann::json& config) const;

  void share_disk_budget(nlohmann::json* blocks) const;
  void log_unknown_keys(const std::string& block_name, const ConfigBlock& block) const;
  void log_unset_variables(const std::set<std::string>& names) const;

  vtlog::LogHandle log_;
  std::set<std::string> taken_log_names_;
  BlockLoader& loader_;
  BlockMap& blocks_;
  std::map<std::string, std::string>* block_types_;
};

}  // namespace vtr
