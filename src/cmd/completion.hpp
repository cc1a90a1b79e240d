#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.hpp"

namespace morv::cmd {

/// Bits of the last line of `morv __complete`, ":<bits>": what the shell does besides offering
/// the candidates.
enum CompletionDirective : unsigned {
  kNoFiles = 1,  ///< offer no file names
  kFiles = 2,    ///< offer file names (the program offers none itself)
  kNoSpace = 4,  ///< add no space after the completed word
};

/// What `morv __complete <words…>` prints: one line per candidate, "value" or
/// "value<TAB>description", then ":<directive>". The last word is the one at the cursor (empty
/// after a space); the others are resolved as the command line would resolve them. A candidate
/// is offered when it starts with that word; for a word "--flag=text" it is offered as
/// "--flag=<value>". Never fails: a word that resolves nowhere gives no candidates.
std::string CompleteWords(Command& root, std::vector<std::string> words);

/// A completion script for "bash", "zsh", "fish" or "powershell": a thin layer that asks
/// `<program> __complete` for the candidates. `program` is the path of this program, used when
/// the name typed at the prompt is not one the shell can run.
Result<std::string> CompletionScript(const Command& root, std::string_view shell,
                                     std::string_view program);

}  // namespace morv::cmd
