/*
 * Keeps a marker file whose mere presence tells a container's health check that all is well, and
 * reads how often to check. The path is settled once, when the object is made, and creating,
 * removing and testing all work on that same path. Those operations report success only by their
 * result; the log lines are separate calls, left to the caller.
 */
#include "health_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <vantrel/vantrel.h>

#include "path_exists.h"

namespace vtr {

namespace {

// The leading slash joins the name to kDataDir.
constexpr const char* kHealthFileName = "/isHealthy";

// The variable's value; "" when it is not set.
std::string environment_value(const char* name) {
  // The pointer is tested first because building a std::string from null is undefined.
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string health_file_path() {
  const std::string configured = environment_value("healthcheck_path");
  // A variable set to an empty text counts as unset, so the default applies.
  return configured.empty() ? std::string(kDataDir) + kHealthFileName : configured;
}

}  // namespace

HealthFile::HealthFile(vtlog::LogHandle log) : log_(log), path_(health_file_path()) {}

bool HealthFile::create() const {
  // Truncation makes a repeated call harmless: an existing file is emptied, and the stream closes
  // it on return.
  std::ofstream file(path_, std::ios::out | std::ios::trunc);
  return file.is_open();
}

// Unlinks the entry: a directory is never removed.
bool HealthFile::remove() const { return ::unlink(path_.c_str()) == 0 || errno == ENOENT; }

bool HealthFile::exists() const { return path_exists(path_); }

void HealthFile::log_kept() const {
  vtlog::log_error(log_, "Unable to remove healthcheck file: \"%s\", container will report healthy",
                   path_.c_str());
}

void HealthFile::log_not_created() const {
  vtlog::log_error(log_,
                   "Unable to create healthcheck file: \"%s\", container will report unhealthy",
                   path_.c_str());
}

int health_check_interval(vtlog::LogHandle log) {
  const std::string configured = environment_value("healthcheck_interval");
  if (configured.empty()) return kDefaultHealthcheckInterval;
  try {
    return std::stoi(configured);
  } catch (const std::logic_error&) {  // no number, or out of int range
    // Text such as "abc" and a number too large for int, such as 99999999999, both end here and
    // give 30.
    vtlog::log_error(log, "healthcheck_interval must be an integer, using default: %d seconds",
                     kDefaultHealthcheckInterval);
    return kDefaultHealthcheckInterval;
  }
}

}  // namespace vtr
