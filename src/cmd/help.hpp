#pragma once

#include <string>

#include "cmd/command.hpp"

namespace morv::cmd {

/// The help text of a command (what -h prints).
std::string HelpText(const Command& c);

}  // namespace morv::cmd
