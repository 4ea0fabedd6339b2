/*
 * Holds the process primitives used around fork and exec. For the parent it repeats interrupted
 * waits and decodes their raw status; for the child it builds exec vectors, ties its life to the
 * parent's and restores signal handling.
 */
#include "child_process.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace vttest {

std::string ExitStatus::describe() const {
  if (exited) {
    return "exited with " + std::to_string(code);
  }
  return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

ExitStatus decode_wait_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

pid_t waitpid_retrying(pid_t pid, int* raw, int options) {
  pid_t result;
  do {
    result = waitpid(pid, raw, options);
  } while (result < 0 && errno == EINTR);
  return result;
}

std::vector<char*> exec_pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

bool die_with_parent(pid_t parent) {
  // The parent is compared after prctl(), because a parent that died before the request would
  // never trigger the signal.
  return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent;
}

void reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  // Blocked signals and ignored signals both survive exec, so the mask and the handlers each need
  // resetting.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::signal(signal_number, SIG_DFL);  // fails harmlessly for SIGKILL, SIGSTOP
  }
}

}  // namespace vttest
