#pragma once
// The sender's settings from the block's "store_forward" object: the disk
// queue's byte limit, the batch limit and the batching interval.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include <vantrel/util/log_helpers.h>

namespace tsblock {

inline constexpr const char* kMaxCacheSizeKey = "max_store_size";
inline constexpr const char* kMaxCacheSizeUnitsKey = "max_store_size_units";
inline constexpr const char* kMaxBatchIntervalKey = "max_batch_interval";

// Largest batch text, in bytes.
inline constexpr size_t kMaxBatchSizeDefault = 307200;
inline constexpr int kMaxBatchIntervalDefaultMs = 1000;
inline constexpr int kMaxBatchIntervalDefaultSec = 1;
// Bytes a disk queue record adds to its payload.
inline constexpr size_t kQueueRecordHeaderSize = 16;

// Half of "max_store_size" (read as a 64-bit unsigned number of bytes).
// Throws std::runtime_error when "max_store_size_units" is not "b" in any
// case, and std::invalid_argument when the size is not a number or its half
// is 0.
size_t get_max_cache_size(const std::string& block_name, const nlohmann::json& sf_config);

// The largest batch text that still fits the disk queue as one record:
// min(307200, max_cache_size - 16), 0 when nothing fits.
size_t get_max_batch_size(size_t max_cache_size);

// Whole seconds of "max_batch_interval" (milliseconds, default 1000). Less
// than a second gives 1 s; a negative or non-numeric value gives the default
// with a warning.
std::chrono::seconds get_batch_interval(const nlohmann::json& sf_config, vtlog::LogHandle log);

}  // namespace tsblock
