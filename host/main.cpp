// The vantrel executable: runs the translator from the command line.
//
// Exit status: 0 after help, the version, the block type list, a command-line
// error, or an orderly stop on SIGTERM/SIGINT; 1 when the configuration could
// not be applied or the translator could not be set up (the reason on
// stderr). A later SIGTERM/SIGINT during the stop ends the process at once;
// a repeat of the first within moments of it (a wrapper passing on the
// terminal's Ctrl-C) does not (see shutdown_signals.h). SIGPIPE is ignored.
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <vantrel/Weftline.h>
#include <vantrel/util/log_helpers.h>
#include <vantrel/vantrel.h>

#include "command_line.h"
#include "shutdown_signals.h"

namespace {

constexpr const char* kLogName = "vantrel";
constexpr const char* kLogLevel = "debug";

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "a signal";
  }
}

void log_block_types(const vtr::Vantrel& translator) {
  const vtlog::LogHandle log = vtlog::get_log_safe(kLogName);
  vtlog::log_info(log, "Available block types: ");
  for (const std::string& type : translator.block_types()) {
    vtlog::log_info(log, "\t%s", type.c_str());
  }
}

// glibc gives busy threads malloc arenas of their own, up to eight per core.
// With a thread per block, per connection and per sender, they hold tens of
// MiB the gateway does not use again; two arenas keep a device's memory in
// check at no measurable cost. MALLOC_ARENA_MAX, when set, still decides.
void limit_malloc_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
}

// Acts on the command line. True: go on and start. Help, the version and a
// command-line error were shown before "/data" is looked for and before any
// plug-in loads; listing the block types needs both.
bool prepare(vtr::Vantrel& translator, const vthost::CommandLine& command) {
  if (command.action == vthost::CommandLine::Action::kEnd) return false;
  translator.prepare_to_run();
  if (command.action == vthost::CommandLine::Action::kListBlockTypes) {
    log_block_types(translator);
    return false;
  }
  if (command.config_file) translator.set_config_path(*command.config_file);
  return true;
}

int run(int argc, char** argv) {
  limit_malloc_arenas();
  // A reader of standard output that goes away (a log collector restarting,
  // output piped into `head`) must not end the gateway: writes then fail
  // with EPIPE and their lines are dropped.
  std::signal(SIGPIPE, SIG_IGN);
  vthost::ShutdownSignals signals;
  vtr::Vantrel& translator = vtr::Vantrel::get_instance(kLogName, kLogLevel);
  // The stop is requested before it is logged: a log line can block for good
  // on a standard output that nobody reads.
  signals.watch([&translator](int signal_number) {
    translator.request_quit();
    vtlog::log_info(vtlog::get_log_safe(kLogName), "Caught %s, stopping",
                    signal_name(signal_number));
  });
  if (!prepare(translator, vthost::read_command_line(argc, argv, vtlog::get_log_safe(kLogName)))) {
    return 0;
  }
  const int started = translator.start();
  translator.stop();
  return started != 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vantrel: " << e.what() << std::endl;
  } catch (const qel::Exception& e) {
    std::cerr << "vantrel: " << qel::util::get_error_code_str(e.get_reason()) << std::endl;
  } catch (...) {
    std::cerr << "vantrel: unknown exception" << std::endl;
  }
  return 1;
}
