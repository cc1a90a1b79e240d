// Completion: the program answers what may come at the cursor (`morv __complete`), and each
// shell's script only asks it and shows the answer.
#include "cmd/completion.hpp"

#include <fmt/format.h>

#include "cmd/command_line.hpp"
#include "util/quote.hpp"
#include "util/shell_quote.hpp"

namespace morv::cmd {

namespace {

// What the position under the cursor offers, before it is matched against the typed text. The
// directive starts at kNoFiles, so a position that resolves to nothing still prints a valid last
// line, and the scripts offer files only when the kFiles bit is set.
struct Answer {
  std::vector<Candidate> candidates;
  unsigned directive = kNoFiles;
};

// `args` are the arguments already given before the cursor. Files and values are independent: a
// completer may set both, and the scripts then fall back to files only if no candidate is left. A
// completer with neither leaves the answer empty.
Answer fromCompleter(const Completer& c, const std::vector<std::string>& args) {
  Answer a;
  if (c.files) a.directive = kFiles;
  if (c.values) a.candidates = c.values(args);
  return a;
}

// The visible children by name; by alias only when what is typed starts no name (so `morv ke`
// offers "key" alone, and `morv kez` still completes).
std::vector<Candidate> subcommands(const Command& c, std::string_view typed) {
  std::vector<Candidate> out;
  for (const auto& child : c.Children()) {
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the name. An empty `typed` matches each visible child.
    if (!child->IsHidden() && child->Name().rfind(typed, 0) == 0) {
      out.push_back({child->Name(), child->Short()});
    }
  }
  if (!out.empty()) return out;
  for (const auto& child : c.Children()) {
    if (child->IsHidden()) continue;
    for (const auto& alias : child->AliasList()) {
      // A child with two matching aliases is offered twice, once under each.
      if (alias.rfind(typed, 0) == 0) out.push_back({alias, child->Short()});
    }
  }
  return out;
}

// The flags the command line accepts at `c`, each by its long name and its shorthand.
std::vector<Candidate> flagsAt(const Command& c) {
  // Nothing is filtered by the typed text here; CompleteWords drops what does not match, as it
  // does for values from completers.
  std::vector<Candidate> out;
  for (const auto& f : VisibleFlags(c)) {
    out.push_back({"--" + f.spec.name, f.spec.usage});
    // A shorthand of 0 means the flag has none. The braces matter: they build the two characters
    // "-v", where parentheses would pick the constructor that repeats 'v' as many times as the
    // code of '-'.
    if (f.spec.shorthand != 0) out.push_back({std::string{'-', f.spec.shorthand}, f.spec.usage});
  }
  return out;
}

// A word as the shell meant it: what was typed with its quoting taken away.
std::string unquote(CompletionShell shell, std::string_view word) {
  switch (shell) {
  case CompletionShell::kBash:
    return util::UnquotePosix(word).text;
  case CompletionShell::kPowerShell:
    return util::UnquotePowerShell(word);
  case CompletionShell::kNone:
    break;
  }
  return std::string(word);
}

// The description on one line, with nothing that could drive the terminal.
std::string describe(std::string_view text) {
  // The cut at the first newline keeps each candidate on one output line, which the scripts rely
  // on when they split the answer. Without a newline, find gives npos and the whole text is kept.
  return util::Visible(text.substr(0, text.find('\n')));
}

}  // namespace

// Only the shells whose words arrive still quoted have a value here. The zsh and fish scripts
// remove the quoting themselves and ask through `__complete`.
std::optional<CompletionShell> CompletionShellNamed(std::string_view name) {
  if (name == "bash") return CompletionShell::kBash;
  if (name == "powershell") return CompletionShell::kPowerShell;
  return std::nullopt;
}

// The last of `words` is the one at the cursor, and no words at all count as one empty word. The
// result has one line for each candidate, its value and optionally a tab and a description, then a
// last line of ":" and the directive.
std::string CompleteWords(Command& root, std::vector<std::string> words, CompletionShell shell) {
  std::string typedRaw;
  if (!words.empty()) {
    typedRaw = std::move(words.back());
    words.pop_back();
  }
  for (auto& w : words) w = unquote(shell, w);
  const std::string typed = unquote(shell, typedRaw);
  Answer answer;
  // Kept in front of every value, as typed: "--flag=" while completing its value.
  std::string prefix;
  // This views typedRaw, which must stay unchanged from here until the output is built.
  std::string_view matchRaw = typedRaw;  // the part of the word a value replaces, as typed
  if (auto point = ResolveForCompletion(root, words)) {
    const Command& c = *point->command;
    const bool flagWord = !point->afterDashes && typed.size() > 0 && typed[0] == '-';
    const size_t eq = typedRaw.find('=');
    // Tested first, so that a word starting with '-' in this place is completed as the flag's
    // value and not as another flag.
    if (point->flagValue) {
      if (point->valueOf != nullptr) answer = fromCompleter(point->valueOf->completer, point->args);
    } else if (flagWord && typedRaw.rfind("--", 0) == 0 && eq != std::string::npos) {
      // For `--out=ab`, eq is 5, so the name is the 3 characters from index 2, "out"; the prefix
      // becomes "--out=" and the part to match "ab". The leading "--" guarantees eq is at least 2,
      // so the subtraction cannot wrap.
      const std::string_view name = std::string_view(typedRaw).substr(2, eq - 2);
      for (const auto& f : VisibleFlags(c)) {
        if (f.spec.name != name) continue;
        if (!f.spec.isBool) answer = fromCompleter(f.spec.completer, point->args);
        break;
      }
      prefix = typedRaw.substr(0, eq + 1);
      // The substring is taken from a string_view on purpose: std::string::substr would return a
      // temporary and leave matchRaw dangling.
      matchRaw = std::string_view(typedRaw).substr(eq + 1);
    } else if (flagWord) {
      answer.candidates = flagsAt(c);
    } else if (!c.Children().empty() && point->args.empty() && !point->afterDashes) {
      answer.candidates = subcommands(c, typed);
    } else if (c.Action() &&
               (c.ArgCount() < 0 || point->args.size() < static_cast<size_t>(c.ArgCount()))) {
      answer = fromCompleter(c.ArgCompleter(point->args.size()), point->args);
    }
  }

  // What the word at the cursor means, and the quote it leaves open (bash).
  const util::PosixWord posix = util::UnquotePosix(matchRaw);
  const std::string match = shell == CompletionShell::kBash ? posix.text : unquote(shell, matchRaw);
  std::string out;
  for (const auto& cand : answer.candidates) {
    // A value that cannot be shown on the line as it is, is not put there.
    if (!util::Typeable(cand.value) || cand.value.rfind(match, 0) != 0) continue;
    switch (shell) {
    case CompletionShell::kNone:
      out += prefix + cand.value;
      break;
    case CompletionShell::kBash:
      // Readline puts the value in place of the word as it is, so it must read back as the
      // value: quoted whole, or, inside a quote the user opened, continued in that quote.
      out += prefix;
      if (posix.open == util::OpenQuote::kNone) {
        out += util::QuotePosix(cand.value);
      } else {
        // What was typed is repeated as it stands, then only the rest of the value is added. For
        // `'ab` and the value "abcd", that is `'ab` followed by "cd" written for inside single
        // quotes. The prefix test above ensures the value is at least as long as `match`.
        out += matchRaw;
        out += util::ContinuePosix(posix.open, std::string_view(cand.value).substr(match.size()));
        // Readline closes the quote after the one match it inserts, unless the match already
        // ends with that quote character; such a match closes it itself.
        const char quote = posix.open == util::OpenQuote::kSingle ? '\'' : '"';
        if (out.back() == quote) out += quote;
      }
      break;
    case CompletionShell::kPowerShell:
      // PowerShell replaces the whole word, opening quote included.
      out += util::QuotePowerShell(prefix + cand.value);
      break;
    }
    if (!cand.description.empty()) {
      out += '\t';
      out += describe(cand.description);
    }
    out += '\n';
  }
  // Printed even when there are no candidates: the scripts take the last line as the directive and
  // treat an answer without one as a failure.
  out += fmt::format(":{}\n", answer.directive);
  return out;
}

namespace {

// `s` as one single-quoted word of a POSIX shell (bash, zsh).
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A POSIX single-quoted string has no escapes, so the quote is closed, an escaped quote
      // added and a new one opened: "it's" becomes `'it'\''s'`.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Unlike a POSIX shell, fish reads `\'` and `\\` as escapes inside single quotes, so the
    // backslash must be escaped too.
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

std::string powershellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // PowerShell writes a quote inside single quotes by doubling it: "it's" becomes `'it''s'`.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// Doubled braces are literal ones for fmt. The root's name goes in unquoted, also as part of
// function names, so it must be plain text. `program` is only the fallback for when the command
// word typed cannot be found. For `--out=ab`, bash passes three words, which the loop joins again;
// with $2 as "ab", `keep` is "--out=" and is cut from each answer.
std::string bashScript(const Command& root, std::string_view program) {
  return fmt::format(
      R"script(# bash completion for {0}
__{0}_complete() {{
  local prog="${{COMP_WORDS[0]}}" cur="${{COMP_WORDS[COMP_CWORD]}}" i w
  command -v "$prog" >/dev/null 2>&1 || prog={1}
  # Bash splits "--flag=value" at "="; the program is given the word as it was typed.
  local -a words=()
  for ((i = 1; i <= COMP_CWORD; i++)); do
    w="${{COMP_WORDS[i]}}"
    if ((${{#words[@]}} > 0)) && {{ [[ $w == "=" && ${{words[-1]}} == --* ]] ||
      [[ ${{COMP_WORDS[i - 1]}} == "=" && ${{words[-1]}} == --*= ]]; }}; then
      words[-1]+="$w"
    else
      words+=("$w")
    fi
  done
  ((${{#words[@]}} > 0)) || words=("")
  local out
  # The program reads the words as bash does and quotes what it answers for bash.
  out=$("$prog" __complete-for bash "${{words[@]}}" 2>/dev/null) || return 0
  [[ $out == *:* ]] || return 0
  local -a lines
  mapfile -t lines <<<"$out"
  local directive=${{lines[-1]#:}}
  unset 'lines[-1]'
  # Each answer stands for the whole word; readline replaces only its text after the last "=" or
  # ":" or an opening quote ($2), so what comes before that is taken off, and an answer that
  # does not begin with it is not offered.
  local text=${{2-$cur}} typed=${{words[-1]}} keep
  [[ $text == "=" ]] && text=""
  keep=${{typed%"$text"}}
  COMPREPLY=()
  local line
  for line in "${{lines[@]}}"; do
    line=${{line%%$'\t'*}}
    [[ $line == "$keep"* ]] && COMPREPLY+=("${{line#"$keep"}}")
  done
  if ((directive & {2})); then
    compopt -o nospace 2>/dev/null
  fi
  if ((directive & {3})) && ((${{#COMPREPLY[@]}} == 0)); then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
  return 0
}}
complete -F __{0}_complete {0}
)script",
      root.Name(), shellQuote(program), static_cast<unsigned>(kNoSpace),
      static_cast<unsigned>(kFiles));
}

// Backslashes are escaped before colons; in the other order, the backslash added for a colon would
// itself be doubled. The ending serves both ways of loading: autoloaded, the file's body runs as
// the function and must complete at once, while sourced it only registers.
std::string zshScript(const Command& root, std::string_view program) {
  return fmt::format(
      R"script(#compdef {0}
# zsh completion for {0}
_{0}() {{
  local prog=${{words[1]}}
  whence -p -- "$prog" >/dev/null || [[ -x $prog ]] || prog={1}
  local out
  # The words without their quoting; the one at the cursor is $PREFIX, which holds no quote the
  # word opened.
  out=$("$prog" __complete "${{(@Q)words[2,CURRENT-1]}}" "${{(Q)PREFIX}}" 2>/dev/null) || return 1
  [[ $out == *:* ]] || return 1
  local -a lines candidates opts
  lines=("${{(@f)out}}")
  local directive=${{lines[-1]#:}}
  lines=("${{(@)lines[1,-2]}}")
  local line value
  for line in "${{lines[@]}}"; do
    value=${{line%%$'\t'*}}
    # _describe reads a backslash as an escape and a colon as the start of the description;
    # compadd then quotes the value for the line.
    value=${{value//\\/\\\\}}
    value=${{value//:/\\:}}
    if [[ $line == *$'\t'* ]]; then
      candidates+=("$value:${{line#*$'\t'}}")
    else
      candidates+=("$value")
    fi
  done
  if ((${{#candidates}} == 0)); then
    ((directive & {3})) && _files
    return
  fi
  ((directive & {2})) && opts=(-S '')
  _describe -t values '{0}' candidates "${{opts[@]}}"
}}
if [[ $funcstack[1] == _{0} ]]; then
  _{0} "$@"
else
  compdef _{0} {0}
fi
)script",
      root.Name(), shellQuote(program), static_cast<unsigned>(kNoSpace),
      static_cast<unsigned>(kFiles));
}

// Candidate lines are printed unchanged, since fish itself splits value and description at the
// tab. `complete -f` turns off fish's own file completion, so paths must be asked for explicitly.
// The kNoSpace bit is not used here.
std::string fishScript(const Command& root, std::string_view program) {
  return fmt::format(
      R"script(# fish completion for {0}
function __{0}_complete
    set -l tokens (commandline -opc)
    # Unquoted, as the earlier words are; fish quotes what it puts on the line.
    set -l current (commandline -ot)
    set -l prog $tokens[1]
    set -e tokens[1]
    command -q -- $prog; or set prog {1}
    set -l out (command $prog __complete $tokens "$current" 2>/dev/null)
    test (count $out) -gt 0; or return
    set -l directive (string replace -- ':' '' $out[-1])
    set -e out[-1]
    if test (count $out) -eq 0; and test (math "bitand($directive, {2})") -ne 0
        __fish_complete_path "$current"
        return
    end
    printf '%s\n' $out
end
complete -c {0} -f -a '(__{0}_complete)'
)script",
      root.Name(), fishQuote(program), static_cast<unsigned>(kFiles));
}

// Returning nothing lets PowerShell fall back to its own file completion, while returning ''
// suppresses it; hence the two kinds of return. A word ending exactly at the cursor is still being
// typed, so it is left out of `$words`. The text stands in for a missing description because
// CompletionResult rejects an empty tooltip.
std::string powershellScript(const Command& root, std::string_view program) {
  return fmt::format(
      R"script(# powershell completion for {0}
Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{
  param($wordToComplete, $commandAst, $cursorPosition)
  $program = $commandAst.CommandElements[0].ToString()
  if (-not (Get-Command $program -ErrorAction SilentlyContinue)) {{ $program = {1} }}
  # The words before the cursor; the one under it is $wordToComplete (empty after a space).
  $words = @($commandAst.CommandElements | Select-Object -Skip 1 |
    Where-Object {{ $_.Extent.EndOffset -lt $cursorPosition }} | ForEach-Object {{ $_.ToString() }})
  $last = $wordToComplete
  $PSNativeCommandArgumentPassing = 'Standard'
  # Older versions drop an empty argument on its way to a native program.
  if ($last -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3') {{ $last = '""' }}
  # The program reads the words as PowerShell does and quotes what it answers for it.
  $out = @(& $program __complete-for powershell @words $last 2>$null)
  if ($out.Count -eq 0) {{ return '' }}
  $directive = [int]($out[-1].TrimStart(':'))
  $lines = @($out | Select-Object -SkipLast 1)
  if ($lines.Count -eq 0) {{
    if ($directive -band {2}) {{ return }}
    return ''
  }}
  foreach ($line in $lines) {{
    $text, $description = $line -split "`t", 2
    if (-not $description) {{ $description = $text }}
    [System.Management.Automation.CompletionResult]::new($text, $text, 'ParameterValue', $description)
  }}
}}
)script",
      root.Name(), powershellQuote(program), static_cast<unsigned>(kFiles));
}

}  // namespace

// The shell's name must match exactly, in lower case; another name gives an error that lists the
// supported ones.
Result<std::string> CompletionScript(const Command& root, std::string_view shell,
                                     std::string_view program) {
  if (shell == "bash") return bashScript(root, program);
  if (shell == "zsh") return zshScript(root, program);
  if (shell == "fish") return fishScript(root, program);
  if (shell == "powershell") return powershellScript(root, program);
  return util::Errorf("unsupported shell {} — use bash, zsh, fish or powershell",
                      util::Quote(shell));
}

}  // namespace morv::cmd
