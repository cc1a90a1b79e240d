// The command tree: what each command is called, what it accepts and what runs it.
#include "cmd/command.hpp"

#include <utility>

namespace morv::cmd {

Command::Command(std::string use, std::string shortHelp)
    : use_(std::move(use)), short_(std::move(shortHelp)) {}

Command& Command::Aliases(std::vector<std::string> aliases) {
  aliases_ = std::move(aliases);
  return *this;
}
Command& Command::Long(std::string text) {
  long_ = std::move(text);
  return *this;
}
Command& Command::ExactArgs(int n) {
  exactArgs_ = n;
  return *this;
}
Command& Command::ArbitraryArgs() {
  exactArgs_ = -1;
  return *this;
}
Command& Command::Run(Handler handler) {
  handler_ = std::move(handler);
  return *this;
}

Command& Command::StringFlag(std::string name, std::string* target, std::string defaultValue,
                             std::string usage, char shorthand) {
  FlagSpec f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.text = target;
  f.defaultText = std::move(defaultValue);
  f.usage = std::move(usage);
  *target = f.defaultText;
  flags_.push_back(std::move(f));
  return *this;
}

Command& Command::BoolFlag(std::string name, bool* target, bool defaultValue, std::string usage,
                           char shorthand) {
  FlagSpec f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.isBool = true;
  f.boolean = target;
  f.defaultBool = defaultValue;
  f.usage = std::move(usage);
  *target = defaultValue;
  flags_.push_back(std::move(f));
  return *this;
}

Command& Command::Required(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) f.required = true;
  }
  return *this;
}

Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *this;
}

std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::Path() const {
  if (parent_ == nullptr) return Name();
  return parent_->Path() + " " + Name();
}

const FlagSpec* Command::FindFlag(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Command* Command::Child(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->Name() == word) return c.get();
    for (const auto& a : c->aliases_) {
      if (a == word) return c.get();
    }
  }
  return nullptr;
}

bool Invocation::Changed(std::string_view flag) const {
  for (const Command* c = &command; c != nullptr; c = c->Parent()) {
    if (const FlagSpec* f = c->FindFlag(flag)) return f->changed;
  }
  return false;
}

}  // namespace morv::cmd
