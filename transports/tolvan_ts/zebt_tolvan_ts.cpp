// Plug-in entry points of the time-series websocket transport.
#include <zeb/zeb.h>

#include "tolvan_ts_transport.h"

extern "C" {

zeb::Transport* init_transport(int id, void* log) {
  try {
    return new tolvan_ts::TolvanTsTransport(id, log);
  } catch (...) {
    return nullptr;
  }
}

const char* get_version() {
  return " { \"ext_name\":\"tolvan_ts\", \"zeb_int_ver\":1, \"ext_ver\":[1,0,0,0] }";
}

int cleanup_transport(zeb::Transport* transport) {
  delete transport;
  return 1;
}

}  // extern "C"
