/*
 * Turns argv into a CommandLine that tells the caller whether to run, list block types or end. The
 * flags register with a local parser, and the outcome of the parse, a thrown exception or the
 * matched flags, picks the action. Help, errors and the version are shown here, while listing and
 * the config path are left to the caller.
 */
#include "command_line.h"

#include <args.hxx>

#include <iostream>

#ifndef VANTREL_VERSION
// Used when the build defines no version; --version then prints "vantrel unknown".
#define VANTREL_VERSION "unknown"
#endif

namespace vthost {

namespace {

// Printed after the flags by --help and with a command-line error.
constexpr const char* kEnvironmentHelp = R"(
  Environment:
    config                configuration file, unless -f names one
                          (default: config.json in the working directory)
    healthcheck_path      health file (default: /data/isHealthy)
    healthcheck_interval  seconds between two health checks (default: 30)
    VT_EXT_LIB_PATH       block plug-in directories, ':'-separated
                          (default: /usr/lib/vt_ext_lib)
    ZEB_EXT_LIB_PATH      transport plug-in directories, ':'-separated
                          (default: ext_lib in the working directory)
    MALLOC_ARENA_MAX      glibc malloc arenas (default: 2)
    metrics_address       where the metrics endpoint (/metrics, /health)
                          listens, e.g. 127.0.0.1:9464; a port alone means
                          127.0.0.1 (default: unset, no endpoint)

  The directory /data must exist to run; --help and --version do not need it.
)";

void show_help(const args::ArgumentParser& parser) {
  std::cerr << parser << kEnvironmentHelp << std::endl;
}

}  // namespace

CommandLine read_command_line(int argc, char** argv, vtlog::LogHandle log) {
  // Declared before the groups and flags because each one registers itself with it on
  // construction.
  args::ArgumentParser parser(
      "The Vantrel can be used to string together any number of blocks to translate one "
      "protocol to another, as well as format, and transform the data",
      "");
  args::HelpFlag help(parser, "help", "Display this help menu\n", {'h', "help"});
  // DontCare accepts any number of matches in the group, so no flag in it is required.
  args::Group config_group(parser, "Config:", args::Group::Validators::DontCare);
  args::ValueFlag<std::string> config_file(config_group, "config_file",
                                           "Read the configuration from a specified file",
                                           {'f', "config-file"}, "");
  args::Group utility_group(parser, "Utility:", args::Group::Validators::DontCare);
  args::Flag list(utility_group, "list", "List the available block types", {'l', "list"});
  args::Flag version(utility_group, "version", "Print the version", {"version"});

  CommandLine command;
  try {
    parser.ParseCLI(argc, argv);
  } catch (const args::Help&) {
    show_help(parser);
    command.action = CommandLine::Action::kEnd;
    return command;
  } catch (const args::ParseError& e) {
    vtlog::log_error(log, "%s", e.what());
    show_help(parser);
    // The caller returns 0 on kEnd, so a bad flag such as --bogus still exits with status 0.
    command.action = CommandLine::Action::kEnd;
    return command;
  }
  // Checked before the list flag, so --version --list prints the version and lists nothing.
  if (version) {
    std::cout << "vantrel " << VANTREL_VERSION << std::endl;
    command.action = CommandLine::Action::kEnd;
    return command;
  }
  if (list) command.action = CommandLine::Action::kListBlockTypes;
  // Set only when the flag was given, so the "" default never replaces the path from the
  // environment. With --list -f a.json both fields are set, and the caller ends after listing
  // without using the path.
  if (config_file) command.config_file = args::get(config_file);
  return command;
}

}  // namespace vthost
