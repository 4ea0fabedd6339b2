// Plug-in entries of the FLATJSONSPLITTER block (vt_flat_json_splitter).
#include <vantrel/block_defs.h>

#include <utility>

#include "flat_json_splitter_block.h"

extern "C" {

vtr::ConfigBlock* init_transport(const char* name, nlohmann::json config) {
  return new FlatJsonSplitterBlock(name, std::move(config));
}

const char* get_version() {
  return " { \"ext_name\":\"flatjsonsplitter\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }";
}

const char* get_type() { return "FLATJSONSPLITTER"; }

int cleanup_transport(vtr::ConfigBlock* block) {
  delete block;
  return 1;
}

}  // extern "C"
