/*
 * Runs an MCP server on standard input and output as the command "mcp". The handler first builds
 * the API client, then announces the mode and endpoint, flushes standard output and hands client,
 * context and streams to the server. That order matters: once serving starts, standard output
 * belongs to the protocol.
 */
#include "cmd/app.hpp"
#include "mcpserver/server.hpp"
#include "output/output.hpp"

namespace morv::cmd {
namespace {

// The JSON example is indented as a block, which keeps its line breaks on the manual page, where
// unindented lines are filled as paragraphs.
constexpr std::string_view kMCPLong =
    "Speaks the Model Context Protocol over stdin/stdout.\n"
    "\n"
    "Read-only unless MORVANE_MCP_ALLOW_WRITE=true. Nothing here can destroy a\n"
    "server, a network or a firewall group, or remove a firewall rule, in either\n"
    "mode — those stay with a human at a terminal.\n"
    "\n"
    "The strongest control is not this flag but the credential: authenticate with a\n"
    "read-scoped API token and the API itself refuses every mutating request, so it\n"
    "holds no matter what the agent is persuaded to attempt.\n"
    "\n"
    "Register it with an MCP client, for example:\n"
    "\n"
    "  {\n"
    "    \"mcpServers\": {\n"
    "      \"morvane\": {\n"
    "        \"command\": \"morv\",\n"
    "        \"args\": [\"mcp\"],\n"
    "        \"env\": { \"MORVANE_TOKEN\": \"mvn_your_token_here\" }\n"
    "      }\n"
    "    }\n"
    "  }";

Status runMCP(const App& app, const Invocation&) {
  // A client that cannot be built ends the command here, before anything is announced or served.
  MORV_TRY_ASSIGN(client::Client c, app.Api());
  output::Notef("morvane mcp server on stdio — {}, endpoint {}",
                mcpserver::WriteEnabled() ? "read-write (MORVANE_MCP_ALLOW_WRITE=true)"
                                          : "read-only",
                c.Endpoint());
  // Standard output carries protocol messages only, written by the server itself.
  MORV_TRY(output::FlushStdout());
  // An interrupt cancels the serving context, whether or not a request is under way.
  const client::Context serving = client::Context::WithCancel();
  mcpserver::Streams streams;
  streams.cancelOnInterrupt = true;
  return mcpserver::Serve(serving, c, kVersion, streams);
}

}  // namespace

std::unique_ptr<Command> mcpCmd(const App& app) {
  auto mcp = std::make_unique<Command>("mcp", "Run an MCP server so agents can query morvane");
  // The handler keeps a reference to the App, not a copy, so the App must outlive the returned
  // command.
  mcp->Long(std::string(kMCPLong)).Run([&app](const Invocation& in) { return runMCP(app, in); });
  return mcp;
}

}  // namespace morv::cmd
