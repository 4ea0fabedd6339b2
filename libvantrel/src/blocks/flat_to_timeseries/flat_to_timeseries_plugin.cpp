// Plug-in entries of the FLATTOTIMESERIES block (vt_flat_to_timeseries).
#include <vantrel/block_defs.h>

#include <utility>

#include "flat_to_timeseries_block.h"

extern "C" {

vtr::ConfigBlock* init_transport(const char* name, nlohmann::json config) {
  return new FlatToTimeseriesBlock(name, std::move(config));
}

const char* get_version() {
  return " { \"ext_name\":\"flattotimeseries\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }";
}

const char* get_type() { return "FLATTOTIMESERIES"; }

int cleanup_transport(vtr::ConfigBlock* block) {
  delete dynamic_cast<FlatToTimeseriesBlock*>(block);
  return 1;
}

}  // extern "C"
