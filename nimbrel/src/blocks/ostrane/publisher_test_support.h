#pragma once
// Helpers for the tests that drive OstranePublisher directly: a logger whose
// lines the test can wait for, a configuration to start from, and a reader of
// what a topic's disk queue holds.

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <vantrel/util/log_helpers.h>

#include "disk_record.h"
#include "test_helpers.h"
#include "util/DiskBackedQueue/disk_backed_queue.h"

namespace ostrane_test {

using json = nlohmann::json;

// A debug-level logger writing to a file of the test's own.
class CapturedLog {
 public:
  explicit CapturedLog(const vttest::TempDir& dir) : path_(dir.file("publisher.log")) {
    static std::atomic<int> counter{0};
    name_ = "ostrane-test-" + std::to_string(counter++);
    vtlog::create_file_log(name_.c_str(), path_.c_str(), true);
    vtlog::set_log_level(name_.c_str(), vtlog::kLevelDebug);
    // Every line reaches the file at once, for the waits below.
    if (auto logger = spdlog::get(name_)) logger->flush_on(spdlog::level::trace);
    handle_ = vtlog::get_log_safe(name_.c_str());
  }
  ~CapturedLog() { vtlog::destroy_log(name_.c_str()); }

  vtlog::LogHandle handle() const { return handle_; }

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool wait_for(const std::string& text, size_t times = 1,
                vttest::Duration timeout = vttest::kDefaultTimeout) const {
    return vttest::wait_until([&] { return count(text) >= times; }, timeout, vttest::Duration(20));
  }
  std::string text() const {
    std::string all;
    for (const auto& line : lines()) all += line + "\n";
    return all;
  }

 private:
  std::string path_;
  std::string name_;
  vtlog::LogHandle handle_ = nullptr;
};

// The "ostrane" object as the block completes it, with one topic map entry
// per Ostrane topic.
inline json publisher_config(const std::string& target, const std::string& base_path,
                             const std::string& token_file,
                             const std::vector<std::string>& topics) {
  json topic_map = json::array();
  for (const auto& topic : topics) {
    topic_map.push_back({{"ostrane_topic", topic}, {"mqtt_topics", {"mqtt/" + topic}}});
  }
  return json{{"transport_addr", target}, {"tolvan_zone_id", "zone-7"},
              {"token_file", token_file}, {"cache_size", 200000000},
              {"batch_cadence", 100},     {"store_forward_base_path", base_path},
              {"topic_map", topic_map}};
}

// Takes every batch out of a topic's queue, oldest first (the publisher must
// be gone).
inline std::vector<tolvan::ostrane::Messages> take_queued_batches(const std::string& directory) {
  std::vector<tolvan::ostrane::Messages> batches;
  DiskBackedQueue queue(directory, 1ull << 40);
  char* data = nullptr;
  while (size_t length = queue.peek(&data)) {
    tolvan::ostrane::Messages batch;
    const bool decoded = ostrane::decode_record(data, length, &batch);
    std::free(data);
    if (!decoded) throw std::runtime_error("a queued record does not decode");
    batches.push_back(std::move(batch));
    queue.pop();
  }
  return batches;
}

// The bodies of all queued batches, in queue order (taken out of the queue).
inline std::vector<std::string> take_queued_bodies(const std::string& directory) {
  std::vector<std::string> bodies;
  for (const auto& batch : take_queued_batches(directory)) {
    for (const auto& message : batch.msg()) bodies.push_back(message.body());
  }
  return bodies;
}

}  // namespace ostrane_test
