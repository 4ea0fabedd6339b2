// Block plug-in of type UTILSPROBE: runs the utilities probe inside the real
// gateway. Its constructor calls every host utility and writes the outcome
// ("ok" or the first fault) to /data/<block name>.probe.

#include <cstddef>
#include <fstream>
#include <string>
#include <utility>

#include <vantrel/config_block.h>

extern "C" int utils_probe_run(const char* directory, char* report, size_t report_size);

namespace {

class UtilsProbeBlock : public vtr::ConfigBlock {
 public:
  UtilsProbeBlock(const char* name, vtr::json block_config)
      : ConfigBlock(name, std::move(block_config)) {
    char report[256];
    const std::string queue_dir = "/data/" + this->name + "-queue";
    utils_probe_run(queue_dir.c_str(), report, sizeof report);
    std::ofstream("/data/" + this->name + ".probe") << report;
  }
};

}  // namespace

extern "C" {

vtr::ConfigBlock* init_transport(const char* name, vtr::json config) {
  return new UtilsProbeBlock(name, std::move(config));
}

const char* get_version() {
  return " { \"ext_name\":\"utilsprobe\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }";
}

const char* get_type() { return "UTILSPROBE"; }

int cleanup_transport(vtr::ConfigBlock* block) {
  delete dynamic_cast<UtilsProbeBlock*>(block);
  return 1;
}
}
