// The command tree: what each command is called, what it accepts and what runs it.
#include "cmd/command.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "cmd/command_line.hpp"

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
  // -1 turns off the parser's count check, which applies only to counts of zero or more.
  exactArgs_ = -1;
  return *this;
}
Command& Command::Run(Handler handler) {
  handler_ = std::move(handler);
  return *this;
}

// Keeps `target` without owning it, so it must outlive the command. The default is written there
// at once, which is what a handler reads when the line does not name the flag.
Command& Command::StringFlag(std::string name, std::string* target, std::string defaultValue,
                             std::string usage, char shorthand) {
  FlagSpec f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.text = target;
  f.defaultText = std::move(defaultValue);
  f.usage = std::move(usage);
  *target = f.defaultText;
  // Growing the vector can move its elements, so pointers from FindFlag or a parsed line hold only
  // while no more flags are declared.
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

// Call it after the flag is declared: a name not found here is ignored without an error.
Command& Command::Required(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) f.required = true;
  }
  return *this;
}

Command& Command::Add(std::unique_ptr<Command> child) {
  // The child keeps a raw pointer to this object, so a command must stay at its address once it
  // has children.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *this;
}

// "show <id>" gives "show"; with no space, find returns npos and substr keeps the whole text.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::Path() const {
  if (parent_ == nullptr) return Name();
  return parent_->Path() + " " + Name();
}

// Searches this command's own flags only; VisibleFlags adds the root's.
const FlagSpec* Command::FindFlag(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The first match in tree order wins, so a child's alias can hide a later child's name. Hidden
// children match too.
Command* Command::Child(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->Name() == word) return c.get();
    for (const auto& a : c->aliases_) {
      if (a == word) return c.get();
    }
  }
  return nullptr;
}

Command& Command::Hidden() {
  hidden_ = true;
  return *this;
}

Command& Command::RawArgs() {
  rawArgs_ = true;
  exactArgs_ = -1;
  return *this;
}

Command& Command::CompleteArg(int index, Completer completer) {
  argCompleters_.emplace_back(index, std::move(completer));
  return *this;
}

Command& Command::CompleteFlag(std::string_view name, Completer completer) {
  for (auto& f : flags_) {
    if (f.name == name) {
      f.completer = std::move(completer);
      // The completer has been moved from, so a further match would receive an emptied one.
      break;
    }
  }
  return *this;
}

// The first matching entry wins and a negative index matches every position, so a completer for
// one position must be declared before the catch-all. The empty fallback is static because a
// reference to it is returned.
const Completer& Command::ArgCompleter(size_t index) const {
  static const Completer kNone;
  for (const auto& [i, c] : argCompleters_) {
    if (i < 0 || static_cast<size_t>(i) == index) return c;
  }
  return kNone;
}

namespace {

// Levenshtein distance in a single row: after pass i, row[j] is the cost of turning the first i
// bytes of `a` into the first j of `b`. "shw" to "show" costs 1.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite, since the next column needs the previous pass's value as its
      // diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> Command::Suggestions(std::string_view word) const {
  constexpr size_t kMaxDistance = 2;
  // A prefix scores 0; a spelling that is neither close nor a prefix does not qualify.
  struct Scored {
    size_t score;
    std::string spelling;
  };
  std::vector<Scored> scored;
  for (const auto& c : children_) {
    if (c->hidden_) continue;
    std::vector<std::string> spellings{c->Name()};
    spellings.insert(spellings.end(), c->aliases_.begin(), c->aliases_.end());
    std::optional<Scored> best;
    for (const auto& s : spellings) {
      size_t score = 0;
      // An empty word would count as a prefix of everything, so it goes to the distance test,
      // where no score is below its length of 0. "lst" keeps "list" at distance 1, but "rm"
      // rejects "ls" because 2 is not below 2.
      if (word.empty() || s.rfind(word, 0) != 0) {
        score = editDistance(word, s);
        if (score > kMaxDistance || score >= word.size()) continue;
      }
      // The strict comparison lets the name, which comes first, win a tie with an alias.
      if (!best || score < best->score) best = Scored{score, s};
    }
    if (best) scored.push_back(*best);
  }
  std::vector<std::string> out;
  if (scored.empty()) return out;
  // Only the lowest score survives, so one prefix match at 0 drops every near spelling.
  size_t least = scored.front().score;
  for (const auto& s : scored) least = std::min(least, s.score);
  for (auto& s : scored) {
    if (s.score == least) out.push_back(std::move(s.spelling));
  }
  return out;
}

Completer FixedValues(std::vector<Candidate> values) {
  Completer c;
  // Returns a copy, so the completer can be run repeatedly.
  c.values = [values = std::move(values)](const std::vector<std::string>&) { return values; };
  return c;
}

Completer FileNames() {
  Completer c;
  // `values` stays an empty function here, so test it before calling.
  c.files = true;
  return c;
}

// True even when the line repeats the default value. VisibleFlags copies the specs on each call,
// so this sees what BindFlags has marked; an unknown name gives false.
bool Invocation::Changed(std::string_view flag) const {
  for (const auto& f : VisibleFlags(command)) {
    if (f.spec.name == flag) return f.spec.changed;
  }
  return false;
}

}  // namespace morv::cmd
