// kolt: denoise grey and colour photographs from the command line, add
// synthetic noise, compare images and run the demo.

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <new>
#include <string>

#include "cli_values.h"
#include "commands.h"
#include "kolt/api/denoise.h"
#include "signals.h"

namespace {

using namespace kolt;
using namespace kolt::tools;
namespace fs = std::filesystem;

// The subcommand the error came from, for the hint that follows it.
std::string commandName(const CLI::App& app) {
  // Returns on the first pass, with the subcommand the parser reached; the loop falls through to
  // plain "kolt" when it reached none.
  for (const CLI::App* sub : app.get_subcommands()) return "kolt " + sub->get_name();
  return "kolt";
}

// Hands the status back so that callers can return it directly. Only usage errors get the hint,
// since help cannot cure a runtime failure.
int fail(const std::string& command, const std::string& message, int status) {
  std::cerr << command << ": error: " << message << "\n";
  if (status == kExitUsage) std::cerr << "Run '" << command << " --help' for usage.\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "kolt"};
  app.footer(kExitFooter);
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("kolt ") + KOLT_VERSION, "Print the version and exit");
  app.get_formatter()->column_width(30);

  // Must come before the parse: each call registers its options on app and returns the closure
  // that runs the command.
  const Command subcommands[] = {addDenoiseCommand(app), addNoiseCommand(app), addCompareCommand(app),
                              addDemoCommand(app), addProfilesCommand(app), addDenoiseFramesCommand(app)};

  if (argc <= 1) {
    std::cerr << app.help();
    return kExitUsage;
  }
  std::string commands;
  bool known = false;
  // The empty filter lists every registered subcommand; without an argument the call would give
  // only the parsed ones, and nothing is parsed yet.
  for (const CLI::App* sub : app.get_subcommands({})) {
    commands += (commands.empty() ? "" : ", ") + sub->get_name();
    known = known || sub->get_name() == argv[1];
  }
  // A first argument starting with '-' is left to the parser, so --help and --version still work.
  if (argv[1][0] != '-' && !known) {
    return fail("kolt", std::string("unknown command '") + argv[1] + "'; the commands are " + commands, kExitUsage);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    return fail(commandName(app), e.what(), kExitUsage);
  }

  installSignalHandlers();

  const std::string command = commandName(app);
  // Handlers are tried in order, so the specific types must stay above std::exception, which would
  // otherwise catch bad_alloc and filesystem_error and lose their messages.
  try {
    for (const Command& c : subcommands) {
      if (c.app->parsed()) return c.run();
    }
  } catch (const Cancelled&) {
    return interrupted();
  } catch (const UsageError& e) {
    // Once a signal has arrived, it is reported instead of the error.
    if (stopSignal != 0) return interrupted();
    return fail(command, e.what(), kExitUsage);
  } catch (const DenoiseError& e) {
    return fail(command, e.what(), kExitUsage);
  } catch (const std::bad_alloc&) {
    return fail(command, "out of memory; try a smaller image or a profile with smaller searchRadius", kExitFailure);
  } catch (const fs::filesystem_error& e) {
    return fail(command, e.code().message() + ": '" + e.path1().string() + "'", kExitFailure);
  } catch (const std::exception& e) {
    // A write whose temporary file the signal removed fails: the signal is the news.
    if (stopSignal != 0) return interrupted();
    return fail(command, e.what(), kExitFailure);
  }
  // Reached only if no subcommand was parsed, which require_subcommand(1) already rejects.
  if (stopSignal != 0) return interrupted();
  return kExitUsage;
}
