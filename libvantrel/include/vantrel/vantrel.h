#pragma once
// vtr::Vantrel: the translator's application object, one per process.
//
// It reads the environment, applies the JSON configuration (blocks, disk
// budget, port wiring), starts the block threads and then keeps the health
// file from its health loop: the file is present while every block reports
// healthy and absent while any does not. There is no file before the first
// check after the configuration was applied (one interval after the
// start), and none at all without a configuration file. The executable reads the command
// line (help, version and command-line errors) before it asks for any of
// this.
//
// Environment, read once (healthcheck_path at construction, the rest in
// prepare_to_run):
//   config                path of the configuration file (default "config.json")
//   healthcheck_path      path of the health file (default "/data/isHealthy")
//   healthcheck_interval  seconds between two health checks (default 30)
//   VT_EXT_LIB_PATH       block plug-in directories, see vantrel/block_loader.h
//   metrics_address       where the metrics endpoint listens (off when unset),
//                         an IPv4 address and port, e.g. "127.0.0.1:9464";
//                         ":9464" or "9464" mean loopback. An unusable address is an error line and
//                         the gateway runs on without the endpoint.
//
// The health file never outlives the process's wish to run: a file left by an
// earlier run is removed at construction, and a requested stop removes it
// (after which nothing creates it again). Only the configured path is ever
// removed, and never a directory.
//
// Stopping: request_quit() (safe from any thread) ends the health loop within
// moments; stop() then takes the chain down in order (the blocks stop and
// flush), destroys the blocks and last closes the metrics endpoint.
//
// Metrics endpoint: start() opens it (before the configuration is applied)
// when metrics_address is set. Its health page shows what the health loop
// last saw of each block: healthy(), and health_reason() of a block that is
// not; 503 before the first check, and 503 with the reason "no
// configuration file" when there is none.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

class HealthFile;
enum class ConfigOutcome;
namespace metrics {
class MetricsService;
}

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

  // Requires kDataDir (std::runtime_error otherwise), reads the rest of the
  // environment and loads the block plug-ins; once. start calls it too.
  void prepare_to_run();
  // The block types of the plug-ins loaded by prepare_to_run, in order.
  std::vector<std::string> block_types() const;
  // Reads the configuration from `path` instead of the file the environment
  // names. Call after prepare_to_run.
  void set_config_path(const std::string& path);

  // Applies the configuration, starts the block threads and runs the health
  // loop until request_quit or stop. Without a configuration file it runs
  // the loop with nothing to check and never healthy. A quit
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

 private:
  // Applies the configuration file; a failure is logged.
  ConfigOutcome apply_configuration();
  // The health loop of a gateway without a configuration file: never
  // healthy. Returns 1 once quit is requested.
  int wait_without_configuration();

  // Pauses for one health-check interval or until quit is requested; true
  // when quit has been requested.
  bool wait_for_next_check();
  // Asks every block whether it is healthy, and gives the metrics endpoint
  // (when it runs) the answers; true when all are.
  bool check_blocks();
  void keep_health_file(bool healthy);

  // Sets the quit flag and removes the health file; false when the file is
  // still there.
  bool quit_and_remove_health_file();
  // True when the file is there or a quit has been requested.
  bool create_health_file_unless_quitting();

  // Opens the metrics endpoint when metrics_address asks for one.
  void start_metrics();
  void stop_metrics();

  std::string log_name_;
  vtlog::LogHandle log_ = nullptr;
  std::string config_path_;
  std::unique_ptr<HealthFile> health_file_;
  int healthcheck_interval_ = 30;
  BlockLoader block_loader_;
  BlockMap block_map_;
  // Block name to block type, as configured.
  std::map<std::string, std::string> block_types_;
  std::unique_ptr<metrics::MetricsService> metrics_;
  bool configured_ = false;
  bool prepared_ = false;
  std::atomic<bool> quit_flag_{false};
  std::mutex quit_mutex_;
  std::condition_variable quit_signal_;
};

// Splits "block:port" into (block, port): the block is everything before the
// first ':', the port everything after it up to the next ':' (rest ignored).
std::pair<std::string, std::string> parse_mapping(const std::string& text);

}  // namespace vtr
