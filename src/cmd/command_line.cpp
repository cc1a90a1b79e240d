// The CLI11 adapter: only this file sees the command-line library. The path of the command is
// resolved here from the tree; CLI11 then parses that one command's flags and arguments, and
// its errors become ours.
#include "cmd/command_line.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "cmd/help.hpp"
#include "output/output.hpp"
#include "util/quote.hpp"

namespace morv::cmd {

namespace {

// A flag as the command line may spell it at some command: its own, an ancestor's (the root's
// are persistent), -h/--help everywhere and -v/--version on the root. A command's own flag
// hides an ancestor's of the same name, nearest first.
struct KnownFlag {
  std::string name;
  char shorthand = 0;
  bool takesValue = false;
  const Command* owner = nullptr;
};

std::vector<KnownFlag> knownFlags(const Command& c) {
  std::vector<KnownFlag> flags{{"help", 'h', false, &c}};
  if (c.Parent() == nullptr) flags.push_back({"version", 'v', false, &c});
  for (const Command* k = &c; k != nullptr; k = k->Parent()) {
    for (const auto& f : k->Flags()) flags.push_back({f.name, f.shorthand, !f.isBool, k});
  }
  return flags;
}

const KnownFlag* findLong(const std::vector<KnownFlag>& flags, std::string_view name) {
  for (const auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const KnownFlag* findShort(const std::vector<KnownFlag>& flags, char shorthand) {
  for (const auto& f : flags) {
    if (f.shorthand != 0 && f.shorthand == shorthand) return &f;
  }
  return nullptr;
}

size_t depthOf(const Command* c) {
  size_t depth = 0;
  for (; c->Parent() != nullptr; c = c->Parent()) ++depth;
  return depth;
}

// The name under which the parser knows an ancestor's flag that the resolved command hides
// (`morv --profile x auth login --profile y`: the first is the root's, the second login's).
std::string hiddenName(const Command* owner, std::string_view name) {
  return fmt::format("outer-{}-{}", depthOf(owner), name);
}

Error unknownCommand(const Command& c, std::string_view word) {
  std::string msg =
      fmt::format("unknown command {} for {}", util::Quote(word), util::Quote(c.Path()));
  const auto names = c.Suggestions(word);
  for (size_t i = 0; i < names.size(); ++i) {
    msg += i == 0 ? "; did you mean " : i + 1 == names.size() ? " or " : ", ";
    msg += util::Quote(names[i]);
  }
  if (!names.empty()) msg += "?";
  return Error(std::move(msg));
}

struct Resolved {
  Command* command = nullptr;
  std::vector<std::string> rest;  // every word but the subcommand names, in order
  // What completion needs to know of the same walk.
  std::vector<std::string> args;  // the positional arguments
  bool afterDashes = false;
  std::optional<KnownFlag> pending;  // the last word was a flag whose value has not come yet
  std::vector<std::pair<KnownFlag, std::optional<std::string>>> uses;  // flags and their values
};

// Walks the words from the root. A flag is checked against what the command reached so far
// accepts, so that a value is never taken for a subcommand (`--hostname rm`) and a flag that
// belongs nowhere fails before anything runs; unless `lenient`, where it is passed over as a
// flag without a value.
Result<Resolved> resolvePath(Command& root, const std::vector<std::string>& words,
                             bool lenient = false) {
  Resolved r;
  r.command = &root;
  bool positional = false;
  // Long flags as typed: where in `rest`, and whose they were where they stood.
  std::vector<std::pair<size_t, const Command*>> owners;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (r.command->TakesRawArgs()) {
      r.rest.insert(r.rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      r.args.insert(r.args.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    if (w == "--") {
      r.rest.insert(r.rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      r.args.insert(r.args.end(), words.begin() + static_cast<std::ptrdiff_t>(i + 1), words.end());
      r.afterDashes = true;
      break;
    }
    if (w.size() > 1 && w[0] == '-') {
      const auto flags = knownFlags(*r.command);
      const KnownFlag* valued = nullptr;
      if (w[1] == '-') {
        const size_t eq = w.find('=');
        const std::string_view name =
            std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const KnownFlag* f = findLong(flags, name);
        if (f == nullptr) {
          if (lenient) continue;
          return util::Errorf("unknown flag: --{}", name);
        }
        if (f->takesValue && eq == std::string::npos) {
          valued = f;
        } else {
          r.uses.emplace_back(*f, eq == std::string::npos ? std::nullopt
                                                          : std::optional(w.substr(eq + 1)));
        }
        owners.emplace_back(r.rest.size(), f->owner);
      } else {
        for (size_t k = 1; k < w.size(); ++k) {
          const KnownFlag* f = findShort(flags, w[k]);
          if (f == nullptr) {
            if (lenient) break;
            return util::Errorf("unknown shorthand flag: '{}' in {}", w[k], w);
          }
          if (f->takesValue) {
            if (k + 1 == w.size()) {
              valued = f;
            } else {
              r.uses.emplace_back(*f, w.substr(k + 1));
            }
            break;
          }
          r.uses.emplace_back(*f, std::nullopt);
        }
      }
      r.rest.push_back(w);
      if (valued != nullptr) {
        if (i + 1 < words.size()) {
          r.rest.push_back(words[++i]);
          r.uses.emplace_back(*valued, words[i]);
        } else {
          r.pending = *valued;
        }
      }
      continue;
    }
    if (!positional && !r.command->Children().empty()) {
      if (Command* child = r.command->Child(w)) {
        r.command = child;
        continue;
      }
      if (!r.command->Action()) return unknownCommand(*r.command, w);
    }
    positional = true;
    r.args.push_back(w);
    r.rest.push_back(w);
  }
  const auto finalFlags = knownFlags(*r.command);
  for (const auto& [index, owner] : owners) {
    std::string& word = r.rest[index];
    const size_t eq = word.find('=');
    const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const KnownFlag* nearest = findLong(finalFlags, name);
    if (nearest != nullptr && nearest->owner != owner) {
      word = "--" + hiddenName(owner, name) + (eq == std::string::npos ? "" : word.substr(eq));
    }
  }
  return r;
}

// CLI11 sees one command at a time: the resolved one, with the flags it accepts and its
// positional arguments, and no subcommands it could wander into.
struct Bound {
  bool help = false;
  bool version = false;
  std::vector<std::string> args;
  std::vector<std::pair<FlagSpec*, CLI::Option*>> options;
};

void bind(CLI::App& app, Command& c, Bound& b) {
  app.set_help_flag();
  app.add_flag("-h,--help", b.help);
  if (c.Parent() == nullptr) app.add_flag("-v,--version", b.version);
  std::vector<std::string_view> seen;
  for (Command* k = &c; k != nullptr; k = k->Parent()) {
    for (auto& f : k->Flags()) {
      const bool hidden = std::find(seen.begin(), seen.end(), f.name) != seen.end();
      seen.emplace_back(f.name);
      std::string names = hidden             ? "--" + hiddenName(k, f.name)
                          : f.shorthand != 0 ? fmt::format("-{},--{}", f.shorthand, f.name)
                                             : fmt::format("--{}", f.name);
      CLI::Option* opt =
          f.isBool ? app.add_flag(names, *f.boolean) : app.add_option(names, *f.text);
      b.options.emplace_back(&f, opt);
    }
  }
  app.add_option("args", b.args);
}

std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

Error mapParseError(const CLI::ParseError& e) {
  const std::string what = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    auto colon = what.find(": ");
    auto words = splitWords(colon == std::string::npos ? what : what.substr(colon + 2));
    if (!words.empty()) {
      const std::string& w = words.front();
      if (w.rfind("--", 0) == 0) return util::Errorf("unknown flag: {}", w.substr(0, w.find('=')));
      if (w.size() > 1 && w[0] == '-') {
        return util::Errorf("unknown shorthand flag: '{}' in {}", w[1], w);
      }
    }
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    auto colon = what.find(':');
    if (colon != std::string::npos && what.rfind('-', 0) == 0) {
      return util::Errorf("flag needs an argument: {}", what.substr(0, colon));
    }
  } else if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
    // "Could not convert: --flag = value"
    auto colon = what.find(": ");
    auto eq = what.find(" = ");
    if (colon != std::string::npos && eq != std::string::npos && eq > colon) {
      return util::Errorf("invalid argument {} for {} flag: not a boolean value",
                          util::Quote(what.substr(eq + 3)),
                          util::Quote(what.substr(colon + 2, eq - colon - 2)));
    }
  }
  std::string msg = what;
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] + 32);
  return Error(msg);
}

// Parses the resolved command's words with CLI11; every CLI11 call stays inside this boundary.
Status parseFlags(Command& c, std::vector<std::string> words, Bound& b) {
  try {
    CLI::App app(c.Short(), c.Name());
    bind(app, c, b);
    std::reverse(words.begin(), words.end());
    app.parse(words);
    for (auto& [flag, opt] : b.options) flag->changed = opt->count() > 0;
  } catch (const CLI::ParseError& e) {
    return mapParseError(e);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return util::Ok();
}

}  // namespace

Result<CompletionPoint> ResolveForCompletion(Command& root, const std::vector<std::string>& words) {
  MORV_TRY_ASSIGN(Resolved r, resolvePath(root, words, true));
  // The values typed so far are bound as a run would bind them: the global flags choose the
  // credentials of the requests that find candidates.
  for (const auto& [known, value] : r.uses) {
    for (Command* k = r.command; k != nullptr; k = k->Parent()) {
      if (k != known.owner) continue;
      for (auto& f : k->Flags()) {
        if (f.name != known.name) continue;
        if (f.isBool) {
          *f.boolean = !value || *value == "true" || *value == "1";
        } else if (value) {
          *f.text = *value;
        }
        f.changed = true;
      }
    }
  }
  CompletionPoint p;
  p.command = r.command;
  p.args = std::move(r.args);
  p.afterDashes = r.afterDashes;
  if (r.pending) {
    p.valueOf = r.pending->owner->FindFlag(r.pending->name);
    p.flagValue = true;
  }
  return p;
}

Status RunCommandLine(Command& root, const RootSettings& settings,
                      const std::vector<std::string>& args) {
  MORV_TRY_ASSIGN(Resolved resolved, resolvePath(root, args));
  Command& c = *resolved.command;
  if (c.TakesRawArgs()) return c.Action()(Invocation{c, std::move(resolved.rest)});

  // "--flag=" names the flag with an empty value; the parser wants the value as its own word.
  std::vector<std::string> words;
  for (size_t i = 0; i < resolved.rest.size(); ++i) {
    std::string& a = resolved.rest[i];
    if (a == "--") {
      for (; i < resolved.rest.size(); ++i) words.push_back(std::move(resolved.rest[i]));
      break;
    }
    if (a.size() > 3 && a.rfind("--", 0) == 0 && a.back() == '=' && a.find('=') == a.size() - 1) {
      a.pop_back();
      words.push_back(std::move(a));
      words.emplace_back();
      continue;
    }
    words.push_back(std::move(a));
  }
  Bound bound;
  MORV_TRY(parseFlags(c, std::move(words), bound));

  if (bound.help) {
    output::WriteStdout(HelpText(c));
    return util::Ok();
  }
  if (bound.version) {
    output::WriteStdout(fmt::format("{} version {}\n", root.Name(), settings.version));
    return util::Ok();
  }
  if (!c.Action()) {
    if (!bound.args.empty() && !c.Children().empty()) {
      return unknownCommand(c, bound.args.front());
    }
    output::WriteStdout(HelpText(c));
    return util::Ok();
  }
  if (c.ArgCount() >= 0 && static_cast<int>(bound.args.size()) != c.ArgCount()) {
    return util::Errorf("accepts {} arg(s), received {}", c.ArgCount(), bound.args.size());
  }
  std::vector<std::string> missing;
  for (const auto& f : c.Flags()) {
    if (f.required && !f.changed) missing.push_back(f.name);
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    std::string names;
    for (const auto& m : missing) {
      if (!names.empty()) names += ", ";
      names += "\"" + m + "\"";
    }
    return util::Errorf("required flag(s) {} not set", names);
  }
  Invocation in{c, std::move(bound.args)};
  return c.Action()(in);
}

}  // namespace morv::cmd
