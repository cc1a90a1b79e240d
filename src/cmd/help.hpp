#pragma once

#include <string>
#include <vector>

#include "cmd/command.hpp"

namespace morv::cmd {

/// The help text of a command (what -h prints).
std::string HelpText(const Command& c);

// The pieces of the help text, for the other renderings of it (the manual pages).

/// One usage line: the command's path ("morv vm create") and what follows it (" [flags]").
struct Usage {
  std::string command;
  std::string rest;
};
std::vector<Usage> UsageLines(const Command& c);
/// The flags under "Flags": the command's own, help, and on the root version; sorted by name.
std::vector<FlagSpec> LocalFlags(const Command& c);
/// The root's flags that `c` accepts too ("Global Flags"); none for the root; sorted by name.
std::vector<FlagSpec> GlobalFlags(const Command& c);
/// What a flag is for, with its default when it has one.
std::string FlagUsage(const FlagSpec& f);
/// The subcommands that help lists, sorted by name.
std::vector<const Command*> VisibleChildren(const Command& c);

}  // namespace morv::cmd
