#include "cmd/root.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "client/transport.hpp"
#include "cmd/app.hpp"
#include "cmd/candidates.hpp"
#include "cmd/command_line.hpp"
#include "cmd/completion.hpp"
#include "cmd/help.hpp"
#include "cmd/manpage.hpp"
#include "config/config.hpp"
#include "output/jq.hpp"
#include "output/output.hpp"
#include "output/terminal.hpp"
#include "util/platform.hpp"
#include "util/quote.hpp"

namespace morv::cmd {

Result<client::Client> App::Api() const {
  MORV_TRY_ASSIGN(config::Resolved r, config::Resolve(profile));
  std::string ep = endpoint.empty() ? r.Endpoint : endpoint;
  // Refused here, before a command (or the agent server's start note) shows the endpoint.
  MORV_TRY(client::CheckEndpoint(ep));
  if (r.Token.empty()) return Error(std::string(kNoTokenMessage));
  return NewClient(ep, std::move(r.Token));
}

client::Client App::NewClient(std::string_view ep, std::string token) const {
  return client::New(ep, std::move(token), transport);
}

client::Client App::Public() const { return client::NewPublic(Endpoint(), transport); }

std::string App::Endpoint() const {
  if (!endpoint.empty()) return endpoint;
  // The catalogue needs no credential, so a profiles file that cannot be read is no reason to
  // ask another service than the one the environment names.
  auto r = config::Resolve(profile);
  std::string ep = r ? r->Endpoint : config::EnvironmentEndpoint();
  if (ep.empty()) ep = config::kDefaultEndpoint;
  return ep;
}

namespace {

constexpr std::string_view kRootLong =
    "morv is the command line interface to morvane.\n"
    "\n"
    "Every command accepts --json, so anything you can read here you can pipe somewhere.";

std::unique_ptr<Command> helpCmd(Command& root) {
  auto c = std::make_unique<Command>("help [command]", "Help about any command");
  c->Long("Help provides help for any command in the application.\n"
          "Simply type morv help [path to command] for full details.");
  Completer topics;
  topics.values = [&root](const std::vector<std::string>& args) {
    std::vector<Candidate> out;
    const Command* at = &root;
    for (const auto& word : args) {
      at = at->Child(word);
      if (at == nullptr) return out;
    }
    for (const auto& child : at->Children()) {
      if (!child->IsHidden()) out.push_back({child->Name(), child->Short()});
    }
    return out;
  };
  c->ArbitraryArgs().CompleteArg(-1, std::move(topics));
  c->Run([&root](const Invocation& in) -> Status {
    Command* target = &root;
    for (const auto& word : in.args) {
      Command* next = target->Child(word);
      if (next == nullptr) {
        return util::Errorf("unknown help topic {}", util::Quote(word));
      }
      target = next;
    }
    output::WriteStdout(HelpText(*target));
    return util::Ok();
  });
  return c;
}

// The path of this program, for completion scripts to call when the name typed at the prompt
// is not one the shell can run; the root's name when the system will not say.
std::string programPath(const Command& root) {
  std::string self = util::ProgramPath();
  return self.empty() ? root.Name() : self;
}

// How long completion waits for the service: a shell that stalls on a TAB is worse than one
// that offers nothing.
constexpr std::chrono::milliseconds kCompletionTime{2000};

std::unique_ptr<Command> completeCmd(Command& root, App& app) {
  auto c = std::make_unique<Command>("__complete <words…>",
                                     "List what may come at the end of a command line");
  c->Hidden().RawArgs().Run([&root, &app](const Invocation& in) -> Status {
    app.ctx = client::Context::WithDeadline(client::Context::Clock::now() + kCompletionTime);
    output::WriteStdout(CompleteWords(root, in.args));
    return util::Ok();
  });
  return c;
}

// The shells' scripts ask this one: the same answer, with each value quoted for the shell named
// first. A shell it cannot quote for is offered nothing.
std::unique_ptr<Command> completeForCmd(Command& root, App& app) {
  auto c = std::make_unique<Command>("__complete-for <shell> <words…>",
                                     "List what may come at the end of a shell's command line");
  c->Hidden().RawArgs().Run([&root, &app](const Invocation& in) -> Status {
    app.ctx = client::Context::WithDeadline(client::Context::Clock::now() + kCompletionTime);
    const auto shell = in.args.empty() ? std::nullopt : CompletionShellNamed(in.args.front());
    if (!shell) {
      output::WriteStdout(fmt::format(":{}\n", static_cast<unsigned>(kNoFiles)));
      return util::Ok();
    }
    output::WriteStdout(
        CompleteWords(root, std::vector<std::string>(in.args.begin() + 1, in.args.end()), *shell));
    return util::Ok();
  });
  return c;
}

// The build writes the manual pages and completion scripts with this; installing copies them.
std::unique_ptr<Command> shareFilesCmd(Command& root) {
  auto c = std::make_unique<Command>("__share-files <dir> <program>",
                                     "Write the manual pages and completion scripts into a folder");
  c->Hidden().ExactArgs(2).Run([&root](const Invocation& in) -> Status {
    return WriteShareFiles(root, kVersion, in.args[0], in.args[1]);
  });
  return c;
}

std::unique_ptr<Command> completionCmd(Command& root) {
  auto c = std::make_unique<Command>("completion",
                                     "Generate the autocompletion script for the specified shell");
  c->Long("Generate the autocompletion script for morv for the specified shell.\n"
          "See each sub-command's help for details on how to use the generated script.");
  struct Shell {
    const char* name;
    const char* howto;
  };
  static constexpr Shell kShells[] = {
      {"bash", "To load completions in your current shell session:\n\n"
               "  source <(morv completion bash)\n\n"
               "To load completions for every new session, save the output to\n"
               "/etc/bash_completion.d/morv (or ~/.local/share/bash-completion/completions/morv)."},
      {"zsh", "To load completions in your current shell session:\n\n"
              "  source <(morv completion zsh)\n\n"
              "To load completions for every new session, save the output to a file named _morv\n"
              "in a directory of your $fpath."},
      {"fish", "To load completions in your current shell session:\n\n"
               "  morv completion fish | source\n\n"
               "To load completions for every new session, save the output to\n"
               "~/.config/fish/completions/morv.fish."},
      {"powershell", "To load completions in your current shell session:\n\n"
                     "  morv completion powershell | Out-String | Invoke-Expression\n\n"
                     "To load completions for every new session, add the output of the above\n"
                     "command to your PowerShell profile."},
  };
  for (const Shell& s : kShells) {
    auto sub = std::make_unique<Command>(
        s.name, fmt::format("Generate the autocompletion script for {}", s.name));
    sub->Long(
        fmt::format("Generate the autocompletion script for the {} shell.\n\n{}", s.name, s.howto));
    sub->ExactArgs(0).Run([&root, name = std::string(s.name)](const Invocation&) -> Status {
      MORV_TRY_ASSIGN(std::string script, CompletionScript(root, name, programPath(root)));
      output::WriteStdout(script);
      return util::Ok();
    });
    c->Add(std::move(sub));
  }
  return c;
}

// Commands whose standard output is no JSON document: a script, help, the agent protocol.
const std::set<std::string, std::less<>> kNoJSONForm = {
    "mcp", "completion", "help", "__complete", "__complete-for", "__share-files"};

// --jq on `c` and below: the expression is compiled before the handler sends anything, the
// command runs in JSON mode with its standard output kept, and what the expression makes of
// that output is printed instead, result by result (nothing for a command that printed nothing).
void filterJSON(App& app, Command& c) {
  for (const auto& child : c.Children()) filterJSON(app, *child);
  if (!c.Action()) return;
  c.Run([&app, inner = c.Action()](const Invocation& in) -> Status {
    if (app.jq.empty()) return inner(in);
    MORV_TRY_ASSIGN(output::JQ jq, output::JQ::Compile(app.jq));
    app.json = true;
    std::string printed;
    output::CaptureStdout(&printed);
    Status st = inner(in);
    output::CaptureStdout(nullptr);
    MORV_TRY(std::move(st));
    // On a terminal a string is shown as every other text from outside is, and JSON with
    // nothing in it that acts unseen; a pipe gets it as it is, for the script that asked for it.
    return jq.Run(printed, output::StdoutIsTerminal());
  });
}

// `c` and the commands below it have no JSON form: they refuse --jq rather than ignore it.
void refuseJQ(App& app, Command& c) {
  for (const auto& child : c.Children()) refuseJQ(app, *child);
  if (!c.Action()) return;
  c.Run([&app, &c, inner = c.Action()](const Invocation& in) -> Status {
    if (!app.jq.empty()) return util::Errorf("--jq: `{}` prints no JSON", c.Path());
    return inner(in);
  });
}

std::unique_ptr<Command> rootCmd(App& app) {
  auto root =
      std::make_unique<Command>("morv", "Manage morvane servers, networks and firewall rules");
  root->Long(std::string(kRootLong));
  root->BoolFlag("json", &app.json, false, "output JSON instead of a table");
  root->StringFlag("profile", &app.profile, "", "config profile to use");
  root->StringFlag("endpoint", &app.endpoint, "", "override the API endpoint");
  root->StringFlag("jq", &app.jq, "", "filter JSON output using a jq expression (implies --json)");
  root->CompleteFlag("profile", ProfileCandidates());
  root->Add(authCmd(app));
  root->Add(vmCmd(app));
  root->Add(netCmd(app));
  root->Add(fwCmd(app));
  root->Add(keyCmd(app));
  root->Add(plansCmd(app));
  root->Add(billingCmd(app));
  root->Add(applyCmd(app));
  root->Add(exportCmd(app));
  root->Add(mcpCmd(app));
  Command& r = *root;
  root->Add(completionCmd(r));
  root->Add(helpCmd(r));
  root->Add(completeCmd(r, app));
  root->Add(completeForCmd(r, app));
  root->Add(shareFilesCmd(r));
  for (const auto& child : root->Children()) {
    if (kNoJSONForm.contains(child->Name())) {
      refuseJQ(app, *child);
    } else {
      filterJSON(app, *child);
    }
  }
  return root;
}

}  // namespace

int Execute(App& app, const std::vector<std::string>& args) {
  auto root = rootCmd(app);
  Status st = RunCommandLine(*root, RootSettings{std::string(kVersion)}, args);
  if (st) st = output::FlushStdout();
  if (!st) {
    (void)output::FlushStdout();
    // Messages quote the service's and the files' words; none may drive the terminal.
    output::WriteStderr("error: " + util::Visible(st.error().Message()) + "\n");
    return 1;
  }
  return 0;
}

namespace {

// A request under way when the user presses Ctrl-C (or the process is told to end) is
// cancelled, so that the command ends with its one error line and status 1 instead of dying
// mid-exchange; so is the whole of a stretch that an InterruptsCancel covers. At any other
// moment the interrupt ends the program as it always did.
std::atomic<const client::Context*> gInterruptible{nullptr};
// Lock-free, so that the handler may read it.
std::atomic<int> gCancelScopes{0};

bool cancelOnInterrupt() {
  const client::Context* ctx = gInterruptible.load();
  if (ctx != nullptr &&
      (client::RequestInFlight() || gCancelScopes.load(std::memory_order_relaxed) > 0)) {
    ctx->Cancel();
    return true;
  }
  return false;
}

void cancelRequestsOnInterrupt(const client::Context& ctx) {
  gInterruptible.store(&ctx);
  util::SetInterruptHandler(cancelOnInterrupt);
}

}  // namespace

InterruptsCancel::InterruptsCancel() { gCancelScopes.fetch_add(1); }
InterruptsCancel::~InterruptsCancel() { gCancelScopes.fetch_sub(1); }

int Execute(int argc, char** argv) {
  util::PrepareStandardStreams();
  std::vector<std::string> args = util::CommandLine(argc, argv);
  // A run started as a contained child does its task and nothing else.
  if (std::optional<int> status = util::ChildMain(args, {output::JqChildTask()})) return *status;
  App app;
  app.ctx = client::Context::WithCancel();
  cancelRequestsOnInterrupt(app.ctx);
  return Execute(app, args);
}

}  // namespace morv::cmd
