#pragma once
// In-process rig for the basic blocks' tests and benchmarks.
//
// - PluginUnderTest loads exactly one block plug-in of the build (from
//   VT_PLUGIN_DIR) through vtr::BlockLoader, the way the translator does, and
//   makes blocks from it. Declare it before the blocks it makes: the library
//   must outlive them.
// - Free-standing ports (StringSource, StringSink) feed a block's input and
//   catch its outputs; a test can call the block's handle_data itself, on its
//   own thread, to run the block one item at a time without starting it.
// - Recorder is a block that keeps every item it takes on its own thread,
//   for tests that run blocks on their threads.
// - StopTogether runs the orderly stop over the running blocks of a test
//   before any of them is destroyed (declare it after the blocks).
// - StdoutCapture sends file descriptor 1 into a file while it lives. Test
//   failures are reported on standard output as well, so take the lines with
//   finish() before checking anything.
// Waiting uses vttest::wait_until and vttest::must_finish (test_helpers.h).

#include <vantrel/Weftline.h>
#include <vantrel/block_loader.h>
#include <vantrel/config_block.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_helpers.h"

namespace blocktest {

using vtr::json;
using StringSource = qel::SourcePort<std::string>;
using StringSink = qel::SinkPort<std::string>;

// How often a test polls when it must act while a block's thread is still
// at work (vttest::wait_until's default is coarser).
inline constexpr vttest::Duration kPollWhileAtWork{1};

class PluginUnderTest {
 public:
  // `library`: the plug-in's name without ".so", e.g. "vt_dump_string".
  explicit PluginUnderTest(const std::string& library)
      : path_(std::string(VT_PLUGIN_DIR) + "/" + library + ".so") {
    std::filesystem::create_symlink(path_, dir_.file(library + ".so"));
    loader_.initialize_blocks(dir_.path());
    const auto types = loader_.get_available_blocks();
    if (types.size() != 1) throw std::runtime_error("could not load " + path_);
    type_ = types.front();
  }
  PluginUnderTest(const PluginUnderTest&) = delete;
  PluginUnderTest& operator=(const PluginUnderTest&) = delete;

  // The type the plug-in's get_type announced.
  const std::string& type() const { return type_; }

  // A new block; a constructor failure passes out as the block threw it.
  vtr::block_ptr_t make(const std::string& name, json config = json::object()) {
    auto block = loader_.get_block(type_, name, std::move(config));
    if (!block) throw std::runtime_error("plug-in returned no block");
    return block;
  }

  // The text of the std::invalid_argument that the block's constructor
  // throws, or "<constructed>" when the block is made. Anything else the
  // constructor throws passes out.
  std::string construction_error(const std::string& name, json config) {
    try {
      make(name, std::move(config));
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "<constructed>";
  }

  // The result of one of the plug-in's entries, called by symbol name.
  std::string call_text_entry(const char* symbol) const {
    void* handle = dlopen(path_.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) throw std::runtime_error("plug-in not loaded");
    auto entry = reinterpret_cast<const char* (*)()>(dlsym(handle, symbol));
    std::string text = entry != nullptr ? entry() : "<missing>";
    dlclose(handle);
    return text;
  }
  int call_cleanup(vtr::ConfigBlock* block) const {
    void* handle = dlopen(path_.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) throw std::runtime_error("plug-in not loaded");
    auto entry =
        reinterpret_cast<vtr::config_block_cleanup_fcn>(dlsym(handle, "cleanup_transport"));
    const int result = entry(block);
    dlclose(handle);
    return result;
  }

 private:
  std::string path_;
  vttest::TempDir dir_;  // holds a link to the plug-in only
  std::string type_;
  vtr::BlockLoader loader_;
};

// The block's port of that name as a string port of the wanted direction;
// throws when there is none.
template <typename PortType>
PortType& port_of(qel::Block& block, const std::string& name) {
  auto* port = dynamic_cast<PortType*>(block.get_port(name.c_str()));
  if (port == nullptr) throw std::runtime_error("no such port: " + name);
  return *port;
}
inline StringSink& sink_of(qel::Block& block, const std::string& name = "input") {
  return port_of<StringSink>(block, name);
}
inline StringSource& source_of(qel::Block& block, const std::string& name = "output") {
  return port_of<StringSource>(block, name);
}

inline void connect_or_throw(qel::Port& source, qel::Port& sink) {
  if (qel::util::connect(source, sink) != qel::SUCCESS) {
    throw std::runtime_error("cannot connect " + source.get_name() + " to " + sink.get_name());
  }
}

// Everything queued in `sink` right now, oldest first.
inline std::vector<std::string> drain(StringSink& sink) {
  std::vector<std::string> items;
  while (sink.data_available()) items.push_back(sink.get_data());
  return items;
}

// A block that takes every item on its own thread and keeps it, or, while
// holding, takes nothing so that its sink fills up.
class Recorder : public vtr::ConfigBlock {
 public:
  explicit Recorder(const char* name, int capacity = 32, bool hold = false)
      : ConfigBlock(name, json::object()), input("input", capacity), holding(hold) {
    add_port(input);
  }
  ~Recorder() override { stop_and_detach(); }

  // Takes everything queued, unless holding.
  void handle_data(qel::Port*) override {
    if (holding) return;
    while (input.data_available()) {
      std::string item = input.get_data();
      std::lock_guard<std::mutex> lock(mutex);
      items.push_back(std::move(item));
      changed.notify_all();
    }
  }

  // Stops holding and takes what has queued up meanwhile.
  void release() {
    holding = false;
    notify_port_ready();
  }

  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex);
    return items;
  }

  bool wait_for_count(size_t count, vttest::Duration timeout = vttest::kDefaultTimeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return items.size() >= count; });
  }

  StringSink input;

 private:
  std::atomic<bool> holding;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> items;
};

// Runs the orderly stop (quit flags, ports closed, threads joined, ports
// disconnected) over the given blocks when destroyed, or earlier by stop().
class StopTogether {
 public:
  StopTogether(std::initializer_list<qel::Block*> blocks) : blocks(blocks) {}
  ~StopTogether() { stop(); }
  StopTogether(const StopTogether&) = delete;
  StopTogether& operator=(const StopTogether&) = delete;

  void stop() { qel::util::stop_blocks(blocks); }

 private:
  std::vector<qel::Block*> blocks;
};

// Redirects file descriptor 1 into a scratch file until destroyed.
class StdoutCapture {
 public:
  StdoutCapture() {
    char pattern[] = "/tmp/vt-block-stdout-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path = pattern;
    std::fflush(stdout);
    saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~StdoutCapture() {
    restore();
    unlink(path.c_str());
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    std::fflush(stdout);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  // Complete lines written so far, without their line ends.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    const std::string all = text();
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      result.push_back(all.substr(start, end - start));
    }
    return result;
  }
  bool wait_for_lines(size_t count, vttest::Duration timeout = vttest::kDefaultTimeout) const {
    return vttest::wait_until([&] { return lines().size() >= count; }, timeout);
  }
  // Gives standard output back and returns the complete lines written.
  std::vector<std::string> finish() {
    auto result = lines();
    restore();
    return result;
  }

 private:
  void restore() {
    if (saved < 0) return;
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    saved = -1;
  }

  std::string path;
  int saved = -1;
};

}  // namespace blocktest
