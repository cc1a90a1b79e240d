#pragma once

// A command reads as a short declaration:
//
//   auto c = std::make_unique<Command>("show <id>", "Show one server in detail");
//   c->ExactArgs(1).Run([](const Invocation& in) { ... });
//
// The tree of Commands is what the command-line parser (command_line.cpp) resolves words
// against; help (help.cpp), the manual pages (manpage.cpp) and completion (completion.cpp) are
// rendered from it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace morv::cmd {

using util::Error;
using util::Result;
using util::Status;

class Command;

/// A word a shell may offer at the cursor, and what it is (shown beside it where the shell can).
struct Candidate {
  std::string value;
  std::string description;
};

/// What completes a positional argument or a flag's value.
struct Completer {
  /// The candidates, given the positional arguments before the one completed. Runs only while
  /// completing; it may send requests under the run's context, and fails quietly with none.
  std::function<std::vector<Candidate>(const std::vector<std::string>& args)> values;
  /// The shell may offer file names (it offers none otherwise).
  bool files = false;
};

/// A fixed set of values: no request is needed to offer them.
Completer FixedValues(std::vector<Candidate> values);
/// File names, offered by the shell.
Completer FileNames();

/// What a handler receives: the positional arguments and the command (to ask which flags the
/// command line named).
struct Invocation {
  const Command& command;
  std::vector<std::string> args;
  [[nodiscard]] bool Changed(std::string_view flag) const;
};

using Handler = std::function<Status(const Invocation&)>;

struct FlagSpec {
  std::string name;    ///< without dashes
  char shorthand = 0;  ///< 0 for none
  bool isBool = false;
  std::string* text = nullptr;
  bool* boolean = nullptr;
  std::string defaultText;
  bool defaultBool = false;
  std::string usage;
  bool required = false;
  bool changed = false;  ///< set while parsing: the command line named it
  Completer completer;   ///< what its value completes to; nothing by default
};

class Command {
public:
  Command(std::string use, std::string shortHelp);

  Command& Aliases(std::vector<std::string> aliases);
  Command& Long(std::string text);
  /// Exactly n positional arguments; otherwise "accepts %d arg(s), received %d". A command that
  /// says nothing takes none: a stray word must never be taken for something it is not.
  Command& ExactArgs(int n);
  /// Any number of positional arguments.
  Command& ArbitraryArgs();
  Command& Run(Handler handler);
  Command& StringFlag(std::string name, std::string* target, std::string defaultValue,
                      std::string usage, char shorthand = 0);
  Command& BoolFlag(std::string name, bool* target, bool defaultValue, std::string usage,
                    char shorthand = 0);
  /// Marks a flag required: "required flag(s) \"a\", \"b\" not set" names the missing ones.
  Command& Required(std::string_view name);
  Command& Add(std::unique_ptr<Command> child);
  /// Left out of help, completion and suggestions; still runs when named exactly.
  Command& Hidden();
  /// Takes every word after its name as a positional argument, flags and "--" included.
  Command& RawArgs();
  /// What completes positional argument `index` (from 0), or every one when `index` is -1.
  Command& CompleteArg(int index, Completer completer);
  /// What completes the value of this command's flag `name`.
  Command& CompleteFlag(std::string_view name, Completer completer);

  [[nodiscard]] std::string Name() const;
  [[nodiscard]] const std::string& Use() const { return use_; }
  [[nodiscard]] const std::string& Short() const { return short_; }
  [[nodiscard]] const std::string& LongText() const { return long_; }
  [[nodiscard]] const std::vector<std::string>& AliasList() const { return aliases_; }
  /// The exact count of positional arguments, or -1 for any number.
  [[nodiscard]] int ArgCount() const { return exactArgs_; }
  [[nodiscard]] const Handler& Action() const { return handler_; }
  [[nodiscard]] const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  [[nodiscard]] std::vector<FlagSpec>& Flags() { return flags_; }
  [[nodiscard]] const std::vector<FlagSpec>& Flags() const { return flags_; }
  [[nodiscard]] Command* Parent() const { return parent_; }
  /// "morv vm show": the names from the root down.
  [[nodiscard]] std::string Path() const;
  [[nodiscard]] const FlagSpec* FindFlag(std::string_view name) const;
  /// The child named (or aliased) `word`, or nullptr.
  [[nodiscard]] Command* Child(std::string_view word) const;
  [[nodiscard]] bool IsHidden() const { return hidden_; }
  [[nodiscard]] bool TakesRawArgs() const { return rawArgs_; }
  /// The completer of positional argument `index`; one with neither values nor files when none
  /// was declared.
  [[nodiscard]] const Completer& ArgCompleter(size_t index) const;
  /// The names and aliases of the visible children that `word` may have been meant as: those
  /// it is a prefix of, else those nearest to it by edit distance when that distance is at most
  /// 2 and smaller than the word's length. Each child is named once, by its closest spelling;
  /// ties keep the order of the tree.
  [[nodiscard]] std::vector<std::string> Suggestions(std::string_view word) const;

private:
  std::string use_;
  std::string short_;
  std::string long_;
  std::vector<std::string> aliases_;
  int exactArgs_ = 0;
  Handler handler_;
  std::vector<FlagSpec> flags_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  bool hidden_ = false;
  bool rawArgs_ = false;
  std::vector<std::pair<int, Completer>> argCompleters_;
};

}  // namespace morv::cmd
