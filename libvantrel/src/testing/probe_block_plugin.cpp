// Test plug-in of type PROBE, for whole-process tests of the translator. It
// shows from the outside what the translator did with a block:
//
//   on construction  writes the configuration it received, as compact JSON,
//                    to /data/<name>.config.json
//   "throw"          "invalid_argument", "json", "qel" or "int": the
//                    constructor throws a std::invalid_argument ("probe
//                    refused"), the JSON library's error for a missing key
//                    "absent", a qel::Exception(ERR_MISSING_PORT) or an int
//                    (after the file above is written)
//   "healthy_while"  a path: healthy() is true while something exists there
//                    (default: always healthy)
//   "unhealthy_reason" a text: health_reason() gives it
//   "hold_construct_until" a path: after writing the file above, the
//                    constructor waits until something exists at that path
//   on its thread    writes /data/<name>.ran as soon as the block thread runs
//   "hold_stop_until" a path: once told to quit, the block thread writes
//                    /data/<name>.stopping and then keeps the stop waiting
//                    until something exists at that path
//   "host_symbol"    a name: looks it up in the process's global scope and
//                    writes "found" or "missing" to /data/<name>.symbol
//   "known_keys"     an array of texts: every other key of the configuration
//                    is noted as unknown, for the translator to report
//   on destruction   writes /data/<name>.destroyed
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vantrel/block_plugin.h>
#include <vantrel/config_block.h>

namespace {

using namespace std::chrono_literals;

bool exists(const std::string& path) {
  struct stat status;
  return !path.empty() && stat(path.c_str(), &status) == 0;
}

void write_data_file(const std::string& name, const std::string& content) {
  std::ofstream(std::string("/data/") + name) << content;
}

void wait_for(const std::string& path) {
  while (!exists(path)) std::this_thread::sleep_for(5ms);
}

class ProbeBlock : public vtr::ConfigBlock {
 private:
  void note_unknown_keys_when_asked() {
    const vtr::json* known = vtr::config_text::find_member(config, "known_keys");
    if (known == nullptr) return;
    std::vector<std::string> keys = known->get<std::vector<std::string>>();
    keys.push_back("known_keys");
    note_unknown_keys(vtr::config_keys::unknown_keys(config, vtr::ConfigPath(), keys));
  }

 public:
  ProbeBlock(const char* name, vtr::json block_config)
      : ConfigBlock(name, std::move(block_config)),
        healthy_while(get_config_value<std::string>("healthy_while")),
        hold_stop_until(get_config_value<std::string>("hold_stop_until")),
        unhealthy_reason(get_config_value<std::string>("unhealthy_reason")) {
    write_data_file(this->name + ".config.json", vtr::config_text::dump(config));
    note_unknown_keys_when_asked();
    const std::string hold_construct_until = get_config_value<std::string>("hold_construct_until");
    if (!hold_construct_until.empty()) wait_for(hold_construct_until);
    const std::string symbol = get_config_value<std::string>("host_symbol");
    if (!symbol.empty()) {
      dlerror();
      const bool found = dlsym(RTLD_DEFAULT, symbol.c_str()) != nullptr;
      write_data_file(this->name + ".symbol", found ? "found" : "missing");
    }
    const std::string failure = get_config_value<std::string>("throw");
    if (failure == "invalid_argument") throw std::invalid_argument("probe refused");
    if (failure == "json") config.at("absent");
    if (failure == "qel") throw qel::Exception(qel::ERR_MISSING_PORT);
    if (failure == "int") throw 42;
  }

  ~ProbeBlock() override {
    stop_and_detach();
    write_data_file(name + ".destroyed", "");
  }

  bool healthy() override { return healthy_while.empty() || exists(healthy_while); }
  std::string health_reason() override { return unhealthy_reason; }

  void service_func() override {
    write_data_file(name + ".ran", "");
    if (hold_stop_until.empty()) return ConfigBlock::service_func();
    while (!wait_for_quit(1h)) {
    }
    write_data_file(name + ".stopping", "");
    wait_for(hold_stop_until);
  }

 private:
  const std::string healthy_while;
  const std::string hold_stop_until;
  const std::string unhealthy_reason;
};

}  // namespace

VT_BLOCK_PLUGIN_ENTRIES(ProbeBlock, "PROBE",
                        " { \"ext_name\":\"probe\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }",
                        kOwnClassOnly)
