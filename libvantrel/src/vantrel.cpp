#include <vantrel/vantrel.h>

#include <chrono>
#include <stdexcept>

#include <vantrel/Weftline.h>
#include <vantrel/config_values.h>
#include <vantrel/metrics/metrics.h>

#include "gateway_config.h"
#include "health_file.h"
#include "metrics/metrics_service.h"
#include "path_exists.h"

namespace vtr {

namespace {

constexpr const char* kBlockLoaderLogName = "block-loader";
constexpr const char* kVersion = VANTREL_VERSION;
constexpr const char* kNoConfigurationReason = "no configuration file";

// The block's own word on why it is not healthy; "" when it throws.
std::string block_health_reason(qel::Block& block) {
  try {
    return block.health_reason();
  } catch (...) {
    return "";
  }
}

}  // namespace

Vantrel& Vantrel::get_instance(const std::string& log_name, const std::string& log_level) {
  static Vantrel instance(log_name, log_level);
  return instance;
}

Vantrel::Vantrel(const std::string& log_name, const std::string& log_level)
    : log_name_(log_name),
      config_path_(kDefaultConfigPath),
      healthcheck_interval_(kDefaultHealthcheckInterval) {
  const int level = log_level_named(log_level, kHostLevelNames);
  vtlog::create_stdout_log(log_name.c_str());
  vtlog::set_log_level(log_name.c_str(), level);
  block_loader_ = BlockLoader(kBlockLoaderLogName, level);
  log_ = vtlog::get_log_safe(log_name.c_str());
  metrics::Registry::instance().set_log(log_);
  health_file_ = std::make_unique<HealthFile>(log_);
  // A health file left by an earlier run (it sits on the persistent volume)
  // would report this one healthy before any block is.
  if (!health_file_->remove()) health_file_->log_kept();
}

void Vantrel::prepare_to_run() {
  if (prepared_) return;
  if (!path_exists(kDataDir)) {
    throw std::runtime_error(std::string("\"") + kDataDir + "\" directory does not exist!");
  }
  config_path_ = config_path_from_environment();
  healthcheck_interval_ = health_check_interval(log_);
  block_loader_.initialize_blocks("");
  prepared_ = true;
}

std::vector<std::string> Vantrel::block_types() const {
  return block_loader_.get_available_blocks();
}

void Vantrel::set_config_path(const std::string& path) { config_path_ = path; }

Vantrel::~Vantrel() { stop(); }

int Vantrel::start() {
  prepare_to_run();
  start_metrics();
  {
    std::lock_guard<std::mutex> lock(quit_mutex_);
    if (quit_flag_) return 1;
  }
  // No health file until the first check after the configuration has been
  // applied finds every block healthy.
  if (!configured_) {
    const ConfigOutcome outcome = apply_configuration();
    if (outcome == ConfigOutcome::kFailed) return 0;
    if (outcome == ConfigOutcome::kNoFile) return wait_without_configuration();
  }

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

  while (!wait_for_next_check()) keep_health_file(check_blocks());
  return 1;
}

// Nothing runs and nothing is healthy until a restart brings a file: the
// health file stays away and the health page says why. There is nothing to
// check, so this waits for the quit alone (whatever the interval).
int Vantrel::wait_without_configuration() {
  if (metrics_) metrics_->report_not_running(kNoConfigurationReason);
  std::unique_lock<std::mutex> lock(quit_mutex_);
  quit_signal_.wait(lock, [this] { return quit_flag_.load(); });
  return 1;
}

void Vantrel::start_metrics() {
  if (!metrics_) metrics_ = metrics::MetricsService::from_environment(kVersion, log_);
}

void Vantrel::stop_metrics() { metrics_.reset(); }

ConfigOutcome Vantrel::apply_configuration() {
  GatewayConfig config(log_, {log_name_, kBlockLoaderLogName}, block_loader_, block_map_,
                       &block_types_);
  const ConfigOutcome outcome = config.apply_file(config_path_);
  configured_ = outcome == ConfigOutcome::kApplied;
  return outcome;
}

int Vantrel::stop() {
  if (!quit_and_remove_health_file()) health_file_->log_kept();
  // The blocks first: their stop and flush never wait on the endpoint,
  // which serves on until they are gone (a series goes with its block).
  stop_chain(qel::Chain::get_instance(), block_map_, block_loader_);
  stop_metrics();
  return 1;
}

void Vantrel::request_quit() { quit_and_remove_health_file(); }

// Under the quit lock, so that the health file, once removed here, is not
// created again: every creation checks the flag under the same lock. Logs
// nothing (a caller may be a signal watcher that must not block on output).
bool Vantrel::quit_and_remove_health_file() {
  std::lock_guard<std::mutex> lock(quit_mutex_);
  quit_flag_ = true;
  const bool removed = health_file_->remove();
  quit_signal_.notify_all();
  return removed;
}

bool Vantrel::wait_for_next_check() {
  std::unique_lock<std::mutex> lock(quit_mutex_);
  if (healthcheck_interval_ > 0) {
    quit_signal_.wait_for(lock, std::chrono::seconds(healthcheck_interval_),
                          [this] { return quit_flag_.load(); });
  }
  return quit_flag_;
}

bool Vantrel::check_blocks() {
  bool all_healthy = true;
  std::vector<metrics::BlockHealth> report;
  for (qel::Block* block : qel::Chain::get_instance().get_blocks()) {
    const bool healthy = block->healthy();
    all_healthy = all_healthy && healthy;
    if (!metrics_) continue;
    metrics::BlockHealth entry;
    entry.name = block->get_name();
    const auto type = block_types_.find(entry.name);
    if (type != block_types_.end()) entry.type = type->second;
    entry.healthy = healthy;
    if (!healthy) entry.reason = block_health_reason(*block);
    report.push_back(std::move(entry));
  }
  if (metrics_) metrics_->update_health(report);
  return all_healthy;
}

void Vantrel::keep_health_file(bool healthy) {
  const bool present = health_file_->exists();
  if (healthy && !present && !create_health_file_unless_quitting()) {
    health_file_->log_not_created();
  }
  if (!healthy && present && !health_file_->remove()) health_file_->log_kept();
}

bool Vantrel::create_health_file_unless_quitting() {
  std::lock_guard<std::mutex> lock(quit_mutex_);
  return quit_flag_ || health_file_->create();
}

}  // namespace vtr
