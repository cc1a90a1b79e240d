// The executor's wording and what it tells its caller, against a fake transport.
#include "stack/executor.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_transport.hpp"

namespace morv::stack {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Change change(Verb verb, Kind kind, std::string name, std::string id = "") {
  Change c;
  c.Verb = verb;
  c.Kind = kind;
  c.Name = std::move(name);
  c.ID = std::move(id);
  return c;
}

TEST(Doing, EveryVerbAndKind) {
  struct Case {
    Change change;
    std::string want;
  };
  Change rule = change(Verb::Create, Kind::Rule, "web");
  rule.Detail = "allow tcp/22 from ::/0";
  const Case cases[] = {
      {change(Verb::Create, Kind::Network, "lab"), "creating network lab"},
      {change(Verb::Delete, Kind::Network, "lab"), "deleting network lab"},
      {change(Verb::Create, Kind::Firewall, "web"), "creating firewall web"},
      {change(Verb::Delete, Kind::Firewall, "web"), "deleting firewall web"},
      {rule, "adding rule to web"},
      {change(Verb::Create, Kind::Server, "node-2"), "creating server node-2"},
      {change(Verb::Delete, Kind::Server, "old"), "destroying server old"},
      {change(Verb::Create, Kind::Server, "a\x1b[2Kb"), "creating server a\x1b[2Kb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Doing(c.change), c.want);
  }
}

TEST(Execute, TellsOfEachChangeBeforeItsRequestAndStopsAtTheFirstFailure) {
  auto transport = std::make_shared<test::FakeTransport>();
  transport->On("POST", "networks/create", 200, R"({"id":"n-a","name":"a"})");
  transport->On("DELETE", "security-groups/g-1", 200, "{}");
  // DELETE networks/n-1 has no route: the fake answers 404 "no such route".
  const client::Client c = client::New(test::FakeTransport::kEndpoint, "token", transport);

  Changes changes;
  changes.Add(change(Verb::Create, Kind::Network, "a"));
  changes.Add(change(Verb::Delete, Kind::Firewall, "stale", "g-1"));
  changes.Add(change(Verb::Delete, Kind::Network, "attic", "n-1"));
  changes.Add(change(Verb::Delete, Kind::Server, "old", "v-1"));

  // Each event with the number of requests sent by then.
  std::vector<std::string> events;
  const util::Status st = Execute(
      c, client::Context::Background(), changes,
      [&](const Change& a, size_t number, size_t total) {
        events.push_back(fmt::format("start {}/{} {} after {}", number, total, Doing(a),
                                     transport->Requests().size()));
      },
      [&](const Change& a, const std::string& line) {
        events.push_back(
            fmt::format("done {} {} after {}", a.Name, line, transport->Requests().size()));
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "deleting network attic: no such route");
  EXPECT_THAT(events, ElementsAre("start 1/4 creating network a after 0",
                                  "done a created network a after 1",
                                  "start 2/4 deleting firewall stale after 1",
                                  "done stale deleted firewall stale after 2",
                                  "start 3/4 deleting network attic after 2"));
  EXPECT_EQ(transport->Requests().size(), 3u);

  // Neither callback is required.
  changes.Items.resize(2);
  EXPECT_TRUE(Execute(c, client::Context::Background(), changes, nullptr, nullptr));
  EXPECT_EQ(transport->Requests().size(), 5u);
}

// A server creation as the planner makes it; plan and key are ids, so nothing is looked up.
Change server(std::string hostname, std::string network = "", std::string firewall = "") {
  Change c = change(Verb::Create, Kind::Server, hostname);
  Server s;
  s.Name = hostname;
  s.Plan = "0b6f2c1e-5d3a-4c8e-9f1a-2e7d4b9c0a11";
  s.SSHKey = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
  s.Network = std::move(network);
  s.Firewall = std::move(firewall);
  c.Payload = serverPayload{s, std::move(hostname)};
  return c;
}

std::string describe(const Prerequisites& p) {
  std::string out;
  for (size_t a : p.after) out += fmt::format("{}{}", out.empty() ? "" : " ", a);
  if (p.afterAllBelow > 0) out += fmt::format("{}all<{}", out.empty() ? "" : " ", p.afterAllBelow);
  return out;
}

// Each change of `plan`, in that order, waits for what its text says (as `describe` writes it).
void expectOrder(const std::vector<std::pair<Change, std::string>>& plan) {
  Changes changes;
  for (const auto& [c, want] : plan) changes.Add(c);
  const std::vector<Prerequisites> order = Order(changes);
  ASSERT_EQ(order.size(), plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE(plan[i].first.String());
    EXPECT_EQ(describe(order[i]), plan[i].second);
  }
}

// A rule of the group that change `creation` creates, or (none) of a group found by name.
Change rule(std::string group, std::optional<size_t> creation, int64_t port,
            std::string cidr = "::/0") {
  Change c = change(Verb::Create, Kind::Rule, std::move(group));
  c.GroupCreation = creation;
  c.Payload = client::AddRuleRequest{"inbound", "tcp", port, port, std::move(cidr), "allow", ""};
  return c;
}

TEST(Order, WhatEachChangeWaitsFor) {
  Change existing = change(Verb::Create, Kind::Rule, "h");
  existing.GroupID = "g-h";
  const std::vector<std::pair<Change, std::string>> plan = {
      {change(Verb::Create, Kind::Network, "a"), ""},
      {change(Verb::Create, Kind::Network, "b"), ""},
      {change(Verb::Create, Kind::Firewall, "g"), ""},
      // A group's rules, one after the other, after the group.
      {rule("g", 2, 22), "2"},
      {rule("g", 2, 80), "3"},
      // A rule of a group that exists waits for nothing; the next one of that group for it.
      {existing, ""},
      {existing, "5"},
      // Servers: the network they join and the last change of their group, found as their
      // lookups find them (a network that differs in case only is still theirs).
      {server("s1", "A", "g"), "0 4"},
      {server("s2", "b"), "1"},
      {server("s3", "", "h"), "6"},
      // Neither defined in this plan (the account has them): nothing to wait for.
      {server("s4", "elsewhere", "other"), ""},
      // Deletions: all creations first, then each kind after the one before.
      {change(Verb::Delete, Kind::Server, "x", "v-x"), "all<11"},
      {change(Verb::Delete, Kind::Server, "y", "v-y"), "all<11"},
      {change(Verb::Delete, Kind::Firewall, "z", "g-z"), "all<13"},
      {change(Verb::Delete, Kind::Network, "w", "n-w"), "all<14"},
      {change(Verb::Delete, Kind::Network, "v", "n-v"), "all<14"},
  };
  expectOrder(plan);
}

// Groups, and networks, whose names differ only in case are apart: a rule follows its own
// group's creation and rules, and a server waits for the one its lookup will find (exact name
// first; every one that differs in case when none is exact, which the lookup then refuses).
TEST(Order, NamesThatDifferOnlyInCaseAreTwoGroups) {
  const std::vector<std::pair<Change, std::string>> plan = {
      {change(Verb::Create, Kind::Network, "lab"), ""},
      {change(Verb::Create, Kind::Network, "LAB"), ""},
      {change(Verb::Create, Kind::Firewall, "web"), ""},
      {rule("web", 2, 5432, "2001:db8::/32"), "2"},
      {change(Verb::Create, Kind::Firewall, "WEB"), ""},
      {rule("WEB", 4, 443), "4"},
      {rule("WEB", 4, 80), "5"},
      {change(Verb::Create, Kind::Firewall, "\u212A"), ""},
      {rule("\u212A", 7, 110), "7"},
      {server("s-web", "lab", "web"), "0 3"},
      {server("s-WEB", "LAB", "WEB"), "1 6"},
      {server("s-Web", "Lab", "Web"), "0 1 3 6"},
      {server("s-k", "", "k"), "8"},
      // A rule tied to no creation is found by name when it runs: after what its name finds.
      {rule("WEB", std::nullopt, 22), "4"},
  };
  expectOrder(plan);
}

// The fake transport, with requests that take their time: a creation whose body names a key of
// `delays` is answered that long after it was sent; one that names a key of `failures` fails.
class SlowTransport final : public client::Transport {
public:
  std::map<std::string, int> delays;  // milliseconds
  std::map<std::string, std::string> failures;
  std::map<std::string, std::string> answers;  // answered 201 with this body

  tl::expected<client::HttpResponse, client::TransportError>
  Send(const client::Context& ctx, const client::HttpRequest& req) override {
    const std::string body = req.body != nullptr && req.body->has_value() ? **req.body : "";
    for (const auto& [name, ms] : delays) {
      if (body.find('"' + name + '"') != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
    }
    auto r = fake.Send(ctx, req);
    std::lock_guard lock(mu_);
    for (const auto& [name, answer] : answers) {
      if (body.find('"' + name + '"') != std::string::npos) {
        r->status = 201;
        r->body.Assign(answer);
      }
    }
    for (const auto& [name, message] : failures) {
      if (body.find('"' + name + '"') != std::string::npos) {
        r->status = 500;
        r->body.Assign(R"({"error":")" + message + R"("})");
      }
    }
    if (r->status < 400) ended_.push_back(body);
    return r;
  }

  // The bodies of the requests that succeeded, in the order they ended.
  std::vector<std::string> Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  test::FakeTransport fake;

private:
  std::mutex mu_;
  std::vector<std::string> ended_;
};

struct Outcome {
  std::vector<std::string> lines;
  std::vector<std::string> failures;
  size_t mostInFlight = 0;
};

Outcome runParallel(const std::shared_ptr<SlowTransport>& transport, const Changes& changes,
                    size_t parallel) {
  const client::Client c = client::New(test::FakeTransport::kEndpoint, "token", transport);
  Outcome run;
  const std::thread::id caller = std::this_thread::get_id();
  const ParallelOutcome outcome = ExecuteParallel(
      c, client::Context::Background(), changes, parallel,
      [&](const Change&, const std::string& line) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        run.lines.push_back(line);
      },
      [&](const std::vector<Tally>& inFlight) {
        size_t n = 0;
        for (const Tally& t : inFlight) n += t.inFlight;
        run.mostInFlight = std::max(run.mostInFlight, n);
      });
  for (const auto& f : outcome.failures) run.failures.push_back(f.Message());
  EXPECT_FALSE(outcome.interruptedRun);
  return run;
}

TEST(ExecuteParallel, TellsInPlanOrderWhateverEndsFirst) {
  auto transport = std::make_shared<SlowTransport>();
  transport->fake.On("POST", "vm/create", 201, "{}");
  // The first server ends last, the last one first.
  transport->delays = {{"n-1", 450}, {"n-2", 300}, {"n-3", 150}};
  Changes changes;
  for (const char* h : {"n-1", "n-2", "n-3", "n-4"}) changes.Add(server(h));
  const Outcome run = runParallel(transport, changes, 4);
  EXPECT_THAT(run.failures, IsEmpty());
  EXPECT_THAT(run.lines, ElementsAre("created server n-1", "created server n-2",
                                     "created server n-3", "created server n-4"));
  const std::vector<std::string> ended = transport->Ended();
  ASSERT_EQ(ended.size(), 4u);
  EXPECT_THAT(ended.front(), ::testing::HasSubstr("n-4"));
  EXPECT_EQ(run.mostInFlight, 4u);
}

TEST(ExecuteParallel, NeverMoreThanAskedAndDependentsWait) {
  auto transport = std::make_shared<SlowTransport>();
  transport->fake.On("POST", "networks/create", 200, R"({"id":"n-lab","name":"lab"})");
  transport->fake.On("POST", "vm/create", 201, "{}");
  transport->fake.On("GET", "networks/", 200, R"([{"id":"n-lab","name":"lab"}])");
  transport->delays = {{"lab", 150}};
  Changes changes;
  changes.Add(change(Verb::Create, Kind::Network, "lab"));
  for (int i = 1; i <= 6; ++i) changes.Add(server(fmt::format("s-{}", i), "lab"));
  const Outcome run = runParallel(transport, changes, 3);
  EXPECT_THAT(run.failures, IsEmpty());
  EXPECT_EQ(run.lines.size(), 7u);
  EXPECT_EQ(run.mostInFlight, 3u);
  // The network's creation is the first request to end: no server started before it.
  const std::vector<std::string> requests = transport->fake.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), R"(POST networks/create {"name":"lab"})");
}

TEST(ExecuteParallel, AFailureStartsNothingNewAndEveryOneIsTold) {
  auto transport = std::make_shared<SlowTransport>();
  transport->fake.On("POST", "vm/create", 201, "{}");
  Changes changes;
  for (const char* h : {"s-1", "s-2", "s-3", "s-4", "s-5"}) changes.Add(server(h));

  // s-2 fails at once while s-1 and s-3 are under way: they end and are told; s-4 and s-5
  // never start.
  transport->delays = {{"s-1", 400}, {"s-3", 250}};
  transport->failures = {{"s-2", "quota exceeded"}};
  Outcome run = runParallel(transport, changes, 3);
  EXPECT_THAT(run.lines, ElementsAre("created server s-1", "created server s-3"));
  EXPECT_THAT(run.failures, ElementsAre("creating server s-2: quota exceeded"));
  EXPECT_EQ(transport->fake.Requests().size(), 3u);

  // Two failures, the later one first: both are told, in plan order.
  transport->fake.ClearRequests();
  transport->delays = {{"s-1", 150}};
  transport->failures = {{"s-1", "slow failure"}, {"s-2", "quick failure"}};
  run = runParallel(transport, changes, 2);
  EXPECT_THAT(run.lines, IsEmpty());
  EXPECT_THAT(run.failures, ElementsAre("creating server s-1: slow failure",
                                        "creating server s-2: quick failure"));
  EXPECT_EQ(transport->fake.Requests().size(), 2u);
}

// Each rule goes to the id that its own group's creation returned, never to a group whose name
// differs only in case, whichever creation ends last: one change at a time, or several at once.
TEST(Execute, ARuleGoesToTheGroupItsOwnCreationMade) {
  Changes changes;
  changes.Add(change(Verb::Create, Kind::Firewall, "web"));
  changes.Add(change(Verb::Create, Kind::Firewall, "WEB"));
  changes.Add(rule("web", 0, 5432, "2001:db8::/32"));
  changes.Add(rule("web", 0, 5433, "2001:db8:1::/48"));
  changes.Add(rule("WEB", 1, 443));
  // Under way at once: web ends first, WEB while web's first rule is still under way.
  auto transport = std::make_shared<SlowTransport>();
  transport->answers = {{"web", R"({"id":"g-web","name":"web"})"},
                        {"WEB", R"({"id":"g-WEB","name":"WEB"})"}};
  transport->fake.On("POST", "security-groups/g-web/rules", 201, "{}");
  transport->fake.On("POST", "security-groups/g-WEB/rules", 201, "{}");
  transport->delays = {{"WEB", 100}, {"2001:db8::/32", 250}};
  const client::Client c = client::New(test::FakeTransport::kEndpoint, "token", transport);

  // "<group id> <port>" of each rule added.
  const auto added = [&transport] {
    std::vector<std::string> out;
    for (const std::string& r : transport->fake.Requests()) {
      const std::string prefix = "POST security-groups/g-";
      const size_t port = r.find(R"("from_port":)");
      if (r.rfind(prefix, 0) != 0 || port == std::string::npos) continue;
      out.push_back(r.substr(prefix.size() - 2, r.find('/', prefix.size()) - prefix.size() + 2) +
                    " " + r.substr(port + 12, r.find(',', port) - port - 12));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> want = {"g-WEB 443", "g-web 5432", "g-web 5433"};

  ASSERT_TRUE(Execute(c, client::Context::Background(), changes, nullptr, nullptr));
  EXPECT_EQ(added(), want);

  transport->fake.ClearRequests();
  const Outcome run = runParallel(transport, changes, 4);
  EXPECT_THAT(run.failures, IsEmpty());
  EXPECT_EQ(added(), want);
}

// A transport whose creations of servers named in `hang` wait until the run is cancelled, as a
// request does whose answer has not come: then they fail as the real one does, with the outcome
// unknown once the request went out. A lookup of ssh keys hangs in the same way, before anything
// was sent for its change.
class HangingTransport final : public client::Transport {
public:
  std::vector<std::string> hang;
  test::FakeTransport fake;

  tl::expected<client::HttpResponse, client::TransportError>
  Send(const client::Context& ctx, const client::HttpRequest& req) override {
    const std::string body = req.body != nullptr && req.body->has_value() ? **req.body : "";
    const bool keys = std::string_view(req.url).ends_with("/ssh-keys/");
    const bool hangs = keys || std::any_of(hang.begin(), hang.end(), [&](const std::string& h) {
                         return body.find('"' + h + '"') != std::string::npos;
                       });
    if (!hangs) {
      auto r = fake.Send(ctx, req);
      std::lock_guard lock(mu_);
      ++passed_;
      changed_.notify_all();
      return r;
    }
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return cancelled_; });
    }
    client::TransportError e{util::Error(std::string(client::kContextCanceled))};
    e.outcomeUnknown = !keys;
    e.method = req.method;
    e.url = req.url;
    return tl::unexpected(std::move(e));
  }

  // Waits until `n` requests hang and `answered` others were answered, then cancels `ctx` and
  // lets the hanging ones end.
  void CancelOnceWaiting(size_t n, size_t answered, const client::Context& ctx) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return waiting_ >= n && passed_ >= answered; });
    ctx.Cancel();
    cancelled_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mu_;
  std::condition_variable changed_;
  size_t waiting_ = 0;
  size_t passed_ = 0;
  bool cancelled_ = false;
};

TEST(ExecuteParallel, AnInterruptionStartsNothingNewAndTellsWhatWasUnderWay) {
  auto transport = std::make_shared<HangingTransport>();
  transport->fake.On("POST", "vm/create", 201, "{}");
  transport->hang = {"s-2", "s-4"};
  const client::Client c = client::New(test::FakeTransport::kEndpoint, "token", transport);
  Changes changes;
  for (const char* h : {"s-1", "s-2", "s-3", "s-4", "s-5", "s-6"}) changes.Add(server(h));
  // s-3's key is looked up by name: that lookup hangs, so nothing of s-3 went out.
  std::get<serverPayload>(changes.Items[2].Payload).Server.SSHKey = "laptop";

  // Three at once: s-1 ends, s-4 takes its place, and s-2, s-3 and s-4 are under way when the
  // run is interrupted; s-5 and s-6 never start.
  const client::Context ctx = client::Context::WithCancel();
  std::vector<std::string> lines;
  std::thread interrupt([&] { transport->CancelOnceWaiting(3, 1, ctx); });
  const ParallelOutcome outcome = ExecuteParallel(
      c, ctx, changes, 3, [&](const Change&, const std::string& line) { lines.push_back(line); },
      nullptr);
  interrupt.join();
  EXPECT_TRUE(outcome.interruptedRun);
  EXPECT_THAT(outcome.failures, IsEmpty());
  EXPECT_THAT(lines, ElementsAre("created server s-1"));
  ASSERT_EQ(outcome.interrupted.size(), 3u);
  EXPECT_EQ(outcome.interrupted[0].index, 1u);
  EXPECT_TRUE(outcome.interrupted[0].mayBeMade);
  EXPECT_EQ(outcome.interrupted[1].index, 2u);
  EXPECT_FALSE(outcome.interrupted[1].mayBeMade);
  EXPECT_EQ(outcome.interrupted[2].index, 3u);
  EXPECT_TRUE(outcome.interrupted[2].mayBeMade);
  for (const std::string& r : transport->fake.Requests()) {
    EXPECT_EQ(r.find("s-5"), std::string::npos) << r;
    EXPECT_EQ(r.find("s-6"), std::string::npos) << r;
  }

  // One at a time, an interruption between changes starts nothing more.
  transport->fake.ClearRequests();
  const util::Status st = Execute(c, ctx, changes, nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), client::kContextCanceled);
  EXPECT_TRUE(Interruption(ctx, st.error()));
  EXPECT_THAT(transport->fake.Requests(), IsEmpty());
}

}  // namespace
}  // namespace morv::stack
