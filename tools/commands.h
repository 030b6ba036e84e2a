#pragma once
// The commands of `kolt`, one file each: each adds its subcommand, options
// and help to the application and returns what runs it.

#include <CLI/CLI.hpp>

#include "command_helpers.h"

namespace kolt::tools {

Command addDenoiseCommand(CLI::App& app);
Command addNoiseCommand(CLI::App& app);
Command addCompareCommand(CLI::App& app);
Command addDemoCommand(CLI::App& app);
Command addProfilesCommand(CLI::App& app);
Command addDenoiseFramesCommand(CLI::App& app);

}  // namespace kolt::tools
