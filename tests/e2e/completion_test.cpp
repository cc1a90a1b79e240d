// Completion in the real shells: each shell loads the script `morv completion <shell>` wrote
// and its own completion machinery asks the program, which asks the local service.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr const char* kWebID = "11111111-aaaa-4bbb-8ccc-000000000001";
constexpr const char* kDBID = "11111111-aaaa-4bbb-8ccc-000000000002";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The path of `shell`, or empty when it is not installed.
std::string findShell(const std::string& shell) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::string path = dir + shell;
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

bool inCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A missing shell skips the test on a developer's machine and fails it in CI, where setup
// installs every shell.
#define REQUIRE_SHELL(var, name)                                                                   \
  const std::string var = findShell(name);                                                         \
  if ((var).empty()) {                                                                             \
    if (inCI())                                                                                    \
      FAIL() << (name) << " is not installed (MORV_SETUP_TOOLS=test scripts/setup installs it)";   \
    GTEST_SKIP()                                                                                   \
        << (name)                                                                                  \
        << " is not installed; run MORV_SETUP_TOOLS=test scripts/setup to test its completion";    \
  }

class Completion : public E2E {
protected:
  void SetUp() override {
    E2E::SetUp();
    sim().SetState(
        {{"vms", json::array({{{"id", kWebID}, {"hostname", "web"}, {"status", "running"}},
                              {{"id", kDBID}, {"hostname", "db"}, {"status", "off"}}})},
         {"ssh_keys",
          json::array({{{"id", "k-1"}, {"name", "laptop"}}, {{"id", "k-2"}, {"name", "desk"}}})}});
    // The program is found by the name typed, as on a user's PATH.
    DefaultEnv()["PATH"] =
        std::filesystem::path(MorvProgram()).parent_path().string() + ":/usr/bin:/bin";
  }

  std::filesystem::path script(const std::string& shell) {
    RunResult r = Morv({"completion", shell});
    EXPECT_EQ(r.status, 0) << r.err;
    return WriteFile("completion." + shell, r.out);
  }

  // COMPREPLY after the bash function completes `words` (as bash splits them) at the last one.
  std::vector<std::string> bash(const std::string& path, const std::vector<std::string>& words) {
    std::string array;
    for (const auto& w : words) array += " '" + w + "'";
    SpawnOptions inWorkDir;
    inWorkDir.cwd = WorkDir().string();
    RunResult r = ::morv::test::Run({path, "-c",
                                     "source \"$SCRIPT\"; COMP_WORDS=(" + array +
                                         "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                                         "; __morv_complete; printf '%s\\n' \"${COMPREPLY[@]}\""},
                                    MorvEnv({{"SCRIPT", script("bash").string()}}), inWorkDir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto out = lines(r.out);
    if (out.size() == 1 && out[0].empty()) out.clear();
    return out;
  }

  // What fish offers for the command line `line` (cursor at its end), as "value\tdescription".
  std::vector<std::string> fish(const std::string& path, const std::string& line) {
    RunResult r =
        ::morv::test::Run({path, "--no-config", "-c", "source $SCRIPT; complete -C \"$LINE\""},
                          MorvEnv({{"SCRIPT", script("fish").string()}, {"LINE", line}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return lines(r.out);
  }
};

TEST_F(Completion, Bash) {
  MORV_SKIP_ON_WINDOWS("the POSIX shells");
  REQUIRE_SHELL(sh, "bash");
  EXPECT_THAT(bash(sh, {"morv", "vm", "show", ""}), ElementsAre("web", kWebID, "db", kDBID));
  EXPECT_THAT(bash(sh, {"morv", "vm", "stop", "d"}), ElementsAre("db"));
  EXPECT_THAT(bash(sh, {"morv", "key", "rm", ""}), ElementsAre("laptop", "desk"));
  EXPECT_THAT(bash(sh, {"morv", "vm", "create", "--plan", ""}),
              ElementsAre("Cinder", "Pewter", "Basalt", "Obsidian"));
  // Bash splits "--plan=P" at "="; readline replaces only what follows it.
  EXPECT_THAT(bash(sh, {"morv", "vm", "create", "--plan", "="}),
              ElementsAre("Cinder", "Pewter", "Basalt", "Obsidian"));
  EXPECT_THAT(bash(sh, {"morv", "vm", "create", "--plan", "=", ""}),
              ElementsAre("Cinder", "Pewter", "Basalt", "Obsidian"));
  EXPECT_THAT(bash(sh, {"morv", "vm", "create", "--plan", "=", "P"}), ElementsAre("Pewter"));
  EXPECT_THAT(bash(sh, {"morv", "--profile", "default", "vm", ""}),
              ElementsAre("ls", "show", "create", "rm", "start", "stop", "restart", "password",
                          "rdns", "console"));
  EXPECT_THAT(bash(sh, {"morv", "net", "create", "lab", "--mode", ""}),
              ElementsAre("static", "slaac", "dhcpv6"));
  EXPECT_THAT(bash(sh, {"morv", "fw", "allow", "--direction", ""}),
              ElementsAre("inbound", "outbound"));
  EXPECT_THAT(bash(sh, {"morv", "completion", ""}),
              ElementsAre("bash", "zsh", "fish", "powershell"));
  // Files where a file is wanted, and nowhere else.
  WriteFile("stack.yaml", "servers: []\n");
  EXPECT_THAT(bash(sh, {"morv", "apply", "-f", "sta"}), ElementsAre("stack.yaml"));
  EXPECT_THAT(bash(sh, {"morv", "vm", "rdns", "web", "sta"}), IsEmpty());
}

TEST_F(Completion, BashWithoutTheProgramOnThePath) {
  MORV_SKIP_ON_WINDOWS("the POSIX shells");
  REQUIRE_SHELL(sh, "bash");
  // The script falls back to the program that wrote it.
  DefaultEnv()["PATH"] = "/usr/bin:/bin";
  EXPECT_THAT(bash(sh, {"morv", "vm", "re"}), ElementsAre("restart"));
}

TEST_F(Completion, Fish) {
  MORV_SKIP_ON_WINDOWS("the POSIX shells");
  REQUIRE_SHELL(sh, "fish");
  EXPECT_THAT(fish(sh, "morv vm sh"), ElementsAre("show\tShow one server in detail"));
  EXPECT_THAT(fish(sh, "morv vm show "),
              UnorderedElementsAre(
                  std::string("web\t") + kWebID + " (running)", std::string(kWebID) + "\tweb",
                  std::string("db\t") + kDBID + " (off)", std::string(kDBID) + "\tdb"));
  EXPECT_THAT(fish(sh, "morv key rm "),
              UnorderedElementsAre("laptop\tssh key k-1", "desk\tssh key k-2"));
  EXPECT_THAT(fish(sh, "morv vm create --plan B"),
              ElementsAre("Basalt\t4 vCPU, 8 GB RAM, 80 GB NVMe"));
  EXPECT_THAT(fish(sh, "morv vm create --plan=B"),
              ElementsAre("--plan=Basalt\t4 vCPU, 8 GB RAM, 80 GB NVMe"));
  EXPECT_THAT(fish(sh, "morv net create lab --mode "),
              UnorderedElementsAre("static\taddresses assigned by the service",
                                   "slaac\tstateless address autoconfiguration",
                                   "dhcpv6\taddresses leased over DHCPv6"));
  EXPECT_THAT(fish(sh, "morv fw allow --direction o"),
              ElementsAre("outbound\ttraffic from the servers"));
  // The whole path decides: `net create` is offered its own flags and the global ones only.
  std::vector<std::string> flags;
  for (const auto& l : fish(sh, "morv net create --")) flags.push_back(l.substr(0, l.find('\t')));
  EXPECT_THAT(
      flags, UnorderedElementsAre("--mode", "--json", "--jq", "--profile", "--endpoint", "--help"));
}

// zsh runs interactively on a pseudo-terminal driven by its own zpty module: a TAB there runs
// the real completion system, which lists the candidates with their descriptions.
TEST_F(Completion, Zsh) {
  MORV_SKIP_ON_WINDOWS("the POSIX shells");
  REQUIRE_SHELL(sh, "zsh");
  const std::string driver = WriteFile("drive.zsh", R"(zmodload zsh/zpty
zpty z "$ZSH -f -i"
# Typing is sent once the line editor is reading again (it turns bracketed paste on): earlier,
# the terminal's own line editing would take the TAB and the kill character.
zpty -w z 'stty columns 160; PS1="> "; autoload -Uz compinit; compinit -u -D; source $SCRIPT; echo READY$((1))'
zpty -r z out $'*READY1*\e\\[\\?2004h*' || exit 1
for line in "${(@f)TYPED}"; do
  print -r -- "== $line"
  zpty -w -n z "$line"$'\t\x15echo DONE$((2))\n'
  zpty -r z out $'*DONE2*\e\\[\\?2004h*' || exit 1
  print -r -- "${out//$'\r'/}"
done
zpty -d z
)")
                                 .string();
  const std::string typed = "morv vm show \n"
                            "morv vm \n"
                            "morv vm create --plan C\n"
                            "morv --profile default vm rest";
  RunResult r = ::morv::test::Run(
      {sh, "-f", driver},
      MorvEnv(
          {{"ZSH", sh}, {"SCRIPT", script("zsh").string()}, {"TYPED", typed}, {"TERM", "dumb"}}));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  auto part = [&](const std::string& line) {
    const size_t start = r.out.find("== " + line + "\n");
    const size_t end = r.out.find("\n== ", start + 1);
    return start == std::string::npos ? std::string() : r.out.substr(start, end - start);
  };
  // The servers, each with what it is.
  EXPECT_THAT(part("morv vm show "),
              ContainsRegex(std::string("\nweb +-- ") + kWebID + " \\(running\\)"));
  EXPECT_THAT(part("morv vm show "),
              ContainsRegex(std::string("\ndb +-- ") + kDBID + " \\(off\\)"));
  EXPECT_THAT(part("morv vm show "), ContainsRegex(std::string("\n") + kWebID + " +-- web"));
  EXPECT_THAT(part("morv vm "), HasSubstr("restart   -- Restart a server"));
  EXPECT_THAT(part("morv vm "), HasSubstr("console   -- Print console connection details"));
  // A single candidate is put on the line.
  EXPECT_THAT(part("morv vm create --plan C"), HasSubstr("morv vm create --plan Cinder "));
  EXPECT_THAT(part("morv --profile default vm rest"),
              HasSubstr("morv --profile default vm restart "));
}

// PowerShell is not packaged for the test machines: its script is checked as text, and the call
// it makes is made here as it would make it.
TEST_F(Completion, PowerShellScriptCallsTheProgram) {
  RunResult r = Morv({"completion", "powershell"});
  ASSERT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Register-ArgumentCompleter -Native -CommandName 'morv'"));
  EXPECT_THAT(r.out,
              HasSubstr("$out = @(& $program __complete-for powershell @words $last 2>$null)"));
  EXPECT_THAT(r.out, HasSubstr("$text, $description = $line -split \"`t\", 2"));
  EXPECT_THAT(r.out, HasSubstr("$program = '" + MorvProgram() + "'"));
  // `morv vm sh<TAB>`: the words before the cursor, then the word under it.
  r = Morv({"__complete-for", "powershell", "vm", "sh"});
  EXPECT_EQ(r.out, "show\tShow one server in detail\n:1\n");
}

TEST_F(Completion, ProfilesComeFromTheProfilesFileWithoutARequest) {
  WriteConfig("current: default\nprofiles:\n  default:\n    token: a\n  staging:\n    endpoint: "
              "http://127.0.0.1:1\n    token: demo-token\n");
  sim().ClearRequests();
  RunResult r = Morv({"__complete", "vm", "ls", "--profile", ""});
  EXPECT_EQ(r.out, "default\thttps://api.morvane.com\nstaging\thttp://127.0.0.1:1\n:1\n");
  r = Morv({"__complete", "auth", "login", "--profile=s"});
  EXPECT_EQ(r.out, "--profile=staging\thttp://127.0.0.1:1\n:1\n");
  EXPECT_THAT(sim().Requests(), IsEmpty());

  // The profile named on the line is the one whose credentials the request carries.
  r = Morv({"__complete", "--profile", "staging", "vm", "show", ""},
           {{"MORVANE_TOKEN", kUnset}, {"MORVANE_ENDPOINT", kUnset}});
  EXPECT_EQ(r.out, ":1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(sim().Requests(), IsEmpty());  // staging's endpoint is elsewhere
  r = Morv({"__complete", "--endpoint", sim().Url(), "--profile", "staging", "vm", "show", "w"},
           {{"MORVANE_TOKEN", kUnset}, {"MORVANE_ENDPOINT", kUnset}});
  EXPECT_EQ(r.out, std::string("web\t") + kWebID + " (running)\n:1\n");
  auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer demo-token");
}

// A service that does not answer costs a TAB about two seconds, not the transport's minutes.
TEST_F(Completion, ASlowServiceIsGivenUpOn) {
  sim().AddFault({{"path", "/api/v1/vm/list"}, {"delay_ms", 10000}});
  const auto start = std::chrono::steady_clock::now();
  RunResult r = Morv({"__complete", "vm", "show", ""});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ":1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
  EXPECT_EQ(sim().Requests().size(), 1u);

  REQUIRE_SHELL(sh, "bash");
  EXPECT_THAT(bash(sh, {"morv", "vm", "show", ""}), IsEmpty());
}

// A name anyone with access to the account could give a server, as a person would start typing
// it before TAB. Each tries to run `touch pw-…` in the shell's folder; `offered` is false for a
// name no shell can be given on its line, which completion leaves out.
struct Hostile {
  std::string name;
  std::string typed;
  bool offered = true;
};

const std::vector<Hostile> kHostile = {
    {"semi;touch${IFS}pw-semi", "semi"},
    {"subst$(touch pw-subst)", "subst"},
    {"back`touch pw-back`", "back"},
    {"blank ; touch pw-blank", "blank"},
    {"quote'; touch pw-quote; '", "quote"},
    {"dquote\"; touch pw-dquote; \"", "dquote"},
    {"glob*?[ab]", "glob"},  // the folder holds globXYa, which it would match
    {"brace{a,b};touch pw-brace", "brace"},
    {"var$HOME&&touch pw-var", "var"},
    {"redir>pw-redir|touch pw-pipe", "redir"},
    {"bang!!;touch pw-bang", "bang"},
    {"hash #;touch pw-hash", "hash"},
    {"bs\\;touch pw-bs", "bs"},
    {"colon:$(touch pw-colon)", "colon"},
    {"eq=$(touch pw-eq)", "eq"},
    {"~root;touch pw-tilde", "~"},
    {"-rf;touch pw-dash", "-"},            // typed after `--`
    {"ps\u2018;touch pw-ps\u2019", "ps"},  // PowerShell's typographic quotes
    {"nl\ntouch pw-nl", "nl", false},
    {"tab\ttouch pw-tab", "tab", false},
    {"c1\u0085;touch pw-c1", "c1", false},        // U+0085 NEL
    {"csi\u009b2J;touch pw-csi", "csi", false},   // U+009B CSI
    {"bidi\u202e;touch pw-bidi", "bidi", false},  // U+202E right-to-left override
};

// A shell driven as a person drives it: through a pseudo-terminal, with `morv` on its PATH being
// a wrapper that notes each call's arguments and runs the real program against the service.
class HostileNames : public Completion {
protected:
  void SetUp() override {
    Completion::SetUp();
    calls_ = Root() / "calls";
    std::filesystem::create_directories(calls_);
    const auto bin = Root() / "bin";
    std::filesystem::create_directories(bin);
    const auto wrapper = WriteFile(bin / "morv", "#!/bin/bash\n"
                                                 "printf '%s\\0' \"$@\" >\"$MORV_CALLS/$$\"\n"
                                                 "exec \"$MORV_REAL\" \"$@\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    WriteFile("globXYa", "");
    DefaultEnv()["PATH"] = bin.string() + ":/usr/bin:/bin";
    DefaultEnv()["MORV_CALLS"] = calls_.string();
    DefaultEnv()["MORV_REAL"] = MorvProgram();
    DefaultEnv()["TERM"] = "xterm";
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& argv, const Env& extra = {}) {
    SpawnOptions tty;
    tty.ttyStdin = tty.ttyStdout = tty.ttyStderr = true;
    tty.cols = 300;
    tty.cwd = WorkDir().string();
    return std::make_unique<Child>(argv, MorvEnv(extra), tty);
  }

  // Types `before` + the hostile word + TAB, then Enter, with the account holding that one
  // server; then a line that prints a mark, `done` (typed as it is but printed as `mark`), and
  // waits for it. Returns the arguments of every call of `morv`.
  std::vector<std::vector<std::string>> tabAndEnter(Child& sh, const std::string& before,
                                                    const Hostile& h, const std::string& done,
                                                    const std::string& mark) {
    sim().SetState(
        {{"vms", json::array({{{"id", kWebID}, {"hostname", h.name}, {"status", "running"}}})}});
    for (const auto& e : std::filesystem::directory_iterator(calls_)) {
      std::filesystem::remove(e.path());
    }
    EXPECT_TRUE(sh.Write(before + h.typed + "\t"));
    EXPECT_TRUE(sh.Write("\r"));
    EXPECT_TRUE(sh.Write(done + "\r"));
    EXPECT_TRUE(sh.WaitForTerminal(mark, std::chrono::seconds(20))) << sh.Terminal();
    std::vector<std::vector<std::string>> calls;
    for (const auto& e : std::filesystem::directory_iterator(calls_)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<std::string> args;
      size_t start = 0;
      for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
        args.push_back(all.substr(start, end - start));
      }
      calls.push_back(args);
    }
    return calls;
  }

  // What each name did: the program was called to complete, then once with the name (or, when
  // the name was left out, the word as typed) as one exact argument, and nothing else ran.
  void checkCalls(const std::vector<std::vector<std::string>>& calls,
                  const std::vector<std::string>& before, const Hostile& h,
                  const std::string& typedWord) {
    std::vector<std::string> want = before;
    want.push_back(h.offered ? h.name : typedWord);
    int completions = 0;
    std::vector<std::vector<std::string>> others;
    for (const auto& c : calls) {
      if (!c.empty() && c[0].rfind("__complete", 0) == 0) {
        ++completions;
      } else {
        others.push_back(c);
      }
    }
    EXPECT_GE(completions, 1);
    EXPECT_THAT(others, ElementsAre(want));
    std::vector<std::string> created;
    for (const auto& e : std::filesystem::directory_iterator(WorkDir())) {
      const std::string f = e.path().filename().string();
      if (f.rfind("pw-", 0) == 0) created.push_back(f);
    }
    EXPECT_THAT(created, IsEmpty());
  }

  void runAll(Child& sh, const std::vector<Hostile>& names,
              const std::function<std::string(int)>& done) {
    const std::vector<std::string> before = {"vm", "rm", "--yes"};
    int n = 0;
    for (const Hostile& h : names) {
      SCOPED_TRACE(testing::PrintToString(h.typed) + " for " + testing::PrintToString(h.name));
      ++n;
      std::vector<std::string> words = before;
      std::string line = "morv vm rm --yes ";
      if (h.name[0] == '-') {
        words.push_back("--");
        line += "-- ";
      }
      const auto calls = tabAndEnter(sh, line, h, done(n), "DONE" + std::to_string(n) + "\r\n");
      checkCalls(calls, words, h, h.typed);
      if (HasFailure()) return;
    }
  }

  std::filesystem::path calls_;
};

// The names as typed, then again with an opening quote the shell must keep track of.
std::vector<Hostile> withOpenQuotes() {
  std::vector<Hostile> out = kHostile;
  out.push_back({"semi;touch${IFS}pw-semi", "'semi"});
  out.push_back({"quote'; touch pw-quote; '", "'quote"});
  out.push_back({"subst$(touch pw-subst)", "\"subst"});
  out.push_back({"back`touch pw-back`", "\"back"});
  out.push_back({"dquote\"; touch pw-dquote; \"", "\"dquote"});
  out.push_back({"bang!!;touch pw-bang", "\"bang"});
  out.push_back({"bs\\;touch pw-bs", "\"bs"});
  return out;
}

// zsh and fish complete a bare `~` themselves, as user names; the name is reached as `\~`.
std::vector<Hostile> tildeEscaped(std::vector<Hostile> names) {
  for (Hostile& h : names) {
    if (h.typed == "~") h.typed = "\\~";
  }
  return names;
}

TEST_F(HostileNames, BashInsertsThemQuoted) {
  REQUIRE_SHELL(sh, "bash");
  const auto rc = WriteFile("bashrc", "PS1='> '\nsource " + script("bash").string() + "\n");
  auto shell = start({sh, "--noprofile", "--rcfile", rc.string(), "-i"});
  runAll(*shell, withOpenQuotes(), [](int n) { return "echo DONE$((" + std::to_string(n) + "))"; });
}

TEST_F(HostileNames, ZshInsertsThemQuoted) {
  REQUIRE_SHELL(sh, "zsh");
  const auto dir = Root() / "zdot";
  WriteFile(dir / ".zshenv", "unsetopt GLOBAL_RCS\n");
  WriteFile(dir / ".zshrc", "PS1='> '\nautoload -Uz compinit; compinit -u -D\nsource " +
                                script("zsh").string() + "\n");
  auto shell = start({sh, "-i"}, {{"ZDOTDIR", dir.string()}});
  runAll(*shell, tildeEscaped(withOpenQuotes()),
         [](int n) { return "echo DONE$((" + std::to_string(n) + "))"; });
}

TEST_F(HostileNames, FishInsertsThemQuoted) {
  REQUIRE_SHELL(sh, "fish");
  auto shell =
      start({sh, "--no-config", "-C",
             "function fish_prompt; echo -n '> '; end; source " + script("fish").string(), "-i"});
  std::vector<Hostile> names = tildeEscaped(kHostile);
  names.push_back({"semi;touch${IFS}pw-semi", "'semi"});
  names.push_back({"subst$(touch pw-subst)", "\"subst"});
  runAll(*shell, names, [](int n) { return "echo DONE(math " + std::to_string(n) + ")"; });
}

// PowerShell is not packaged for the test machines; where it is installed, the same names go
// through its completion.
TEST_F(HostileNames, PowerShellInsertsThemQuoted) {
  const std::string pwsh = findShell("pwsh");
  if (pwsh.empty()) GTEST_SKIP() << "pwsh is not installed";
  const auto profile = WriteFile("profile.ps1", "function prompt { '> ' }\n"
                                                "morv completion powershell | Out-String | "
                                                "Invoke-Expression\n");
  auto shell = start({pwsh, "-NoLogo", "-NoProfile", "-NoExit", "-File", profile.string()});
  runAll(*shell, kHostile, [](int n) { return "echo DONE$(" + std::to_string(n) + ")"; });
}

}  // namespace
}  // namespace morv::test
