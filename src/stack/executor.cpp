#include "stack/executor.hpp"

#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "account/defaults.hpp"
#include "account/lookup.hpp"
#include "client/endpoints.hpp"
#include "util/unicode.hpp"

namespace morv::stack {
namespace {

// Group ids returned by the creations of this run, by lower-cased group name.
using CreatedGroups = std::unordered_map<std::string, std::string>;

class Run {
public:
  Run(const client::Client& c, const client::Context& ctx) : c_(c), ctx_(ctx) {}

  // One change: its request, then its line.
  util::Result<std::string> Do(const Change& a) {
    const bool create = a.Verb == Verb::Create;
    switch (a.Kind) {
    case Kind::Network:
      if (create) {
        if (auto st = createNetwork(a); !st) return wrap(std::move(st).error(), a);
        return fmt::format("created network {}", a.Name);
      }
      if (auto st = client::DeleteNetwork(c_, ctx_, a.ID); !st) {
        return wrap(std::move(st).error(), a);
      }
      return fmt::format("deleted network {}", a.Name);
    case Kind::Firewall:
      if (create) {
        if (auto st = createFirewall(a); !st) return wrap(std::move(st).error(), a);
        return fmt::format("created firewall {}", a.Name);
      }
      if (auto st = client::DeleteSecurityGroup(c_, ctx_, a.ID); !st) {
        return wrap(std::move(st).error(), a);
      }
      return fmt::format("deleted firewall {}", a.Name);
    case Kind::Rule: {
      MORV_TRY_ASSIGN(std::string groupID, ruleGroupID(a));
      if (auto st = addRule(a, groupID); !st) return wrap(std::move(st).error(), a);
      return fmt::format("added rule to {}: {}", a.Name, a.Detail);
    }
    case Kind::Server:
      if (create) {
        const auto* p = std::get_if<serverPayload>(&a.Payload);
        auto st = p ? createServer(p->Server, p->Hostname)
                    : util::Status(util::Error("the plan holds no server to create"));
        if (!st) return wrap(std::move(st).error(), a);
        return fmt::format("created server {}", a.Name);
      }
      if (auto st = client::DeleteServer(c_, ctx_, a.ID); !st) {
        return wrap(std::move(st).error(), a);
      }
      return fmt::format("destroyed server {}", a.Name);
    }
    return util::Error("the plan holds a change of no known kind");
  }

private:
  static util::Error wrap(util::Error err, const Change& a) {
    return util::Error::Wrap(Doing(a), std::move(err));
  }

  util::Status createServer(const Server& s, const std::string& hostname) {
    client::CreateVMRequest body;
    MORV_TRY_ASSIGN(body.PlanID, account::resolvePlan(c_, ctx_, s.Plan, account::Asker::Person));
    MORV_TRY_ASSIGN(body.SSHKeyID,
                    account::resolveSSHKey(c_, ctx_, s.SSHKey, account::Asker::Person));
    body.OS = account::OrDefault(s.OS, account::kDefaultImage);
    body.Hostname = hostname;
    if (!s.Network.empty()) {
      MORV_TRY_ASSIGN(body.NetworkID,
                      account::resolveNetwork(c_, ctx_, s.Network, account::Asker::Person));
    }
    if (!s.Firewall.empty()) {
      MORV_TRY_ASSIGN(body.SecurityGroupID,
                      account::resolveSecurityGroup(c_, ctx_, s.Firewall, account::Asker::Person));
    }
    body.AssignPublicIPv6 = s.PublicIPv6;
    return client::CreateServer(c_, ctx_, body);
  }

  util::Status createNetwork(const Change& a) {
    const auto* entry = std::get_if<Network>(&a.Payload);
    client::CreateNetworkRequest body{entry ? entry->Name : a.Name, entry ? entry->Mode : ""};
    MORV_TRY(client::CreateNetwork(c_, ctx_, body));
    return util::Ok();
  }

  util::Status createFirewall(const Change& a) {
    const auto* entry = std::get_if<Firewall>(&a.Payload);
    client::CreateSecurityGroupRequest body{entry ? entry->Name : a.Name,
                                            entry ? entry->Description : ""};
    MORV_TRY_ASSIGN(const client::SecurityGroup created,
                    client::CreateSecurityGroup(c_, ctx_, body));
    createdGroups_[util::ToLower(a.Name)] = created.ID;
    return util::Ok();
  }

  // The group that receives a rule: known at planning time, created earlier in this run, or
  // looked up by name. The lookup's error is the user's to read as it stands.
  util::Result<std::string> ruleGroupID(const Change& a) {
    if (!a.GroupID.empty()) return a.GroupID;
    if (auto it = createdGroups_.find(util::ToLower(a.Name));
        it != createdGroups_.end() && !it->second.empty()) {
      return it->second;
    }
    return account::resolveSecurityGroup(c_, ctx_, a.Name, account::Asker::Person);
  }

  util::Status addRule(const Change& a, const std::string& groupID) {
    const auto* body = std::get_if<client::AddRuleRequest>(&a.Payload);
    if (body == nullptr) return util::Error("the plan holds no rule to add");
    return client::AddRule(c_, ctx_, groupID, *body);
  }

  const client::Client& c_;
  const client::Context& ctx_;
  CreatedGroups createdGroups_;
};

}  // namespace

std::string Doing(const Change& change) {
  const bool create = change.Verb == Verb::Create;
  switch (change.Kind) {
  case Kind::Network:
    return fmt::format("{} network {}", create ? "creating" : "deleting", change.Name);
  case Kind::Firewall:
    return fmt::format("{} firewall {}", create ? "creating" : "deleting", change.Name);
  case Kind::Rule:
    return fmt::format("adding rule to {}", change.Name);
  case Kind::Server:
    return fmt::format("{} server {}", create ? "creating" : "destroying", change.Name);
  }
  return fmt::format("changing {}", change.Name);
}

util::Status Execute(const client::Client& c, const client::Context& ctx, const Changes& changes,
                     const StartFunc& start, const DoneFunc& done) {
  Run run(c, ctx);
  const size_t total = changes.Items.size();
  for (size_t i = 0; i < total; ++i) {
    const Change& a = changes.Items[i];
    if (start) start(a, i + 1, total);
    MORV_TRY_ASSIGN(const std::string line, run.Do(a));
    if (done) done(a, line);
  }
  return util::Ok();
}

}  // namespace morv::stack
