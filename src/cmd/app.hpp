#pragma once

// What every command handler of the cmd namespace shares: the global flags, the client setup
// and the command builders.

#include <memory>
#include <string>

#include "client/client.hpp"
#include "cmd/command.hpp"

namespace morv::cmd {

// Set while the command line is parsed; only read afterwards.
extern bool jsonOutput;
extern std::string profileFlag;
extern std::string endpointFlag;

inline constexpr std::string_view kVersion = MORV_VERSION;
inline constexpr std::string_view kNoTokenMessage =
    "no api token configured — run `morv auth login` or set MORVANE_TOKEN";

/// The authenticated client of this command. Fails with Resolve's error, or with the no-token
/// message when neither the environment nor the profile holds a token.
Result<client::Client> api();
/// The endpoint for an anonymous client: --endpoint, else the resolved one, else the default.
/// Never fails; keeps trailing slashes.
std::string endpoint();
/// The background context of a command's requests.
client::Context ctx();

/// The handler of a command whose behaviour is not built yet: fails with "not implemented yet".
Status notImplemented(const Invocation&);

std::unique_ptr<Command> authCmd();
std::unique_ptr<Command> vmCmd();
std::unique_ptr<Command> netCmd();
std::unique_ptr<Command> fwCmd();
std::unique_ptr<Command> keyCmd();
std::unique_ptr<Command> plansCmd();
std::unique_ptr<Command> billingCmd();
std::unique_ptr<Command> applyCmd();
std::unique_ptr<Command> mcpCmd();

}  // namespace morv::cmd
