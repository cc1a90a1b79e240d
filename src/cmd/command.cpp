// The CLI11 adapter: only this file sees the command-line library. It turns the Command tree
// into CLI11 apps, maps CLI11's errors to ours, and renders help and completion scripts.
#include "cmd/command.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "output/output.hpp"
#include "util/quote.hpp"

namespace morv::cmd {

// ---------------------------------------------------------------------------------------------
// The tree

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

// ---------------------------------------------------------------------------------------------
// Help

namespace {

std::string flagLeft(const FlagSpec& f) {
  std::string s = f.shorthand != 0 ? fmt::format("  -{}, --{}", f.shorthand, f.name)
                                    : fmt::format("      --{}", f.name);
  if (!f.isBool) s += " string";
  return s;
}

std::string flagRight(const FlagSpec& f) {
  std::string s = f.usage;
  if (f.isBool && f.defaultBool) s += " (default true)";
  if (!f.isBool && !f.defaultText.empty()) s += fmt::format(" (default {})", util::Quote(f.defaultText));
  return s;
}

void appendFlagTable(std::string& out, std::vector<FlagSpec> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const FlagSpec& a, const FlagSpec& b) { return a.name < b.name; });
  size_t width = 0;
  for (const auto& f : flags) width = std::max(width, flagLeft(f).size());
  for (const auto& f : flags) {
    std::string left = flagLeft(f);
    left.resize(width + 3, ' ');
    out += left + flagRight(f) + "\n";
  }
}

FlagSpec helpFlag(const Command& c) {
  FlagSpec h;
  h.name = "help";
  h.shorthand = 'h';
  h.isBool = true;
  h.usage = "help for " + c.Name();
  return h;
}

const Command& rootOf(const Command& c) {
  const Command* r = &c;
  while (r->Parent() != nullptr) r = r->Parent();
  return *r;
}

}  // namespace

std::string HelpText(const Command& c) {
  std::string out;
  const std::string& intro = c.LongText().empty() ? c.Short() : c.LongText();
  if (!intro.empty()) out += intro + "\n\n";

  const bool isRoot = c.Parent() == nullptr;
  const std::string parentPath = isRoot ? "" : c.Parent()->Path() + " ";
  out += "Usage:\n";
  if (c.Action()) out += fmt::format("  {}{} [flags]\n", parentPath, c.Use());
  if (!c.Children().empty()) out += fmt::format("  {} [command]\n", c.Path());

  if (!c.AliasList().empty()) {
    out += "\nAliases:\n  " + c.Name();
    for (const auto& a : c.AliasList()) out += ", " + a;
    out += "\n";
  }

  if (!c.Children().empty()) {
    std::vector<const Command*> subs;
    for (const auto& s : c.Children()) subs.push_back(s.get());
    std::sort(subs.begin(), subs.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    size_t width = 0;
    for (const Command* s : subs) width = std::max(width, s->Name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* s : subs) {
      std::string name = s->Name();
      name.resize(std::max(width, size_t{11}) + 1, ' ');
      out += "  " + name + s->Short() + "\n";
    }
  }

  std::vector<FlagSpec> local = c.Flags();
  local.push_back(helpFlag(c));
  if (isRoot) {
    FlagSpec v;
    v.name = "version";
    v.shorthand = 'v';
    v.isBool = true;
    v.usage = "version for " + c.Name();
    local.push_back(v);
  }
  out += "\nFlags:\n";
  appendFlagTable(out, local);

  if (!isRoot) {
    const Command& root = rootOf(c);
    std::vector<FlagSpec> global;
    for (const auto& f : root.Flags()) {
      if (c.FindFlag(f.name) == nullptr) global.push_back(f);
    }
    if (!global.empty()) {
      out += "\nGlobal Flags:\n";
      appendFlagTable(out, global);
    }
  }
  if (!c.Children().empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                       c.Path());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Parsing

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
  std::vector<std::string> rest; // every word but the subcommand names, in order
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
        const std::string_view name = std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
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
      std::string names = hidden                ? "--" + hiddenName(k, f.name)
                          : f.shorthand != 0 ? fmt::format("-{},--{}", f.shorthand, f.name)
                                             : fmt::format("--{}", f.name);
      CLI::Option* opt = f.isBool ? app.add_flag(names, *f.boolean)
                                  : app.add_option(names, *f.text);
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

} // namespace

Status RunCommandLine(Command& root, const RootSettings& settings, int argc, char** argv) {
  // "--flag=" names the flag with an empty value; the parser wants the value as its own word.
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      for (; i < argc; ++i) words.emplace_back(argv[i]);
      break;
    }
    if (a.size() > 3 && a.rfind("--", 0) == 0 && a.back() == '=' &&
        a.find('=') == a.size() - 1) {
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

// ---------------------------------------------------------------------------------------------
// Completion

namespace {

struct CompletionNode {
  std::vector<std::string> path;  // names from the root's children down
  const Command* command;
};

void collect(const Command& c, std::vector<std::string> path, std::vector<CompletionNode>& out) {
  out.push_back({path, &c});
  for (const auto& child : c.Children()) {
    auto p = path;
    p.push_back(child->Name());
    collect(*child, p, out);
  }
}

std::vector<std::string> flagWords(const Command& c) {
  std::vector<std::string> words;
  for (const Command* k = &c; k != nullptr; k = k->Parent()) {
    for (const auto& f : k->Flags()) words.push_back("--" + f.name);
  }
  words.emplace_back("--help");
  return words;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (const auto& w : v) {
    if (!s.empty()) s += sep;
    s += w;
  }
  return s;
}

std::vector<std::string> childWords(const Command& c) {
  std::vector<std::string> words;
  for (const auto& ch : c.Children()) {
    words.push_back(ch->Name());
    for (const auto& a : ch->AliasList()) words.push_back(a);
  }
  return words;
}

// Every spelling (name or alias) of each path, so that completion follows aliases too.
void spellings(const Command& c, const std::string& prefix, std::vector<std::pair<std::string, const Command*>>& out) {
  out.emplace_back(prefix, &c);
  for (const auto& ch : c.Children()) {
    std::vector<std::string> names{ch->Name()};
    names.insert(names.end(), ch->AliasList().begin(), ch->AliasList().end());
    for (const auto& n : names) spellings(*ch, prefix.empty() ? n : prefix + " " + n, out);
  }
}

std::string bashScript(const Command& root) {
  const std::string fn = "__" + root.Name() + "_complete";
  std::string s = fmt::format(
      "# bash completion for {0}\n"
      "{1}() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" path=\"\" i w\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    w=\"${{COMP_WORDS[i]}}\"\n"
      "    case \"$w\" in -*) ;; *) path=\"${{path:+$path }}$w\" ;; esac\n"
      "  done\n"
      "  local words=\"\" flags=\"\"\n"
      "  case \"$path\" in\n",
      root.Name(), fn);
  std::vector<std::pair<std::string, const Command*>> all;
  spellings(root, "", all);
  for (const auto& [path, c] : all) {
    s += fmt::format("    \"{}\") words=\"{}\"; flags=\"{}\" ;;\n", path, join(childWords(*c), " "),
                     join(flagWords(*c), " "));
  }
  s += fmt::format(
      "  esac\n"
      "  if [[ \"$cur\" == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
      "  else\n"
      "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "  fi\n"
      "}}\n"
      "complete -o default -F {} {}\n",
      fn, root.Name());
  return s;
}

std::string zshScript(const Command& root) {
  return fmt::format("#compdef {0}\n# zsh completion for {0}\nautoload -U +X bashcompinit && bashcompinit\n",
                     root.Name()) +
         bashScript(root);
}

std::string fishEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string fishScript(const Command& root) {
  std::string s = fmt::format("# fish completion for {}\n", root.Name());
  std::vector<CompletionNode> nodes;
  collect(root, {}, nodes);
  for (const auto& n : nodes) {
    std::string cond;
    if (n.path.empty()) {
      cond = "__fish_use_subcommand";
    } else {
      // The node's own words are present and none of its children's yet.
      cond = "__fish_seen_subcommand_from " + n.path.back();
      auto kids = childWords(*n.command);
      if (!kids.empty()) cond += "; and not __fish_seen_subcommand_from " + join(kids, " ");
    }
    for (const auto& ch : n.command->Children()) {
      std::vector<std::string> names{ch->Name()};
      names.insert(names.end(), ch->AliasList().begin(), ch->AliasList().end());
      for (const auto& name : names) {
        s += fmt::format("complete -c {} -f -n '{}' -a '{}' -d '{}'\n", root.Name(), cond, name,
                         fishEscape(ch->Short()));
      }
    }
    if (n.path.empty()) {
      for (const auto& f : root.Flags()) {
        s += fmt::format("complete -c {} -l {} -d '{}'\n", root.Name(), f.name, fishEscape(f.usage));
      }
    } else {
      for (const auto& f : n.command->Flags()) {
        s += fmt::format("complete -c {} -n '__fish_seen_subcommand_from {}' -l {} -d '{}'\n",
                         root.Name(), n.path.back(), f.name, fishEscape(f.usage));
      }
    }
  }
  return s;
}

std::string powershellScript(const Command& root) {
  std::string table;
  std::vector<std::pair<std::string, const Command*>> all;
  spellings(root, "", all);
  for (const auto& [path, c] : all) {
    std::vector<std::string> words = childWords(*c);
    auto flags = flagWords(*c);
    words.insert(words.end(), flags.begin(), flags.end());
    std::vector<std::string> quoted;
    for (const auto& w : words) quoted.push_back("'" + w + "'");
    table += fmt::format("    '{}' = @({})\n", path, join(quoted, ", "));
  }
  return fmt::format(
      "# powershell completion for {0}\n"
      "Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{\n"
      "  param($wordToComplete, $commandAst, $cursorPosition)\n"
      "  $table = @{{\n{1}  }}\n"
      "  $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object {{ $_.ToString() }})\n"
      "  if ($wordToComplete -ne '' -and $words.Count -gt 0) {{ $words = $words[0..($words.Count - 2)] }}\n"
      "  $path = ($words | Where-Object {{ -not $_.StartsWith('-') }}) -join ' '\n"
      "  $candidates = $table[$path]\n"
      "  if ($null -eq $candidates) {{ return }}\n"
      "  $candidates | Where-Object {{ $_ -like \"$wordToComplete*\" }} | ForEach-Object {{\n"
      "    [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
      "  }}\n"
      "}}\n",
      root.Name(), table);
}

}  // namespace

Result<std::string> CompletionScript(const Command& root, std::string_view shell) {
  if (shell == "bash") return bashScript(root);
  if (shell == "zsh") return zshScript(root);
  if (shell == "fish") return fishScript(root);
  if (shell == "powershell") return powershellScript(root);
  return util::Errorf("unsupported shell {} — use bash, zsh, fish or powershell",
                      util::Quote(shell));
}

}  // namespace morv::cmd
