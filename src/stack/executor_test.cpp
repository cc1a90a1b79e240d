// The executor's wording and what it tells its caller, against a fake transport.
#include "stack/executor.hpp"

#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_transport.hpp"

namespace morv::stack {
namespace {

using ::testing::ElementsAre;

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

}  // namespace
}  // namespace morv::stack
