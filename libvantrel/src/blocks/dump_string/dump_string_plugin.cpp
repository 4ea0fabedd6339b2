// Plug-in entries of the DUMPSTRING block (vt_dump_string).
#include <vantrel/block_defs.h>

#include <utility>

#include "dump_string_block.h"

extern "C" {

vtr::ConfigBlock* init_transport(const char* name, nlohmann::json config) {
  return new DumpStringBlock(name, std::move(config));
}

const char* get_version() {
  return " { \"ext_name\":\"dummy\", \"zeb_int_ver\":1, \"ext_ver\":[1,0,0,0] }";
}

const char* get_type() { return "DUMPSTRING"; }

int cleanup_transport(vtr::ConfigBlock* block) {
  delete block;
  return 1;
}

}  // extern "C"
