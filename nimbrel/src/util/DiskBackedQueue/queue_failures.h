#pragma once
// What the disk-backed queue's sources share: the logger it reports damage
// to, and the texts of its failures.

#include <stdexcept>
#include <string>
#include <system_error>

#include <vantrel/util/log_helpers.h>

namespace nimbrel::queue_failures {

constexpr const char* kDirectoryError = "Unable to open, or create directory";
constexpr const char* kFileError = "Could not open, or create file";
constexpr const char* kMarkerError = "Could not open, or create new file";
constexpr const char* kMoveAsideError = "Could not move aside";

inline vtlog::LogHandle log() { return vtlog::get_log_safe("vantrel"); }

// `what` "`path`": the system's words for `error`.
inline std::string text(const char* what, const std::string& path, int error) {
  return std::string(what) + " \"" + path + "\": " + std::system_category().message(error);
}

[[noreturn]] inline void fail(const char* what, const std::string& path, int error) {
  throw std::runtime_error(text(what, path, error));
}

}  // namespace nimbrel::queue_failures
