// Plug-in entries of the SPLITTER block (vt_basic_splitter).
#include <vantrel/block_defs.h>

#include <utility>

#include "basic_splitter_block.h"

extern "C" {

vtr::ConfigBlock* init_transport(const char* name, nlohmann::json config) {
  return new BasicSplitterBlock(name, std::move(config));
}

const char* get_version() {
  return " { \"ext_name\":\"splitter\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }";
}

const char* get_type() { return "SPLITTER"; }

int cleanup_transport(vtr::ConfigBlock* block) {
  delete dynamic_cast<BasicSplitterBlock*>(block);
  return 1;
}

}  // extern "C"
