#include "process_metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>

#include <vantrel/metrics/gateway_metrics.h>

namespace vtr::metrics {

namespace {

// Taken when the library loads, with the executable: the process's start.
const double kStartTime =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// A reading for a callback: NaN when unreadable, which the format shows as
// such rather than a made-up 0.
double or_nan(const std::optional<double>& value) {
  return value ? *value : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::optional<double> resident_memory_bytes() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long size_pages = 0;
  unsigned long long resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return std::nullopt;
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return std::nullopt;
  return static_cast<double>(resident_pages) * static_cast<double>(page_size);
}

std::optional<double> open_file_descriptors() {
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir("/proc/self/fd"), &closedir);
  if (!directory) return std::nullopt;
  const int own = dirfd(directory.get());
  double count = 0;
  while (const dirent* entry = readdir(directory.get())) {
    if (entry->d_name[0] == '.') continue;
    // The descriptor of this listing is not one of the process's own.
    if (std::atoi(entry->d_name) == own) continue;
    ++count;
  }
  return count;
}

std::optional<double> thread_count() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      unsigned long long threads = 0;
      if (status >> threads) return static_cast<double>(threads);
      return std::nullopt;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

ProcessMetrics::ProcessMetrics(const std::string& version, Registry& registry)
    : start_time_(registry.callback(kProcessStartTime, {}, [] { return kStartTime; })),
      build_info_(registry.callback(kBuildInfo, {{"version", version}}, [] { return 1.0; })),
      resident_memory_(registry.callback(kProcessResidentMemory, {},
                                         [] { return or_nan(resident_memory_bytes()); })),
      open_fds_(
          registry.callback(kProcessOpenFds, {}, [] { return or_nan(open_file_descriptors()); })),
      threads_(registry.callback(kProcessThreads, {}, [] { return or_nan(thread_count()); })) {}

}  // namespace vtr::metrics
