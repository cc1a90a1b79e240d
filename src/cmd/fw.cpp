/*
 * Builds the `fw` command tree, which lists firewall groups, creates them, and adds or deletes
 * their rules. Each action gets a client from the App before it sends a request, and those that
 * change an existing group's rules first resolve the group argument to an id. `allow` and `deny`
 * share addRule and differ in the action word they pass. The actions keep a reference to the App,
 * so it must outlive the tree.
 */
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "account/defaults.hpp"
#include "account/lookup.hpp"
#include "account/portspec.hpp"
#include "client/endpoints.hpp"
#include "cmd/app.hpp"
#include "cmd/candidates.hpp"
#include "output/output.hpp"

namespace morv::cmd {
namespace {

struct CreateOpts {
  std::string description;
};

// The flags that `allow` and `deny` share; their values go to the service unchanged.
struct RuleFlags {
  std::string from;
  std::string direction;
  std::string description;
};

// "any" for a rule over every port; the service marks that with a from port of 0.
std::string portsText(const client::SecurityGroupRule& r) {
  if (r.FromPort <= 0) return "any";
  // From 8000 to 8100 gives "8000-8100"; from 443 to 443, or from 443 to 0, gives "443".
  if (r.ToPort > 0 && r.ToPort != r.FromPort) return fmt::format("{}-{}", r.FromPort, r.ToPort);
  return fmt::format("{}", r.FromPort);
}

Status listGroups(const App& app, const Invocation&) {
  MORV_TRY_ASSIGN(client::Client c, app.Api());
  MORV_TRY_ASSIGN(const client::List<client::SecurityGroup> groups,
                  client::ListSecurityGroups(c, app.Ctx()));
  // JSON keeps the rules nested in their groups; the table below flattens them to one row per
  // rule.
  if (app.json) return output::Emit(groups);
  std::vector<output::Row> rows;
  for (const auto& g : client::Items(groups)) {
    const auto& rules = client::Items(g.Rules);
    if (rules.empty()) {
      // A group without rules still gets a row, filled with dashes, or it would be missing from
      // the table.
      rows.push_back({g.Name, "-", "-", "-", "-", "-"});
      continue;
    }
    for (const auto& r : rules) {
      rows.push_back({g.Name, r.ID, r.Direction, r.Protocol, portsText(r),
                      fmt::format("{} {}", r.CIDR, r.Action)});
    }
  }
  output::Table({"GROUP", "RULE ID", "DIR", "PROTO", "PORTS", "SOURCE"}, rows);
  return util::Ok();
}

Status createGroup(const App& app, const Invocation& in, const CreateOpts& opts) {
  MORV_TRY_ASSIGN(client::Client c, app.Api());
  // args[0] is there because the command is declared with ExactArgs(1).
  client::CreateSecurityGroupRequest body{in.args[0], opts.description};
  MORV_TRY_ASSIGN(const client::SecurityGroup group,
                  client::CreateSecurityGroup(c, app.Ctx(), body));
  if (app.json) return output::Emit(group);
  output::Notef("Created firewall group {} ({})", group.Name, group.ID);
  return util::Ok();
}

// Parsing writes through `flags`, so the object must live as long as the command; the shared
// pointer held by the action sees to that.
void addRuleFlags(Command& c, RuleFlags* flags) {
  c.StringFlag("from", &flags->from, std::string(account::kEverySource), "source prefix")
      .StringFlag("direction", &flags->direction, std::string(account::kDefaultDirection),
                  "inbound or outbound")
      .StringFlag("description", &flags->description, "", "what this rule is for");
}

void completeRule(const App& app, Command& c) {
  c.CompleteArg(0, GroupCandidates(app))
      .CompleteFlag("direction", FixedValues({{"inbound", "traffic to the servers"},
                                              {"outbound", "traffic from the servers"}}));
}

// The group is looked up before the protocol and ports are read, so an unknown group is what the
// user hears about first.
Status addRule(const App& app, const Invocation& in, const RuleFlags& flags,
               std::string_view action) {
  MORV_TRY_ASSIGN(client::Client c, app.Api());
  const std::string& groupArg = in.args[0];
  const std::string& specArg = in.args[1];
  MORV_TRY_ASSIGN(std::string groupID,
                  account::resolveSecurityGroup(c, app.Ctx(), groupArg, account::Asker::Person));
  MORV_TRY_ASSIGN(account::PortSpec spec, account::parsePortSpec(specArg));
  // Filled by position: direction, protocol, the two ports, source, action, description. Text
  // fields swapped by mistake would still compile.
  client::AddRuleRequest body{flags.direction, spec.protocol,       spec.fromPort,    spec.toPort,
                              flags.from,      std::string(action), flags.description};
  // AddRule fills this in through the pointer, and --json prints it.
  client::SecurityGroupRule rule;
  MORV_TRY(client::AddRule(c, app.Ctx(), groupID, body, &rule));
  if (app.json) return output::Emit(rule);
  output::Notef("Added {} rule to {}: {} {} from {}", action, groupArg, spec.protocol, specArg,
                flags.from);
  return util::Ok();
}

Status removeRule(const App& app, const Invocation& in) {
  MORV_TRY_ASSIGN(client::Client c, app.Api());
  // The rule id is sent as typed, without a lookup; only the group argument is resolved.
  const std::string& ruleArg = in.args[1];
  MORV_TRY_ASSIGN(std::string groupID,
                  account::resolveSecurityGroup(c, app.Ctx(), in.args[0], account::Asker::Person));
  MORV_TRY(client::DeleteRule(c, app.Ctx(), groupID, ruleArg));
  output::Notef("Deleted rule {}", ruleArg);
  return util::Ok();
}

}  // namespace

std::unique_ptr<Command> fwCmd(const App& app) {
  auto fw = std::make_unique<Command>("fw", "Manage firewall groups and rules");
  fw->Aliases({"sg"});

  auto ls = std::make_unique<Command>("ls", "List firewall groups and their rules");
  ls->Aliases({"list"}).Run([&app](const Invocation& in) { return listGroups(app, in); });
  // Add takes ownership and leaves the local pointer empty, so a subcommand is fully set up before
  // this call.
  fw->Add(std::move(ls));

  auto createOpts = std::make_shared<CreateOpts>();
  auto create = std::make_unique<Command>("create <name>", "Create a firewall group");
  create->ExactArgs(1)
      .StringFlag("description", &createOpts->description, "", "what this group is for")
      .Run([&app, createOpts](const Invocation& in) { return createGroup(app, in, *createOpts); });
  fw->Add(std::move(create));

  // `allow` and `deny` each get their own object, so parsing one never writes to the other's
  // values.
  auto allowFlags = std::make_shared<RuleFlags>();
  auto allow = std::make_unique<Command>("allow <group> <proto/port>",
                                         "Add an allow rule, e.g. `morv fw allow web tcp/443`");
  addRuleFlags(*allow, allowFlags.get());
  completeRule(app, *allow);
  allow->ExactArgs(2).Run(
      [&app, allowFlags](const Invocation& in) { return addRule(app, in, *allowFlags, "allow"); });
  fw->Add(std::move(allow));

  auto denyFlags = std::make_shared<RuleFlags>();
  auto deny = std::make_unique<Command>("deny <group> <proto/port>", "Add a drop rule");
  addRuleFlags(*deny, denyFlags.get());
  completeRule(app, *deny);
  // The command is called deny, but the action sent to the service is "drop".
  deny->ExactArgs(2).Run(
      [&app, denyFlags](const Invocation& in) { return addRule(app, in, *denyFlags, "drop"); });
  fw->Add(std::move(deny));

  auto rm = std::make_unique<Command>("rm <group> <rule-id>", "Delete a rule");
  // Completion covers the group only; the rule id can be read from the RULE ID column of `fw ls`.
  rm->ExactArgs(2).CompleteArg(0, GroupCandidates(app)).Run([&app](const Invocation& in) {
    return removeRule(app, in);
  });
  fw->Add(std::move(rm));
  return fw;
}

}  // namespace morv::cmd
