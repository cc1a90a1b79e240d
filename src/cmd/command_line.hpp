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

/// Where the words before the cursor leave the command line.
struct CompletionPoint {
  Command* command = nullptr;         ///< the command they reach
  std::vector<std::string> args;      ///< its positional arguments so far
  bool afterDashes = false;           ///< "--" ended the flags
  bool flagValue = false;             ///< the last word was a flag that wants a value
  const FlagSpec* valueOf = nullptr;  ///< that flag; null for one the tree does not declare
};

/// Resolves `words` as RunCommandLine would, except that flags it does not know are passed
/// over, and binds the flags' values to their targets so that the completers see them (the
/// global flags choose the credentials). Errors: "unknown command %q for %q…", as when running.
Result<CompletionPoint> ResolveForCompletion(Command& root, const std::vector<std::string>& words);

}  // namespace morv::cmd
