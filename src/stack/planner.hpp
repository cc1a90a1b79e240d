#pragma once

// The planner: compares a validated stack with the account and lists the changes, by name and
// additively (pruning only on request). It reads the account and changes nothing.

#include <string>
#include <string_view>
#include <tuple>

#include "client/client.hpp"
#include "client/types.hpp"
#include "stack/changes.hpp"
#include "stack/file.hpp"

namespace morv::stack {

/// A stack rule as the service's rule body, and its text ("allow tcp/22 from ::/0").
struct PlannedRule {
  client::AddRuleRequest Request;
  std::string Text;
};

/// The rule body of a stack rule: Deny when set, else Allow, parsed as a port specification;
/// direction "inbound" and source "::/0" when blank; action "drop" for Deny, else "allow".
/// Errors: parsePortSpec's, unchanged.
util::Result<PlannedRule> ruleRequest(const Rule& rule);

/// Whether `group` lists a rule equal to `r`: direction, protocol, CIDR (as text) and action
/// equal under simple case folding, ports equal; descriptions are not compared.
bool hasRule(const client::SecurityGroup& group, const client::AddRuleRequest& r);

/// The changes that make the account match `stack`: network creations, then per firewall its
/// creation and all its rules or only the rules an existing group lacks, then server creations,
/// then (with `prune`) deletions of servers, groups and networks the file does not name.
/// Names match under Unicode lower-casing. The lists are read in the order networks, groups,
/// servers; plan and key are looked up (as a person's lookups) only for entries with a missing
/// hostname, and the catalogue is read once more only when a plan given by id must be priced or
/// named. Beside the changes: Drifts, the servers the file names that exist with another plan
/// or image (left as they are), and Cost, the monthly price of the servers created (the
/// catalogue's) and deleted (the plan the account lists them with). Errors: a list
/// request's, unchanged; "firewall %s: <port specification error>"; "server %q: <lookup error>";
/// "server %q references network %q, which does not exist and is not defined in this file";
/// "server %q references firewall %q, which does not exist and is not defined in this file".
util::Result<Changes> buildPlan(const client::Client& c, const client::Context& ctx,
                                const Stack& stack, bool prune);

}  // namespace morv::stack
