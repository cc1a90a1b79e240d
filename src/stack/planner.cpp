#include "stack/planner.hpp"

#include <optional>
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

namespace morv::stack {
namespace {

std::string key(std::string_view name) { return util::ToLower(name); }

// Account records by lower-cased name; of two records with one name, the later one listed.
template <class Record, class Name>
std::unordered_map<std::string, const Record*> byLowerName(const std::vector<Record>& records,
                                                           Name name) {
  std::unordered_map<std::string, const Record*> byName;
  for (const Record& r : records) byName[key(name(r))] = &r;
  return byName;
}

Change change(Verb verb, Kind kind, std::string name) {
  Change c;
  c.Verb = verb;
  c.Kind = kind;
  c.Name = std::move(name);
  return c;
}

Change ruleChange(const Firewall& f, PlannedRule rule, std::string groupID) {
  Change c = change(Verb::Create, Kind::Rule, f.Name);
  c.Detail = std::move(rule.Text);
  c.GroupID = std::move(groupID);
  c.Payload = std::move(rule.Request);
  return c;
}

util::Result<PlannedRule> firewallRule(const Firewall& f, const Rule& r) {
  auto rule = ruleRequest(r);
  if (!rule) return util::Wrapf(std::move(rule).error(), "firewall {}", f.Name);
  return rule;
}

// The catalogue, read once and only when a plan given by id must be named or priced.
class Catalogue {
public:
  Catalogue(const client::Client& c, const client::Context& ctx) : c_(c), ctx_(ctx) {}

  /// The plan of that id, or nullptr when the catalogue holds none. Errors: the list request's.
  util::Result<const client::Plan*> ByID(const std::string& id) {
    if (!plans_) {
      MORV_TRY_ASSIGN(client::List<client::Plan> list, client::ListPlans(c_, ctx_));
      plans_ = client::Items(list);
    }
    for (const client::Plan& p : *plans_) {
      if (p.ID == id) return &p;
    }
    return nullptr;
  }

private:
  const client::Client& c_;
  const client::Context& ctx_;
  std::optional<std::vector<client::Plan>> plans_;
};

// How an existing server differs from its entry in plan or image, compared as names are (case
// folded). What the service does not report is taken to agree; a plan given by id is compared
// by the name the catalogue gives it.
util::Result<std::optional<Drift>> driftOf(const client::VM& vm, const Server& s,
                                           const std::string& image, Catalogue& catalogue) {
  Drift d;
  d.Hostname = vm.Hostname;
  if (!vm.Plan.Name.empty()) {
    std::string filePlan = s.Plan;
    if (account::looksLikeID(s.Plan)) {
      MORV_TRY_ASSIGN(const client::Plan* listed, catalogue.ByID(s.Plan));
      filePlan = listed != nullptr ? listed->Name : vm.Plan.Name;
    }
    if (!util::EqualFold(vm.Plan.Name, filePlan)) {
      d.AccountPlan = vm.Plan.Name;
      d.FilePlan = s.Plan;
    }
  }
  if (!vm.OS.empty() && !util::EqualFold(vm.OS, image)) {
    d.AccountOS = vm.OS;
    d.FileOS = image;
  }
  if (d.AccountPlan.empty() && d.AccountOS.empty()) return std::optional<Drift>();
  return std::optional<Drift>(std::move(d));
}

}  // namespace

util::Result<PlannedRule> ruleRequest(const Rule& rule) {
  const bool deny = !rule.Deny.empty();
  const std::string& text = deny ? rule.Deny : rule.Allow;
  MORV_TRY_ASSIGN(account::PortSpec ports, account::parsePortSpec(text));
  PlannedRule out;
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
    if (util::EqualFold(have.Direction, r.Direction) &&
        util::EqualFold(have.Protocol, r.Protocol) && have.FromPort == r.FromPort &&
        have.ToPort == r.ToPort && util::EqualFold(have.CIDR, r.CIDR) &&
        util::EqualFold(have.Action, r.Action)) {
      return true;
    }
  }
  return false;
}

util::Result<Changes> buildPlan(const client::Client& c, const client::Context& ctx,
                                const Stack& stack, bool prune) {
  MORV_TRY_ASSIGN(const client::List<client::Network> networkList, client::ListNetworks(c, ctx));
  MORV_TRY_ASSIGN(const client::List<client::SecurityGroup> groupList,
                  client::ListSecurityGroups(c, ctx));
  MORV_TRY_ASSIGN(const client::List<client::VM> serverList, client::ListServers(c, ctx));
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
  Catalogue catalogue(c, ctx);
  Changes plan;

  for (const Network& n : stack.Spec.Networks) {
    std::string k = key(n.Name);
    if (!networkByName.contains(k)) {
      Change a = change(Verb::Create, Kind::Network, n.Name);
      a.Payload = n;
      plan.Add(std::move(a));
    }
    fileNetworks.insert(std::move(k));
  }

  for (const Firewall& f : stack.Spec.Firewalls) {
    static const std::vector<Rule> kNoRules;
    const auto& rules = f.Rules ? *f.Rules : kNoRules;
    fileFirewalls.insert(key(f.Name));
    // The group that receives the rules: the one named exactly, else the only one whose name
    // differs in case. Of several such, none is guessed at; an entry without rules needs none.
    const auto matches = account::MatchName(groups, f.Name);
    if (matches.size() > 1 && !rules.empty()) {
      return account::AmbiguousName("firewall group", f.Name, matches,
                                    "rename one of them in the account");
    }
    if (!matches.empty()) {
      const client::SecurityGroup& group = *matches.front();
      for (const Rule& r : rules) {
        MORV_TRY_ASSIGN(PlannedRule rule, firewallRule(f, r));
        if (hasRule(group, rule.Request)) continue;
        plan.Add(ruleChange(f, std::move(rule), group.ID));
      }
      continue;
    }
    // The rules go to this very creation, whatever other group of the file differs from it
    // only in case.
    const size_t creation = plan.Items.size();
    Change create = change(Verb::Create, Kind::Firewall, f.Name);
    create.Payload = f;
    plan.Add(std::move(create));
    for (const Rule& r : rules) {
      MORV_TRY_ASSIGN(PlannedRule rule, firewallRule(f, r));
      Change added = ruleChange(f, std::move(rule), {});
      added.GroupCreation = creation;
      plan.Add(std::move(added));
    }
  }

  // A network or firewall that a server to create names comes from the file or the account.
  const auto known = [](const Server& s, std::string_view what, const std::string& name,
                        const auto& inFile, const auto& inAccount) -> util::Status {
    if (name.empty() || inFile.contains(key(name)) || inAccount.contains(key(name))) {
      return util::Ok();
    }
    return util::Errorf(
        "server {} references {} {}, which does not exist and is not defined in this file",
        util::Quote(s.Name), what, util::Quote(name));
  };
  for (const Server& s : stack.Spec.Servers) {
    const std::vector<std::string> hostnames = s.Hostnames();
    bool missing = false;
    for (const auto& h : hostnames) missing = missing || !serverByName.contains(key(h));
    // What each server the entry creates costs a month; nothing when the catalogue lacks it.
    std::optional<int64_t> price;
    if (missing) {
      auto found = account::findPlan(c, ctx, s.Plan, account::Asker::Person);
      if (!found) return util::Wrapf(std::move(found).error(), "server {}", util::Quote(s.Name));
      if (!found->Name.empty()) {
        price = found->PriceCents;
      } else {
        MORV_TRY_ASSIGN(const client::Plan* listed, catalogue.ByID(found->ID));
        if (listed != nullptr) price = listed->PriceCents;
      }
      if (auto id = account::resolveSSHKey(c, ctx, s.SSHKey, account::Asker::Person); !id) {
        return util::Wrapf(std::move(id).error(), "server {}", util::Quote(s.Name));
      }
      MORV_TRY(known(s, "network", s.Network, fileNetworks, networkByName));
      MORV_TRY(known(s, "firewall", s.Firewall, fileFirewalls, groupByName));
    }
    if (!s.Network.empty()) usedNetworks.insert(key(s.Network));
    if (!s.Firewall.empty()) usedFirewalls.insert(key(s.Firewall));
    const std::string image = account::OrDefault(s.OS, account::kDefaultImage);
    for (const auto& h : hostnames) {
      std::string k = key(h);
      if (auto found = serverByName.find(k); found != serverByName.end()) {
        MORV_TRY_ASSIGN(std::optional<Drift> drift, driftOf(*found->second, s, image, catalogue));
        if (drift) plan.Drifts.push_back(*std::move(drift));
      } else {
        Change a = change(Verb::Create, Kind::Server, h);
        a.Detail = fmt::format("plan={} os={}", s.Plan, image);
        a.Payload = serverPayload{s, h};
        plan.Add(std::move(a));
        if (price) {
          plan.Cost.createdCents += *price;
          ++plan.Cost.created;
        } else {
          ++plan.Cost.unpriced;
        }
      }
      fileHostnames.insert(std::move(k));
    }
  }

  if (!prune) return plan;
  auto removal = [&](Kind kind, const std::string& name, const std::string& id) {
    Change a = change(Verb::Delete, kind, name);
    a.ID = id;
    plan.Add(std::move(a));
  };
  for (const client::VM& v : servers) {
    if (fileHostnames.contains(key(v.Hostname))) continue;
    removal(Kind::Server, v.Hostname, v.ID);
    // The account lists each server with its plan as the catalogue prices it.
    if (v.Plan.Name.empty()) {
      ++plan.Cost.deletedUnpriced;
    } else {
      plan.Cost.deletedCents += v.Plan.PriceCents;
      ++plan.Cost.deleted;
    }
  }
  for (const client::SecurityGroup& g : groups) {
    const std::string k = key(g.Name);
    if (!fileFirewalls.contains(k) && !usedFirewalls.contains(k)) {
      removal(Kind::Firewall, g.Name, g.ID);
    }
  }
  for (const client::Network& n : networks) {
    const std::string k = key(n.Name);
    if (!fileNetworks.contains(k) && !usedNetworks.contains(k)) {
      removal(Kind::Network, n.Name, n.ID);
    }
  }
  return plan;
}

}  // namespace morv::stack
