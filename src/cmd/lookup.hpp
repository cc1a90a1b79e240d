#pragma once

// Name-or-id lookups shared by the commands, the planner and the executor.

#include <string>
#include <string_view>

#include "client/client.hpp"
#include "util/error.hpp"

namespace morv::cmd {

/// True for a text of exactly 36 bytes holding exactly four "-" anywhere (a UUID's shape);
/// such a text is used as an id without a lookup.
bool looksLikeID(std::string_view s);

/// Each returns `nameOrID` unchanged when it looks like an id (nothing is sent); otherwise the
/// id of the one listed record that client::MatchName picks for it. Errors: the list request's,
/// "<kind> name %q is ambiguous: %q, %q; use the id" when it picks several (kind as in the
/// messages below), "no plan named %q (available: %s)", "no ssh key named %q (you have: %s)",
/// "you have no ssh keys — add one with `morv key add`", "no network named %q (you have: %s)",
/// "no firewall group named %q (you have: %s)".
util::Result<std::string> resolvePlan(const client::Client& c, std::string_view nameOrID);
util::Result<std::string> resolveSSHKey(const client::Client& c, std::string_view nameOrID);
util::Result<std::string> resolveNetwork(const client::Client& c, std::string_view nameOrID);
util::Result<std::string> resolveSecurityGroup(const client::Client& c, std::string_view nameOrID);

}  // namespace morv::cmd
