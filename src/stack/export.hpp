#pragma once

// An account written as a stack file: what `apply` of that file plans against the same account
// is nothing at all.

#include <string>
#include <string_view>
#include <vector>

#include "client/types.hpp"
#include "stack/file.hpp"

namespace morv::stack {

/// The account's records, in the order the service lists them.
struct AccountRecords {
  std::vector<client::Network> networks;
  std::vector<client::SecurityGroup> groups;
  std::vector<client::VM> servers;
  std::vector<client::SSHKey> keys;
};

/// What an exported stack names as the plan of a server whose plan the service does not report.
/// The planner never looks at the plan of a server that exists, so the file applies as it is;
/// only when the server has to be created again does the lookup of this plan fail.
inline constexpr std::string_view kPlanPlaceholder = "<plan not reported by the service>";

/// The account as a stack, and what the stack could not say.
struct Exported {
  stack::Stack Stack;
  /// The name of the account's only key, written as every server's sshKey; empty when the
  /// account holds none or several and kKeyPlaceholder stands in for it.
  std::string Key;
  size_t Keys = 0;  ///< how many keys the account holds
  /// The records that `apply --prune` of the stack deletes, because no stack entry can name
  /// them (a blank name): one line each for a person ("server \"\\u00a0\" (id v-3): its
  /// hostname is blank").
  std::vector<std::string> Pruned;
  /// The names written once for several records of the account, one line each; the entry keeps
  /// every one of them from pruning.
  std::vector<std::string> Merged;
  /// How many names of Merged are firewall groups of one name that the planner cannot tell
  /// apart: their entries name no rules, so the rules of those groups are not in the stack.
  size_t AmbiguousGroups = 0;
  /// The rules left out, one line each for a person, in the order they were met. Applying the
  /// stack never removes a rule, so these stay as they are.
  std::vector<std::string> LeftOut;
  /// Whether some text was not UTF-8 and is written with U+FFFD in place of each byte that does
  /// not decode (names then still match the same records, as the planner compares them).
  bool Replaced = false;
};

/// Networks with their mode, firewall groups with their description and rules, servers by
/// hostname with plan, image and key; every record of the account is named, except those whose
/// name is blank (Pruned). A server's network and group are not reported by the service and are
/// left out; a server whose plan is not reported gets kPlanPlaceholder. Names the planner takes
/// for one record (networks and servers alike under lower-casing, groups of one name exactly)
/// are written once and listed in Merged; such a group's entry names no rules. Rules no stack rule
/// stands for (an action other than allow or drop, an unknown protocol, ports outside 1 to 65535 or
/// given with "all", a blank direction or source) are left out and named in LeftOut.
Exported Export(const AccountRecords& account, std::string_view name);

/// The stack file: comments that say where it came from, how servers' keys were chosen, what
/// `apply --prune` of it would delete and what was merged or left out, then the document. Every
/// text is written so that YAML reads it back as the same text (quoted where a plain scalar would
/// be misread, with escapes for what is hard to see).
std::string ExportYAML(const Exported& exported);

/// The same document as JSON, with the stack file's keys ("apiVersion", "spec", ...) and the
/// same values left out, so that `apply -f` reads it back; indented by two blanks per level.
std::string ExportJSON(const Exported& exported);

}  // namespace morv::stack
