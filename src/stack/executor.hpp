#pragma once

// The executor: carries changes out in order, one request (after its lookups) per change, one
// change at a time or several at once where they do not depend on one another.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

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
/// be empty. Once `ctx` is cancelled no further change starts ("context canceled"), and no
/// change request goes out.
/// Servers are created with lookups made afresh, so networks and groups created earlier in the
/// run are found through the service's own lists. A rule goes to the group known at planning
/// time, else to the one its own creation in this run made (GroupCreation: never another group
/// whose name differs only in case), else to the one its name finds. Errors name the
/// resource with the change's Doing: "creating network %s: …", "creating firewall %s: …",
/// "adding rule to %s: …", "creating server %s: …", "destroying server %s: …", "deleting
/// firewall %s: …", "deleting network %s: …"; a lookup's error stands as it is.
util::Status Execute(const client::Client& c, const client::Context& ctx, const Changes& changes,
                     const StartFunc& start, const DoneFunc& done);

/// When a change may start, beyond its place in the plan.
struct Prerequisites {
  /// Changes that must be done first, by index in the plan.
  std::vector<size_t> after;
  /// Every change whose index is below this must be done first (0: none).
  size_t afterAllBelow = 0;
};

/// What each change of `changes` waits for when several run at once. Networks and firewall
/// groups come before the servers that join them; a group's creation before its rules, and each
/// rule after the one before it in the same group, so that a group receives its rules in the
/// file's order; a server also waits for every rule of its group, so that it never runs in a group
/// that is still being filled. A group is the one a rule's GroupCreation or GroupID names, never
/// one of another whose name differs only in case; a server's network and group are those its
/// lookup will find, exact name first, and a rule tied to no group waits for the creations its
/// name may find. Deletions wait for every change before them other than deletions
/// of their own kind: all creations first, then the servers, the groups and the networks, each
/// kind deleted only once the one before it is gone.
std::vector<Prerequisites> Order(const Changes& changes);

/// The changes of one verb and kind while a parallel run goes on.
struct Tally {
  stack::Verb Verb = Verb::Create;
  stack::Kind Kind = Kind::Network;
  size_t total = 0;     ///< in the plan
  size_t done = 0;      ///< done, failed included
  size_t inFlight = 0;  ///< started and not yet done
};

/// Told whenever a change starts or ends in a parallel run: a Tally for each verb and kind that
/// has changes in flight, in the order of their first change in the plan.
using TallyFunc = std::function<void(const std::vector<Tally>& inFlight)>;

/// A change that was under way when its run was interrupted and did not end done.
struct UnderWay {
  size_t index = 0;        ///< in the plan
  bool mayBeMade = false;  ///< its request may have reached the service (MayHaveBeenMade)
};

/// How a parallel run ended.
struct ParallelOutcome {
  /// The failures, in plan order, those of the interruption left out; none when every change
  /// that started is done.
  std::vector<util::Error> failures;
  /// Whether the context was cancelled (Ctrl-C) before every change was done: nothing new
  /// started after it.
  bool interruptedRun = false;
  /// The changes that the interruption stopped, in plan order.
  std::vector<UnderWay> interrupted;
};

/// Whether `err` of a change is the interruption's doing: `ctx` is cancelled and the service
/// did not answer the change with a failure status.
bool Interruption(const client::Context& ctx, const util::Error& err);

/// Whether a change that ended with `err` may have been made all the same: its request may
/// have reached the service, whose answer was lost (client::OutcomeUnknown, anywhere along the
/// chain of causes).
bool MayHaveBeenMade(const util::Error& err);

/// Carries out `changes` with up to `parallel` of them under way at once, each as soon as what it
/// waits for (Order) is done, earlier changes first; the requests of a change go out on a worker
/// thread, and nothing is ever sent twice. `done` learns of each change that succeeded in plan
/// order, whatever the order in which they end; `tally` of every start and end; both are called on
/// the calling thread. After the first failure, or once `ctx` is cancelled, no further change
/// starts: those under way are waited for and reported. The errors are those of Execute.
ParallelOutcome ExecuteParallel(const client::Client& c, const client::Context& ctx,
                                const Changes& changes, size_t parallel, const DoneFunc& done,
                                const TallyFunc& tally);

}  // namespace morv::stack
