// The write tools. Each sends at most one mutating request, and sends it last, so a failure
// leaves nothing half done on our side.
#include <string>

#include <fmt/format.h>

#include "account/defaults.hpp"
#include "account/lookup.hpp"
#include "account/portspec.hpp"
#include "client/endpoints.hpp"
#include "mcpserver/records.hpp"
#include "mcpserver/server.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::mcpserver {
namespace {

using client::Context;
using util::Result;
using util::Status;

// Agents name records only: an id is looked up as if it were a name.
constexpr account::Asker kAgent = account::Asker::Agent;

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
        MORV_TRY_ASSIGN(std::string planID, account::resolvePlan(*c, ctx, in.Plan, kAgent));
        MORV_TRY_ASSIGN(std::string keyID, account::resolveSSHKey(*c, ctx, in.SSHKey, kAgent));
        client::CreateVMRequest req;
        req.PlanID = std::move(planID);
        req.SSHKeyID = std::move(keyID);
        req.Hostname = std::string(util::TrimSpace(in.Hostname));
        req.OS = account::OrDefault(in.OS, account::kDefaultImage);
        if (!in.Network.empty()) {
          MORV_TRY_ASSIGN(req.NetworkID, account::resolveNetwork(*c, ctx, in.Network, kAgent));
        }
        client::VM vm;
        MORV_TRY(client::CreateServer(*c, ctx, req, &vm));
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
        client::Power power{};
        if (action == "start") {
          power = client::Power::Start;
        } else if (action == "stop") {
          power = client::Power::Stop;
        } else if (action == "restart") {
          power = client::Power::Restart;
        } else {
          return util::Errorf("action must be start, stop or restart, got {}",
                              util::Quote(in.Action));
        }
        MORV_TRY(client::PowerServer(*c, ctx, in.ID, power));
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
        client::RDNSRequest body{std::string(util::TrimSpace(in.Hostname))};
        MORV_TRY(client::SetRDNS(*c, ctx, in.ID, body));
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
        MORV_TRY_ASSIGN(std::string groupID,
                        account::resolveSecurityGroup(*c, ctx, in.Group, kAgent));
        // The same rules as the command line's port specifications; an absent port is every
        // port, which the service's rules hold as 0.
        MORV_TRY_ASSIGN(account::PortSpec ports, account::singlePortSpec(in.Protocol, in.Port));
        if (!util::IsBlank(in.Source) && util::TrimSpace(in.Source) != in.Source) {
          return util::Errorf("source {} has white space at its ends", util::Quote(in.Source));
        }
        const std::string source = account::OrDefault(in.Source, account::kEverySource);
        client::AddRuleRequest rule;
        rule.Direction = account::kDefaultDirection;
        rule.Protocol = ports.protocol;
        rule.FromPort = ports.fromPort;
        rule.ToPort = ports.toPort;
        rule.CIDR = source;
        rule.Action = "allow";
        MORV_TRY(client::AddRule(*c, ctx, groupID, rule));
        return fmt::format("Allowed {} port {} from {} on {}.", ports.protocol, ports.fromPort,
                           source, in.Group);
      });
}

}  // namespace morv::mcpserver
