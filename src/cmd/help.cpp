// Help text, rendered from the command tree.
#include "cmd/help.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "cmd/command_line.hpp"
#include "output/output.hpp"
#include "util/quote.hpp"

namespace morv::cmd {

namespace {

std::string flagLeft(const FlagSpec& f) {
  // Six spaces stand in for "  -o, ", so long names start in the same column with or without a
  // shorthand: "  -o, --output string" above "      --name string".
  std::string s = f.shorthand != 0 ? fmt::format("  -{}, --{}", f.shorthand, f.name)
                                   : fmt::format("      --{}", f.name);
  if (!f.isBool) s += " string";
  return s;
}

std::string flagRight(const FlagSpec& f) {
  // A default is shown only when it says something: a false switch or an empty text gets no
  // suffix, while --name of `export` ends with its default, account, in quotes.
  std::string s = f.usage;
  if (f.isBool && f.defaultBool) s += " (default true)";
  if (!f.isBool && !f.defaultText.empty())
    s += fmt::format(" (default {})", util::Quote(f.defaultText));
  return s;
}

// `flags` come sorted by name (LocalFlags, GlobalFlags).
void appendFlagTable(std::string& out, const std::vector<FlagSpec>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  lines.reserve(flags.size());
  for (const auto& f : flags) lines.emplace_back(flagLeft(f), flagRight(f));
  out += output::RenderFields(lines);
}

std::vector<FlagSpec> sortedFlags(const Command& c, FlagScope scope) {
  std::vector<FlagSpec> flags;
  for (auto& v : VisibleFlags(c)) {
    if (v.scope == scope) flags.push_back(std::move(v.spec));
  }
  std::sort(flags.begin(), flags.end(),
            [](const FlagSpec& a, const FlagSpec& b) { return a.name < b.name; });
  return flags;
}

}  // namespace

std::string FlagUsage(const FlagSpec& f) { return flagRight(f); }

std::vector<FlagSpec> LocalFlags(const Command& c) { return sortedFlags(c, FlagScope::kLocal); }

std::vector<FlagSpec> GlobalFlags(const Command& c) { return sortedFlags(c, FlagScope::kGlobal); }

// For `fw allow`, whose use text is "allow <group> <proto/port>", this gives "morv fw allow" and "
// <group> <proto/port> [flags]". A command with both an action and subcommands gets two lines;
// `fw`, which has no action, gets only the "[command]" one.
std::vector<Usage> UsageLines(const Command& c) {
  std::vector<Usage> lines;
  const std::string parentPath = c.Parent() == nullptr ? "" : c.Parent()->Path() + " ";
  if (c.Action()) {
    // The clamp keeps substr from throwing should the name be longer than the use text.
    std::string rest = c.Use().substr(std::min(c.Use().size(), c.Name().size()));
    lines.push_back({parentPath + c.Name(), rest + " [flags]"});
  }
  if (!c.Children().empty()) lines.push_back({c.Path(), " [command]"});
  return lines;
}

// The pointers borrow from the tree and hold only while the children of `c` live. Hidden commands
// are dropped here, which keeps them out of the manual pages as well.
std::vector<const Command*> VisibleChildren(const Command& c) {
  std::vector<const Command*> subs;
  for (const auto& s : c.Children()) {
    if (!s->IsHidden()) subs.push_back(s.get());
  }
  std::sort(subs.begin(), subs.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return subs;
}

std::string HelpText(const Command& c) {
  std::string out;
  const std::string& intro = c.LongText().empty() ? c.Short() : c.LongText();
  if (!intro.empty()) out += intro + "\n\n";

  out += "Usage:\n";
  for (const Usage& u : UsageLines(c)) out += "  " + u.command + u.rest + "\n";

  if (!c.AliasList().empty()) {
    out += "\nAliases:\n  " + c.Name();
    for (const auto& a : c.AliasList()) out += ", " + a;
    out += "\n";
  }

  if (!c.Children().empty()) {
    std::vector<const Command*> subs = VisibleChildren(c);
    size_t width = 0;
    for (const Command* s : subs) width = std::max(width, s->Name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* s : subs) {
      std::string name = s->Name();
      // Pads to at least 11 characters plus a space: with a longest name of 6 the descriptions
      // start 12 columns after the indent, with one of 14 they start 15 after it.
      name.resize(std::max(width, size_t{11}) + 1, ' ');
      out += "  " + name + s->Short() + "\n";
    }
  }

  out += "\nFlags:\n";
  appendFlagTable(out, LocalFlags(c));

  if (std::vector<FlagSpec> global = GlobalFlags(c); !global.empty()) {
    out += "\nGlobal Flags:\n";
    appendFlagTable(out, global);
  }
  if (!c.Children().empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                       c.Path());
  }
  return out;
}

}  // namespace morv::cmd
