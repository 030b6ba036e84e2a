// kolt profiles: the profiles and their settings.

#include <CLI/CLI.hpp>

#include <cstddef>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli_values.h"
#include "kolt/api/denoise.h"
#include "commands.h"

namespace kolt::tools {
namespace {

namespace fs = std::filesystem;

// The sigma stays text so that an empty string can mean the option was not given.
struct ProfilesCommand {
  std::string sigma, profile;
};

// Both options are handled before the loop, ahead of the first printed line. An empty profile name
// lists every profile.
int profilesCommand(const ProfilesCommand& c) {
  const bool showSettings = !c.sigma.empty();
  const double sigma255 = showSettings ? parseSigma("--sigma", c.sigma) : 0.0;
  if (!c.profile.empty()) checkProfile("--profile", c.profile);
  for (const auto& name : profileNames()) {
    if (!c.profile.empty() && name != c.profile) continue;
    std::cout << name << ": " << profileDescription(name) << "\n";
    if (!showSettings) continue;
    // The command takes sigma on the 0..255 scale and passes it on divided by 255, so 25 becomes
    // about 0.098.
    const std::string settings = describeSettings(profileSettings(name, sigma255 / 255.0));
    std::size_t begin = 0;
    while (begin < settings.size()) {
      const std::size_t end = settings.find('\n', begin);
      std::cout << "    " << settings.substr(begin, end - begin) << "\n";
      // On a last line without a newline, end is npos: substr stops at the end of the text, but
      // end + 1 would wrap to 0 and print the settings again forever.
      begin = end == std::string::npos ? settings.size() : end + 1;
    }
  }
  if (!showSettings) std::cout << "\nGive --sigma S to see each profile's settings at noise level S.\n";
  return 0;
}

}  // namespace

Command addProfilesCommand(CLI::App& app) {
  auto args = std::make_shared<ProfilesCommand>();
  ProfilesCommand& profilesArgs = *args;
  CLI::App* pro = app.add_subcommand("profiles", "List the profiles and, with --sigma, their parameters");
  pro->add_option("--sigma,-s", profilesArgs.sigma, "Show the parameters each profile uses at this noise level")
      ->type_name("S");
  pro->add_option("--profile,-p", profilesArgs.profile, "Show this profile only")->type_name("P");
  pro->footer(
      "Example:\n"
      "  kolt profiles --sigma 25\n\n" + std::string(kExitFooter));

  // CLI11 fills the strings through references when it parses, after this function has returned.
  // The lambda's copy of the shared pointer keeps them alive until then.
  return {pro, [args] { return profilesCommand(*args); }};
}

}  // namespace kolt::tools
