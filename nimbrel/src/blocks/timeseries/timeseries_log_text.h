#pragma once
// Compact JSON text for log lines, cut short: a log line holds at most 2047
// characters, so nothing longer is ever built, however large the value.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

inline constexpr std::size_t kTSLogTextLimit = 2048;

// The compact dump of `value`, or its first `limit` bytes. Never throws
// (invalid UTF-8 is replaced; anything else gives what was written so far).
std::string ts_log_text(const nlohmann::json& value, std::size_t limit = kTSLogTextLimit);
