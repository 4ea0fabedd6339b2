#pragma once
// Helpers for the client library's tests: where the fake transport plug-ins
// are, access to a loaded plug-in's probe, and a logger that keeps its lines.

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "testing/fake_transport_probe.h"

namespace zebtest {

// test-plugins/<scenario>, where the build puts each scenario's plug-ins.
inline std::string plugin_dir(const std::string& scenario) {
  return std::string(VT_TEST_PLUGIN_ROOT) + "/" + scenario;
}

inline std::string plugin_path(const std::string& scenario, const std::string& file) {
  return plugin_dir(scenario) + "/" + file;
}

// True while the library at `path` is loaded in this process.
inline bool is_loaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// The probe of a fake plug-in that something else has loaded. Holds the
// library open while it lives.
class LoadedProbe {
 public:
  explicit LoadedProbe(const std::string& path)
      : handle_(dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    if (handle_ == nullptr) throw std::runtime_error("not loaded: " + path);
    auto probe = reinterpret_cast<fake_probe_fcn>(dlsym(handle_, "fake_transport_probe"));
    if (probe == nullptr) throw std::runtime_error("no probe in " + path);
    probe_ = probe();
  }
  ~LoadedProbe() { dlclose(handle_); }
  LoadedProbe(const LoadedProbe&) = delete;
  LoadedProbe& operator=(const LoadedProbe&) = delete;

  FakeProbe& operator*() const { return *probe_; }
  FakeProbe* operator->() const { return probe_; }

 private:
  void* handle_;
  FakeProbe* probe_ = nullptr;
};

// A registered logger at level trace whose lines a test can read. Each
// capture has a name of its own; the logger stays registered for the life of
// the process, so handles taken from it never dangle.
class LogCapture {
 public:
  LogCapture() : name_("zeb-test-capture-" + std::to_string(next_id()++)) {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    auto logger = std::make_shared<spdlog::logger>(name_, sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }

  const char* name() const { return name_.c_str(); }

  // Every message so far, without the line layout.
  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    for (const auto& message : sink_->last_raw()) {
      lines.emplace_back(message.payload.data(), message.payload.size());
    }
    return lines;
  }
  // The messages logged at `level` or above (spdlog's numbers: 2 info, 3
  // warning, 4 error), as an operator at that level sees them.
  std::vector<std::string> messages_at_least(int level) const {
    std::vector<std::string> lines;
    for (const auto& message : sink_->last_raw()) {
      if (static_cast<int>(message.level) >= level) {
        lines.emplace_back(message.payload.data(), message.payload.size());
      }
    }
    return lines;
  }
  std::string text() const {
    std::string all;
    for (const std::string& line : messages()) all += line + "\n";
    return all;
  }
  bool contains(const std::string& line) const {
    const auto lines = messages();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  size_t count(const std::string& line) const {
    const auto lines = messages();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

 private:
  static std::atomic<int>& next_id() {
    static std::atomic<int> id{0};
    return id;
  }

  std::string name_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace zebtest
