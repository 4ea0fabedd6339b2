#pragma once
// A debug-level logger writing to a scratch file, for tests that check what
// the format code logs.

#include <spdlog/spdlog.h>
#include <vantrel/util/log_helpers.h>

#include <atomic>
#include <string>

#include "test_helpers.h"

class TestLog {
 public:
  TestLog() : name_("ts-format-test-" + std::to_string(next_id()++)) {
    vtlog::create_file_log(name_.c_str(), dir_.file("log").c_str(), true);
    vtlog::set_log_level(name_.c_str(), vtlog::kLevelDebug);
    // A file sink buffers; every line must be in the file when text() reads it.
    spdlog::get(name_)->flush_on(spdlog::level::trace);
    handle_ = vtlog::get_log_safe(name_.c_str());
  }
  ~TestLog() { vtlog::destroy_log(name_.c_str()); }
  TestLog(const TestLog&) = delete;
  TestLog& operator=(const TestLog&) = delete;

  const vtlog::LogHandle& handle() const { return handle_; }
  // Everything logged since construction or the last clear().
  std::string text() const { return whole().substr(mark_); }
  // Forgets what was logged so far.
  void clear() { mark_ = whole().size(); }

 private:
  static std::atomic<int>& next_id() {
    static std::atomic<int> id{0};
    return id;
  }

  std::string whole() const { return vttest::read_file(dir_.file("log")).value_or(""); }

  vttest::TempDir dir_;
  std::string name_;
  vtlog::LogHandle handle_;
  std::size_t mark_ = 0;
};
