#pragma once
// The process's own metrics, read from /proc when scraped, under the names
// Prometheus client libraries give them (CPU time, start time, resident
// memory, open file descriptors), and the gateway's thread count and
// version.

#include <optional>
#include <string>

#include <vantrel/metrics/metrics.h>

namespace vtr::metrics {

class ProcessMetrics {
 public:
  ProcessMetrics(const std::string& version, Registry& registry = Registry::instance());

 private:
  Registration cpu_seconds_;
  Registration start_time_;
  Registration resident_memory_;
  Registration open_fds_;
  Registration build_info_;
  Registration threads_;
};

// Readings of /proc; nullopt when unreadable.
std::optional<double> cpu_seconds();
std::optional<double> start_time_seconds();
std::optional<double> resident_memory_bytes();
std::optional<double> open_file_descriptors();
std::optional<double> thread_count();

}  // namespace vtr::metrics
