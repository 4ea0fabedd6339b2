// Plug-in entries of the OSTRANE block (vt_ostrane).
#include <vantrel/block_defs.h>

#include <utility>

#include "ostrane_block.h"

extern "C" {

vtr::ConfigBlock* init_transport(const char* name, nlohmann::json config) {
  return new OstraneBlock(name, std::move(config));
}

const char* get_version() {
  return " { \"ext_name\":\"Ostrane\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }";
}

const char* get_type() { return "OSTRANE"; }

int cleanup_transport(vtr::ConfigBlock* block) {
  delete dynamic_cast<OstraneBlock*>(block);
  return 1;
}

}  // extern "C"
