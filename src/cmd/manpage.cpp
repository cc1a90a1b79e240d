// Manual pages, rendered from the command tree: the same usage lines, flags and texts as the
// help, in roff.
#include "cmd/manpage.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "cmd/completion.hpp"
#include "cmd/examples.hpp"
#include "cmd/help.hpp"
#include "util/file.hpp"
#include "util/platform.hpp"
#include "util/unicode.hpp"

namespace morv::cmd {

namespace {

// The variables the program reads, for every page.
struct EnvVar {
  // May hold several variables separated by commas; they are printed as one bold term with one
  // meaning.
  std::string_view names;
  std::string_view meaning;
};
constexpr EnvVar kEnvironment[] = {
    {"MORVANE_TOKEN", "The API token. Overrides the profile's token."},
    {"MORVANE_PROFILE", "The profile to use when --profile is not given."},
    {"MORVANE_ENDPOINT", "The API endpoint. Overrides the profile's; --endpoint overrides it."},
    {"MORVANE_CONFIG", "The path of the profiles file."},
    {"XDG_CONFIG_HOME",
     "When MORVANE_CONFIG is not set, the profiles file is $XDG_CONFIG_HOME/morvane/config.yaml "
     "(by default ~/.config/morvane/config.yaml)."},
    {"MORVANE_DEBUG",
     "With the value api, every HTTP exchange is traced on standard error: method, URL, status, "
     "time, headers (the token shown as ***) and the start of each body."},
    {"MORVANE_MCP_ALLOW_WRITE",
     "With the value true, morv mcp also offers the tools that create and change things."},
    {"HTTPS_PROXY, HTTP_PROXY, NO_PROXY",
     "The proxy for https and http requests, an http://, https:// or socks5h:// URL, and the "
     "hosts reached without one: names (with every name under them), addresses, CIDR blocks, "
     "or * for all (the lower-case names are read too)."},
    {"SSL_CERT_FILE, CURL_CA_BUNDLE, SSL_CERT_DIR",
     "The certificate authorities to trust, as one file or a hashed folder, instead of the "
     "system's."},
};

// Text as roff reads it in a text line: the escape character, minus signs (options are typed
// with the ASCII hyphen-minus, so a copied option must stay one) and everything outside ASCII as
// a named code point.
std::string roff(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The index moves by whole characters: one byte for ASCII, the decoded width for anything else.
  for (size_t i = 0; i < text.size();) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch < 0x80) {
      if (ch == '\\') {
        out += "\\e";
      } else if (ch == '-') {
        out += "\\-";
      } else if (ch == '\t') {
        // A tab becomes one space and other control characters are dropped. That includes the
        // newline, so text of several lines has to be split before it comes here.
        out += ' ';
      } else if (ch >= 0x20 && ch != 0x7f) {
        out += static_cast<char>(ch);
      }
      ++i;
      continue;
    }
    util::DecodedRune r = util::DecodeRune(text, i);
    // At least four hex digits, zero-padded: an ellipsis, U+2026, becomes \[u2026], and é, U+00E9,
    // becomes \[u00E9].
    out += fmt::format("\\[u{:04X}]", static_cast<unsigned>(r.rune));
    // Moves on by at least one byte, so a width of 0 cannot stall the loop.
    i += std::max<size_t>(r.width, 1);
  }
  return out;
}

// A text line: roff takes a line that starts with a dot or an apostrophe for a request.
std::string textLine(std::string_view text) {
  std::string line = roff(text);
  // \& prints nothing and takes no width; it only moves the dot or apostrophe away from the start
  // of the line.
  if (!line.empty() && (line[0] == '.' || line[0] == '\'')) line.insert(0, "\\&");
  return line + "\n";
}

// The views point into `text`, which must outlive them. A final newline adds no empty last line:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Paragraphs of a help text: those whose lines are indented (examples, files) keep their lines
// as they are; the others are filled.
std::string paragraphs(std::string_view text) {
  std::string out;
  std::vector<std::string_view> para;
  auto flush = [&] {
    if (para.empty()) return;
    // One indented line is enough to make the whole paragraph literal, so an unindented lead-in
    // directly above an example keeps its line break too.
    const bool literal = std::any_of(para.begin(), para.end(), [](std::string_view l) {
      return !l.empty() && (l[0] == ' ' || l[0] == '\t');
    });
    out += ".PP\n";
    // .nf turns filling off until .fi. The two must stay paired, or the paragraphs that follow
    // would no longer be filled.
    if (literal) out += ".nf\n";
    for (std::string_view l : para) out += textLine(l);
    if (literal) out += ".fi\n";
    para.clear();
  };
  for (std::string_view line : splitLines(text)) {
    // Blank lines only separate. Several in a row end one paragraph, because flush does nothing
    // when none is collected.
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      flush();
    } else {
      para.push_back(line);
    }
  }
  // The last paragraph usually has no blank line after it, so it is still waiting here.
  flush();
  return out;
}

std::string flagTerm(const FlagSpec& f) {
  std::string term;
  // Only the names go through roff(); the font escapes around them must reach the page unescaped.
  // For "output" with shorthand o the term is \fB\-o\fR, \fB\-\-output\fR \fIstring\fR.
  if (f.shorthand != 0) term += fmt::format("\\fB{}\\fR, ", roff(std::string{'-', f.shorthand}));
  term += fmt::format("\\fB{}\\fR", roff("--" + f.name));
  if (!f.isBool) term += " \\fIstring\\fR";
  return term;
}

std::string options(std::string_view heading, const std::vector<FlagSpec>& flags) {
  // No flags means no heading either, as with GLOBAL OPTIONS on the root's page.
  if (flags.empty()) return "";
  std::string out = fmt::format(".SH {}\n", heading);
  for (const FlagSpec& f : flags) {
    // .TP takes the next line as the term and what follows as its indented text, so the term has
    // to stay on one line.
    out += ".TP\n" + flagTerm(f) + "\n" + textLine(FlagUsage(f));
  }
  return out;
}

// What follows the command's path in the synopsis: its arguments, then the flags it cannot run
// without, each with a placeholder for its value ("--ssh-key KEY": the last word of the flag's
// name), then the rest of its flags.
std::string synopsisRest(const Command& c, std::string_view rest) {
  constexpr std::string_view kFlags = " [flags]";
  // The " [command]" line from UsageLines has no flags to spell out and passes through with
  // escaping alone.
  if (!rest.ends_with(kFlags)) return roff(rest);
  std::string out = roff(rest.substr(0, rest.size() - kFlags.size()));
  for (const FlagSpec& f : c.Flags()) {
    if (!f.required) continue;
    out += fmt::format(" \\fB{}\\fR", roff("--" + f.name));
    if (f.isBool) continue;
    const size_t dash = f.name.rfind('-');
    // A name without a dash is used whole: a required "--name" would read "--name NAME".
    std::string value = dash == std::string::npos ? f.name : f.name.substr(dash + 1);
    // The unsigned char parameter matters: toupper is undefined for the negative values a plain
    // char can hold.
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    out += fmt::format(" \\fI{}\\fR", roff(value));
  }
  return out + roff(kFlags);
}

}  // namespace

// "morv vm create" becomes "morv-vm-create". ShareFiles names the page's file with this and SEE
// ALSO refers to pages by it, so both follow a change made here.
std::string ManPageName(const Command& c) {
  std::string name = c.Path();
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::string ManPage(const Command& c, std::string_view version) {
  const std::string name = ManPageName(c);
  std::string title = name;
  std::transform(title.begin(), title.end(), title.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });

  std::string out;
  // The third field of .TH is the date; it is left empty, so the page carries no build day.
  out += fmt::format(".TH \"{}\" \"1\" \"\" \"morv {}\" \"User Commands\"\n", roff(title),
                     roff(version));
  // Names, paths and options are not to be hyphenated, and a ragged right edge reads better.
  out += ".nh\n.ad l\n";
  // The "name \- description" form on a single line is what whatis and apropos index.
  out += ".SH NAME\n" + roff(name) + " \\- " + textLine(c.Short());

  // Filling is off so that each usage line stays on a line of its own.
  out += ".SH SYNOPSIS\n.nf\n";
  for (const Usage& u : UsageLines(c)) {
    out += fmt::format("\\fB{}\\fR{}\n", roff(u.command), synopsisRest(c, u.rest));
  }
  out += ".fi\n";

  out += ".SH DESCRIPTION\n";
  // Falls back to the short text just as HelpText does, so DESCRIPTION has content for a command
  // without a long text.
  out += paragraphs(c.LongText().empty() ? c.Short() : c.LongText());
  if (!c.AliasList().empty()) {
    std::string also;
    for (const auto& a : c.AliasList()) also += (also.empty() ? "" : ", ") + a;
    out += ".PP\n" + textLine("Also available as: " + also + ".");
  }

  // Kept for two uses: the COMMANDS section here and the references to child pages in SEE ALSO.
  const std::vector<const Command*> subs = VisibleChildren(c);
  if (!subs.empty()) {
    out += ".SH COMMANDS\n";
    for (const Command* s : subs) {
      out += fmt::format(".TP\n\\fB{}\\fR\n", roff(s->Name())) + textLine(s->Short());
    }
  }

  out += options("OPTIONS", LocalFlags(c));
  out += options("GLOBAL OPTIONS", GlobalFlags(c));

  const std::span<const Example> examples = ExamplesOf(c);
  if (!examples.empty()) {
    out += ".SH EXAMPLES\n";
    for (const Example& e : examples) {
      // The meaning is filled text, while the command is indented by 4 and kept unfilled, so a
      // long invocation is not rewrapped into several lines.
      out +=
          ".PP\n" + textLine(e.meaning) + ".PP\n.RS 4\n.nf\n" + textLine(e.command) + ".fi\n.RE\n";
    }
  }

  out += ".SH ENVIRONMENT\n";
  for (const EnvVar& e : kEnvironment) {
    out += fmt::format(".TP\n\\fB{}\\fR\n", roff(e.names)) + textLine(e.meaning);
  }

  out += ".SH EXIT STATUS\n";
  out += ".TP\n\\fB0\\fR\nSuccess.\n";
  out +=
      ".TP\n\\fB1\\fR\n" + textLine("Any error. One line beginning \"error: \" on standard error "
                                    "says what went wrong.");

  out += ".SH FILES\n.TP\n";
  // This first line after .TP is the term; the text appended next becomes its description.
  out += textLine("~/.config/morvane/config.yaml");
  out += textLine(
      "The profiles file: the endpoint and token of each profile, and the profile used by "
      "default. Written with mode 0600. MORVANE_CONFIG or XDG_CONFIG_HOME put it elsewhere.");

  std::vector<std::string> related;
  if (c.Parent() != nullptr) related.push_back(ManPageName(*c.Parent()));
  for (const Command* s : subs) related.push_back(ManPageName(*s));
  // The root is added only when it is not already listed as the parent. The page of "morv vm
  // create" gets morv, then morv-vm; that of "morv vm" gets morv once, followed by its children.
  if (c.Parent() != nullptr && c.Parent()->Parent() != nullptr) {
    const Command* root = c.Parent();
    while (root->Parent() != nullptr) root = root->Parent();
    related.insert(related.begin(), ManPageName(*root));
  }
  if (!related.empty()) {
    out += ".SH SEE ALSO\n";
    for (size_t i = 0; i < related.size(); ++i) {
      // .BR alternates bold and roman and joins its arguments without a space, giving a bold name
      // directly followed by "(1)". The comma is part of the roman argument and is left off the
      // last entry.
      out += fmt::format(".BR {} (1){}\n", roff(related[i]), i + 1 < related.size() ? "," : "");
    }
  }
  return out;
}

util::Result<std::vector<ShareFile>> ShareFiles(const Command& root, std::string_view version,
                                                std::string_view program) {
  std::vector<ShareFile> files;
  // A stack of commands still to render, so the walk goes depth first without recursion.
  std::vector<const Command*> todo{&root};
  while (!todo.empty()) {
    const Command* c = todo.back();
    todo.pop_back();
    files.push_back({"man/man1/" + ManPageName(*c) + ".1", ManPage(*c, version)});
    std::vector<const Command*> subs = VisibleChildren(*c);
    // Pushed in reverse because the back is taken first: children a, b, c are rendered in that
    // order, each followed by its own subtree. A hidden command is not pushed, so its whole
    // subtree gets no pages.
    todo.insert(todo.end(), subs.rbegin(), subs.rend());
  }
  struct Script {
    std::string_view shell;
    std::string_view path;
  };
  // The file names matter as much as the folders: bash-completion and fish load a script by the
  // command's name, and zsh expects the leading underscore.
  static constexpr Script kScripts[] = {
      {"bash", "bash-completion/completions/morv"},
      {"zsh", "zsh/vendor-completions/_morv"},
      {"fish", "fish/vendor_completions.d/morv.fish"},
  };
  for (const Script& s : kScripts) {
    // An unsuccessful script fails the whole set, and the pages already rendered are discarded.
    MORV_TRY_ASSIGN(std::string script, CompletionScript(root, s.shell, program));
    files.push_back({std::string(s.path), std::move(script)});
  }
  return files;
}

util::Status WriteShareFiles(const Command& root, std::string_view version, const std::string& dir,
                             std::string_view program) {
  // Everything is rendered before the first write, so a rendering error leaves `dir` untouched. An
  // error in the loop below leaves the files written before it in place.
  MORV_TRY_ASSIGN(std::vector<ShareFile> files, ShareFiles(root, version, program));
  for (const ShareFile& f : files) {
    const std::filesystem::path path = util::PathFromUtf8(dir) / util::PathFromUtf8(f.path);
    std::error_code ec;
    // Folders that already exist are not an error, so files sharing a folder and repeated runs
    // both work. The error_code overload reports failure through `ec` instead of throwing.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return util::FileError("mkdir", util::PathToUtf8(path.parent_path()), ec.value());
    MORV_TRY(util::WriteFile(util::PathToUtf8(path), f.content));
  }
  return util::Ok();
}

}  // namespace morv::cmd
