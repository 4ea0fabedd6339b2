/*
 * Reads figures about the running process from files under /proc and offers them to the registry
 * as callbacks. The parsing helpers return nullopt when something is missing or malformed; the
 * constructor turns that into NaN at the edge to the registry, so a failed reading does not throw.
 * CPU time and start time share the parser of /proc/self/stat, while the others each read their
 * own source. Apart from the start time and the build information, every figure is read anew at
 * each scrape.
 */
#include "process_metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <vantrel/metrics/gateway_metrics.h>

namespace vtr::metrics {

namespace {

// The fields of /proc/self/stat after the command name (which may hold
// blanks and parentheses): field 3 (the state) first.
std::optional<std::vector<std::string>> stat_fields() {
  std::ifstream file("/proc/self/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  // The search runs from the end because the command name may itself hold a parenthesis: in "7 (a)
  // b) S 1" the last one closes the name, and the fields after it are S and 1.
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(name_end + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Field `number` (as proc(5) counts them) of /proc/self/stat, in seconds.
std::optional<double> stat_ticks_as_seconds(const std::vector<std::string>& fields, size_t number) {
  constexpr size_t kFirstField = 3;
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  // The check of number comes before the subtraction, which would wrap around for an unsigned
  // value below 3. Field 14 is at index 11, so at least 12 fields are needed; 250 ticks at 100 per
  // second give 2.5 seconds.
  if (ticks_per_second <= 0 || number < kFirstField || fields.size() <= number - kFirstField) {
    return std::nullopt;
  }
  // stod throws invalid_argument or out_of_range, both of which are logic_errors, so text that is
  // not a usable number ends as nullopt.
  try {
    return std::stod(fields[number - kFirstField]) / static_cast<double>(ticks_per_second);
  } catch (const std::logic_error&) {
    return std::nullopt;
  }
}

// The system's boot time, seconds since the epoch ("btime" of /proc/stat).
std::optional<double> boot_time_seconds() {
  std::ifstream file("/proc/stat");
  std::string key;
  while (file >> key) {
    if (key == "btime") {
      double seconds = 0;
      if (file >> seconds) return seconds;
      return std::nullopt;
    }
    // The rest of the line is dropped, so the next word read is again the first of a line and a
    // value cannot be taken for a key.
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// A reading for a callback: NaN when unreadable, which the format shows as
// such rather than a made-up 0.
double or_nan(const std::optional<double>& value) {
  return value ? *value : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::optional<double> cpu_seconds() {
  constexpr size_t kUserTime = 14;
  constexpr size_t kSystemTime = 15;
  const auto fields = stat_fields();
  if (!fields) return std::nullopt;
  const auto user = stat_ticks_as_seconds(*fields, kUserTime);
  const auto system = stat_ticks_as_seconds(*fields, kSystemTime);
  // Both parts are needed: the sum with one missing would be too low and still look like a proper
  // reading.
  if (!user || !system) return std::nullopt;
  return *user + *system;
}

std::optional<double> start_time_seconds() {
  constexpr size_t kStartTime = 22;  // ticks after boot
  const auto fields = stat_fields();
  if (!fields) return std::nullopt;
  const auto since_boot = stat_ticks_as_seconds(*fields, kStartTime);
  // The kernel gives the start in ticks since boot, so the boot time has to be added to get
  // seconds since the epoch.
  const auto boot = boot_time_seconds();
  if (!since_boot || !boot) return std::nullopt;
  return *boot + *since_boot;
}

std::optional<double> resident_memory_bytes() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long size_pages = 0;
  unsigned long long resident_pages = 0;
  // The counts are in pages. The total size comes first and is read only to get to the resident
  // count behind it.
  if (!(statm >> size_pages >> resident_pages)) return std::nullopt;
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return std::nullopt;
  return static_cast<double>(resident_pages) * static_cast<double>(page_size);
}

std::optional<double> open_file_descriptors() {
  // The unique_ptr closes the directory on every way out; without that each scrape would leave a
  // descriptor open and raise the very count it reports.
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir("/proc/self/fd"), &closedir);
  if (!directory) return std::nullopt;
  const int own = dirfd(directory.get());
  double count = 0;
  while (const dirent* entry = readdir(directory.get())) {
    // Skips the entries "." and "..", which are not descriptors.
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

// The callbacks capture nothing of this object; the registrations it holds take them out of the
// registry when it is destroyed, so the registry must outlive it. The build information is a
// constant 1 whose content is the version label.
ProcessMetrics::ProcessMetrics(const std::string& version, Registry& registry)
    : cpu_seconds_(registry.callback(kProcessCpuSeconds, {}, [] { return or_nan(cpu_seconds()); })),
      // Read once: it does not change.
      start_time_(registry.callback(kProcessStartTime, {},
                                    [start = or_nan(start_time_seconds())] { return start; })),
      resident_memory_(registry.callback(kProcessResidentMemory, {},
                                         [] { return or_nan(resident_memory_bytes()); })),
      open_fds_(
          registry.callback(kProcessOpenFds, {}, [] { return or_nan(open_file_descriptors()); })),
      build_info_(registry.callback(kBuildInfo, {{"version", version}}, [] { return 1.0; })),
      threads_(registry.callback(kProcessThreads, {}, [] { return or_nan(thread_count()); })) {}

}  // namespace vtr::metrics
