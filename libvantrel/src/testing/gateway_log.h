#pragma once
// Helpers for whole-process tests of the gateway: matching its log lines
// exactly and pointing it at the test plug-ins.
#include <gtest/gtest.h>

#include <string>

#include "gateway_process.h"

namespace vttest {

// The end of a log line of `logger` at `level` ("debug", "info", "warning",
// "error", ...) with exactly `message`; lines begin with a time stamp.
inline std::string log_suffix(const std::string& logger, const std::string& level,
                              const std::string& message) {
  return "] [" + logger + "] [" + level + "] " + message;
}

inline bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when a stdout line ends with exactly this log line.
inline bool has_log(const GatewayProcess& gateway, const std::string& level,
                    const std::string& message, const std::string& logger = "vantrel") {
  const std::string suffix = log_suffix(logger, level, message);
  for (const std::string& line : gateway.lines()) {
    if (ends_with(line, suffix)) return true;
  }
  return false;
}

// Waits until a stdout line ends with exactly this log line.
inline ::testing::AssertionResult wait_for_log(const GatewayProcess& gateway,
                                               const std::string& level, const std::string& message,
                                               const std::string& logger = "vantrel") {
  if (wait_until([&] { return has_log(gateway, level, message, logger); })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "no log line ending in \"" << log_suffix(logger, level, message) << "\"\n"
         << gateway.transcript();
}

// The directory of the PROBE test plug-in, and of the port test plug-ins.
inline std::string probe_plugin_dir() { return std::string(VT_TEST_PLUGIN_ROOT) + "/translator"; }
inline std::string port_plugin_dir() { return std::string(VT_TEST_PLUGIN_ROOT) + "/ports"; }

// Gateway options loading only the test plug-ins.
inline GatewayOptions probe_gateway(const std::string& config_json) {
  GatewayOptions options;
  options.config_json = config_json;
  options.env["VT_EXT_LIB_PATH"] = probe_plugin_dir() + ":" + port_plugin_dir();
  return options;
}

}  // namespace vttest
