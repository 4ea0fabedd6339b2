// Plug-in entries of the FLATTOTIMESERIES block (vt_flat_to_timeseries).
#include <vantrel/block_plugin.h>

#include "flat_to_timeseries_block.h"

VT_BLOCK_PLUGIN_ENTRIES(
    FlatToTimeseriesBlock, "FLATTOTIMESERIES",
    " { \"ext_name\":\"flattotimeseries\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }",
    kOwnClassOnly)
