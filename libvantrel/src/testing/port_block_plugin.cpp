// Test plug-in with one typed port, built several times (see CMakeLists.txt):
//   VT_TEST_BLOCK_TYPE  the block type name
//   VT_TEST_SOURCE      defined: a source "output" whose thread pushes
//                       "count" values (-1: until stopped); else a sink
//                       "input" of "capacity" items that nothing drains
//   VT_TEST_VALUE       the port's value type
#include <vantrel/block_plugin.h>
#include <vantrel/config_block.h>

#include <string>
#include <utility>

namespace {

using Value = VT_TEST_VALUE;

[[maybe_unused]] std::string make_value(const std::string& prefix, long index, std::string*) {
  return prefix + "-" + std::to_string(index);
}
[[maybe_unused]] int make_value(const std::string&, long index, int*) {
  return static_cast<int>(index);
}

#ifdef VT_TEST_SOURCE
class PortTestBlock : public vtr::ConfigBlock {
 public:
  PortTestBlock(const char* name, vtr::json block_config)
      : ConfigBlock(name, std::move(block_config)),
        count(get_config_value_default<int>("count", 0)),
        prefix(get_config_value_default<std::string>("prefix", get_name())) {
    add_port(output);
  }
  ~PortTestBlock() { stop_and_detach(); }

  void service_func() override {
    for (long i = 0; (count < 0 || i < count) && !quit_flag; ++i) {
      output.push(make_value(prefix, i, static_cast<Value*>(nullptr)));
    }
  }

 private:
  qel::SourcePort<Value> output{"output"};
  const int count;
  const std::string prefix;
};
#else
class PortTestBlock : public vtr::ConfigBlock {
 public:
  PortTestBlock(const char* name, vtr::json block_config)
      : ConfigBlock(name, std::move(block_config)),
        input("input", get_config_value_default<int>("capacity", 32)) {
    add_port(input);
  }
  ~PortTestBlock() { stop_and_detach(); }

 private:
  qel::SinkPort<Value> input;
};
#endif

}  // namespace

VT_BLOCK_PLUGIN_ENTRIES(PortTestBlock, VT_TEST_BLOCK_TYPE,
                        " { \"ext_name\":\"porttest\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }",
                        kOwnClassOnly)
