// Child-process plumbing shared by the test peers (the gateway harness, the
// MQTT broker, the time-series and Ostrane services): errors of system calls,
// reaping, exec vectors and the child's set-up between fork and exec.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vttest {

// How a process ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(): `code` is valid
  int code = 0;         // exit code when `exited`
  int signal = 0;       // terminating signal when !exited

  bool exited_with(int expected) const { return exited && code == expected; }
  bool killed_by(int expected) const { return !exited && signal == expected; }
  // "exited with 3" or "killed by signal 15 (Terminated)".
  std::string describe() const;
};

// "<what>: <description of errno>" as a std::runtime_error.
std::runtime_error system_error(const std::string& what);

// The ExitStatus of a raw status from waitpid().
ExitStatus decode_wait_status(int raw);

// waitpid(), repeated while a signal interrupts it.
pid_t waitpid_retrying(pid_t pid, int* raw, int options);

// Pointers to each of `texts` followed by a null pointer: an argv or envp for
// exec. They stay valid while `texts` lives unchanged.
std::vector<char*> exec_pointers(std::vector<std::string>& texts);

// For the child between fork and exec (system calls only).
// Asks for SIGKILL when the forking thread ends; false when that cannot be
// set up or `parent` has gone already.
bool die_with_parent(pid_t parent);
// Unblocks every signal and sets every handler back to its default.
void reset_signals();

}  // namespace vttest
