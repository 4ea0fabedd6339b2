#include "library_pin.h"

#include <dlfcn.h>

namespace tolvan_ts {

bool pin_library_of(const void* code) {
  Dl_info info{};
  if (dladdr(code, &info) == 0 || info.dli_fname == nullptr) return false;
  void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  if (handle == nullptr) return false;
  // The library stays even when this reference is given back.
  dlclose(handle);
  return true;
}

}  // namespace tolvan_ts
