// Plug-in entries of the OSTRANE block (vt_ostrane).
#include <vantrel/block_plugin.h>

#include "ostrane_block.h"

VT_BLOCK_PLUGIN_ENTRIES(OstraneBlock, "OSTRANE",
                        " { \"ext_name\":\"Ostrane\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }",
                        kOwnClassOnly)
