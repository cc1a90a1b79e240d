#pragma once

#include <string>
#include <string_view>

#include "cmd/command.hpp"

namespace morv::cmd {

/// A completion script for "bash", "zsh", "fish" or "powershell", generated from the tree.
Result<std::string> CompletionScript(const Command& root, std::string_view shell);

}  // namespace morv::cmd
