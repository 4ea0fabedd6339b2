// Test host: links the utilities as the gateway executable does, loads the
// probe plug-in with lazy binding and local scope, as the plug-in loaders
// do, and runs it.
//   utils_probe_host <probe plug-in> <scratch directory>
// Prints the probe's report; exits 0 when every check passed.

#include <dlfcn.h>

#include <cstdio>

using ProbeRun = int (*)(const char*, char*, size_t);

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <probe plug-in> <scratch directory>\n", argv[0]);
    return 2;
  }
  void* library = ::dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    std::printf("dlopen failed: %s\n", ::dlerror());
    return 3;
  }
  ::dlerror();
  auto run = reinterpret_cast<ProbeRun>(::dlsym(library, "utils_probe_run"));
  if (run == nullptr) {
    std::printf("dlsym failed: %s\n", ::dlerror());
    return 4;
  }
  char report[512] = {};
  const int passed = run(argv[2], report, sizeof report);
  std::printf("%s\n", report);
  std::fflush(stdout);
  ::dlclose(library);
  return passed == 1 ? 0 : 1;
}
