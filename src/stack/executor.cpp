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
        if (auto st = createNetwork(a); !st) {
          return util::Wrapf(std::move(st).error(), "creating network {}", a.Name);
        }
        return fmt::format("created network {}", a.Name);
      }
      if (auto st = client::DeleteNetwork(c_, ctx_, a.ID); !st) {
        return util::Wrapf(std::move(st).error(), "deleting network {}", a.Name);
      }
      return fmt::format("deleted network {}", a.Name);
    case Kind::Firewall:
      if (create) {
        if (auto st = createFirewall(a); !st) {
          return util::Wrapf(std::move(st).error(), "creating firewall {}", a.Name);
        }
        return fmt::format("created firewall {}", a.Name);
      }
      if (auto st = client::DeleteSecurityGroup(c_, ctx_, a.ID); !st) {
        return util::Wrapf(std::move(st).error(), "deleting firewall {}", a.Name);
      }
      return fmt::format("deleted firewall {}", a.Name);
    case Kind::Rule: {
      MORV_TRY_ASSIGN(std::string groupID, ruleGroupID(a));
      if (auto st = addRule(a, groupID); !st) {
        return util::Wrapf(std::move(st).error(), "adding rule to {}", a.Name);
      }
      return fmt::format("added rule to {}: {}", a.Name, a.Detail);
    }
    case Kind::Server:
      if (create) {
        const auto* p = std::get_if<serverPayload>(&a.Payload);
        auto st = p ? createServer(p->Server, p->Hostname)
                    : util::Status(util::Error("the plan holds no server to create"));
        if (!st) return util::Wrapf(std::move(st).error(), "creating server {}", a.Name);
        return fmt::format("created server {}", a.Name);
      }
      if (auto st = client::DeleteServer(c_, ctx_, a.ID); !st) {
        return util::Wrapf(std::move(st).error(), "destroying server {}", a.Name);
      }
      return fmt::format("destroyed server {}", a.Name);
    }
    return util::Error("the plan holds a change of no known kind");
  }

private:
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

util::Status Execute(const client::Client& c, const client::Context& ctx, const Changes& changes,
                     const DoneFunc& done) {
  Run run(c, ctx);
  for (const Change& a : changes.Items) {
    MORV_TRY_ASSIGN(const std::string line, run.Do(a));
    if (done) done(a, line);
  }
  return util::Ok();
}

}  // namespace morv::stack
