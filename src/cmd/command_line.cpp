// The CLI11 adapter: only this file sees the command-line library. The path of the command is
// resolved here from the tree; CLI11 then parses that one command's flags and arguments, and
// its errors become ours.
#include "cmd/command_line.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>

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

struct Resolved {
  Command* command = nullptr;
  std::vector<std::string> rest;  // every word but the subcommand names, in order
};

// Walks the words from the root. A flag is checked against what the command reached so far
// accepts, so that a value is never taken for a subcommand (`--hostname rm`) and a flag that
// belongs nowhere fails before anything runs.
Result<Resolved> resolvePath(Command& root, const std::vector<std::string>& words) {
  Resolved r{&root, {}};
  bool positional = false;
  // Long flags as typed: where in `rest`, and whose they were where they stood.
  std::vector<std::pair<size_t, const Command*>> owners;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      r.rest.insert(r.rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    if (w.size() > 1 && w[0] == '-') {
      const auto flags = knownFlags(*r.command);
      bool needsValue = false;
      if (w[1] == '-') {
        const size_t eq = w.find('=');
        const std::string_view name =
            std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const KnownFlag* f = findLong(flags, name);
        if (f == nullptr) return util::Errorf("unknown flag: --{}", name);
        needsValue = f->takesValue && eq == std::string::npos;
        owners.emplace_back(r.rest.size(), f->owner);
      } else {
        for (size_t k = 1; k < w.size(); ++k) {
          const KnownFlag* f = findShort(flags, w[k]);
          if (f == nullptr) return util::Errorf("unknown shorthand flag: '{}' in {}", w[k], w);
          if (f->takesValue) {
            needsValue = k + 1 == w.size();
            break;
          }
        }
      }
      r.rest.push_back(w);
      if (needsValue && i + 1 < words.size()) r.rest.push_back(words[++i]);
      continue;
    }
    if (!positional && !r.command->Children().empty()) {
      if (Command* child = r.command->Child(w)) {
        r.command = child;
        continue;
      }
      if (!r.command->Action()) {
        return util::Errorf("unknown command {} for {}", util::Quote(w),
                            util::Quote(r.command->Path()));
      }
    }
    positional = true;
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

Status RunCommandLine(Command& root, const RootSettings& settings,
                      const std::vector<std::string>& args) {
  // "--flag=" names the flag with an empty value; the parser wants the value as its own word.
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      for (; i < args.size(); ++i) words.emplace_back(args[i]);
      break;
    }
    if (a.size() > 3 && a.rfind("--", 0) == 0 && a.back() == '=' && a.find('=') == a.size() - 1) {
      words.emplace_back(a.substr(0, a.size() - 1));
      words.emplace_back();
      continue;
    }
    words.emplace_back(a);
  }

  MORV_TRY_ASSIGN(Resolved resolved, resolvePath(root, words));
  Command& c = *resolved.command;
  Bound bound;
  MORV_TRY(parseFlags(c, std::move(resolved.rest), bound));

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
      return util::Errorf("unknown command {} for {}", util::Quote(bound.args.front()),
                          util::Quote(c.Path()));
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
