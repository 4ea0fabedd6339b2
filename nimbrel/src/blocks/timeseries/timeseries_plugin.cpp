// Plug-in entries of the TIMESERIES block (vt_timeseries).
#include <vantrel/block_plugin.h>

#include "timeseries_block.h"

VT_BLOCK_PLUGIN_ENTRIES(TimeSeriesBlock, tsblock::kBlockType,
                        " { \"ext_name\":\"TimeSeries\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }",
                        kOwnClassOnly)
