#pragma once

// The agent server: `morv mcp` serves the account to an agent through seven read tools and,
// only when MORVANE_MCP_ALLOW_WRITE is exactly "true", four write tools. No tool deletes.

#include <string>
#include <string_view>

#include "client/client.hpp"
#include "mcpserver/protocol.hpp"
#include "util/error.hpp"

namespace morv::mcpserver {

/// The implementation name that the initialize handshake reports.
inline constexpr std::string_view kServerName = "morvane";

/// True exactly when MORVANE_MCP_ALLOW_WRITE holds the four characters "true" (no trimming, no
/// case folding).
bool WriteEnabled();

/// Builds the server named "morvane" with `version`, registers the read tools and, when
/// WriteEnabled, the write tools, and serves on `streams` until the peer ends its input
/// (success) or `ctx` is cancelled ("context canceled"). Each call's requests go through
/// `client` under a context of that call. Other errors: those of Server::Run.
util::Status Serve(const client::Context& ctx, const client::Client& client,
                   std::string_view version, const Streams& streams = {});

// Within the agent server:

/// Registers list_servers, get_server, list_networks, list_firewall_groups, list_plans,
/// list_ssh_keys and get_balance, in that order; `client` must outlive the server.
void registerReadTools(Server& server, const client::Client& client);
/// Registers create_server, power_server, set_rdns and add_firewall_rule, in that order.
void registerWriteTools(Server& server, const client::Client& client);

/// Succeeds when `value` is 36 bytes long with exactly four "-" anywhere; otherwise
/// "<arg> must be a UUID from list_servers, got %q".
util::Status requireUUID(std::string_view value, std::string_view arg);

}  // namespace morv::mcpserver
