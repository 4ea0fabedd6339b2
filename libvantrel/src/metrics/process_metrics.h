#pragma once
// The process's own metrics, read from /proc when scraped: start time,
// version, resident memory, open file descriptors and threads.

#include <optional>
#include <string>

#include <vantrel/metrics/metrics.h>

namespace vtr::metrics {

class ProcessMetrics {
 public:
  ProcessMetrics(const std::string& version, Registry& registry = Registry::instance());

 private:
  Registration start_time_;
  Registration build_info_;
  Registration resident_memory_;
  Registration open_fds_;
  Registration threads_;
};

// Readings of /proc/self; nullopt when unreadable.
std::optional<double> resident_memory_bytes();
std::optional<double> open_file_descriptors();
std::optional<double> thread_count();

}  // namespace vtr::metrics
