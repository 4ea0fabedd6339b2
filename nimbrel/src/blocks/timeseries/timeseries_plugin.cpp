// Plug-in entry points of the TIMESERIES block.

#include <utility>

#include "timeseries_block.h"
#include "timeseries_config.h"

extern "C" {

vtr::ConfigBlock* init_transport(const char* name, nlohmann::json config) {
  return new TimeSeriesBlock(name, std::move(config), tsblock::kDataDir);
}

const char* get_version() {
  return " { \"ext_name\":\"TimeSeries\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }";
}

const char* get_type() { return "TIMESERIES"; }

int cleanup_transport(vtr::ConfigBlock* block) {
  delete dynamic_cast<TimeSeriesBlock*>(block);
  return 1;
}
}
