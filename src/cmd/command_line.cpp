// The command-line parser: one walk over the words resolves the command path and binds every
// flag's value; its errors are values with the texts users have always seen.
#include "cmd/command_line.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/help.hpp"
#include "output/output.hpp"
#include "util/quote.hpp"

namespace morv::cmd {

namespace {

const Command& rootOf(const Command& c) {
  const Command* r = &c;
  while (r->Parent() != nullptr) r = r->Parent();
  return *r;
}

VisibleFlag builtin(const Command& c, BuiltinFlag kind) {
  VisibleFlag v;
  v.owner = &c;
  v.builtin = kind;
  v.spec.isBool = true;
  const bool help = kind == BuiltinFlag::kHelpFlag;
  v.spec.name = help ? "help" : "version";
  v.spec.shorthand = help ? 'h' : 'v';
  v.spec.usage = fmt::format("{} for {}", v.spec.name, c.Name());
  return v;
}

const VisibleFlag* findLong(const std::vector<VisibleFlag>& flags, std::string_view name) {
  for (const auto& f : flags) {
    if (f.spec.name == name) return &f;
  }
  return nullptr;
}

const VisibleFlag* findShort(const std::vector<VisibleFlag>& flags, char shorthand) {
  for (const auto& f : flags) {
    if (f.spec.shorthand != 0 && f.spec.shorthand == shorthand) return &f;
  }
  return nullptr;
}

LineError unknownCommand(const Command& c, std::string_view word) {
  LineError e;
  e.kind = LineErrorKind::kUnknownCommand;
  e.word = word;
  e.command = c.Path();
  e.names = c.Suggestions(word);
  return e;
}

LineError flagError(LineErrorKind kind, std::string_view name) {
  LineError e;
  e.kind = kind;
  e.word = name;
  return e;
}

// A flag the walk met, with every value it was given where it stood, as the checks read them:
// a boolean flag named bare (or with "{}") reads "true".
struct Named {
  VisibleFlag flag;
  FlagSpec* target = nullptr;  // the declared flag it binds; none for a built-in
  std::string word;            // where it was last named: "--name", or "-xyz" from its letter on
  std::vector<std::string> values;
};

struct Walk {
  Command* command = nullptr;
  std::vector<std::string> args;
  std::vector<std::string> raw;  // every word but the commands' names
  bool afterDashes = false;
  std::optional<VisibleFlag> pending;  // the last word was a flag whose value has not come yet
  std::vector<Named> named;            // in the order each flag was first named
  // Whether "--flag=" still reads as the flag and an empty word: not after a value "--".
  bool splitsEmpty = true;
};

// The run reads a word "--flag=" as the flag followed by an empty word, wherever it stands (even
// as another flag's value), until a value "--": the empty word is the value of a flag that takes
// one, and a positional argument otherwise. Completion reads the words as typed.
enum class WalkMode { kRun, kComplete };

bool endsInBareEquals(std::string_view w) {
  return w.size() > 3 && w.rfind("--", 0) == 0 && w.find('=') == w.size() - 1;
}

// The declared flag that `f`, visible at `at`, binds.
FlagSpec* declared(Command& root, Command& at, const VisibleFlag& f) {
  if (f.builtin != BuiltinFlag::kNone) return nullptr;
  Command& owner = f.owner == &root ? root : at;
  for (auto& spec : owner.Flags()) {
    if (spec.name == f.spec.name) return &spec;
  }
  return nullptr;
}

void note(Walk& w, Command& root, const VisibleFlag& f, std::string_view word,
          std::optional<std::string> value) {
  std::string v = std::move(value).value_or("");
  if (f.spec.isBool && (v.empty() || v == "{}")) v = "true";
  FlagSpec* target = declared(root, *w.command, f);
  for (auto& n : w.named) {
    if (n.flag.builtin == f.builtin && n.target == target) {
      n.word = word;
      n.values.push_back(std::move(v));
      return;
    }
  }
  w.named.push_back({f, target, std::string(word), {std::move(v)}});
}

// Walks the words from the root. A flag is looked up among those visible at the command reached
// so far, so that a value is never taken for a subcommand (`--hostname rm`) and a flag that
// belongs nowhere fails before anything runs; while completing it is passed over instead, as a
// flag without a value.
tl::expected<Walk, LineError> walk(Command& root, const std::vector<std::string>& words,
                                   WalkMode mode) {
  const bool lenient = mode == WalkMode::kComplete;
  Walk r;
  r.command = &root;
  bool positional = false;
  std::vector<VisibleFlag> flags = VisibleFlags(root);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (r.command->TakesRawArgs()) {
      r.raw.insert(r.raw.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      r.args.insert(r.args.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    if (w == "--") {
      r.raw.insert(r.raw.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      r.args.insert(r.args.end(), words.begin() + static_cast<std::ptrdiff_t>(i + 1), words.end());
      r.afterDashes = true;
      break;
    }
    if (w.size() > 1 && w[0] == '-') {
      r.raw.push_back(w);
      const VisibleFlag* valued = nullptr;
      std::string valuedWord;
      if (w[1] == '-') {
        const size_t eq = w.find('=');
        const std::string_view name =
            std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const VisibleFlag* f = findLong(flags, name);
        if (f == nullptr) {
          if (lenient) continue;
          return tl::unexpected(flagError(LineErrorKind::kUnknownFlag, name));
        }
        const std::string word = "--" + std::string(name);
        if (eq == std::string::npos) {
          if (f->spec.isBool) {
            note(r, root, *f, word, std::nullopt);
          } else {
            valued = f;
            valuedWord = word;
          }
        } else {
          note(r, root, *f, word, w.substr(eq + 1));
          if (f->spec.isBool && mode == WalkMode::kRun && r.splitsEmpty && endsInBareEquals(w)) {
            r.args.emplace_back();
          }
        }
      } else {
        for (size_t k = 1; k < w.size(); ++k) {
          const VisibleFlag* f = findShort(flags, w[k]);
          if (f == nullptr) {
            if (lenient) break;
            LineError e = flagError(LineErrorKind::kUnknownShorthand, w);
            e.shorthand = w[k];
            return tl::unexpected(std::move(e));
          }
          const std::string word = "-" + w.substr(k);
          if (!f->spec.isBool) {
            if (k + 1 == w.size()) {
              valued = f;
              valuedWord = word;
            } else {
              note(r, root, *f, word, w.substr(k + 1));
            }
            break;
          }
          note(r, root, *f, word, std::nullopt);
        }
      }
      if (valued != nullptr) {
        if (i + 1 < words.size()) {
          const std::string& value = words[++i];
          r.raw.push_back(value);
          if (mode == WalkMode::kRun && r.splitsEmpty && endsInBareEquals(value)) {
            note(r, root, *valued, valuedWord, value.substr(0, value.size() - 1));
            r.args.emplace_back();
          } else {
            note(r, root, *valued, valuedWord, value);
          }
          if (value == "--") r.splitsEmpty = false;
        } else {
          r.pending = *valued;
        }
      }
      continue;
    }
    if (!positional && !r.command->Children().empty()) {
      if (Command* child = r.command->Child(w)) {
        r.command = child;
        flags = VisibleFlags(*child);
        continue;
      }
      if (!r.command->Action()) return tl::unexpected(unknownCommand(*r.command, w));
    }
    positional = true;
    r.args.push_back(w);
    r.raw.push_back(w);
  }
  return r;
}

// The values of each flag named, checked in the order the flags are declared (help, the version,
// the command's own, then the root's, the only other flags a command accepts): a flag that takes
// a value takes one, and a boolean flag's last value reads as a boolean.
tl::expected<std::vector<BoundFlag>, LineError>
checkValues(Command& c, const std::vector<Named>& named, bool& help, bool& version) {
  std::vector<const Named*> order;
  for (const BuiltinFlag b : {BuiltinFlag::kHelpFlag, BuiltinFlag::kVersionFlag}) {
    if (b == BuiltinFlag::kVersionFlag && c.Parent() != nullptr) continue;
    for (const auto& n : named) {
      if (n.flag.builtin == b) order.push_back(&n);
    }
  }
  for (Command* k = &c; k != nullptr; k = k->Parent()) {
    for (auto& spec : k->Flags()) {
      for (const auto& n : named) {
        if (n.target == &spec) order.push_back(&n);
      }
    }
  }

  std::vector<BoundFlag> bound;
  for (const Named* n : order) {
    const FlagSpec& spec = n->flag.spec;
    BoundFlag b;
    b.flag = n->target;
    if (spec.isBool) {
      const std::optional<bool> on = FlagBool(n->values.back());
      if (!on) {
        LineError e = flagError(LineErrorKind::kNotBoolean, spec.name);
        for (const auto& v : n->values) {
          if (!e.value.empty()) e.value += ',';
          e.value += v;
        }
        return tl::unexpected(std::move(e));
      }
      b.on = *on;
    } else {
      if (n->values.size() > 1) {
        return tl::unexpected(flagError(LineErrorKind::kRepeatedValue, spec.name));
      }
      b.text = n->values.back();
    }
    if (n->flag.builtin == BuiltinFlag::kHelpFlag) {
      help = b.on;
    } else if (n->flag.builtin == BuiltinFlag::kVersionFlag) {
      version = b.on;
    } else {
      bound.push_back(std::move(b));
    }
  }
  return bound;
}

}  // namespace

std::vector<VisibleFlag> VisibleFlags(const Command& c) {
  std::vector<VisibleFlag> out;
  for (const auto& f : c.Flags()) out.push_back({f, &c, FlagScope::kLocal, BuiltinFlag::kNone});
  const Command& root = rootOf(c);
  if (&root != &c) {
    for (const auto& f : root.Flags()) {
      if (c.FindFlag(f.name) == nullptr) {
        out.push_back({f, &root, FlagScope::kGlobal, BuiltinFlag::kNone});
      }
    }
  }
  out.push_back(builtin(c, BuiltinFlag::kHelpFlag));
  if (&root == &c) out.push_back(builtin(c, BuiltinFlag::kVersionFlag));
  return out;
}

std::optional<bool> FlagBool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  std::string v(text);
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (v.size() == 1) {
    const char c = v[0];
    if (c >= '1' && c <= '9') return true;
    switch (c) {
    case '0':
    case 'f':
    case 'n':
    case '-':
      return false;
    case 't':
    case 'y':
    case '+':
      return true;
    default:
      return std::nullopt;
    }
  }
  if (v == "true" || v == "on" || v == "yes" || v == "enable") return true;
  if (v == "false" || v == "off" || v == "no" || v == "disable") return false;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (end == v.c_str()) return std::nullopt;
  // A number too large to hold still says yes or no by its sign, as the text starts.
  if (errno == ERANGE) return text[0] != '-';
  return n > 0;
}

std::string LineError::Message() const {
  switch (kind) {
  case LineErrorKind::kUnknownCommand: {
    std::string msg =
        fmt::format("unknown command {} for {}", util::Quote(word), util::Quote(command));
    for (size_t i = 0; i < names.size(); ++i) {
      msg += i == 0 ? "; did you mean " : i + 1 == names.size() ? " or " : ", ";
      msg += util::Quote(names[i]);
    }
    if (!names.empty()) msg += "?";
    return msg;
  }
  case LineErrorKind::kUnknownFlag:
    return fmt::format("unknown flag: --{}", word);
  case LineErrorKind::kUnknownShorthand:
    return fmt::format("unknown shorthand flag: '{}' in {}", shorthand, word);
  case LineErrorKind::kMissingValue:
  case LineErrorKind::kRepeatedValue:
    return fmt::format("flag needs an argument: --{}", word);
  case LineErrorKind::kNotBoolean:
    return fmt::format("invalid argument {} for {} flag: not a boolean value", util::Quote(value),
                       util::Quote("--" + word));
  case LineErrorKind::kArgCount:
    return fmt::format("accepts {} arg(s), received {}", want, got);
  case LineErrorKind::kRequiredFlags: {
    std::string list;
    for (const auto& n : names) {
      if (!list.empty()) list += ", ";
      list += fmt::format("\"{}\"", n);
    }
    return fmt::format("required flag(s) {} not set", list);
  }
  }
  return {};
}

tl::expected<ParsedLine, LineError> ParseCommandLine(Command& root,
                                                     const std::vector<std::string>& args) {
  auto walked = walk(root, args, WalkMode::kRun);
  if (!walked) return tl::unexpected(std::move(walked).error());
  Walk& w = *walked;
  ParsedLine line;
  line.command = w.command;
  Command& c = *w.command;
  if (c.TakesRawArgs()) {
    line.args = std::move(w.raw);
    return line;
  }
  if (w.pending)
    return tl::unexpected(flagError(LineErrorKind::kMissingValue, w.pending->spec.name));
  bool help = false;
  bool version = false;
  auto bound = checkValues(c, w.named, help, version);
  if (!bound) return tl::unexpected(std::move(bound).error());
  line.flags = std::move(*bound);
  line.args = std::move(w.args);
  // The built-in flags are the command's that the line names: help is every command's, the
  // version the root's alone, so one named before a subcommand is unknown to it.
  if (&c != &root) {
    for (const auto& n : w.named) {
      if (n.flag.builtin != BuiltinFlag::kVersionFlag) continue;
      if (n.word.rfind("--", 0) == 0)
        return tl::unexpected(flagError(LineErrorKind::kUnknownFlag, "version"));
      LineError e = flagError(LineErrorKind::kUnknownShorthand, n.word);
      e.shorthand = 'v';
      return tl::unexpected(std::move(e));
    }
  }

  if (help) {
    line.action = LineAction::kPrintHelp;
    return line;
  }
  if (version) {
    line.action = LineAction::kPrintVersion;
    return line;
  }
  if (!c.Action()) {
    // Only words after "--" can be left here: any other is a subcommand or already refused.
    if (!line.args.empty() && !c.Children().empty()) {
      return tl::unexpected(unknownCommand(c, line.args.front()));
    }
    line.action = LineAction::kPrintHelp;
    return line;
  }
  if (c.ArgCount() >= 0 && line.args.size() != static_cast<size_t>(c.ArgCount())) {
    LineError e;
    e.kind = LineErrorKind::kArgCount;
    e.want = static_cast<size_t>(c.ArgCount());
    e.got = line.args.size();
    return tl::unexpected(std::move(e));
  }
  LineError missing;
  missing.kind = LineErrorKind::kRequiredFlags;
  for (const auto& f : c.Flags()) {
    const bool named = std::any_of(line.flags.begin(), line.flags.end(),
                                   [&f](const BoundFlag& b) { return b.flag == &f; });
    if (f.required && !named) missing.names.push_back(f.name);
  }
  if (!missing.names.empty()) {
    std::sort(missing.names.begin(), missing.names.end());
    return tl::unexpected(std::move(missing));
  }
  return line;
}

void BindFlags(const ParsedLine& line) {
  for (const auto& b : line.flags) {
    if (b.flag == nullptr) continue;
    if (b.flag->isBool) {
      *b.flag->boolean = b.on;
    } else {
      *b.flag->text = b.text;
    }
    b.flag->changed = true;
  }
}

Result<CompletionPoint> ResolveForCompletion(Command& root, const std::vector<std::string>& words) {
  auto walked = walk(root, words, WalkMode::kComplete);
  if (!walked) return Error(walked.error().Message());
  Walk& w = *walked;
  // The values typed so far are bound as a run would bind them: the global flags choose the
  // credentials of the requests that find candidates.
  for (const auto& n : w.named) {
    FlagSpec* f = n.target;
    if (f == nullptr) continue;
    if (f->isBool) {
      if (auto on = FlagBool(n.values.back())) *f->boolean = *on;
    } else {
      *f->text = n.values.back();
    }
    f->changed = true;
  }
  CompletionPoint p;
  p.command = w.command;
  p.args = std::move(w.args);
  p.afterDashes = w.afterDashes;
  if (w.pending) {
    p.valueOf = w.pending->owner->FindFlag(w.pending->spec.name);
    p.flagValue = true;
  }
  return p;
}

Status RunCommandLine(Command& root, const RootSettings& settings,
                      const std::vector<std::string>& args) {
  auto line = ParseCommandLine(root, args);
  if (!line) return Error(line.error().Message());
  BindFlags(*line);
  Command& c = *line->command;
  switch (line->action) {
  case LineAction::kPrintHelp:
    output::WriteStdout(HelpText(c));
    return util::Ok();
  case LineAction::kPrintVersion:
    output::WriteStdout(fmt::format("{} version {}\n", root.Name(), settings.version));
    return util::Ok();
  case LineAction::kRun:
    break;
  }
  return c.Action()(Invocation{c, std::move(line->args)});
}

}  // namespace morv::cmd
