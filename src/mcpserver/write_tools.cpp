// The write tools. Each sends at most one mutating request, and sends it last, so a failure
// leaves nothing half done on our side.
#include <string>

#include <fmt/format.h>

#include "client/names.hpp"
#include "client/types.hpp"
#include "mcpserver/records.hpp"
#include "mcpserver/server.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::mcpserver {
namespace {

using client::Context;
using util::Result;
using util::Status;

constexpr std::string_view kDefaultImage = "ubuntu-24.04";
constexpr std::string_view kDefaultSource = "::/0";
constexpr int64_t kMaxPort = 65535;

// Names only: an id is looked up as if it were a name. The record named exactly `name` wins,
// else the one equal to it under simple case folding; several are refused rather than guessed
// at. The agent cannot give an id instead, so the advice is the spelling to use, or, for a name
// held twice, that it cannot be used.
template <class T>
Result<std::string> lookupByName(const Context& ctx, const client::Client& c, std::string_view path,
                                 std::string_view name, std::string_view noun) {
  client::List<T> list;
  MORV_TRY(c.Get(ctx, path, &list));
  const auto& items = client::Items(list);
  const auto matches = client::MatchName(items, name);
  if (matches.size() == 1) return matches.front()->ID;
  if (matches.size() > 1) {
    const bool twice = matches.front()->Name == name;
    return client::AmbiguousName(noun, name, matches,
                                 twice ? "the account holds that name more than once"
                                       : "give the name exactly as listed");
  }
  std::string available;
  for (const T& item : items) {
    if (!available.empty()) available += ", ";
    available += item.Name;
  }
  return util::Errorf("no {} named {} (available: {})", noun, util::Quote(name), available);
}

Result<std::string> lookupPlan(const Context& ctx, const client::Client& c, std::string_view name) {
  return lookupByName<client::Plan>(ctx, c, "public/plans", name, "plan");
}

Result<std::string> lookupSSHKey(const Context& ctx, const client::Client& c,
                                 std::string_view name) {
  return lookupByName<client::SSHKey>(ctx, c, "ssh-keys/", name, "ssh key");
}

Result<std::string> lookupNetwork(const Context& ctx, const client::Client& c,
                                  std::string_view name) {
  return lookupByName<client::Network>(ctx, c, "networks/", name, "network");
}

Result<std::string> lookupSecurityGroup(const Context& ctx, const client::Client& c,
                                        std::string_view name) {
  return lookupByName<client::SecurityGroup>(ctx, c, "security-groups/", name, "firewall group");
}

std::string normalised(std::string_view word) { return util::ToLower(util::TrimSpace(word)); }

}  // namespace

void registerWriteTools(Server& server, const client::Client& client) {
  const client::Client* c = &client;

  // A new server each time, nothing existing changed.
  AddTool<createServerInput, client::VM>(
      server,
      {"create_server",
       "Create a server. This starts hourly billing against the account balance. Check "
       "list_plans and list_ssh_keys first.",
       {.readOnly = false, .destructive = false, .idempotent = false, .openWorld = false}},
      [c](const Context& ctx, const createServerInput& in) -> Result<Reply<client::VM>> {
        MORV_TRY_ASSIGN(std::string planID, lookupPlan(ctx, *c, in.Plan));
        MORV_TRY_ASSIGN(std::string keyID, lookupSSHKey(ctx, *c, in.SSHKey));
        client::CreateVMRequest req;
        req.PlanID = std::move(planID);
        req.SSHKeyID = std::move(keyID);
        req.Hostname = std::string(util::TrimSpace(in.Hostname));
        req.OS = util::IsBlank(in.OS) ? std::string(kDefaultImage) : in.OS;
        if (!in.Network.empty()) {
          MORV_TRY_ASSIGN(req.NetworkID, lookupNetwork(ctx, *c, in.Network));
        }
        client::VM vm;
        MORV_TRY(c->Post(ctx, "vm/create", req, &vm));
        std::string text = fmt::format("Created {} ({}).", vm.Hostname, vm.ID);
        return Reply<client::VM>{std::move(text), std::move(vm)};
      });

  // Stopping or restarting interrupts what runs on the server; a restart repeats.
  AddTextTool<powerInput>(
      server,
      {"power_server",
       "Start, stop or restart a server. Stopping does not release its address and does not "
       "stop billing.",
       {.readOnly = false, .destructive = true, .idempotent = false, .openWorld = false}},
      [c](const Context& ctx, const powerInput& in) -> Result<std::string> {
        MORV_TRY(requireUUID(in.ID, "id"));
        const std::string action = normalised(in.Action);
        if (action != "start" && action != "stop" && action != "restart") {
          return util::Errorf("action must be start, stop or restart, got {}",
                              util::Quote(in.Action));
        }
        MORV_TRY_ASSIGN(std::string path, serverPath(in.ID, "/" + action));
        MORV_TRY(c->Do(ctx, "POST", path));
        return fmt::format("{}: {} requested.", in.ID, action);
      });

  // Replaces the name published before; the same name twice changes nothing more.
  AddTextTool<rdnsInput>(
      server,
      {"set_rdns",
       "Set the reverse DNS name for a server's address.",
       {.readOnly = false, .destructive = true, .idempotent = true, .openWorld = false}},
      [c](const Context& ctx, const rdnsInput& in) -> Result<std::string> {
        MORV_TRY(requireUUID(in.ID, "id"));
        MORV_TRY_ASSIGN(std::string path, serverPath(in.ID, "/rdns"));
        client::RDNSRequest body{std::string(util::TrimSpace(in.Hostname))};
        MORV_TRY(c->DoBody(ctx, "PATCH", path, body));
        return fmt::format("rDNS for {} set to {}.", in.ID, in.Hostname);
      });

  // Only adds; the same rule twice is two rules.
  AddTextTool<firewallRuleInput>(
      server,
      {"add_firewall_rule",
       "Add an allow rule to a firewall group. There is deliberately no tool for removing "
       "rules: closing a port is safe to automate, opening one is not something to undo "
       "blindly.",
       {.readOnly = false, .destructive = false, .idempotent = false, .openWorld = false}},
      [c](const Context& ctx, const firewallRuleInput& in) -> Result<std::string> {
        MORV_TRY_ASSIGN(std::string groupID, lookupSecurityGroup(ctx, *c, in.Group));
        const std::string protocol = normalised(in.Protocol);
        if (protocol != "tcp" && protocol != "udp" && protocol != "icmp" && protocol != "all") {
          return util::Errorf("protocol must be tcp, udp, icmp or all, got {}",
                              util::Quote(in.Protocol));
        }
        if (in.Port < 0 || in.Port > kMaxPort) {
          return util::Errorf("port {} is out of range", in.Port);
        }
        const std::string source =
            util::IsBlank(in.Source) ? std::string(kDefaultSource) : in.Source;
        client::AddRuleRequest rule;
        rule.Direction = "inbound";
        rule.Protocol = protocol;
        rule.FromPort = in.Port;
        rule.ToPort = in.Port;
        rule.CIDR = source;
        rule.Action = "allow";
        MORV_TRY_ASSIGN(std::string segment, client::PathSegment(groupID));
        MORV_TRY(c->DoBody(ctx, "POST", "security-groups/" + segment + "/rules", rule));
        return fmt::format("Allowed {} port {} from {} on {}.", protocol, in.Port, source,
                           in.Group);
      });
}

}  // namespace morv::mcpserver
