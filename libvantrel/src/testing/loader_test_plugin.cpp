// Test plug-in for the block loader, built several times (see CMakeLists.txt):
//   VT_TEST_BLOCK_TYPE  what get_type returns (may be nullptr)
//   VT_TEST_ORIGIN      names the library: the block gets a port "from_<origin>"
//   VT_TEST_OMIT_<ENTRY> leaves out INIT, VERSION, TYPE or CLEANUP
//   VT_TEST_THROWS      the block's constructor throws after adding its ports
// Configuration {"return_null": true} makes init_transport return no block.
#include <vantrel/config_block.h>

#include <stdexcept>
#include <utility>

namespace {

class LoaderTestBlock : public vtr::ConfigBlock {
 public:
  LoaderTestBlock(const char* name, vtr::json block_config)
      : ConfigBlock(name, std::move(block_config)) {
    add_port(input);
    add_port(origin);
    add_port_alias("in", &input);
#ifdef VT_TEST_THROWS
    throw std::invalid_argument("refusing to start");
#endif
  }
  ~LoaderTestBlock() { stop_and_detach(); }

 private:
  qel::SinkPort<std::string> input{"input", 4};
  qel::SourcePort<std::string> origin{"from_" VT_TEST_ORIGIN};
};

}  // namespace

extern "C" {

#ifndef VT_TEST_OMIT_INIT
vtr::ConfigBlock* init_transport(const char* name, nlohmann::json config) {
  if (vtr::ConfigBlock::get_config_value<bool>(config, "return_null")) return nullptr;
  return new LoaderTestBlock(name, std::move(config));
}
#endif

#ifndef VT_TEST_OMIT_VERSION
const char* get_version() {
  return " { \"ext_name\":\"loadertest\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }";
}
#endif

#ifndef VT_TEST_OMIT_TYPE
const char* get_type() { return VT_TEST_BLOCK_TYPE; }
#endif

#ifndef VT_TEST_OMIT_CLEANUP
int cleanup_transport(vtr::ConfigBlock* block) {
  delete dynamic_cast<LoaderTestBlock*>(block);
  return 1;
}
#endif
}
