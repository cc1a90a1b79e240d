#pragma once

// What every command handler of the cmd namespace shares: the run's context (the global flags
// and how requests travel) and the command builders, each handed that context.

#include <memory>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "cmd/command.hpp"

namespace morv::cmd {

inline constexpr std::string_view kVersion = MORV_VERSION;
inline constexpr std::string_view kNoTokenMessage =
    "no api token configured — run `morv auth login` or set MORVANE_TOKEN";

/// One run of the program. The global flags are bound to its members while the command line is
/// parsed and only read afterwards.
struct App {
  bool json = false;
  /// --jq: an expression applied to the JSON the command prints; empty when not given.
  std::string jq;
  std::string profile;
  std::string endpoint;
  /// How requests travel; null for the process's own transport.
  std::shared_ptr<client::Transport> transport;
  /// What the requests of this run are sent under: one that Ctrl-C and SIGTERM cancel (Execute
  /// sets it), or while completing one with a deadline; the background when no caller sets one.
  client::Context ctx = client::Context::Background();

  /// The authenticated client of this command. Fails with Resolve's error, with that of
  /// client::CheckEndpoint for an endpoint holding a user name or password, or with the
  /// no-token message when neither the environment nor the profile holds a token.
  [[nodiscard]] Result<client::Client> Api() const;
  /// A client of `endpoint` that sends `token`, over this run's transport.
  [[nodiscard]] client::Client NewClient(std::string_view endpoint, std::string token) const;
  /// The anonymous client of Endpoint().
  [[nodiscard]] client::Client Public() const;
  /// The endpoint for an anonymous client: --endpoint, else the resolved one, else the default.
  /// Never fails; keeps trailing slashes.
  [[nodiscard]] std::string Endpoint() const;
  /// The context of a command's requests.
  [[nodiscard]] client::Context Ctx() const { return ctx; }
};

/// While one lives, Ctrl-C and SIGTERM cancel the run's context (App::ctx, as Execute sets it
/// up) even between requests, instead of ending the program there: for work that stops by
/// itself once its context is cancelled and then tells what it left under way.
class InterruptsCancel {
public:
  InterruptsCancel();
  ~InterruptsCancel();
  InterruptsCancel(const InterruptsCancel&) = delete;
  InterruptsCancel& operator=(const InterruptsCancel&) = delete;
};

/// Builds the command tree for `app`, runs the command that `args` (without the program's
/// name) names and returns the exit status: 0 on success; 1 after printing
/// "error: <message>" on standard error.
int Execute(App& app, const std::vector<std::string>& args);

std::unique_ptr<Command> authCmd(const App& app);
std::unique_ptr<Command> vmCmd(const App& app);
std::unique_ptr<Command> netCmd(const App& app);
std::unique_ptr<Command> fwCmd(const App& app);
std::unique_ptr<Command> keyCmd(const App& app);
std::unique_ptr<Command> plansCmd(const App& app);
std::unique_ptr<Command> billingCmd(const App& app);
std::unique_ptr<Command> applyCmd(const App& app);
std::unique_ptr<Command> exportCmd(const App& app);
std::unique_ptr<Command> mcpCmd(const App& app);

}  // namespace morv::cmd
