// Completion scripts for bash, zsh, fish and PowerShell, generated from the command tree.
#include "cmd/completion.hpp"

#include <fmt/format.h>

#include "util/quote.hpp"

namespace morv::cmd {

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
void spellings(const Command& c, const std::string& prefix,
               std::vector<std::pair<std::string, const Command*>>& out) {
  out.emplace_back(prefix, &c);
  for (const auto& ch : c.Children()) {
    std::vector<std::string> names{ch->Name()};
    names.insert(names.end(), ch->AliasList().begin(), ch->AliasList().end());
    for (const auto& n : names) spellings(*ch, prefix.empty() ? n : prefix + " " + n, out);
  }
}

std::string bashScript(const Command& root) {
  const std::string fn = "__" + root.Name() + "_complete";
  std::string s = fmt::format("# bash completion for {0}\n"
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
  s += fmt::format("  esac\n"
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
  return fmt::format("#compdef {0}\n# zsh completion for {0}\nautoload -U +X bashcompinit && "
                     "bashcompinit\n",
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
        s +=
            fmt::format("complete -c {} -l {} -d '{}'\n", root.Name(), f.name, fishEscape(f.usage));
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
      "  $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object {{ "
      "$_.ToString() }})\n"
      "  if ($wordToComplete -ne '' -and $words.Count -gt 0) {{ $words = $words[0..($words.Count - "
      "2)] }}\n"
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
