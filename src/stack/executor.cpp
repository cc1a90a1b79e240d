#include "stack/executor.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "account/defaults.hpp"
#include "account/lookup.hpp"
#include "account/names.hpp"
#include "client/endpoints.hpp"
#include "util/worker_pool.hpp"

namespace morv::stack {
namespace {

// How a change is told while it is under way ("creating network lab") and once it is done
// ("created network lab"); a rule done also shows what it allows.
std::string told(const Change& c, bool done) {
  if (c.Kind == Kind::Rule) {
    return done ? fmt::format("added rule to {}: {}", c.Name, c.Detail)
                : fmt::format("adding rule to {}", c.Name);
  }
  std::string_view verb = done ? "created" : "creating";
  if (c.Verb == Verb::Delete && c.Kind == Kind::Server) {
    verb = done ? "destroyed" : "destroying";
  } else if (c.Verb == Verb::Delete) {
    verb = done ? "deleted" : "deleting";
  }
  return fmt::format("{} {} {}", verb, Name(c.Kind), c.Name);
}

bool createsGroup(const Change& c) { return c.Verb == Verb::Create && c.Kind == Kind::Firewall; }

// A network or group that Order has met, by the name a server's lookup compares: the change
// that brought it first, and its last change so far.
struct Named {
  std::string Name;
  size_t first = 0;
  size_t last = 0;
};

class Run {
public:
  Run(const client::Client& c, const client::Context& ctx, const Changes& changes)
      : c_(c), ctx_(ctx), changes_(changes), createdGroups_(changes.Items.size()) {}

  // Change `i`: its request, then its line.
  util::Result<std::string> Do(size_t i) {
    const Change& a = changes_.Items[i];
    const bool create = a.Verb == Verb::Create;
    util::Status st = util::Error("the plan holds a change of no known kind");
    switch (a.Kind) {
    case Kind::Network:
      st = create ? createNetwork(a)
                  : changing([&] { return client::DeleteNetwork(c_, ctx_, a.ID); });
      break;
    case Kind::Firewall:
      st = create ? createFirewall(i)
                  : changing([&] { return client::DeleteSecurityGroup(c_, ctx_, a.ID); });
      break;
    case Kind::Rule: {
      MORV_TRY_ASSIGN(std::string groupID, ruleGroupID(i));
      st = addRule(a, groupID);
      break;
    }
    case Kind::Server:
      if (!create) {
        st = changing([&] { return client::DeleteServer(c_, ctx_, a.ID); });
      } else if (const auto* p = std::get_if<serverPayload>(&a.Payload)) {
        st = createServer(p->Server, p->Hostname);
      } else {
        st = util::Error("the plan holds no server to create");
      }
      break;
    }
    if (!st) return wrap(std::move(st).error(), a);
    return told(a, true);
  }

private:
  static util::Error wrap(util::Error err, const Change& a) {
    return util::Error::Wrap(Doing(a), std::move(err));
  }

  // The request that changes the account, unless the run was interrupted before it: then
  // nothing is sent, so that a change the user stopped is surely not made.
  template <class Send>
  auto changing(Send&& send) -> decltype(send()) {
    if (ctx_.Cancelled()) return util::Error(std::string(client::kContextCanceled));
    return send();
  }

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
    return changing([&] { return client::CreateServer(c_, ctx_, body); });
  }

  util::Status createNetwork(const Change& a) {
    const auto* entry = std::get_if<Network>(&a.Payload);
    client::CreateNetworkRequest body{entry ? entry->Name : a.Name, entry ? entry->Mode : ""};
    MORV_TRY(changing([&] { return client::CreateNetwork(c_, ctx_, body); }));
    return util::Ok();
  }

  util::Status createFirewall(size_t i) {
    const Change& a = changes_.Items[i];
    const auto* entry = std::get_if<Firewall>(&a.Payload);
    client::CreateSecurityGroupRequest body{entry ? entry->Name : a.Name,
                                            entry ? entry->Description : ""};
    MORV_TRY_ASSIGN(const client::SecurityGroup created,
                    changing([&] { return client::CreateSecurityGroup(c_, ctx_, body); }));
    std::lock_guard lock(groupsMu_);
    createdGroups_[i] = created.ID;
    return util::Ok();
  }

  // The group that receives rule `i`: the one known at planning time, else the one that its
  // own creation in this run returned, else (a rule the plan ties to neither) the one its name
  // finds. The lookup's error is the user's to read as it stands.
  util::Result<std::string> ruleGroupID(size_t i) {
    const Change& a = changes_.Items[i];
    if (!a.GroupID.empty()) return a.GroupID;
    if (a.GroupCreation) {
      const size_t creation = *a.GroupCreation;
      std::lock_guard lock(groupsMu_);
      if (creation >= i || !createsGroup(changes_.Items[creation]) ||
          createdGroups_[creation].empty()) {
        return wrap(util::Error("the plan holds a rule of a group it has not created"), a);
      }
      return createdGroups_[creation];
    }
    return account::resolveSecurityGroup(c_, ctx_, a.Name, account::Asker::Person);
  }

  util::Status addRule(const Change& a, const std::string& groupID) {
    const auto* body = std::get_if<client::AddRuleRequest>(&a.Payload);
    if (body == nullptr) return util::Error("the plan holds no rule to add");
    return changing([&] { return client::AddRule(c_, ctx_, groupID, *body); });
  }

  const client::Client& c_;
  const client::Context& ctx_;
  const Changes& changes_;
  // The id each group creation of this run returned, by the creation's index; empty for every
  // other change and for a creation not yet done. Changes of a parallel run reach it from
  // several workers.
  std::mutex groupsMu_;
  std::vector<std::string> createdGroups_;
};

// A parallel run's bookkeeping, all of it on the calling thread: which changes may start, which
// have ended, and what has been reported.
class Schedule {
public:
  explicit Schedule(const Changes& changes) : state_(changes.Items.size()) {
    const auto order = Order(changes);
    const size_t n = order.size();
    waiting_.assign(n, 0);
    dependents_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      for (size_t before : order[i].after) {
        ++waiting_[i];
        dependents_[before].push_back(i);
      }
      if (order[i].afterAllBelow > 0) {
        ++waiting_[i];
        behindPrefix_.emplace_back(order[i].afterAllBelow, i);
      }
      if (waiting_[i] == 0) ready_.push(i);
    }
    std::sort(behindPrefix_.begin(), behindPrefix_.end());
    outcomes_.resize(n);
    tallyOf_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const Change& c = changes.Items[i];
      auto it = std::find_if(tallies_.begin(), tallies_.end(),
                             [&c](const Tally& t) { return t.Verb == c.Verb && t.Kind == c.Kind; });
      if (it == tallies_.end()) it = tallies_.insert(it, Tally{c.Verb, c.Kind, 0, 0, 0});
      ++it->total;
      tallyOf_[i] = static_cast<size_t>(it - tallies_.begin());
    }
  }

  /// The next change that may start, earliest first, unless a failure stopped the run.
  std::optional<size_t> Next() {
    if (failed_ || ready_.empty()) return std::nullopt;
    const size_t i = ready_.top();
    ready_.pop();
    state_[i] = State::Running;
    ++inFlight_;
    ++tallies_[tallyOf_[i]].inFlight;
    return i;
  }

  void Ended(size_t i, util::Result<std::string> outcome) {
    --inFlight_;
    --tallies_[tallyOf_[i]].inFlight;
    ++tallies_[tallyOf_[i]].done;
    const bool ok = outcome.has_value();
    state_[i] = ok ? State::Done : State::Failed;
    outcomes_[i] = std::move(outcome);
    if (!ok) {
      failed_ = true;
      return;
    }
    for (size_t d : dependents_[i]) release(d);
    while (prefix_ < state_.size() && state_[prefix_] == State::Done) ++prefix_;
    while (released_ < behindPrefix_.size() && behindPrefix_[released_].first <= prefix_) {
      release(behindPrefix_[released_++].second);
    }
  }

  [[nodiscard]] size_t InFlight() const { return inFlight_; }

  /// Hands the outcomes that can be told, in plan order, to `each` with their change's index: those
  /// up to the first change that is still to end, or, at the `last` call, when nothing will start
  /// or end any more, all of them.
  template <class Each>
  void Report(Each&& each, bool last) {
    for (; reported_ < outcomes_.size(); ++reported_) {
      if (!outcomes_[reported_]) {
        if (!last) return;
        continue;  // never started
      }
      each(reported_, std::move(*outcomes_[reported_]));
      outcomes_[reported_].reset();
    }
  }

  /// The changes in flight, by verb and kind, in the order of their first change in the plan.
  [[nodiscard]] std::vector<Tally> Tallies() const {
    std::vector<Tally> busy;
    for (const Tally& t : tallies_) {
      if (t.inFlight > 0) busy.push_back(t);
    }
    return busy;
  }

private:
  enum class State { Waiting, Running, Done, Failed };

  void release(size_t i) {
    if (--waiting_[i] == 0) ready_.push(i);
  }

  std::vector<State> state_;
  std::vector<size_t> waiting_;  // unmet prerequisites
  std::vector<std::vector<size_t>> dependents_;
  // (afterAllBelow, change), sorted; those before released_ have been released.
  std::vector<std::pair<size_t, size_t>> behindPrefix_;
  size_t released_ = 0;
  size_t prefix_ = 0;  // changes [0, prefix_) are all done
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready_;
  std::vector<std::optional<util::Result<std::string>>> outcomes_;
  size_t reported_ = 0;
  size_t inFlight_ = 0;
  bool failed_ = false;
  std::vector<Tally> tallies_;   // one per verb and kind, in the order of their first change
  std::vector<size_t> tallyOf_;  // each change's entry in tallies_
};

}  // namespace

std::string Doing(const Change& change) { return told(change, false); }

std::vector<Prerequisites> Order(const Changes& changes) {
  const auto& items = changes.Items;
  std::vector<Prerequisites> order(items.size());
  // The network creations so far, and the groups whose creation or rules came so far, each
  // with its last change. A group is known by its identity: the index of its creation, the id
  // the planner found, or (a rule tied to neither) its exact name. Servers find theirs as their
  // lookups will, exact name first: `web` and `WEB` are two groups, and a server of `web`
  // never waits on `WEB` alone.
  std::vector<Named> networks;
  std::vector<Named> groups;
  std::unordered_map<size_t, size_t> groupOfCreation;
  std::unordered_map<std::string, size_t> groupOfID, groupOfName;
  const auto lastOfEach = [](const std::vector<Named>& known, const std::string& name,
                             std::vector<size_t>& after) {
    for (const Named* n : account::MatchName(known, name)) after.push_back(n->last);
  };
  // Where the deletions of the current kind began.
  std::optional<Kind> deleting;
  size_t deletionsFrom = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const Change& c = items[i];
    Prerequisites& p = order[i];
    if (c.Verb == Verb::Delete) {
      if (deleting != c.Kind) {
        deleting = c.Kind;
        deletionsFrom = i;
      }
      p.afterAllBelow = deletionsFrom;
      continue;
    }
    // A creation after a deletion is not something the planner makes; it waits for all before.
    if (deleting) {
      p.afterAllBelow = i;
      continue;
    }
    switch (c.Kind) {
    case Kind::Network:
      networks.push_back(Named{c.Name, i, i});
      break;
    case Kind::Firewall:
      groupOfCreation[i] = groups.size();
      groups.push_back(Named{c.Name, i, i});
      break;
    case Kind::Rule: {
      std::optional<size_t> group;
      if (c.GroupCreation && *c.GroupCreation < i && createsGroup(items[*c.GroupCreation])) {
        group = groupOfCreation.at(*c.GroupCreation);
      } else if (!c.GroupID.empty()) {
        if (auto it = groupOfID.find(c.GroupID); it != groupOfID.end()) group = it->second;
      } else if (auto it = groupOfName.find(c.Name); it != groupOfName.end()) {
        group = it->second;
      } else {
        // Found by its name when it runs: after the creations that name may find.
        std::vector<Named> created;
        for (const Named& g : groups) {
          if (createsGroup(items[g.first])) created.push_back(Named{g.Name, g.first, g.first});
        }
        for (const Named* g : account::MatchName(created, c.Name)) p.after.push_back(g->last);
      }
      if (group) {
        p.after.push_back(groups[*group].last);
        groups[*group].last = i;
      } else {
        if (!c.GroupID.empty()) {
          groupOfID[c.GroupID] = groups.size();
        } else {
          groupOfName[c.Name] = groups.size();
        }
        groups.push_back(Named{c.Name, i, i});
      }
      break;
    }
    case Kind::Server:
      if (const auto* s = std::get_if<serverPayload>(&c.Payload)) {
        if (!s->Server.Network.empty()) lastOfEach(networks, s->Server.Network, p.after);
        if (!s->Server.Firewall.empty()) lastOfEach(groups, s->Server.Firewall, p.after);
      }
      break;
    }
  }
  return order;
}

bool Interruption(const client::Context& ctx, const util::Error& err) {
  return ctx.Cancelled() && err.FindStatus() == 0;
}

bool MayHaveBeenMade(const util::Error& err) {
  for (const util::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (client::OutcomeUnknown(*e)) return true;
  }
  return false;
}

ParallelOutcome ExecuteParallel(const client::Client& c, const client::Context& ctx,
                                const Changes& changes, size_t parallel, const DoneFunc& done,
                                const TallyFunc& tally) {
  Run run(c, ctx, changes);
  Schedule schedule(changes);
  ParallelOutcome result;
  // Whether each change that failed was ended by the interruption, as its worker saw it.
  std::vector<char> interrupted(changes.Items.size(), 0);
  size_t doneCount = 0;

  // What the workers hand back; the pool is declared last so that its threads are joined before
  // anything they touch goes away.
  std::mutex mu;
  std::condition_variable ended;
  std::deque<std::pair<size_t, util::Result<std::string>>> endings;
  util::WorkerPool pool(std::max<size_t>(parallel, 1));

  const auto report = [&](bool last) {
    schedule.Report(
        [&](size_t i, util::Result<std::string> outcome) {
          if (outcome) {
            ++doneCount;
            if (done) done(changes.Items[i], *outcome);
          } else if (interrupted[i] != 0) {
            const bool made = MayHaveBeenMade(outcome.error());
            result.interrupted.push_back(UnderWay{i, made});
          } else {
            result.failures.push_back(std::move(outcome).error());
          }
        },
        last);
  };
  for (;;) {
    bool started = false;
    // Once interrupted, nothing new starts; what is under way ends as the transport gives up.
    while (schedule.InFlight() < parallel && !ctx.Cancelled()) {
      const std::optional<size_t> next = schedule.Next();
      if (!next) break;
      started = true;
      pool.Submit([&, i = *next] {
        util::Result<std::string> outcome = run.Do(i);
        const bool stopped = !outcome && Interruption(ctx, outcome.error());
        std::lock_guard lock(mu);
        if (stopped) interrupted[i] = 1;
        endings.emplace_back(i, std::move(outcome));
        ended.notify_one();
      });
    }
    if (started && tally) tally(schedule.Tallies());
    if (schedule.InFlight() == 0) break;
    std::deque<std::pair<size_t, util::Result<std::string>>> batch;
    {
      std::unique_lock lock(mu);
      ended.wait(lock, [&] { return !endings.empty(); });
      batch.swap(endings);
    }
    for (auto& [i, outcome] : batch) schedule.Ended(i, std::move(outcome));
    report(false);
    if (tally) tally(schedule.Tallies());
  }
  report(true);
  result.interruptedRun = ctx.Cancelled() && doneCount < changes.Items.size();
  return result;
}

util::Status Execute(const client::Client& c, const client::Context& ctx, const Changes& changes,
                     const StartFunc& start, const DoneFunc& done) {
  Run run(c, ctx, changes);
  const size_t total = changes.Items.size();
  for (size_t i = 0; i < total; ++i) {
    if (ctx.Cancelled()) return util::Error(std::string(client::kContextCanceled));
    const Change& a = changes.Items[i];
    if (start) start(a, i + 1, total);
    MORV_TRY_ASSIGN(const std::string line, run.Do(i));
    if (done) done(a, line);
  }
  return util::Ok();
}

}  // namespace morv::stack
