#pragma once

#include <string>
#include <vector>

#include "cmd/command.hpp"

namespace morv::cmd {

/// The root's settings that parsing needs.
struct RootSettings {
  std::string version;
};

/// Parses the words of the command line (without the program's name) against the tree rooted at
/// `root` (whose flags are persistent: accepted before or after any subcommand), then prints help,
/// the version, or runs the selected handler.
///
/// One command path is resolved from the root: each word names a subcommand of the command
/// reached so far, or is a flag (with its value) or a positional argument of it; once a
/// positional argument is seen, no later word names a subcommand. A word never reaches a
/// sibling's or an ancestor's subcommands, so exactly the command typed runs, or nothing.
Status RunCommandLine(Command& root, const RootSettings& settings,
                      const std::vector<std::string>& args);

}  // namespace morv::cmd
