#include "cmd/root.hpp"

#include "cmd/app.hpp"
#include "cmd/command_line.hpp"
#include "cmd/completion.hpp"
#include "cmd/help.hpp"
#include "config/config.hpp"
#include "output/output.hpp"
#include "util/quote.hpp"

namespace morv::cmd {

bool jsonOutput = false;
std::string profileFlag;
std::string endpointFlag;

Result<client::Client> api() {
  MORV_TRY_ASSIGN(config::Resolved r, config::Resolve(profileFlag));
  std::string ep = endpointFlag.empty() ? r.Endpoint : endpointFlag;
  if (r.Token.empty()) return Error(std::string(kNoTokenMessage));
  return client::New(ep, r.Token);
}

std::string endpoint() {
  if (!endpointFlag.empty()) return endpointFlag;
  // The catalogue needs no credential, so a profiles file that cannot be read is no reason to
  // ask another service than the one the environment names.
  auto r = config::Resolve(profileFlag);
  std::string ep = r ? r->Endpoint : config::EnvironmentEndpoint();
  if (ep.empty()) ep = config::kDefaultEndpoint;
  return ep;
}

client::Context ctx() { return client::Context::Background(); }

Status notImplemented(const Invocation&) { return Error("not implemented yet"); }

namespace {

constexpr std::string_view kRootLong =
    "morv is the command line interface to morvane.\n"
    "\n"
    "Every command accepts --json, so anything you can read here you can pipe somewhere.";

std::unique_ptr<Command> helpCmd(Command& root) {
  auto c = std::make_unique<Command>("help [command]", "Help about any command");
  c->Long("Help provides help for any command in the application.\n"
          "Simply type morv help [path to command] for full details.");
  c->ArbitraryArgs().Run([&root](const Invocation& in) -> Status {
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
      MORV_TRY_ASSIGN(std::string script, CompletionScript(root, name));
      output::WriteStdout(script);
      return util::Ok();
    });
    c->Add(std::move(sub));
  }
  return c;
}

std::unique_ptr<Command> rootCmd() {
  auto root =
      std::make_unique<Command>("morv", "Manage morvane servers, networks and firewall rules");
  root->Long(std::string(kRootLong));
  root->BoolFlag("json", &jsonOutput, false, "output JSON instead of a table");
  root->StringFlag("profile", &profileFlag, "", "config profile to use");
  root->StringFlag("endpoint", &endpointFlag, "", "override the API endpoint");
  root->Add(authCmd());
  root->Add(vmCmd());
  root->Add(netCmd());
  root->Add(fwCmd());
  root->Add(keyCmd());
  root->Add(plansCmd());
  root->Add(billingCmd());
  root->Add(applyCmd());
  root->Add(mcpCmd());
  Command& r = *root;
  root->Add(completionCmd(r));
  root->Add(helpCmd(r));
  return root;
}

}  // namespace

int Execute(int argc, char** argv) {
  auto root = rootCmd();
  Status st = RunCommandLine(*root, RootSettings{std::string(kVersion)}, argc, argv);
  if (st) st = output::FlushStdout();
  if (!st) {
    (void)output::FlushStdout();
    // Messages quote the service's and the files' words; none may drive the terminal.
    output::WriteStderr("error: " + util::Visible(st.error().Message()) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace morv::cmd
