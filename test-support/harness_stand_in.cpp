// A stand-in for the gateway, used only to test the whole-process harness.
// Its arguments are a script of steps run in order; every report is one line.
//
//   -f PATH             "config-file PATH", then "config-content <file content>"
//   print TEXT          TEXT on stdout
//   eprint TEXT         TEXT on stderr
//   no-newline TEXT     TEXT on stdout without an end of line
//   env NAME            "env NAME=value" or "env NAME unset"
//   env-dump            "environ NAME=value" for every variable
//   cwd                 "cwd <working directory>"
//   data-exists         "data exists" or "data missing"
//   data-available      "data available <bytes available on /data>"
//   write REL TEXT      writes TEXT to /data/REL, then "wrote REL"
//   read REL            "read REL <content>" or "read REL failed"
//   remove REL          removes /data/REL, then "removed REL"
//   wait-file REL       waits until /data/REL exists, then "saw REL"
//   wait-gone REL       waits until /data/REL is gone, then "gone REL"
//   wait-signal         "waiting for signal", waits for SIGTERM or SIGINT,
//                       then "got signal N" and goes on with the script
//   pause               "pausing", then waits to be killed
//   exit N              exits with status N
// At the end of the script it exits with status 0. Unknown steps exit with 2.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

const std::string kData = "/data/";

void say(int fd, const std::string& text, bool end_line = true) {
  std::string out = end_line ? text + "\n" : text;
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void say(const std::string& text) { say(STDOUT_FILENO, text); }

bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::string read_all(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void wait_for_existence(const std::string& path, bool wanted) {
  const timespec interval{0, 5 * 1000 * 1000};
  while (exists(path) != wanted) {
    nanosleep(&interval, nullptr);
  }
}

void wait_for_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  say("waiting for signal");
  int received = 0;
  sigwait(&set, &received);
  say("got signal " + std::to_string(received));
}

}  // namespace

int main(int argc, char** argv) {
  auto argument = [&](int& i) -> std::string {
    if (i + 1 >= argc) {
      say(STDERR_FILENO, std::string("missing argument for ") + argv[i]);
      std::exit(2);
    }
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "-f") {
      const std::string path = argument(i);
      bool ok = false;
      const std::string content = read_all(path, &ok);
      say("config-file " + path);
      say("config-content " + (ok ? content : std::string("<unreadable>")));
    } else if (step == "print") {
      say(argument(i));
    } else if (step == "eprint") {
      say(STDERR_FILENO, argument(i));
    } else if (step == "no-newline") {
      say(STDOUT_FILENO, argument(i), false);
    } else if (step == "env") {
      const std::string name = argument(i);
      const char* value = std::getenv(name.c_str());
      say("env " + name + (value ? "=" + std::string(value) : " unset"));
    } else if (step == "env-dump") {
      for (char** entry = environ; *entry != nullptr; ++entry) {
        say(std::string("environ ") + *entry);
      }
    } else if (step == "cwd") {
      char buffer[4096];
      say(std::string("cwd ") + (getcwd(buffer, sizeof buffer) ? buffer : "<unknown>"));
    } else if (step == "data-exists") {
      say(exists("/data") ? "data exists" : "data missing");
    } else if (step == "data-available") {
      struct statvfs info;
      if (statvfs("/data", &info) != 0) {
        say("data available failed: " + std::string(std::strerror(errno)));
      } else {
        say("data available " +
            std::to_string(static_cast<unsigned long long>(info.f_bavail) * info.f_frsize));
      }
    } else if (step == "write") {
      const std::string relative = argument(i);
      std::ofstream(kData + relative, std::ios::binary | std::ios::trunc) << argument(i);
      say("wrote " + relative);
    } else if (step == "read") {
      const std::string relative = argument(i);
      bool ok = false;
      const std::string content = read_all(kData + relative, &ok);
      say("read " + relative + (ok ? " " + content : " failed"));
    } else if (step == "remove") {
      const std::string relative = argument(i);
      unlink((kData + relative).c_str());
      say("removed " + relative);
    } else if (step == "wait-file") {
      const std::string relative = argument(i);
      wait_for_existence(kData + relative, true);
      say("saw " + relative);
    } else if (step == "wait-gone") {
      const std::string relative = argument(i);
      wait_for_existence(kData + relative, false);
      say("gone " + relative);
    } else if (step == "wait-signal") {
      wait_for_signal();
    } else if (step == "pause") {
      say("pausing");
      for (;;) {
        pause();
      }
    } else if (step == "exit") {
      return std::atoi(argument(i).c_str());
    } else {
      say(STDERR_FILENO, "unknown step " + step);
      return 2;
    }
  }
  return 0;
}
