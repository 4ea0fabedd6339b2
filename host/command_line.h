#pragma once
// The vantrel command line: its flags, the --help and --version texts, and
// what a command-line error shows.
//
// Help and errors go to standard error (an error is also logged), the version
// to standard output. Nothing here needs "/data" or a plug-in, so these
// answers come before either is looked at.

#include <optional>
#include <string>

#include <vantrel/util/log_helpers.h>

namespace vthost {

struct CommandLine {
  enum class Action {
    kRun,             // start the gateway
    kListBlockTypes,  // log the block types of the plug-ins found, then end
    kEnd,             // help, the version or an error was shown: end now
  };
  Action action = Action::kRun;
  // -f/--config-file: read the configuration from this file instead of the one
  // the environment names.
  std::optional<std::string> config_file;
};

// Reads argv. An error is logged on `log` and shown with the help text.
CommandLine read_command_line(int argc, char** argv, vtlog::LogHandle log);

}  // namespace vthost
