#pragma once
// The health file: present while every block reports healthy, so that the
// container's health check needs nothing but a look at the file. Its path
// and the seconds between two checks come from the environment:
//   healthcheck_path      (default "/data/isHealthy")
//   healthcheck_interval  (default 30)
//
// Only the configured path is ever removed, and never a directory. When and
// whether the file may be created is the translator's decision (see
// vantrel.h); this class only does it and says when it failed.

#include <string>

#include <vantrel/util/log_helpers.h>

namespace vtr {

inline constexpr int kDefaultHealthcheckInterval = 30;

class HealthFile {
 public:
  // The path from healthcheck_path, or the default. Failures are reported on
  // `log`.
  explicit HealthFile(vtlog::LogHandle log);

  // True when the file is there (created or emptied).
  bool create() const;
  // True when nothing is at the path any more.
  bool remove() const;
  bool exists() const;

  void log_kept() const;
  void log_not_created() const;

 private:
  vtlog::LogHandle log_;
  std::string path_;
};

// Seconds between two health checks, from healthcheck_interval; the default
// (with an error line on `log`) when that is no integer.
int health_check_interval(vtlog::LogHandle log);

}  // namespace vtr
