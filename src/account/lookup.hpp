#pragma once

// Name-or-id lookups, one per kind of record, shared by the commands, the planner, the executor
// and the agent server: a name reaches the same record, or none, through any of them.

#include <string>
#include <string_view>

#include "client/client.hpp"
#include "client/types.hpp"
#include "util/error.hpp"

namespace morv::account {

/// True for a text of exactly 36 bytes holding exactly four "-" anywhere (a UUID's shape);
/// such a text is used as an id without a lookup.
bool looksLikeID(std::string_view s);

/// Who asks, which decides what the argument may be and how a failure reads.
enum class Asker {
  /// A person at a command line: an id-shaped argument is used as it is (nothing is sent); a
  /// name several records share is refused with "use the id".
  Person,
  /// An agent, which names records only: every argument is looked up as a name, and a failure
  /// says how to spell the name (or that the account holds it twice), listing what is
  /// "available".
  Agent,
};

/// Each returns the id of the one listed record that MatchName picks for `nameOrID` (or, for a
/// person, the argument itself when it looks like an id). Errors: the list request's,
/// "<kind> name %q is ambiguous: %q, %q; <advice>" when it picks several (kind as in the
/// messages below), "no plan named %q (available: %s)", "no ssh key named %q (you have: %s)",
/// "you have no ssh keys — add one with `morv key add`", "no network named %q (you have: %s)",
/// "no firewall group named %q (you have: %s)", "no server named %q (you have: %s)" (servers go
/// by hostname, the first 20 listed, then ", … and <n> more"), "you have no servers — create one
/// with `morv vm create`"; for an agent every list is "available" and an empty one is listed as
/// such.
util::Result<std::string> resolvePlan(const client::Client& c, const client::Context& ctx,
                                      std::string_view nameOrID, Asker who);
util::Result<std::string> resolveSSHKey(const client::Client& c, const client::Context& ctx,
                                        std::string_view nameOrID, Asker who);
util::Result<std::string> resolveNetwork(const client::Client& c, const client::Context& ctx,
                                         std::string_view nameOrID, Asker who);
util::Result<std::string> resolveSecurityGroup(const client::Client& c, const client::Context& ctx,
                                               std::string_view nameOrID, Asker who);
util::Result<std::string> resolveServer(const client::Client& c, const client::Context& ctx,
                                        std::string_view hostnameOrID, Asker who);

/// The plan a person named, as resolvePlan finds it; for an id-shaped argument nothing is sent
/// and only the ID of the result is set.
util::Result<client::Plan> findPlan(const client::Client& c, const client::Context& ctx,
                                    std::string_view nameOrID);

/// The server a person named, as resolveServer finds it; for an id-shaped argument nothing is
/// sent and only the ID of the result is set.
util::Result<client::VM> findServer(const client::Client& c, const client::Context& ctx,
                                    std::string_view hostnameOrID);

}  // namespace morv::account
