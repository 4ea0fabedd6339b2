// Plug-in entries of the DUMPSTRING block (vt_dump_string).
#include <vantrel/block_plugin.h>

#include "dump_string_block.h"

VT_BLOCK_PLUGIN_ENTRIES(DumpStringBlock, "DUMPSTRING",
                        " { \"ext_name\":\"dummy\", \"zeb_int_ver\":1, \"ext_ver\":[1,0,0,0] }",
                        kAnyBlock)
