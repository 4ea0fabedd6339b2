// SHOUT: an example block plug-in. Every text that reaches "input" leaves
// through "output" in upper case.
//
// Settings (besides "log_name" and "log_level"):
//   "suffix"  text appended to each item (default "!")
// Ports: sink "input" (16 items), source "output".

#include <vantrel/block_plugin.h>
#include <vantrel/config_block.h>

#include <cctype>
#include <exception>
#include <string>
#include <utility>

namespace {

std::string upper_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class ShoutBlock : public vtr::ConfigBlock {
 public:
  ShoutBlock(const char* name, vtr::json block_config)
      : ConfigBlock(name, std::move(block_config)) {
    add_port(input);
    add_port(output);
    suffix = get_config_value_default<std::string>("suffix", "!");
  }

  // The thread is joined and the ports unregistered before they are destroyed.
  ~ShoutBlock() override { stop_and_detach(); }

  void handle_data(qel::Port*) override {
    try {
      output.push(upper_case(input.get_data()) + suffix);
    } catch (const std::exception& e) {
      vtlog::log_error(_log, "Unable to pass an item on: %s", e.what());
    }
  }

 private:
  qel::SinkPort<std::string> input{"input", 16};
  qel::SourcePort<std::string> output{"output"};
  std::string suffix;
};

}  // namespace

// The four entries every block plug-in exports (see vantrel/block_defs.h). A
// constructor failure passes out of init_transport to the loader, which logs it.
VT_BLOCK_PLUGIN_ENTRIES(ShoutBlock, "SHOUT",
                        " { \"ext_name\":\"shout\", \"zeb_int_ver\":1, \"ext_ver\":[1,0,0,0] }",
                        kAnyBlock)
