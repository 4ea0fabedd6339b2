// Plug-in entries of the OSTRANE block (vt_ostrane).
#include <vantrel/block_plugin.h>

#include "ostrane_block.h"
#include "ostrane_config.h"

VT_BLOCK_PLUGIN_ENTRIES(OstraneBlock, ostrane::kBlockType,
                        " { \"ext_name\":\"Ostrane\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }",
                        kOwnClassOnly)
