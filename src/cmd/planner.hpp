#pragma once

// The planner: compares a validated stack with the account and lists the changes, by name and
// additively (pruning only on request). It reads the account and changes nothing.

#include <string>
#include <string_view>
#include <tuple>

#include "client/client.hpp"
#include "client/types.hpp"
#include "spec/plan.hpp"
#include "spec/stack.hpp"

namespace morv::cmd {

/// The payload of a server creation: the whole stack entry and the one hostname it creates.
struct serverPayload {
  spec::Server Server;
  std::string Hostname;

  static constexpr std::string_view kName = "serverPayload";
  static constexpr auto kFields =
      std::make_tuple(util::wire::Field("Server", &serverPayload::Server),
                      util::wire::Field("Hostname", &serverPayload::Hostname));
};

/// What the planner reads of the account: three lists and two name lookups.
class AccountReader {
public:
  virtual ~AccountReader() = default;
  virtual util::Result<client::List<client::Network>> Networks() const = 0;
  virtual util::Result<client::List<client::SecurityGroup>> SecurityGroups() const = 0;
  virtual util::Result<client::List<client::VM>> Servers() const = 0;
  /// As resolvePlan and resolveSSHKey: an id, or the lookup's error.
  virtual util::Result<std::string> ResolvePlan(std::string_view nameOrID) const = 0;
  virtual util::Result<std::string> ResolveSSHKey(std::string_view nameOrID) const = 0;
};

/// The account behind a client: GET networks/, security-groups/ and vm/list, and the lookups of
/// lookup.hpp, with errors passed on unchanged.
class ClientAccount final : public AccountReader {
public:
  explicit ClientAccount(const client::Client& c) : c_(c) {}
  util::Result<client::List<client::Network>> Networks() const override;
  util::Result<client::List<client::SecurityGroup>> SecurityGroups() const override;
  util::Result<client::List<client::VM>> Servers() const override;
  util::Result<std::string> ResolvePlan(std::string_view nameOrID) const override;
  util::Result<std::string> ResolveSSHKey(std::string_view nameOrID) const override;

private:
  const client::Client& c_;
};

/// A stack rule as the service's rule body, and its text ("allow tcp/22 from ::/0").
struct PlannedRule {
  client::AddRuleRequest Request;
  std::string Text;
};

/// The rule body of a stack rule: Deny when set, else Allow, parsed as a port specification;
/// direction "inbound" and source "::/0" when blank; action "drop" for Deny, else "allow".
/// Errors: parsePortSpec's, unchanged.
util::Result<PlannedRule> ruleRequest(const spec::Rule& rule);

/// Whether `group` lists a rule equal to `r`: direction, protocol, CIDR (as text) and action
/// equal under simple case folding, ports equal; descriptions are not compared.
bool hasRule(const client::SecurityGroup& group, const client::AddRuleRequest& r);

/// The plan that makes the account match `stack`: network creations, then per firewall its
/// creation and all its rules or only the rules an existing group lacks, then server creations,
/// then (with `prune`) deletions of servers, groups and networks the file does not name.
/// Names match under Unicode lower-casing. The lists are read in the order networks, groups,
/// servers; plan and key are looked up only for entries with a missing hostname. Errors: a list
/// request's, unchanged; "firewall %s: <port specification error>"; "server %q: <lookup error>";
/// "server %q references network %q, which does not exist and is not defined in this file";
/// "server %q references firewall %q, which does not exist and is not defined in this file".
util::Result<spec::Plan> buildPlan(const AccountReader& account, const spec::Stack& stack,
                                   bool prune);
util::Result<spec::Plan> buildPlan(const client::Client& c, const spec::Stack& stack, bool prune);

}  // namespace morv::cmd
