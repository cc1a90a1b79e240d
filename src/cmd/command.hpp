#pragma once

// A command reads as a short declaration:
//
//   auto c = std::make_unique<Command>("show <id>", "Show one server in detail");
//   c->ExactArgs(1).Run([](const Invocation& in) { ... });
//
// The tree of Commands is handed to the command-line parser (command_line.cpp, the only file
// that sees CLI11); help (help.cpp) and completion scripts (completion.cpp) are rendered from it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace morv::cmd {

using util::Error;
using util::Result;
using util::Status;

class Command;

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
};

}  // namespace morv::cmd
