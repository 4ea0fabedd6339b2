// The host program exports the utilities to the plug-ins it loads: a probe
// plug-in that only has their headers runs them inside the test host. This
// test binary itself does not carry the utilities, so loading the probe here
// must fail: the probe really binds them from its host.

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_helpers.h"

namespace {

using testing::HasSubstr;

struct HostRun {
  int status = -1;
  std::string output;
};

HostRun run_host(const std::vector<std::string>& environment) {
  const vttest::TempDir scratch;
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    for (const auto& assignment : environment) ::putenv(const_cast<char*>(assignment.c_str()));
    const std::string queue_dir = scratch.file("queue");
    ::execl(UTILS_PROBE_HOST, UTILS_PROBE_HOST, UTILS_PROBE_PLUGIN, queue_dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  HostRun result;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
  return result;
}

TEST(HostUtilsExportTest, ProbeCallsEveryUtilityThroughTheHostWithLazyBinding) {
  const HostRun run = run_host({});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "ok\n");
}

// Binding everything at load time shows that no symbol the probe needs is
// missing from the host, called or not.
TEST(HostUtilsExportTest, EveryProbeSymbolResolvesAtLoadTime) {
  const HostRun run = run_host({"LD_BIND_NOW=1"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "ok\n");
}

TEST(HostUtilsExportTest, ProbeDoesNotLoadIntoAProcessWithoutTheUtilities) {
  void* library = ::dlopen(UTILS_PROBE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (library != nullptr) ::dlclose(library);
  ASSERT_EQ(library, nullptr) << "the probe carries the utilities itself";
  EXPECT_THAT(::dlerror(), HasSubstr("undefined symbol"));
}

}  // namespace
