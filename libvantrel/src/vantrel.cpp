#include <vantrel/vantrel.h>

#include <unistd.h>

#include <args.hxx>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <vantrel/Weftline.h>
#include <vantrel/config_block.h>

#include "store_forward_budget.h"

namespace vtr {

namespace {

using json = nlohmann::json;

constexpr const char* kDefaultConfigPath = "config.json";
constexpr const char* kHealthFileName = "/isHealthy";
constexpr int kDefaultHealthcheckInterval = 30;
constexpr const char* kBlockLoaderLogName = "block-loader";

int get_log_level(std::string level_name) {
  std::transform(level_name.begin(), level_name.end(), level_name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (level_name == "debug") return vtlog::kLevelDebug;
  if (level_name == "info") return vtlog::kLevelInfo;
  if (level_name == "warn") return vtlog::kLevelWarn;
  if (level_name == "error") return vtlog::kLevelError;
  if (level_name == "critical") return vtlog::kLevelCritical;
  return vtlog::kLevelOff;
}

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "unknown"
#endif

// Printed after the flags by --help and with a command-line error.
constexpr const char* kEnvironmentHelp = R"(
  Environment:
    config                configuration file, unless -f names one
                          (default: config.json in the working directory)
    healthcheck_path      health file (default: /data/isHealthy)
    healthcheck_interval  seconds between two health checks (default: 30)
    VT_EXT_LIB_PATH       block plug-in directories, ':'-separated
                          (default: /usr/lib/vt_ext_lib)
    ZEB_EXT_LIB_PATH      transport plug-in directories, ':'-separated
                          (default: ext_lib in the working directory)
    MALLOC_ARENA_MAX      glibc malloc arenas (default: 2)

  The directory /data must exist to run; --help and --version do not need it.
)";

// "$NAME": the value of the environment variable NAME ("" when unset, and
// NAME added to `unset` when given); any other text unchanged.
std::string get_env_value(const std::string& text, std::set<std::string>* unset = nullptr) {
  if (text.empty() || text.front() != '$') return text;
  const char* value = std::getenv(text.c_str() + 1);
  if (value != nullptr) return value;
  if (unset != nullptr) unset->insert(text.substr(1));
  return "";
}

bool create_file(const std::string& path) {
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  return file.is_open();
}

// Unlinks the entry at `path`; true when nothing is there any more. A
// directory is never removed.
bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool file_exists(const std::string& path) {
  boost::system::error_code error;
  boost::filesystem::file_status status = boost::filesystem::status(path, error);
  return !error && boost::filesystem::exists(status);
}

// Replaces every string value that begins with "$" by the environment
// variable it names, at every depth, once. Keys stay as they are. The names
// of variables that are not set are added to `unset`.
json populate_environment_variables(json value, std::set<std::string>* unset) {
  if (value.is_string()) return get_env_value(value.get_ref<const std::string&>(), unset);
  if (value.is_array()) {
    json result = json::array();
    for (json& element : value)
      result.push_back(populate_environment_variables(std::move(element), unset));
    return result;
  }
  if (value.is_object()) {
    json result = json::object();
    for (auto& [key, member] : value.items()) {
      result[key] = populate_environment_variables(std::move(member), unset);
    }
    return result;
  }
  return value;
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

}  // namespace

std::pair<std::string, std::string> parse_mapping(const std::string& text) {
  std::istringstream stream(text);
  std::string block;
  std::string port;
  std::getline(stream, block, ':');
  std::getline(stream, port, ':');
  return {block, port};
}

Vantrel& Vantrel::get_instance(const std::string& log_name, const std::string& log_level) {
  static Vantrel instance(log_name, log_level);
  return instance;
}

Vantrel::Vantrel(const std::string& log_name, const std::string& log_level)
    : log_name_(log_name),
      config_path_(kDefaultConfigPath),
      healthcheck_path_(std::string(kDataDir) + kHealthFileName),
      healthcheck_interval_(kDefaultHealthcheckInterval) {
  const int level = get_log_level(log_level);
  vtlog::create_stdout_log(log_name.c_str());
  vtlog::set_log_level(log_name.c_str(), level);
  block_loader_ = BlockLoader(kBlockLoaderLogName, level);
  log_ = vtlog::get_log_safe(log_name.c_str());

  std::string value = get_env_value("$healthcheck_path");
  if (!value.empty()) healthcheck_path_ = value;
  // A health file left by an earlier run (it sits on the persistent volume)
  // would report this one healthy before any block is.
  if (!remove_health_file()) log_health_file_kept();
}

void Vantrel::prepare_to_run() {
  if (prepared_) return;
  if (!file_exists(kDataDir)) {
    throw std::runtime_error(std::string("\"") + kDataDir + "\" directory does not exist!");
  }
  read_run_environment();
  block_loader_.initialize_blocks("");
  prepared_ = true;
}

void Vantrel::read_run_environment() {
  std::string value = get_env_value("$config");
  if (!value.empty()) config_path_ = value;
  value = get_env_value("$healthcheck_interval");
  if (!value.empty()) {
    try {
      healthcheck_interval_ = std::stoi(value);
    } catch (const std::logic_error&) {  // no number, or out of int range
      vtlog::log_error(log_, "healthcheck_interval must be an integer, using default: %d seconds",
                       healthcheck_interval_);
    }
  }
}

Vantrel::~Vantrel() { stop(); }

int Vantrel::parse_args(int argc, char** argv) {
  args::ArgumentParser parser(
      "The Vantrel can be used to string together any number of blocks to translate one "
      "protocol to another, as well as format, and transform the data",
      "");
  args::HelpFlag help(parser, "help", "Display this help menu\n", {'h', "help"});
  args::Group config_group(parser, "Config:", args::Group::Validators::DontCare);
  args::ValueFlag<std::string> config_file(config_group, "config_file",
                                           "Read the configuration from a specified file",
                                           {'f', "config-file"}, "");
  args::Group utility_group(parser, "Utility:", args::Group::Validators::DontCare);
  args::Flag list(utility_group, "list", "List the available block types", {'l', "list"});
  args::Flag version(utility_group, "version", "Print the version", {"version"});

  try {
    parser.ParseCLI(argc, argv);
  } catch (const args::Help&) {
    std::cerr << parser << kEnvironmentHelp << std::endl;
    return 0;
  } catch (const args::ParseError& e) {
    vtlog::log_error(log_, "%s", e.what());
    std::cerr << parser << kEnvironmentHelp << std::endl;
    return 0;
  }
  if (version) {
    std::cout << "vantrel " << VANTREL_VERSION << std::endl;
    return 0;
  }

  prepare_to_run();
  if (list) {
    vtlog::log_info(log_, "Available block types: ");
    for (const std::string& type : block_loader_.get_available_blocks()) {
      vtlog::log_info(log_, "\t%s", type.c_str());
    }
    return 0;
  }
  if (config_file) config_path_ = args::get(config_file);
  return 1;
}

int Vantrel::start() {
  prepare_to_run();
  bool created = false;
  {
    std::lock_guard<std::mutex> lock(quit_mutex_);
    if (quit_flag_) return 1;
    created = create_file(healthcheck_path_);
  }
  if (!created) log_health_file_not_created();
  if (!parsed_flag_ && parse_config_file(config_path_) == 0) return 0;

  {
    // Held while the chain starts: a stop requested (and acknowledged) from
    // here on finds the chain started, one requested before starts nothing.
    std::lock_guard<std::mutex> lock(quit_mutex_);
    if (quit_flag_) return 1;
    try {
      vtlog::log_debug(log_, "Starting block chain");
      qel::Chain::get_instance().start();
    } catch (...) {
      vtlog::log_error(log_, "Failed to start weft block chain, boost::thread exception");
      return 0;
    }
  }

  while (!wait_for_next_check()) keep_health_file(blocks_healthy());
  return 1;
}

int Vantrel::stop() {
  if (!quit_and_remove_health_file()) log_health_file_kept();
  stop_chain(qel::Chain::get_instance(), block_map_, block_loader_);
  return 1;
}

void Vantrel::request_quit() { quit_and_remove_health_file(); }

// Under the quit lock, so that the health file, once removed here, is not
// created again: every creation checks the flag under the same lock. Logs
// nothing (a caller may be a signal watcher that must not block on output).
bool Vantrel::quit_and_remove_health_file() {
  std::lock_guard<std::mutex> lock(quit_mutex_);
  quit_flag_ = true;
  const bool removed = remove_health_file();
  quit_signal_.notify_all();
  return removed;
}

bool Vantrel::remove_health_file() const { return remove_file(healthcheck_path_); }

void Vantrel::log_health_file_kept() const {
  vtlog::log_error(log_, "Unable to remove healthcheck file: \"%s\", container will report healthy",
                   healthcheck_path_.c_str());
}

void Vantrel::log_health_file_not_created() const {
  vtlog::log_error(log_,
                   "Unable to create healthcheck file: \"%s\", container will report unhealthy",
                   healthcheck_path_.c_str());
}

bool Vantrel::wait_for_next_check() {
  std::unique_lock<std::mutex> lock(quit_mutex_);
  if (healthcheck_interval_ > 0) {
    quit_signal_.wait_for(lock, std::chrono::seconds(healthcheck_interval_),
                          [this] { return quit_flag_.load(); });
  }
  return quit_flag_;
}

bool Vantrel::blocks_healthy() const {
  const auto& blocks = qel::Chain::get_instance().get_blocks();
  return std::all_of(blocks.begin(), blocks.end(),
                     [](qel::Block* block) { return block->healthy(); });
}

void Vantrel::keep_health_file(bool healthy) {
  const bool present = file_exists(healthcheck_path_);
  if (healthy && !present && !create_health_file_unless_quitting()) log_health_file_not_created();
  if (!healthy && present && !remove_health_file()) log_health_file_kept();
}

bool Vantrel::create_health_file_unless_quitting() {
  std::lock_guard<std::mutex> lock(quit_mutex_);
  return quit_flag_ || create_file(healthcheck_path_);
}

int Vantrel::parse_config_file(const std::string& path) {
  if (!file_exists(path)) {
    vtlog::log_error(log_, "Unable to find config file: \"%s\", waiting for restart", path.c_str());
    return 1;
  }
  std::ifstream stream;
  try {
    stream.open(path);
  } catch (const std::exception&) {
    vtlog::log_error(log_, "Unable to open config file: \"%s\"", path.c_str());
    return 0;
  }
  json document;
  try {
    document = json::parse(stream);
  } catch (const std::exception& e) {
    vtlog::log_error(log_, "Unable to parse JSON file: \"%s\"", path.c_str());
    vtlog::log_error(log_, "\t%s", e.what());
    return 0;
  }
  std::set<std::string> unset_variables;
  document = populate_environment_variables(std::move(document), &unset_variables);
  log_unset_variables(unset_variables);
  if (parse_config(std::move(document)) == 0) {
    vtlog::log_error(log_, "Failed to parse config file: \"%s\"", path.c_str());
    return 0;
  }
  return 1;
}

int Vantrel::parse_config(json config) {
  if (!run_config_step(log_, "Unable to initialize blocks", [&] { parse_config_blocks(config); })) {
    return 0;
  }
  if (!run_config_step(log_, "Unable to initialize block mappings",
                       [&] { parse_config_mappings(config); })) {
    return 0;
  }
  parsed_flag_ = true;
  return 1;
}

void Vantrel::parse_config_blocks(json config) {
  auto found = config.is_object() ? config.find("blocks") : config.end();
  if (!config.is_object() || found == config.end()) {
    throw std::invalid_argument("\"blocks\" object not found in config");
  }
  if (!found->is_object()) {
    throw std::invalid_argument("\"blocks\" portion of config file must be of type object");
  }
  json blocks = *found;
  parse_and_modify_store_forward_disk_size(&blocks);

  for (auto& [name, entry] : blocks.items()) {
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
    block_ptr_t block = create_block(block_loader_, type_name, name, entry["config"]);
    if (!block) {
      throw std::invalid_argument("Could not find block of type \"" + type_name + "\" for: \"" +
                                  name + "\"");
    }
    log_unknown_keys(name, *block);
    block_map_.insert_or_assign(name, std::move(block));
  }
}

// Variable names come from the file: shown as JSON texts, so that no byte of
// them can break the line. Values are never shown.
void Vantrel::log_unset_variables(const std::set<std::string>& names) const {
  for (const std::string& name : names) {
    vtlog::log_warn(log_,
                    "Environment variable %s is not set; config values that name it are empty",
                    config_text::dump(json(name)).c_str());
  }
}

void Vantrel::log_unknown_keys(const std::string& block_name, const ConfigBlock& block) const {
  for (const std::string& note : block.unknown_key_notes()) {
    vtlog::log_warn(log_, "Block '%s': %s", block_name.c_str(), note.c_str());
  }
}

// Plug-ins receive the block name as a C string: a NUL would cut it, so two
// names could reach their blocks as one (and share a store-and-forward
// directory under "/data").
void Vantrel::refuse_name_with_nul(const std::string& block) {
  if (block.find('\0') == std::string::npos) return;
  std::string shown;
  for (const char c : block) shown += c == '\0' ? std::string("\\u0000") : std::string(1, c);
  throw std::invalid_argument("Block \"" + shown + "\": a block name cannot hold a NUL character");
}

// A block's logger is shared by name and dropped with the block: one named
// like the translator's or the loader's would silence it, hiding the very
// lines that say why the configuration failed.
void Vantrel::refuse_taken_logger_name(const std::string& block, const json& config) const {
  std::string logger = block;
  const auto log_name = config.find("log_name");
  if (log_name != config.end()) {
    if (!log_name->is_string()) return;  // the block's constructor refuses it
    logger = log_name->get<std::string>();
  }
  if (logger == log_name_ || logger == kBlockLoaderLogName) {
    throw std::invalid_argument("Block \"" + block + "\": logger name \"" + logger +
                                "\" is taken by the gateway's own logger");
  }
}

void Vantrel::parse_and_modify_store_forward_disk_size(json* blocks) {
  share_store_forward_budget(
      blocks, [] { return boost::filesystem::space(kDataDir).available; }, log_);
}

void Vantrel::parse_config_mappings(json config) {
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
  auto find_block = [this](const std::string& name) -> ConfigBlock& {
    auto block = block_map_.find(name);
    if (block == block_map_.end()) {
      throw std::invalid_argument("Unable to map block: \"" + name +
                                  "\", block not found in config");
    }
    return *block->second;
  };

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

}  // namespace vtr
