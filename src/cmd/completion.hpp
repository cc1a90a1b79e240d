#pragma once

#include <optional>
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

/// The shells whose completion puts a candidate on the line exactly as the program wrote it, so
/// the program quotes it for them (`morv __complete-for <shell> <words…>`). zsh and fish quote
/// what they insert themselves and are given the plain answer.
enum class CompletionShell {
  kNone,        ///< values as they are, words as they were passed (`morv __complete`)
  kBash,        ///< words as typed at bash (quotes and all); values quoted for it
  kPowerShell,  ///< words as typed at PowerShell; values quoted for it
};

/// The shell of `morv __complete-for <shell>`: "bash" or "powershell"; nothing for any other.
std::optional<CompletionShell> CompletionShellNamed(std::string_view name);

/// What `morv __complete <words…>` prints: one line per candidate, "value" or
/// "value<TAB>description", then ":<directive>". The last word is the one at the cursor (empty
/// after a space); the others are resolved as the command line would resolve them. A candidate
/// is offered when it starts with that word; for a word "--flag=text" it is offered as
/// "--flag=<value>". A value that is empty, not UTF-8, or holds a control character (C0, DEL,
/// C1, bidirectional or other format controls) is never offered; descriptions are one line with
/// such characters escaped. Never fails: a word that resolves nowhere gives no candidates.
///
/// For a `shell`, the words are read with its quoting and each value is written so that the
/// shell reads it back as that one word: for bash, the text that replaces the word at the
/// cursor, in the quote the word left open if any; for PowerShell, the whole word.
std::string CompleteWords(Command& root, std::vector<std::string> words,
                          CompletionShell shell = CompletionShell::kNone);

/// A completion script for "bash", "zsh", "fish" or "powershell": a thin layer that asks
/// `<program> __complete` for the candidates. `program` is the path of this program, used when
/// the name typed at the prompt is not one the shell can run.
Result<std::string> CompletionScript(const Command& root, std::string_view shell,
                                     std::string_view program);

}  // namespace morv::cmd
