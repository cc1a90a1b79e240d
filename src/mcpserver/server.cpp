/*
 * Builds the agent server, fills it with tools and runs it on the given streams. Serve registers
 * the read tools first, adds the write tools if the environment allows them, then blocks in
 * Server::Run. Each read tool is a lambda holding a pointer to the caller's client; it makes one
 * request under the call's own context and returns a short summary together with the typed record.
 * The plain list tools share listTool, and errors pass up unchanged to become tool results.
 */
#include "mcpserver/server.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "account/lookup.hpp"
#include "client/endpoints.hpp"
#include "mcpserver/records.hpp"
#include "util/decimal.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::mcpserver {
namespace {

using client::Context;
using util::Result;
using util::Status;

// The destructive flag has to be cleared explicitly, since ToolAnnotations defaults it to true.
constexpr ToolAnnotations kReadOnly{
    .readOnly = true, .destructive = false, .idempotent = true, .openWorld = false};

// GET of a list that the service returns whole; the output record keeps null apart from [].
template <class Out, class T>
Result<Reply<Out>> listTool(const client::Client& c, const Context& ctx,
                            Result<client::List<T>> (*list)(const client::Client&, const Context&),
                            client::List<T> Out::*member, std::string_view noun) {
  // Out and T are deduced from the member pointer and the list function together, so pairing a
  // function with a member of another element type does not compile.
  Out out;
  MORV_TRY_ASSIGN(out.*member, list(c, ctx));
  // Counted before out is moved into the reply. Three servers give "3 server(s)."
  const size_t n = client::Items(out.*member).size();
  return Reply<Out>{fmt::format("{} {}.", n, noun), std::move(out)};
}

}  // namespace

// The null check comes first because building a string_view from a null pointer is undefined.
// Values such as "1" or "TRUE" leave the write tools out.
bool WriteEnabled() {
  const char* v = std::getenv("MORVANE_MCP_ALLOW_WRITE");
  return v != nullptr && std::string_view(v) == "true";
}

// Checks the shape alone, so a well-formed id that belongs to no server passes here and is left
// for the service to answer. The write tools use it too.
Status requireUUID(std::string_view value, std::string_view arg) {
  if (account::looksLikeID(value)) return util::Ok();
  return util::Errorf("{} must be a UUID from list_servers, got {}", arg, util::Quote(value));
}

void registerReadTools(Server& server, const client::Client& client) {
  // The handlers copy this pointer. Capturing the local variable by reference would leave them
  // dangling once this function returns, as they run later, inside Server::Run.
  const client::Client* c = &client;

  AddTool<empty, serversOut>(
      server,
      {"list_servers", "List every server on the account, with status, OS, IPv6 address and plan.",
       kReadOnly},
      [c](const Context& ctx, const empty&) {
        return listTool(*c, ctx, client::ListServers, &serversOut::Servers, "server(s)");
      });

  AddTool<serverRef, client::VM>(
      server,
      {"get_server", "Get one server in detail, including its plan and reverse DNS.", kReadOnly},
      [c](const Context& ctx, const serverRef& in) -> Result<Reply<client::VM>> {
        // Comes before the request, so a malformed id costs no call to the service.
        MORV_TRY(requireUUID(in.ID, "id"));
        MORV_TRY_ASSIGN(client::VM vm, client::GetServer(*c, ctx, in.ID));
        // Formatted before vm is moved into the reply, since the move may empty its strings.
        std::string text = fmt::format("{} ({})", vm.Hostname, vm.Status);
        return Reply<client::VM>{std::move(text), std::move(vm)};
      });

  AddTool<empty, networksOut>(
      server,
      {"list_networks",
       "List private networks, with their VLAN and IPv6 prefix. Servers sharing a network can "
       "reach each other on any port.",
       kReadOnly},
      [c](const Context& ctx, const empty&) {
        return listTool(*c, ctx, client::ListNetworks, &networksOut::Networks, "network(s)");
      });

  AddTool<empty, firewallGroupsOut>(
      server,
      {"list_firewall_groups",
       "List firewall groups and their rules. These are enforced in nftables on the hypervisor, "
       "not inside the guest.",
       kReadOnly},
      [c](const Context& ctx, const empty&) {
        return listTool(*c, ctx, client::ListSecurityGroups, &firewallGroupsOut::Groups,
                        "firewall group(s)");
      });

  AddTool<empty, plansOut>(
      server,
      {"list_plans", "List the server plans available, with hourly and monthly price.", kReadOnly},
      [c](const Context& ctx, const empty&) {
        return listTool(*c, ctx, client::ListPlans, &plansOut::Plans, "plan(s)");
      });

  AddTool<empty, sshKeysOut>(
      server,
      {"list_ssh_keys", "List the SSH keys on the account. Needed to create a server.", kReadOnly},
      [c](const Context& ctx, const empty&) {
        return listTool(*c, ctx, client::ListSSHKeys, &sshKeysOut::Keys, "ssh key(s)");
      });

  AddTool<empty, client::Balance>(
      server,
      {"get_balance",
       "Get the account balance in US dollars. Servers are billed hourly against it.", kReadOnly},
      [c](const Context& ctx, const empty&) -> Result<Reply<client::Balance>> {
        MORV_TRY_ASSIGN(const client::Balance b, client::GetBalance(*c, ctx));
        // The summary is the formatted amount, while the record carries the balance as the client
        // returned it.
        return Reply<client::Balance>{util::Dollars(b.Balance), b};
      });
}

Status Serve(const client::Context& ctx, const client::Client& client, std::string_view version,
             const Streams& streams) {
  // Copies version, so the server does not depend on the caller's buffer.
  Server server{std::string(kServerName), std::string(version)};
  registerReadTools(server, client);
  // Read once per Serve: changing the variable later does not alter a running server's tools.
  // Write tools are listed after the read tools, as listing follows registration order.
  if (WriteEnabled()) registerWriteTools(server, client);
  return server.Run(ctx, streams);
}

}  // namespace morv::mcpserver
