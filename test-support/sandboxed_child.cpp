/*
 * Starts a program in a mount namespace of its own, under a root rebuilt on a tmpfs from the
 * machine's top-level entries. The parent prepares a complete ChildPlan and forks; run_child then
 * works through that plan and ends in execve or _exit. A pipe joins the two sides: a failed step
 * writes errno and a text into it, which the parent turns into an exception, while an exec that
 * works closes it without a word.
 */
#include "sandboxed_child.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "child_process.h"
#include <posix/file_handle.h>

namespace fs = std::filesystem;

namespace vttest {

namespace {

// Size of the tmpfs that holds the process's private root: only mount points.
constexpr const char* kRootTmpfsOptions = "size=1m,mode=755";

// One top-level entry of the machine's "/" to recreate in the private root.
struct RootEntry {
  enum Kind { kDirectory, kFile, kSymlink } kind;
  std::string source;       // "/usr"
  std::string destination;  // "<root>/usr"
  std::string link_target;  // for kSymlink
  std::string failure;      // what to report when recreating it fails
};

// Everything the child does between fork and exec, prepared by the parent so
// that the child makes system calls only (no allocation after fork).
struct ChildPlan {
  pid_t parent = 0;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int error_fd = -1;
  std::string root;
  std::string root_clone;  // the root's own mount as seen again through the bound /tmp
  std::vector<RootEntry> entries;
  DataMode data = DataMode::kTmpfs;
  std::string data_mount_point;
  std::string data_tmpfs_options;
  std::string data_host_dir;
  std::vector<RootEntry> file_binds;  // kFile entries bound over files of the root
  std::string working_dir;
  std::string mount_root_failure;
  std::string data_failure;
  std::string chdir_failure;
  std::string exec_failure;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // These pointers own nothing: args and env beside them are the storage, and must stay unchanged
  // from the moment the pointers are made until execve.
  std::vector<char*> argv;
  std::vector<char*> envp;
};

[[noreturn]] void child_fail(const ChildPlan& plan, const char* what) {
  // Saved first, because the writes below can change errno. The report is the raw bytes of this
  // int followed by the text, the layout that read_child_failure takes apart.
  const int error = errno;
  // Best effort: the parent reports a short read as an unknown failure.
  ssize_t ignored = write(plan.error_fd, &error, sizeof error);
  ignored = write(plan.error_fd, what, std::strlen(what));
  (void)ignored;
  // _exit skips the exit handlers and stdio buffers copied from the parent, which must not run or
  // be flushed twice.
  _exit(127);
}

// A bind mount needs an existing target of the same kind, hence the mkdir or the empty file before
// the mount. MS_REC brings along what is mounted below a directory, such as /dev/pts under /dev.
bool recreate_entry(const RootEntry& entry) {
  switch (entry.kind) {
    case RootEntry::kSymlink:
      return symlink(entry.link_target.c_str(), entry.destination.c_str()) == 0;
    case RootEntry::kDirectory:
      return mkdir(entry.destination.c_str(), 0755) == 0 &&
             mount(entry.source.c_str(), entry.destination.c_str(), nullptr, MS_BIND | MS_REC,
                   nullptr) == 0;
    case RootEntry::kFile: {
      const int fd = open(entry.destination.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) {
        return false;
      }
      close(fd);
      return mount(entry.source.c_str(), entry.destination.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
  }
  return false;
}

// Creates no target: the destination already shows the machine's own file through an earlier bind,
// and mounting over it leaves that file's content alone. A missing destination makes the mount
// fail.
bool bind_over(const RootEntry& bind) {
  return mount(bind.source.c_str(), bind.destination.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool mount_data(const ChildPlan& plan) {
  switch (plan.data) {
    // Nothing to do: plan_root_entries left the machine's "data" out, so the private root has
    // none.
    case DataMode::kMissing:
      return true;
    case DataMode::kTmpfs:
      return mkdir(plan.data_mount_point.c_str(), 0755) == 0 &&
             mount("tmpfs", plan.data_mount_point.c_str(), "tmpfs", 0,
                   plan.data_tmpfs_options.c_str()) == 0;
    case DataMode::kHostDirectory:
      return mkdir(plan.data_mount_point.c_str(), 0755) == 0 &&
             mount(plan.data_host_dir.c_str(), plan.data_mount_point.c_str(), nullptr, MS_BIND,
                   nullptr) == 0;
  }
  return false;
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  if (!die_with_parent(plan.parent)) {
    _exit(127);
  }
  // dup2 gives copies without the close-on-exec flag, so the three streams survive execve even if
  // the originals do not.
  if (dup2(plan.stdin_fd, STDIN_FILENO) < 0 || dup2(plan.stdout_fd, STDOUT_FILENO) < 0 ||
      dup2(plan.stderr_fd, STDERR_FILENO) < 0) {
    child_fail(plan, "redirect stdin, stdout and stderr");
  }
  // Needs CAP_SYS_ADMIN. The mounts made from here on belong to this namespace and go away with
  // its last process.
  if (unshare(CLONE_NEWNS) != 0) {
    child_fail(plan, "unshare the mount namespace");
  }
  // A new namespace keeps the propagation type of the mounts it copies; where "/" is shared, the
  // mounts below would otherwise show up on the machine too.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    child_fail(plan, "make all mounts private");
  }
  if (mount("tmpfs", plan.root.c_str(), "tmpfs", 0, kRootTmpfsOptions) != 0) {
    child_fail(plan, plan.mount_root_failure.c_str());
  }
  for (const RootEntry& entry : plan.entries) {
    if (!recreate_entry(entry)) {
      child_fail(plan, entry.failure.c_str());
    }
  }
  // With a root of /tmp/r, the recursive bind of /tmp on /tmp/r/tmp also clones the tmpfs mounted
  // at /tmp/r, which then appears again at /tmp/r/tmp/r. The result is ignored, since having
  // nothing to detach is normal.
  umount2(plan.root_clone.c_str(), MNT_DETACH);  // absent when the root is not under a bound dir
  // Must follow the entries: a destination such as /etc/resolv.conf exists in the private root
  // only once /etc is bound there.
  for (const RootEntry& bind : plan.file_binds) {
    if (!bind_over(bind)) {
      child_fail(plan, bind.failure.c_str());
    }
  }
  if (!mount_data(plan)) {
    child_fail(plan, plan.data_failure.c_str());
  }
  if (chroot(plan.root.c_str()) != 0) {
    child_fail(plan, "chroot into the private root");
  }
  // chroot does not move the working directory, so this step also brings the process inside the
  // new root. The path is resolved there and may therefore lie under /data.
  if (chdir(plan.working_dir.c_str()) != 0) {
    child_fail(plan, plan.chdir_failure.c_str());
  }
  // Ignored signals and the signal mask survive execve, so this has to happen before it.
  reset_signals();
  // The file executed is argv[0], so args must begin with the binary's path; execve does not
  // search PATH. It returns only on failure.
  execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  child_fail(plan, plan.exec_failure.c_str());
}

std::vector<RootEntry> plan_root_entries(const std::string& root) {
  std::vector<RootEntry> entries;
  for (const fs::directory_entry& item : fs::directory_iterator("/")) {
    const std::string name = item.path().filename().string();
    // Left out so that mount_data can create the directory itself, or leave it missing.
    if (name == "data") {
      continue;
    }
    RootEntry entry;
    entry.source = "/" + name;
    entry.destination = root + "/" + name;
    // Does not follow links: where /bin is a link to usr/bin it is recreated as that link and
    // resolves inside the private root.
    const fs::file_status status = item.symlink_status();
    if (fs::is_symlink(status)) {
      entry.kind = RootEntry::kSymlink;
      entry.link_target = fs::read_symlink(item.path()).string();
      entry.failure = "create link " + entry.destination;
    } else if (fs::is_directory(status)) {
      entry.kind = RootEntry::kDirectory;
      entry.failure = "bind " + entry.source + " on " + entry.destination;
    } else if (fs::is_regular_file(status)) {
      entry.kind = RootEntry::kFile;
      entry.failure = "bind " + entry.source + " on " + entry.destination;
    } else {
      continue;  // sockets, devices and pipes have no business at the top level
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Reads the child's report from the error pipe: empty when exec succeeded.
std::string read_child_failure(const nimbrel::FileHandle& error_pipe) {
  std::string report;
  char buffer[512];
  ssize_t n;
  // Blocks until the write end is closed in the child, by exec or by exit, so returning also means
  // that the child is past its setup.
  while ((n = error_pipe.read_some(buffer, sizeof buffer)) > 0) {
    report.append(buffer, static_cast<size_t>(n));
  }
  if (report.empty()) {
    return report;
  }
  int error = 0;
  // A report too short to hold the error number cannot be split.
  if (report.size() < sizeof error) {
    return "unknown failure before exec";
  }
  std::memcpy(&error, report.data(), sizeof error);
  // An errno of ENOENT with the text "chdir /x" gives "chdir /x: No such file or directory".
  return report.substr(sizeof error) + ": " + std::strerror(error);
}

std::vector<RootEntry> plan_file_binds(const std::string& root,
                                       const std::vector<FileBind>& binds) {
  std::vector<RootEntry> entries;
  for (const FileBind& bind : binds) {
    RootEntry entry;
    entry.kind = RootEntry::kFile;
    entry.source = bind.host_path;
    // Plain joining works because path_inside is absolute: /tmp/r and /etc/resolv.conf give
    // /tmp/r/etc/resolv.conf.
    entry.destination = root + bind.path_inside;
    entry.failure = "bind " + bind.host_path + " on " + bind.path_inside;
    entries.push_back(std::move(entry));
  }
  return entries;
}

ChildPlan make_plan(const ChildSetup& setup) {
  ChildPlan plan;
  // Taken before the fork, while getpid() still names the parent.
  plan.parent = getpid();
  plan.stdin_fd = setup.stdin_fd;
  plan.stdout_fd = setup.stdout_fd;
  plan.stderr_fd = setup.stderr_fd;
  plan.root = setup.root;
  plan.root_clone = plan.root + plan.root;
  plan.entries = plan_root_entries(plan.root);
  plan.mount_root_failure = "mount a tmpfs for the private root on " + plan.root;
  plan.data = setup.data;
  plan.data_mount_point = plan.root + "/data";
  plan.data_tmpfs_options = "size=" + setup.data_size + ",mode=755";
  plan.data_host_dir = setup.data_host_dir;
  plan.data_failure = setup.data == DataMode::kTmpfs
                          ? "mount a tmpfs of size " + setup.data_size + " on /data"
                          : "bind " + setup.data_host_dir + " on /data";
  plan.file_binds = plan_file_binds(plan.root, setup.file_binds);
  plan.working_dir = setup.working_dir;
  plan.chdir_failure = "chdir " + plan.working_dir;
  plan.exec_failure = "exec " + setup.binary;
  plan.args = setup.args;
  plan.env = setup.env;
  // Built from the plan's own copies, not from setup, and after them. Returning the plan keeps the
  // pointers good, since moving a vector leaves its strings where they are.
  plan.argv = exec_pointers(plan.args);
  plan.envp = exec_pointers(plan.env);
  return plan;
}

}  // namespace

pid_t start_sandboxed_child(const ChildSetup& setup) {
  ChildPlan plan = make_plan(setup);
  nimbrel::PipeEnds error = nimbrel::make_pipe();
  if (!error.read_end.is_open()) {
    throw system_error("pipe2");
  }
  plan.error_fd = error.write_end.get();

  const pid_t child = fork();
  if (child == 0) {
    run_child(plan);
  }
  if (child < 0) {
    throw system_error("fork");
  }
  // The parent's copy of the write end has to go first, or the read below would never see the end
  // of the pipe.
  error.write_end.reset();
  const std::string failure = read_child_failure(error.read_end);
  if (!failure.empty()) {
    int ignored;
    // The child has exited or is about to; reaping it leaves no zombie behind the exception.
    waitpid_retrying(child, &ignored, 0);
    throw std::runtime_error("cannot start " + setup.binary + ": " + failure);
  }
  return child;
}

}  // namespace vttest
