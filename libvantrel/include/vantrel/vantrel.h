#pragma once
// vtr::Vantrel: the translator's application object, one per process.
//
// It reads the command line and the environment, applies the JSON
// configuration (blocks, disk budget, port wiring), starts the block threads
// and then keeps the health file from its health loop: the file is present
// while every block reports healthy and absent while any does not.
//
// Environment, read once (healthcheck_path at construction, the rest once
// the command line asks to run):
//   config                path of the configuration file (default "config.json")
//   healthcheck_path      path of the health file (default "/data/isHealthy")
//   healthcheck_interval  seconds between two health checks (default 30)
//   VT_EXT_LIB_PATH       block plug-in directories, see vantrel/block_loader.h
//
// "--help" and "--version", and a command-line error, are answered before
// "/data" is looked for and before any plug-in loads.
//
// The health file never outlives the process's wish to run: a file left by an
// earlier run is removed at construction, and a requested stop removes it
// (after which nothing creates it again). Only the configured path is ever
// removed, and never a directory.
//
// Stopping: request_quit() (safe from any thread) ends the health loop within
// moments; stop() then takes the chain down in order and destroys the blocks.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include <vantrel/block_defs.h>
#include <vantrel/block_loader.h>
#include <vantrel/util/log_helpers.h>

namespace vtr {

// Directory that must exist; base of the default health path; its available
// space is the store-and-forward disk budget.
inline constexpr const char* kDataDir = "/data";
// Per-block store-and-forward object inside a block's "config".
inline constexpr const char* kStoreForwardConfigKey = "store_forward";
// A block's share of the budget, in percent (1 to 100).
inline constexpr const char* kStoreForwardStorePercentKey = "max_store_percent";
inline constexpr int kStoreForwardStorePercentDefault = 10;
// Keys written into "store_forward": the budget in bytes, and its unit "B".
inline constexpr const char* kStoreForwardStoreSizeKey = "max_store_size";
inline constexpr const char* kStoreForwardStoreSizeUnitsKey = "max_store_size_units";
// Space left to the device's companion service (1.5 GiB).
inline constexpr size_t kZavtMaxDiskSpace = 1610612736;
// Cap on the sum of all shares, in percent.
inline constexpr int kMaxTotalStoreForwardPercent = 95;

class Vantrel {
 public:
  // The process's translator. The first call constructs it with these texts
  // (an exception of the constructor passes out, and a later call tries
  // again); later calls return it and ignore their arguments.
  static Vantrel& get_instance(const std::string& log_name, const std::string& log_level);

  Vantrel(const Vantrel&) = delete;
  Vantrel& operator=(const Vantrel&) = delete;
  // Stops (see stop), then unloads the plug-in libraries.
  ~Vantrel();

  // Reads the command line. 1: go on and call start; 0: do not start (help or
  // version shown, block types listed, or a command-line error). Unless the
  // help, the version or an error was shown, requires kDataDir
  // (std::runtime_error otherwise), reads the rest of the environment and
  // loads the block plug-ins first.
  int parse_args(int argc, char** argv);

  // Creates the health file, applies the configuration, starts the block
  // threads and runs the health loop until request_quit or stop. When the
  // configuration fails, the health file stays until stop. A quit
  // requested before the chain starts skips what is left of this (the
  // configuration, the chain) and returns 1 at once, so that no block thread
  // starts after a stop was requested. Returns 1 when the loop ended or quit
  // came first, 0 when the configuration could not be applied or the chain
  // could not be started.
  int start();

  // Removes the health file (an error line when it cannot be removed), ends
  // the health loop and takes the chain down in order: every block
  // stopped and joined, the chain cleared, the blocks destroyed in name order
  // and the plug-in libraries unloaded. Calling it again does nothing more.
  // Returns 1.
  int stop();

  // Ends the health loop without waiting for the interval to pass, and
  // removes the health file. Logs nothing. Safe to call from any thread, also
  // before start.
  void request_quit();

 protected:
  // Creates the loggers and removes a health file left at the configured
  // path. Needs no kDataDir and loads nothing.
  Vantrel(const std::string& log_name, const std::string& log_level);

  // Requires kDataDir (std::runtime_error otherwise), reads the rest of the
  // environment and loads the block plug-ins; once.
  void prepare_to_run();

  // 1: configured, or no file at `path`; 0: failed (logged).
  int parse_config_file(const std::string& path);
  // 1: blocks created and wired; 0: failed (logged). Sets parsed_flag_.
  int parse_config(nlohmann::json config);
  // These three throw std::invalid_argument with the reason.
  void parse_config_blocks(nlohmann::json config);
  void parse_and_modify_store_forward_disk_size(nlohmann::json* blocks);
  void parse_config_mappings(nlohmann::json config);

 private:
  // Pauses for one health-check interval or until quit is requested; true
  // when quit has been requested.
  bool wait_for_next_check();
  bool blocks_healthy() const;
  void keep_health_file(bool healthy);

  // Sets the quit flag and removes the health file; false when the file is
  // still there.
  bool quit_and_remove_health_file();
  // True when nothing is at the health path any more (never a directory).
  bool remove_health_file() const;
  // True when the file is there or a quit has been requested.
  bool create_health_file_unless_quitting();
  void log_health_file_kept() const;
  void log_health_file_not_created() const;

  void read_run_environment();
  void log_unknown_keys(const std::string& block_name, const ConfigBlock& block) const;
  void log_unset_variables(const std::set<std::string>& names) const;

  // Throws std::invalid_argument when the block's logger would be one of
  // the translator's own.
  static void refuse_name_with_nul(const std::string& block);
  void refuse_taken_logger_name(const std::string& block, const nlohmann::json& config) const;

  std::string log_name_;
  vtlog::LogHandle log_ = nullptr;
  std::string config_path_;
  std::string healthcheck_path_;
  int healthcheck_interval_ = 30;
  BlockLoader block_loader_;
  BlockMap block_map_;
  bool parsed_flag_ = false;
  bool prepared_ = false;
  std::atomic<bool> quit_flag_{false};
  std::mutex quit_mutex_;
  std::condition_variable quit_signal_;
};

// Splits "block:port" into (block, port): the block is everything before the
// first ':', the port everything after it up to the next ':' (rest ignored).
std::pair<std::string, std::string> parse_mapping(const std::string& text);

}  // namespace vtr
