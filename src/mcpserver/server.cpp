#include "mcpserver/server.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "client/types.hpp"
#include "mcpserver/records.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::mcpserver {
namespace {

using client::Context;
using util::Result;
using util::Status;

constexpr ToolAnnotations kReadOnly{
    .readOnly = true, .destructive = false, .idempotent = true, .openWorld = false};

// GET of a list that the service returns whole; the output record keeps null apart from [].
template <class Out, class T>
Result<Reply<Out>> listTool(const client::Client& c, const Context& ctx, std::string_view path,
                            client::List<T> Out::*member, std::string_view noun) {
  Out out;
  MORV_TRY(c.Get(ctx, path, &(out.*member)));
  const size_t n = client::Items(out.*member).size();
  return Reply<Out>{fmt::format("{} {}.", n, noun), std::move(out)};
}

}  // namespace

Result<std::string> serverPath(std::string_view id, std::string_view suffix) {
  MORV_TRY_ASSIGN(std::string segment, client::PathSegment(id));
  return "vm/" + segment + std::string(suffix);
}

bool WriteEnabled() {
  const char* v = std::getenv("MORVANE_MCP_ALLOW_WRITE");
  return v != nullptr && std::string_view(v) == "true";
}

Status requireUUID(std::string_view value, std::string_view arg) {
  if (value.size() == 36 && std::count(value.begin(), value.end(), '-') == 4) return util::Ok();
  return util::Errorf("{} must be a UUID from list_servers, got {}", arg, util::Quote(value));
}

void registerReadTools(Server& server, const client::Client& client) {
  const client::Client* c = &client;

  AddTool<empty, serversOut>(
      server,
      {"list_servers", "List every server on the account, with status, OS, IPv6 address and plan.",
       kReadOnly},
      [c](const Context& ctx, const empty&) {
        return listTool(*c, ctx, "vm/list", &serversOut::Servers, "server(s)");
      });

  AddTool<serverRef, client::VM>(
      server,
      {"get_server", "Get one server in detail, including its plan and reverse DNS.", kReadOnly},
      [c](const Context& ctx, const serverRef& in) -> Result<Reply<client::VM>> {
        MORV_TRY(requireUUID(in.ID, "id"));
        MORV_TRY_ASSIGN(std::string path, serverPath(in.ID));
        client::VM vm;
        MORV_TRY(c->Get(ctx, path, &vm));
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
        return listTool(*c, ctx, "networks/", &networksOut::Networks, "network(s)");
      });

  AddTool<empty, firewallGroupsOut>(
      server,
      {"list_firewall_groups",
       "List firewall groups and their rules. These are enforced in nftables on the hypervisor, "
       "not inside the guest.",
       kReadOnly},
      [c](const Context& ctx, const empty&) {
        return listTool(*c, ctx, "security-groups/", &firewallGroupsOut::Groups,
                        "firewall group(s)");
      });

  AddTool<empty, plansOut>(
      server,
      {"list_plans", "List the server plans available, with hourly and monthly price.", kReadOnly},
      [c](const Context& ctx, const empty&) {
        return listTool(*c, ctx, "public/plans", &plansOut::Plans, "plan(s)");
      });

  AddTool<empty, sshKeysOut>(
      server,
      {"list_ssh_keys", "List the SSH keys on the account. Needed to create a server.", kReadOnly},
      [c](const Context& ctx, const empty&) {
        return listTool(*c, ctx, "ssh-keys/", &sshKeysOut::Keys, "ssh key(s)");
      });

  AddTool<empty, client::Balance>(
      server,
      {"get_balance",
       "Get the account balance in US dollars. Servers are billed hourly against it.", kReadOnly},
      [c](const Context& ctx, const empty&) -> Result<Reply<client::Balance>> {
        client::Balance b;
        MORV_TRY(c->Get(ctx, "billing/balance", &b));
        std::string text = fmt::format("${:.2f}", static_cast<double>(b.Balance) / 100.0);
        return Reply<client::Balance>{std::move(text), b};
      });
}

Status Serve(const client::Context& ctx, const client::Client& client, std::string_view version,
             const Streams& streams) {
  Server server{std::string(kServerName), std::string(version)};
  registerReadTools(server, client);
  if (WriteEnabled()) registerWriteTools(server, client);
  return server.Run(ctx, streams);
}

}  // namespace morv::mcpserver
