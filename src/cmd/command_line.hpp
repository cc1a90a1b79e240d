#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "cmd/command.hpp"

namespace morv::cmd {

/// Whose a flag that a command accepts is.
enum class FlagScope {
  kLocal,   ///< the command's own, or -h/--help, or -v/--version on the root
  kGlobal,  ///< the root's: every command accepts it unless it declares one of the same name
};

/// The flags that every command has without declaring them.
enum class BuiltinFlag { kNone, kHelpFlag, kVersionFlag };

/// A flag as the command line may spell it at a command.
struct VisibleFlag {
  FlagSpec spec;                   ///< as declared, targets included; a built-in has none
  const Command* owner = nullptr;  ///< who declares it; the command itself for a built-in
  FlagScope scope = FlagScope::kLocal;
  BuiltinFlag builtin = BuiltinFlag::kNone;
};

/// The flags accepted at `c`, in the order they are offered: its own as declared, the root's
/// that it does not hide, -h/--help ("help for <name>"), and on the root -v/--version. Only the
/// root's flags reach other commands; a flag of any other command is its alone. The parser,
/// help, the manual pages and completion all read this one list.
std::vector<VisibleFlag> VisibleFlags(const Command& c);

/// The value a boolean flag's text stands for, ignoring case: "true", "on", "yes", "enable",
/// "false", "off", "no", "disable"; one of "t", "y", "+", "1"…"9" or "f", "n", "-", "0"; or a
/// decimal integer (after blanks, with a sign, text after its digits ignored), true when above
/// zero. Nothing for any other text.
std::optional<bool> FlagBool(std::string_view text);

/// Why a command line names nothing that can run.
enum class LineErrorKind {
  kUnknownCommand,    ///< "unknown command %q for %q", then "; did you mean %q?" when any is near
  kUnknownFlag,       ///< "unknown flag: --<name>"
  kUnknownShorthand,  ///< "unknown shorthand flag: '<x>' in <word>"
  kMissingValue,      ///< "flag needs an argument: --<name>": the line ends before its value
  kRepeatedValue,     ///< the same text: a flag that takes a value was given two or more
  kNotBoolean,        ///< "invalid argument %q for %q flag: not a boolean value"
  kArgCount,          ///< "accepts %d arg(s), received %d"
  kRequiredFlags,     ///< "required flag(s) \"a\", \"b\" not set", sorted
};

struct LineError {
  LineErrorKind kind = LineErrorKind::kUnknownFlag;
  /// The word at fault: the unknown command or shorthand's word, or the flag's name without
  /// dashes.
  std::string word;
  char shorthand = 0;              ///< kUnknownShorthand: the letter not known
  std::string value;               ///< kNotBoolean: the values given, joined by ","
  std::string command;             ///< kUnknownCommand: the path of the group
  std::vector<std::string> names;  ///< the nearest subcommands, or the required flags not set
  size_t want = 0;                 ///< kArgCount
  size_t got = 0;                  ///< kArgCount

  /// The text printed after "error: ".
  [[nodiscard]] std::string Message() const;
};

/// What a command line asks for once its words are resolved and checked.
enum class LineAction {
  kRun,           ///< the command's handler
  kPrintHelp,     ///< its help text: -h/--help, or a group named without a subcommand
  kPrintVersion,  ///< the version line
};

/// A flag the line named, and the value it leaves in the flag's target.
struct BoundFlag {
  FlagSpec* flag = nullptr;
  std::string text;  ///< a flag that takes a value
  bool on = false;   ///< a boolean flag
};

struct ParsedLine {
  Command* command = nullptr;
  LineAction action = LineAction::kRun;
  /// The positional arguments; for a command that takes its words raw, every word that is not a
  /// command's name, as typed.
  std::vector<std::string> args;
  /// Each flag named, once, with its last value; none for a command that takes its words raw.
  std::vector<BoundFlag> flags;
};

/// Resolves `args` (the words after the program's name) against the tree rooted at `root` and
/// checks them, changing nothing: the command, its flags' values and positional arguments, or
/// the first thing wrong. Errors come in this order: the walk's (an unknown command, flag or
/// shorthand, left to right), a value missing at the end, a flag's values (in the order the
/// command declares its flags, then the root's), then, unless help or the version is asked for,
/// the argument count and the required flags.
///
/// One command path is resolved from the root: each word names a subcommand of the command
/// reached so far, or is a flag (with its value) or a positional argument of it; once a
/// positional argument is seen, no later word names a subcommand. A word never reaches a
/// sibling's or an ancestor's subcommands, so exactly the command typed runs, or nothing. A flag
/// is the one visible where it stands (`morv --profile a auth login --profile b`: the root's,
/// then login's), and its value is never taken for a subcommand. After "--" every word is a
/// positional argument. "--flag=" gives a flag that takes a value the empty text; a boolean flag
/// so written is set, and the empty text becomes a positional argument.
tl::expected<ParsedLine, LineError> ParseCommandLine(Command& root,
                                                     const std::vector<std::string>& args);

/// Writes each flag's value into its target and marks it changed.
void BindFlags(const ParsedLine& line);

/// The root's settings that running needs.
struct RootSettings {
  std::string version;
};

/// Parses the words of the command line (without the program's name), binds the flags, then
/// prints help, the version, or runs the selected handler.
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

/// Resolves `words` as ParseCommandLine does, except that flags it does not know are passed
/// over and nothing else is checked, and binds the flags' values to their targets so that the
/// completers see them (the global flags choose the credentials). Errors: "unknown command %q
/// for %q…", as when running.
Result<CompletionPoint> ResolveForCompletion(Command& root, const std::vector<std::string>& words);

}  // namespace morv::cmd
