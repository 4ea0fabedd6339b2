// Plug-in entries of the FLATJSONSPLITTER block (vt_flat_json_splitter).
#include <vantrel/block_plugin.h>

#include "flat_json_splitter_block.h"

VT_BLOCK_PLUGIN_ENTRIES(
    FlatJsonSplitterBlock, "FLATJSONSPLITTER",
    " { \"ext_name\":\"flatjsonsplitter\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }", kAnyBlock)
