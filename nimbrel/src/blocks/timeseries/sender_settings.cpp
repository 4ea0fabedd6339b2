#include "sender_settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tsblock {

namespace {

using json = nlohmann::json;

const json* find_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-negative JSON number as a 64-bit unsigned value; fractions are cut,
// values past the range saturate. False for anything else.
bool read_unsigned(const json& value, uint64_t* out) {
  if (value.is_number_unsigned()) {
    *out = value.get<uint64_t>();
    return true;
  }
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number < 0) return false;
    *out = static_cast<uint64_t>(number);
    return true;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isnan(number) || number < 0) return false;
    if (number >= 18446744073709551615.0) {
      *out = std::numeric_limits<uint64_t>::max();
    } else {
      *out = static_cast<uint64_t>(number);
    }
    return true;
  }
  return false;
}

// Errors name a setting by its path in the block configuration.
std::string setting_path(const char* key) { return std::string("store_forward.") + key; }

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

size_t get_max_cache_size(const std::string& block_name, const json& sf_config) {
  uint64_t size = 0;
  if (const json* value = find_member(sf_config, kMaxCacheSizeKey)) {
    if (!value->is_number()) {
      throw std::invalid_argument(setting_path(kMaxCacheSizeKey) +
                                  ": type must be number, but is " + value->type_name());
    }
    if (!read_unsigned(*value, &size)) {
      throw std::invalid_argument(setting_path(kMaxCacheSizeKey) + " must be a positive value");
    }
  }
  std::string units = "B";
  if (const json* value = find_member(sf_config, kMaxCacheSizeUnitsKey)) {
    if (!value->is_string()) {
      throw std::invalid_argument(setting_path(kMaxCacheSizeUnitsKey) +
                                  ": type must be string, but is " + value->type_name());
    }
    units = value->get<std::string>();
  }
  units = lower_case(units);
  if (units != "b") {
    throw std::runtime_error(
        "max_store_size_units must be \"b\" or \"B\" when passed to the Time Series block. "
        "Actual value in \"" +
        block_name + "\" block: \"" + units +
        "\". Was this image not built on top of the libvantrel image?");
  }
  const uint64_t half = size / 2;
  if (half == 0) {
    throw std::invalid_argument(setting_path(kMaxCacheSizeKey) + " must be a positive value");
  }
  return static_cast<size_t>(half);
}

size_t get_max_batch_size(size_t max_cache_size) {
  if (max_cache_size <= kQueueRecordHeaderSize) return 0;
  return std::min(kMaxBatchSizeDefault, max_cache_size - kQueueRecordHeaderSize);
}

std::chrono::seconds get_batch_interval(const json& sf_config, vtlog::LogHandle log) {
  uint64_t interval_ms = kMaxBatchIntervalDefaultMs;
  const json* value = find_member(sf_config, kMaxBatchIntervalKey);
  if (value == nullptr) {
    vtlog::log_info(log, "'%s' field defaulting to %d", kMaxBatchIntervalKey,
                    kMaxBatchIntervalDefaultMs);
  } else if (!read_unsigned(*value, &interval_ms)) {
    interval_ms = kMaxBatchIntervalDefaultMs;
    vtlog::log_warn(log,
                    "'%s' field must be a non-negative number of milliseconds. Defaulting to %d",
                    kMaxBatchIntervalKey, kMaxBatchIntervalDefaultMs);
  }
  // A period longer than a year is taken as a year; the timer cannot take
  // every 64-bit value.
  constexpr uint64_t kLongestPeriodSec = 366ULL * 24 * 3600;
  uint64_t seconds = std::min(interval_ms / 1000, kLongestPeriodSec);
  if (seconds == 0) {
    vtlog::log_info(log, "'%s' field is less than %d. Defaulting to %d ms", kMaxBatchIntervalKey,
                    kMaxBatchIntervalDefaultMs, kMaxBatchIntervalDefaultMs);
    seconds = kMaxBatchIntervalDefaultSec;
  }
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

}  // namespace tsblock
