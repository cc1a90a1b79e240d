#pragma once

// Name-or-id lookups, one per kind of record, shared by the commands, the planner, the executor
// and the agent server: a name reaches the same record, or none, through any of them.

#include <string>
#include <string_view>
#include <utility>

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

/// The lookup of one kind of record: plans, SSH keys and networks by name, firewall groups by
/// name, servers by hostname. Instantiated for exactly the kinds named below.
template <class Record>
struct Lookup {
  /// The one listed record that MatchName picks for `nameOrID`; for a person's id-shaped argument
  /// nothing is sent and only the ID of the result is set. Errors: the list request's,
  /// "<kind> name %q is ambiguous: %q, %q; <advice>" when it picks several (kind as in the
  /// messages below), "no plan named %q (available: %s)", "no ssh key named %q (you have: %s)",
  /// "you have no ssh keys — add one with `morv key add`", "no network named %q (you have: %s)",
  /// "no firewall group named %q (you have: %s)", "no server named %q (you have: %s)" (the
  /// first 20 hostnames listed, then ", … and <n> more"), "you have no servers — create one with
  /// `morv vm create`"; for an agent every list is "available" and an empty one is listed as such.
  static util::Result<Record> Find(const client::Client& c, const client::Context& ctx,
                                   std::string_view nameOrID, Asker who);

  /// The ID of what Find finds.
  static util::Result<std::string> Resolve(const client::Client& c, const client::Context& ctx,
                                           std::string_view nameOrID, Asker who) {
    MORV_TRY_ASSIGN(Record r, Find(c, ctx, nameOrID, who));
    return std::move(r.ID);
  }
};

extern template struct Lookup<client::Plan>;
extern template struct Lookup<client::SSHKey>;
extern template struct Lookup<client::Network>;
extern template struct Lookup<client::SecurityGroup>;
extern template struct Lookup<client::VM>;

inline constexpr auto& resolvePlan = Lookup<client::Plan>::Resolve;
inline constexpr auto& resolveSSHKey = Lookup<client::SSHKey>::Resolve;
inline constexpr auto& resolveNetwork = Lookup<client::Network>::Resolve;
inline constexpr auto& resolveSecurityGroup = Lookup<client::SecurityGroup>::Resolve;
inline constexpr auto& resolveServer = Lookup<client::VM>::Resolve;
inline constexpr auto& findPlan = Lookup<client::Plan>::Find;
inline constexpr auto& findServer = Lookup<client::VM>::Find;

}  // namespace morv::account
