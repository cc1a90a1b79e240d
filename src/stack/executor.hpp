#pragma once

// The executor: carries changes out in order, one request (after its lookups) per change.

#include <functional>
#include <string>

#include "client/client.hpp"
#include "stack/changes.hpp"

namespace morv::stack {

/// Told of each change once it is done, with its line for a person ("created network lab",
/// "added rule to web: allow tcp/22 from ::/0", "destroyed server old", ...).
using DoneFunc = std::function<void(const Change& change, const std::string& line)>;

/// Carries out `changes` in order and stops at the first failure; what was done stays done.
/// Servers are created with lookups made afresh, so networks and groups created earlier in the
/// run are found through the service's own lists; a rule goes to the group known at planning
/// time, else the one created earlier in this run, else the one its name finds. Errors name the
/// resource: "creating network %s: …", "creating firewall %s: …", "adding rule to %s: …",
/// "creating server %s: …", "destroying server %s: …", "deleting firewall %s: …",
/// "deleting network %s: …"; a lookup's error stands as it is.
util::Status Execute(const client::Client& c, const client::Context& ctx, const Changes& changes,
                     const DoneFunc& done);

}  // namespace morv::stack
