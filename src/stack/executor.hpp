#pragma once

// The executor: carries changes out in order, one request (after its lookups) per change.

#include <cstddef>
#include <functional>
#include <string>

#include "client/client.hpp"
#include "stack/changes.hpp"

namespace morv::stack {

/// Told as each change begins, before any of its requests: the change, its place in the run
/// counted from 1, and how many changes the run holds.
using StartFunc = std::function<void(const Change& change, size_t number, size_t total)>;

/// Told of each change once it is done, with its line for a person ("created network lab",
/// "added rule to web: allow tcp/22 from ::/0", "destroyed server old", ...).
using DoneFunc = std::function<void(const Change& change, const std::string& line)>;

/// What a change is doing while it runs, worded like its done line: "creating network lab",
/// "creating firewall web", "adding rule to web", "creating server node-2", "destroying server
/// old", "deleting firewall web", "deleting network lab". The name is the change's own, not
/// made safe for a terminal.
[[nodiscard]] std::string Doing(const Change& change);

/// Carries out `changes` in order and stops at the first failure; what was done stays done.
/// One change runs at a time, on the calling thread, which is also the one `start` and `done`
/// are called on: `start` before each change, `done` after each one that succeeded. Either may
/// be empty.
/// Servers are created with lookups made afresh, so networks and groups created earlier in the
/// run are found through the service's own lists; a rule goes to the group known at planning
/// time, else the one created earlier in this run, else the one its name finds. Errors name the
/// resource with the change's Doing: "creating network %s: …", "creating firewall %s: …",
/// "adding rule to %s: …", "creating server %s: …", "destroying server %s: …", "deleting
/// firewall %s: …", "deleting network %s: …"; a lookup's error stands as it is.
util::Status Execute(const client::Client& c, const client::Context& ctx, const Changes& changes,
                     const StartFunc& start, const DoneFunc& done);

}  // namespace morv::stack
