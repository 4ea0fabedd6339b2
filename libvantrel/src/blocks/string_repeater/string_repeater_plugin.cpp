// Plug-in entries of the REPSTRING block (vt_string_repeater).
#include <vantrel/block_defs.h>

#include <utility>

#include "repeating_string_block.h"

extern "C" {

vtr::ConfigBlock* init_transport(const char* name, nlohmann::json config) {
  return new RepeatingStringBlock(name, std::move(config));
}

const char* get_version() {
  return " { \"ext_name\":\"repstring\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }";
}

const char* get_type() { return "REPSTRING"; }

int cleanup_transport(vtr::ConfigBlock* block) {
  delete dynamic_cast<RepeatingStringBlock*>(block);
  return 1;
}

}  // extern "C"
