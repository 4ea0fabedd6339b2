// Plug-in entries of the REPSTRING block (vt_string_repeater).
#include <vantrel/block_plugin.h>

#include "repeating_string_block.h"

VT_BLOCK_PLUGIN_ENTRIES(RepeatingStringBlock, "REPSTRING",
                        " { \"ext_name\":\"repstring\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }",
                        kOwnClassOnly)
