// The gateway's side of the whole-process harness: a child process that runs
// an executable in a private mount namespace with a "/data" of its own (see
// gateway_process.h for what the process finds there).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vttest {

// What the process finds at "/data".
enum class DataMode { kTmpfs, kHostDirectory, kMissing };

// A file of the machine shown in place of another inside the private root,
// e.g. a resolv.conf of the test's own at "/etc/resolv.conf". The file at
// `path_inside` must exist on the machine; the machine's file is not changed.
struct FileBind {
  std::string host_path;    // the file to show
  std::string path_inside;  // absolute path where the process finds it
};

// Everything the child needs, decided by the parent.
struct ChildSetup {
  std::string binary;
  std::vector<std::string> args;  // argv, beginning with the binary
  std::vector<std::string> env;   // "NAME=value" entries, the whole environment
  std::string root;               // an empty directory that becomes the child's "/"
  DataMode data;
  std::string data_size;      // for a tmpfs on /data
  std::string data_host_dir;  // for a bind mount on /data
  std::string working_dir;
  std::vector<FileBind> file_binds;
  // The child's stdin, stdout and stderr; the caller keeps and closes them.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Forks the child and returns its pid once it has exec'd the binary. When a
// step before the exec fails, the child is reaped and std::runtime_error
// names the step.
pid_t start_sandboxed_child(const ChildSetup& setup);

}  // namespace vttest
