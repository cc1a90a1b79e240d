/*
 * Works out what must change in an account to match a stack, without changing anything. It reads
 * three lists from the account, indexes them by lower-cased name, and walks the stack's networks,
 * firewalls and servers in that order, adding an action for whatever is missing. Server entries
 * come last because their references are checked against the names collected from the first two.
 * Those collected names then decide what pruning spares. The first error ends the planning, and no
 * partial plan is returned.
 */
#include "cmd/planner.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "account/defaults.hpp"
#include "account/lookup.hpp"
#include "account/names.hpp"
#include "account/portspec.hpp"
#include "client/endpoints.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::cmd {
namespace {

// Every name put into or looked up in the maps and sets below must pass through here, or "Web" and
// "web" would count as two resources.
std::string key(std::string_view name) { return util::ToLower(name); }

// Account records by lower-cased name; of two records with one name, the later one listed.
template <class Record, class Name>
std::unordered_map<std::string, const Record*> byLowerName(const std::vector<Record>& records,
                                                           Name name) {
  // The map points into `records`, so the vector must outlive it and must not be resized
  // meanwhile.
  std::unordered_map<std::string, const Record*> byName;
  for (const Record& r : records) byName[key(name(r))] = &r;
  return byName;
}

spec::Action action(std::string_view verb, std::string_view kind, std::string name) {
  spec::Action a;
  a.Verb = verb;
  a.Kind = kind;
  a.Name = std::move(name);
  return a;
}

// The rule action bears the firewall's name, while the rule itself travels in the detail text and
// the payload. An empty `groupID` stands for a group that the same plan creates.
spec::Action ruleAction(const spec::Firewall& f, PlannedRule rule, std::string groupID) {
  spec::Action a = action(spec::kCreate, spec::kRuleKind, f.Name);
  a.Detail = std::move(rule.Text);
  a.GroupID = std::move(groupID);
  a.Payload = spec::AnyRecord(std::move(rule.Request));
  return a;
}

// Adds the firewall's name to a parse error, since ruleRequest knows only the rule.
util::Result<PlannedRule> firewallRule(const spec::Firewall& f, const spec::Rule& r) {
  auto rule = ruleRequest(r);
  if (!rule) return util::Wrapf(std::move(rule).error(), "firewall {}", f.Name);
  return rule;
}

}  // namespace

// The reader interface takes no context, so the list requests run under the background one.
util::Result<client::List<client::Network>> ClientAccount::Networks() const {
  return client::ListNetworks(c_, client::Context::Background());
}

util::Result<client::List<client::SecurityGroup>> ClientAccount::SecurityGroups() const {
  return client::ListSecurityGroups(c_, client::Context::Background());
}

util::Result<client::List<client::VM>> ClientAccount::Servers() const {
  return client::ListServers(c_, client::Context::Background());
}

util::Result<std::string> ClientAccount::ResolvePlan(std::string_view nameOrID) const {
  return account::resolvePlan(c_, nameOrID);
}

util::Result<std::string> ClientAccount::ResolveSSHKey(std::string_view nameOrID) const {
  return account::resolveSSHKey(c_, nameOrID);
}

util::Result<PlannedRule> ruleRequest(const spec::Rule& rule) {
  // Deny wins when both fields are set, as Allow is then not looked at.
  const bool deny = !rule.Deny.empty();
  const std::string& text = deny ? rule.Deny : rule.Allow;
  MORV_TRY_ASSIGN(account::PortSpec ports, account::parsePortSpec(text));
  PlannedRule out;
  // `r` refers into `out`, so the assignments below fill the result itself.
  client::AddRuleRequest& r = out.Request;
  r.Direction = account::OrDefault(rule.Direction, account::kDefaultDirection);
  r.Protocol = std::move(ports.protocol);
  r.FromPort = ports.fromPort;
  r.ToPort = ports.toPort;
  r.CIDR = account::OrDefault(rule.From, account::kEverySource);
  r.Action = deny ? "drop" : "allow";
  out.Text = fmt::format("{} {} from {}", r.Action, text, r.CIDR);
  return out;
}

bool hasRule(const client::SecurityGroup& group, const client::AddRuleRequest& r) {
  for (const auto& have : client::Items(group.Rules)) {
    // One differing field is enough for a rule to count as absent. As the CIDR is compared as
    // text, "::/0" and "0::/0" are different rules here.
    if (util::EqualFold(have.Direction, r.Direction) &&
        util::EqualFold(have.Protocol, r.Protocol) && have.FromPort == r.FromPort &&
        have.ToPort == r.ToPort && util::EqualFold(have.CIDR, r.CIDR) &&
        util::EqualFold(have.Action, r.Action)) {
      return true;
    }
  }
  return false;
}

util::Result<spec::Plan> buildPlan(const AccountReader& account, const spec::Stack& stack,
                                   bool prune) {
  // The lists are kept in named locals because the references and maps below point into them until
  // the function returns.
  MORV_TRY_ASSIGN(const client::List<client::Network> networkList, account.Networks());
  MORV_TRY_ASSIGN(const client::List<client::SecurityGroup> groupList, account.SecurityGroups());
  MORV_TRY_ASSIGN(const client::List<client::VM> serverList, account.Servers());
  const auto& networks = client::Items(networkList);
  const auto& groups = client::Items(groupList);
  const auto& servers = client::Items(serverList);
  const auto networkByName = byLowerName(networks, [](const client::Network& n) { return n.Name; });
  const auto groupByName =
      byLowerName(groups, [](const client::SecurityGroup& g) { return g.Name; });
  const auto serverByName = byLowerName(servers, [](const client::VM& v) { return v.Hostname; });

  // What the file describes, by lower-cased name. The networks and groups that server entries
  // join are kept apart: they protect a resource from pruning, but a server may only reference
  // what the file's own lists or the account hold.
  std::unordered_set<std::string> fileNetworks, fileFirewalls, fileHostnames;
  std::unordered_set<std::string> usedNetworks, usedFirewalls;
  spec::Plan plan;

  for (const spec::Network& n : stack.Spec.Networks) {
    std::string k = key(n.Name);
    if (!networkByName.contains(k)) {
      spec::Action a = action(spec::kCreate, spec::kNetworkKind, n.Name);
      a.Payload = spec::AnyRecord(n);
      plan.Add(std::move(a));
    }
    // Recorded whether or not the network already exists, as both server references and pruning
    // ask for it later.
    fileNetworks.insert(std::move(k));
  }

  for (const spec::Firewall& f : stack.Spec.Firewalls) {
    // An entry without rules borrows this empty list. Being static, it outlives the reference, and
    // no list has to be copied.
    static const std::vector<spec::Rule> kNoRules;
    const auto& rules = f.Rules ? *f.Rules : kNoRules;
    fileFirewalls.insert(key(f.Name));
    // The group that receives the rules: the one named exactly, else the only one whose name
    // differs in case. Of several such, none is guessed at.
    const auto matches = account::MatchName(groups, f.Name);
    if (matches.size() > 1) {
      return account::AmbiguousName("firewall group", f.Name, matches,
                                    "rename one of them in the account");
    }
    if (!matches.empty()) {
      // An existing group only gains rules: what it holds beyond the stack is left alone, even
      // with pruning. Its id is known, so each rule action carries it.
      const client::SecurityGroup& group = *matches.front();
      for (const spec::Rule& r : rules) {
        MORV_TRY_ASSIGN(PlannedRule rule, firewallRule(f, r));
        if (hasRule(group, rule.Request)) continue;
        plan.Add(ruleAction(f, std::move(rule), group.ID));
      }
      continue;
    }
    // The creation is added before its rules, which have no group id yet and can be tied to the
    // group only by the firewall's name.
    spec::Action create = action(spec::kCreate, spec::kFirewallKind, f.Name);
    create.Payload = spec::AnyRecord(f);
    plan.Add(std::move(create));
    for (const spec::Rule& r : rules) {
      MORV_TRY_ASSIGN(PlannedRule rule, firewallRule(f, r));
      plan.Add(ruleAction(f, std::move(rule), {}));
    }
  }

  for (const spec::Server& s : stack.Spec.Servers) {
    const std::vector<std::string> hostnames = s.Hostnames();
    bool missing = false;
    // One absent hostname is enough to have the entry checked: if web-1 exists and web-2 does not,
    // plan, key and references are verified, and only web-2 is created below.
    for (const auto& h : hostnames) missing = missing || !serverByName.contains(key(h));
    if (missing) {
      // The lookup is made for its error alone. The id is dropped, and the payload carries the
      // entry as written.
      if (auto id = account.ResolvePlan(s.Plan); !id) {
        return util::Wrapf(std::move(id).error(), "server {}", util::Quote(s.Name));
      }
      if (auto id = account.ResolveSSHKey(s.SSHKey); !id) {
        return util::Wrapf(std::move(id).error(), "server {}", util::Quote(s.Name));
      }
      // An empty name means that no network is asked for. Otherwise the stack's own networks or
      // the account must have it.
      if (!s.Network.empty() && !fileNetworks.contains(key(s.Network)) &&
          !networkByName.contains(key(s.Network))) {
        return util::Errorf(
            "server {} references network {}, which does not exist and is not defined in this "
            "file",
            util::Quote(s.Name), util::Quote(s.Network));
      }
      if (!s.Firewall.empty() && !fileFirewalls.contains(key(s.Firewall)) &&
          !groupByName.contains(key(s.Firewall))) {
        return util::Errorf(
            "server {} references firewall {}, which does not exist and is not defined in this "
            "file",
            util::Quote(s.Name), util::Quote(s.Firewall));
      }
    }
    // Done even when all the hostnames exist, so that pruning spares the network and group the
    // stack names for a running server.
    if (!s.Network.empty()) usedNetworks.insert(key(s.Network));
    if (!s.Firewall.empty()) usedFirewalls.insert(key(s.Firewall));
    // The default image appears in the detail text only; the payload keeps the entry's own OS,
    // blank or not.
    const std::string image = account::OrDefault(s.OS, account::kDefaultImage);
    for (const auto& h : hostnames) {
      std::string k = key(h);
      if (!serverByName.contains(k)) {
        spec::Action a = action(spec::kCreate, spec::kServerKind, h);
        a.Detail = fmt::format("plan={} os={}", s.Plan, image);
        a.Payload = spec::AnyRecord(serverPayload{s, h});
        plan.Add(std::move(a));
      }
      // Hostnames that already exist are recorded as well, or pruning would delete their servers.
      fileHostnames.insert(std::move(k));
    }
  }

  if (!prune) return plan;
  auto removal = [&](std::string_view kind, const std::string& name, const std::string& id) {
    spec::Action a = action(spec::kDelete, kind, name);
    a.ID = id;
    plan.Add(std::move(a));
  };
  // Pruning walks the lists rather than the name maps, so two records sharing a name each get a
  // deletion, told apart by id. Servers are put before the groups and networks they may belong to.
  for (const client::VM& v : servers) {
    if (!fileHostnames.contains(key(v.Hostname))) removal(spec::kServerKind, v.Hostname, v.ID);
  }
  for (const client::SecurityGroup& g : groups) {
    const std::string k = key(g.Name);
    // A group is kept if the stack defines it or if a server entry merely refers to it; the same
    // holds for networks below.
    if (!fileFirewalls.contains(k) && !usedFirewalls.contains(k)) {
      removal(spec::kFirewallKind, g.Name, g.ID);
    }
  }
  for (const client::Network& n : networks) {
    const std::string k = key(n.Name);
    if (!fileNetworks.contains(k) && !usedNetworks.contains(k)) {
      removal(spec::kNetworkKind, n.Name, n.ID);
    }
  }
  return plan;
}

util::Result<spec::Plan> buildPlan(const client::Client& c, const spec::Stack& stack, bool prune) {
  // The temporary reader lives until the call has returned, and it refers to `c` without copying
  // it.
  return buildPlan(ClientAccount(c), stack, prune);
}

}  // namespace morv::cmd
