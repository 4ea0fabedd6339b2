// Plug-in entries of the SPLITTER block (vt_basic_splitter).
#include <vantrel/block_plugin.h>

#include "basic_splitter_block.h"

VT_BLOCK_PLUGIN_ENTRIES(BasicSplitterBlock, "SPLITTER",
                        " { \"ext_name\":\"splitter\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }",
                        kOwnClassOnly)
