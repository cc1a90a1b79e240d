// The planner against recorded account states, without a service.
#include "stack/planner.hpp"

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/lookup.hpp"
#include "support/fake_transport.hpp"
#include "util/file.hpp"
#include "util/json_writer.hpp"
#include "util/unicode.hpp"

namespace morv::stack {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The example stack that the help, the demo and the end-to-end tests show.
const std::string& example() {
  // The file is read once, on the first call, and kept for the whole test run. If the read fails,
  // the failure is recorded in whichever test asked first, and every later caller gets the same
  // empty text.
  static const std::string text = [] {
    auto read = util::ReadFile(MORV_EXAMPLE_STACK, 1u << 20);
    EXPECT_TRUE(read) << read.error().Message();
    return read ? *read : std::string();
  }();
  return text;
}

// An account as the service lists it (JSON as sent), with the catalogue's plans and the
// account's keys for the lookups, behind a fake transport: the planner reads it through the
// real client, endpoints and lookups.
class RecordedAccount {
public:
  // The three lists are raw JSON arrays, so a test can leave a field out just as the service
  // might; "[]" is an account that has none of that thing. Set them before asking for a plan,
  // because Client() registers them as they stand at that moment.
  std::string networks = "[]";
  std::string groups = "[]";
  std::string servers = "[]";
  // Names only: named() turns "Cinder" into a record with the id "id-Cinder" and no price. A test
  // about cost or about a plan given by id sets the catalogue field instead.
  std::vector<std::string> plans = {"Cinder", "Pewter"};
  std::vector<std::string> keys = {"laptop"};
  std::string failing;    // "networks", "groups" or "servers": that list request fails
  std::string catalogue;  // when set, the catalogue's JSON in place of plans without prices

  // The client the planner reads through, answering from the fields as they are now.
  client::Client Client() const {
    // The answers are registered again on each call, so a test may change a field between two
    // plans and the next plan sees the change. The transport itself stays the same, so its log of
    // requests keeps growing across those plans.
    answer("networks/", "networks", networks);
    answer("security-groups/", "groups", groups);
    answer("vm/list", "servers", servers);
    transport_->On("GET", "public/plans", 200,
                   catalogue.empty() ? named(plans, "ID", "Name") : catalogue);
    transport_->On("GET", "ssh-keys/", 200, named(keys, "id", "name"));
    return client::New(test::FakeTransport::kEndpoint, "token", transport_);
  }

  // Every list read so far, in order, by what it lists.
  std::vector<std::string> calls() const {
    // The keys are the method and path exactly as the transport logs them. A new list request in
    // the planner needs an entry here to get a short name.
    static const std::map<std::string, std::string> kWhat = {
        {"GET networks/", "networks"}, {"GET security-groups/", "groups"},
        {"GET vm/list", "servers"},    {"GET public/plans", "plans"},
        {"GET ssh-keys/", "keys"},
    };
    std::vector<std::string> out;
    for (const auto& r : transport_->Requests()) {
      auto it = kWhat.find(r);
      // A request that is not in the table is kept in its raw form instead of being dropped, so an
      // unexpected call makes the comparison fail and shows which call it was.
      out.push_back(it == kWhat.end() ? r : it->second);
    }
    return out;
  }

private:
  void answer(const std::string& path, const std::string& what, const std::string& json) const {
    // The value of failing must be spelled exactly like one of the names passed by Client(); with
    // any other text every list is answered normally.
    if (failing == what) {
      transport_->Unreachable("GET", path);
    } else {
      transport_->On("GET", path, 200, json);
    }
  }

  // Records whose id is "id-" and the name.
  static std::string named(const std::vector<std::string>& names, std::string_view idKey,
                           std::string_view nameKey) {
    // For example, the name "laptop" with the keys "id" and "name" gives
    // [{"id":"id-laptop","name":"laptop"}]. Names are pasted in without escaping, so they must not
    // hold quotes or backslashes.
    std::string out = "[";
    for (const auto& n : names) {
      // The opening bracket is one character, so a longer text means a record is already there and
      // a comma is due. No names at all gives "[]".
      if (out.size() > 1) out += ",";
      // The doubled braces are fmt's escape for a literal brace; the four single pairs take key,
      // name, key, name.
      out += fmt::format(R"({{"{}":"id-{}","{}":"{}"}})", idKey, n, nameKey, n);
    }
    return out + "]";
  }

  // Shared with each client that Client() makes, which is how calls() sees the requests those
  // clients sent. Const methods can still register answers, because only the pointer is const
  // here. A copied RecordedAccount would share this transport and its log.
  std::shared_ptr<test::FakeTransport> transport_ = std::make_shared<test::FakeTransport>();
};

// This three-argument form hides the planner's function of the same name inside the unnamed
// namespace. The four-argument call below still reaches it, through argument-dependent lookup on
// the types of its arguments.
util::Result<Changes> buildPlan(const RecordedAccount& account, const Stack& stack, bool prune) {
  return buildPlan(account.Client(), client::Context::Background(), stack, prune);
}

stack::Stack stackOf(std::string_view yaml) {
  // A parse error is recorded as a failure but does not stop the test: the caller goes on with an
  // empty stack, so a second failure further down may only be the result of this one.
  auto s = stack::Parse("test.yaml", yaml);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : stack::Stack{};
}

std::vector<std::string> lines(const Changes& plan) {
  std::vector<std::string> out;
  // The text form holds the verb, kind, name and detail but not the ids, so tests that care about
  // ID or GroupID check those fields on the items themselves.
  for (const auto& a : plan.Items) out.push_back(a.String());
  return out;
}

// The plan's lines, or the planner's error.
std::vector<std::string> planLines(const RecordedAccount& account, std::string_view yaml,
                                   bool prune = false) {
  auto plan = buildPlan(account, stackOf(yaml), prune);
  // An error becomes a single line with a prefix, so one ElementsAre can check either outcome, and
  // a plan that fails halfway cannot pass for a shorter plan.
  if (!plan) return {"error: " + plan.error().Message()};
  return lines(*plan);
}

TEST(Planner, ExampleOnAnEmptyAccount) {
  RecordedAccount account;
  auto plan = buildPlan(account, stackOf(example()), false);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_THAT(lines(*plan), ElementsAre("create  network   lab-net", "create  firewall  lab-guard",
                                        "create  rule      lab-guard  allow tcp/22 from ::/0",
                                        "create  rule      lab-guard  allow tcp/179 from ::/0",
                                        "create  server    node-1  plan=Cinder os=ubuntu-24.04",
                                        "create  server    node-2  plan=Cinder os=ubuntu-24.04",
                                        "create  server    node-3  plan=Cinder os=ubuntu-24.04",
                                        "create  server    node-4  plan=Cinder os=ubuntu-24.04"));
  // Three lists in order, then the entry's plan and key once, however many servers it makes.
  EXPECT_THAT(account.calls(), ElementsAre("networks", "groups", "servers", "plans", "keys"));
  // Nothing exists yet, so no change can carry an id from the account, not even the rules, whose
  // group is itself only about to be created.
  for (const auto& a : plan->Items) {
    EXPECT_EQ(a.ID, "");
    EXPECT_EQ(a.GroupID, "");
  }
  // Index 5 is the second server: the network is 0, the firewall 1, its two rules 2 and 3, and the
  // servers run from 4 to 7.
  const auto* server = std::get_if<serverPayload>(&plan->Items[5].Payload);
  // Fatal on purpose, since the next lines dereference the pointer; get_if gives null when the
  // payload holds another type.
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Hostname, "node-2");
  // The payload carries the whole entry as the file has it, count included, and the expanded name
  // sits beside it in Hostname. The expected entry comes from parsing the same text again.
  EXPECT_EQ(server->Server, stackOf(example()).Spec.Servers[0]);
}

// The account the example stack describes, as the service would list it.
RecordedAccount exampleAccount() {
  RecordedAccount a;
  // The mode is dhcpv6 here and static in NamesMatchWhateverTheirCase, and neither leads to a
  // change: an existing network is matched by its name alone.
  a.networks = R"([{"id":"n-1","name":"lab-net","ipv6_mode":"dhcpv6"}])";
  // The rules stand in the opposite order to the file's (179 before 22), and the group's
  // description differs. Neither may count as a difference, or the matching account would not give
  // an empty plan.
  a.groups = R"([{"id":"g-1","name":"lab-guard","description":"other words","rules":[
      {"id":"r-1","direction":"inbound","protocol":"tcp","from_port":179,"to_port":179,
       "cidr":"::/0","action":"allow","description":"bgp"},
      {"id":"r-2","direction":"inbound","protocol":"tcp","from_port":22,"to_port":22,
       "cidr":"::/0","action":"allow"}]}])";
  // No plan or image is listed, so there is nothing to compare with the file beyond the hostnames.
  a.servers = R"([{"id":"v-1","hostname":"node-1"},{"id":"v-2","hostname":"node-2"},
      {"id":"v-3","hostname":"node-3"},{"id":"v-4","hostname":"node-4"}])";
  return a;
}

TEST(Planner, AMatchingAccountGivesAnEmptyPlanWithOrWithoutPrune) {
  RecordedAccount account = exampleAccount();
  EXPECT_THAT(planLines(account, example()), IsEmpty());
  // The second plan runs on the same account object, so its three list requests are added to the
  // first plan's in the log checked below.
  EXPECT_THAT(planLines(account, example(), true), IsEmpty());
  // Nothing is missing, so nothing was looked up.
  EXPECT_THAT(account.calls(),
              ElementsAre("networks", "groups", "servers", "networks", "groups", "servers"));
}

TEST(Planner, PruningAnEmptyStackDeletesEverythingInListOrder) {
  RecordedAccount account;
  // Each list is deliberately out of alphabetical order, so a planner that sorted its deletions
  // would fail here.
  account.servers = R"([{"id":"v-b","hostname":"b"},{"id":"v-a","hostname":"a"}])";
  account.groups = R"([{"id":"g-1","name":"web"},{"id":"g-2","name":"db"}])";
  account.networks = R"([{"id":"n-2","name":"prod"},{"id":"n-1","name":"lab"}])";
  // Built directly, without the parser: this stack names nothing, so with prune everything the
  // account lists is surplus. Servers go first, then groups, then networks, so what a server uses
  // is deleted after the server.
  auto plan = buildPlan(account, stack::Stack{}, true);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_THAT(lines(*plan), ElementsAre("delete  server    b", "delete  server    a",
                                        "delete  firewall  web", "delete  firewall  db",
                                        "delete  network   prod", "delete  network   lab"));
  std::vector<std::string> ids;
  for (const auto& a : plan->Items) {
    ids.push_back(a.ID);
    // A deletion needs only the id from the list, so its payload stays empty.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(a.Payload));
  }
  EXPECT_THAT(ids, ElementsAre("v-b", "v-a", "g-1", "g-2", "n-2", "n-1"));
  // The same account and an equally empty file, but without prune: surplus things are left alone
  // and the plan is empty.
  EXPECT_THAT(planLines(account, "kind: Stack\n"), IsEmpty());
}

TEST(Planner, NamesMatchWhateverTheirCase) {
  RecordedAccount account = exampleAccount();
  account.networks = R"([{"id":"n-1","name":"Lab-Net","ipv6_mode":"static"}])";
  // Only the tcp/22 rule is listed, in capitals. It must match the file's rule, which leaves
  // tcp/179 as the one rule to create, shown under the file's spelling of the group.
  account.groups = R"([{"id":"g-1","name":"LAB-GUARD","rules":[
      {"direction":"INBOUND","protocol":"TCP","from_port":22,"to_port":22,"cidr":"::/0",
       "action":"Allow"}]}])";
  account.servers = R"([{"id":"v-1","hostname":"NODE-1"}])";
  // Prune is on, so a name that failed to match because of its case would show up twice: as a
  // creation and as a deletion of the account's own thing.
  EXPECT_THAT(planLines(account, example(), true),
              ElementsAre("create  rule      lab-guard  allow tcp/179 from ::/0",
                          "create  server    node-2  plan=Cinder os=ubuntu-24.04",
                          "create  server    node-3  plan=Cinder os=ubuntu-24.04",
                          "create  server    node-4  plan=Cinder os=ubuntu-24.04"));
}

TEST(Planner, OnlyMissingHostnamesAreCreatedAndLookupsRunOncePerEntry) {
  RecordedAccount account;
  // The one existing server is in the middle of the range, so count 3 must leave a gap and give
  // node-1 and node-3, without renumbering.
  account.servers = R"([{"id":"v-2","hostname":"node-2"}])";
  // The blank os of the first entry falls back to ubuntu-24.04, while Debian-12 is shown as
  // written. The second entry has no count, so its hostname is the bare name without a number.
  EXPECT_THAT(planLines(account, R"(
spec:
  servers:
    - {name: node, count: 3, plan: Pewter, sshKey: laptop, os: "  "}
    - {name: db, plan: Cinder, sshKey: laptop, os: Debian-12}
)"),
              ElementsAre("create  server    node-1  plan=Pewter os=ubuntu-24.04",
                          "create  server    node-3  plan=Pewter os=ubuntu-24.04",
                          "create  server    db  plan=Cinder os=Debian-12"));
  // Two servers come from the first entry and one from the second, yet plans and keys are read
  // twice, not three times: once for each entry, with nothing carried over between entries.
  EXPECT_THAT(account.calls(),
              ElementsAre("networks", "groups", "servers", "plans", "keys", "plans", "keys"));
}

TEST(Planner, AnEntryWhoseServersAllExistIsNotChecked) {
  RecordedAccount account;
  account.servers = R"([{"id":"v-1","hostname":"web-1"},{"id":"v-2","hostname":"web-2"}])";
  // The plan, key, network and firewall named here do not exist, and each would be an error for a
  // server that had to be created. Both hostnames exist, so none of the four is examined.
  EXPECT_THAT(planLines(account, R"(
spec:
  servers:
    - {name: web, count: 2, plan: Gone, sshKey: lost, network: nowhere, firewall: none}
)"),
              IsEmpty());
  EXPECT_THAT(account.calls(), ElementsAre("networks", "groups", "servers"));
}

TEST(Planner, ReferencesOfEntriesToCreate) {
  RecordedAccount account;
  account.networks = R"([{"id":"3f1c7a52-9b0e-4d8a-a6c1-2e5f8d9b7c40","name":"prod"}])";
  account.groups = R"([{"id":"g-1","name":"edge"}])";
  struct Case {
    std::string server;
    std::string want;  // the error, or the last line of the plan
  };
  // The cases follow the order of the checks: plan, key, network, firewall. A case that fails at
  // one check has good values for those before it. A plan written as a UUID passes although the
  // catalogue here does not list it, and is shown as given.
  const Case cases[] = {
      {"{name: web, plan: Nope, sshKey: laptop}",
       R"(error: server "web": no plan named "Nope" (available: Cinder, Pewter))"},
      {"{name: web, plan: cinder, sshKey: desk}",
       R"(error: server "web": no ssh key named "desk" (you have: laptop))"},
      {"{name: web, plan: Cinder, sshKey: laptop, network: staging}",
       R"(error: server "web" references network "staging", which does not exist and is not )"
       R"(defined in this file)"},
      {"{name: web, plan: Cinder, sshKey: laptop, network: PROD, firewall: dmz}",
       R"(error: server "web" references firewall "dmz", which does not exist and is not )"
       R"(defined in this file)"},
      // An id is not a name: networks and groups are matched by name only.
      {"{name: web, plan: Cinder, sshKey: laptop, network: 3f1c7a52-9b0e-4d8a-a6c1-2e5f8d9b7c40}",
       R"(error: server "web" references network "3f1c7a52-9b0e-4d8a-a6c1-2e5f8d9b7c40", which )"
       R"(does not exist and is not defined in this file)"},
      {"{name: web, plan: 0b6f2c1e-5d3a-4c8e-9f1a-2e7d4b9c0a11, sshKey: laptop, network: prod, "
       "firewall: Edge}",
       "create  server    web  plan=0b6f2c1e-5d3a-4c8e-9f1a-2e7d4b9c0a11 os=ubuntu-24.04"},
      // Defined in the file (and created before the server), whatever the case.
      {"{name: web, plan: Cinder, sshKey: laptop, network: Lab, firewall: Guard}",
       "create  server    web  plan=Cinder os=ubuntu-24.04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    // The file always defines network lab and firewall guard, so a successful plan starts with
    // their creations and the server comes last. That is why only the last line is compared.
    auto got = planLines(account, "spec:\n  networks: [{name: lab}]\n"
                                  "  firewalls: [{name: guard}]\n  servers:\n    - " +
                                      c.server + "\n");
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), c.want);
  }
}

TEST(Planner, RulesAreComparedWithTheGroupAsListed) {
  RecordedAccount account;
  account.groups = R"([{"id":"g-web","name":"web","rules":[
      {"id":"r-1","direction":"inbound","protocol":"tcp","from_port":22,"to_port":22,
       "cidr":"::/0","action":"allow","description":"ssh"}]}])";
  // Of the six rules, only TCP/22 equals the listed one. 0::/0 covers the same addresses as ::/0,
  // but CIDRs are compared as text; "inbound " differs by its trailing space. The two tcp/80 rules
  // both appear, because each rule is checked against the group as listed and not against rules
  // already planned.
  auto plan = buildPlan(account, stackOf(R"(
spec:
  firewalls:
    - name: web
      rules:
        - allow: TCP/22
        - {allow: tcp/22, from: "0::/0"}
        - deny: tcp/23
        - {allow: tcp/22, direction: "inbound "}
        - allow: tcp/80
        - allow: tcp/80
)"),
                        false);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_THAT(lines(*plan), ElementsAre("create  rule      web  allow tcp/22 from 0::/0",
                                        "create  rule      web  drop tcp/23 from ::/0",
                                        "create  rule      web  allow tcp/22 from ::/0",
                                        "create  rule      web  allow tcp/80 from ::/0",
                                        "create  rule      web  allow tcp/80 from ::/0"));
  // The group exists, so each rule carries its id and can be added without waiting for a creation.
  for (const auto& a : plan->Items) EXPECT_EQ(a.GroupID, "g-web");
  const auto* spaced = std::get_if<client::AddRuleRequest>(&plan->Items[2].Payload);
  ASSERT_NE(spaced, nullptr);
  // The space is passed on to the service untouched; only a wholly blank direction is replaced by
  // the default.
  EXPECT_EQ(spaced->Direction, "inbound ");
}

TEST(Planner, RulesGoToTheGroupNamedExactlyAndNeverToAGuess) {
  RecordedAccount account;
  // The two groups differ in their rules so that the choice shows: g-2 already has tcp/22, so
  // picking it by mistake would leave one rule in the plan instead of two.
  account.groups = R"([{"id":"g-1","name":"web","rules":[]},
      {"id":"g-2","name":"Web","rules":[{"direction":"inbound","protocol":"tcp","from_port":22,
       "to_port":22,"cidr":"::/0","action":"allow"}]}])";
  auto plan = buildPlan(account, stackOf(R"(
spec:
  firewalls:
    - {name: web, rules: [{allow: tcp/22}, {allow: tcp/443}]}
)"),
                        true);
  ASSERT_TRUE(plan) << plan.error().Message();
  // Fatal, because the items are indexed next.
  ASSERT_EQ(plan->Items.size(), 2u);
  EXPECT_EQ(plan->Items[0].String(), "create  rule      web  allow tcp/22 from ::/0");
  EXPECT_EQ(plan->Items[1].String(), "create  rule      web  allow tcp/443 from ::/0");
  EXPECT_EQ(plan->Items[0].GroupID, "g-1");
  EXPECT_EQ(plan->Items[1].GroupID, "g-1");
  // With no firewall in the file, both groups are surplus. Each is deleted in its own right, so
  // two names differing only in case are no obstacle to pruning.
  EXPECT_THAT(planLines(account, "spec: {}\n", true),
              ElementsAre("delete  firewall  web", "delete  firewall  Web"));

  // One group differing only in case is the group; two are refused before anything changes.
  EXPECT_THAT(
      planLines(account, "spec:\n  firewalls:\n    - {name: WEB, rules: [{allow: tcp/443}]}\n"),
      ElementsAre("error: firewall group name \"WEB\" is ambiguous: \"web\", \"Web\"; "
                  "rename one of them in the account"));
  // With no rules to place, which of them the entry means does not matter: it keeps both.
  EXPECT_THAT(planLines(account, "spec:\n  firewalls:\n    - {name: WEB}\n", true), IsEmpty());
  // With one candidate left, the case-insensitive match is unambiguous and the rule goes to g-2.
  account.groups = R"([{"id":"g-2","name":"Web","rules":[]}])";
  plan = buildPlan(account,
                   stackOf("spec:\n  firewalls:\n    - {name: web, rules: [{allow: tcp/443}]}\n"),
                   false);
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->Items.size(), 1u);
  EXPECT_EQ(plan->Items[0].GroupID, "g-2");
}

// Groups the plan creates are told apart by their creation, not their name: each rule names the
// index of its own group's creation, and a rule of an existing group names none.
TEST(Planner, EachRuleOfANewGroupIsTiedToItsOwnCreation) {
  RecordedAccount account;
  account.groups = R"([{"id":"g-old","name":"old","rules":[]}])";
  // Items come out as web (0), its rule (1), WEB (2), its two rules (3 and 4), then the rule of
  // OLD. The index counts every item and not just groups, so the rules of WEB point to 2. By name
  // alone, the rules of web and WEB could be mixed up.
  auto plan = buildPlan(account, stackOf(R"(
spec:
  firewalls:
    - {name: web, rules: [{allow: tcp/5432, from: "2001:db8::/32"}]}
    - {name: WEB, rules: [{allow: tcp/443}, {allow: tcp/80}]}
    - {name: OLD, rules: [{allow: tcp/22}]}
)"),
                        false);
  ASSERT_TRUE(plan) << plan.error().Message();
  std::vector<std::string> ties;
  for (const Change& a : plan->Items) {
    // Each line reads name, index of the creation, id of the group, with a dash for what is
    // absent. A creation has neither, and a rule has exactly one of the two.
    ties.push_back(fmt::format("{} {} {}", a.Name,
                               a.GroupCreation ? std::to_string(*a.GroupCreation) : "-",
                               a.GroupID.empty() ? "-" : a.GroupID));
  }
  EXPECT_THAT(ties,
              ElementsAre("web - -", "web 0 -", "WEB - -", "WEB 2 -", "WEB 2 -", "OLD - g-old"));
}

TEST(Planner, ABadPortSpecificationFailsThePlanInPlanOrder) {
  RecordedAccount account;
  // The file has two faults, a bad protocol and an unknown plan. Firewalls are planned before
  // servers, so the protocol is the one reported, and the good tcp/22 rule before it is not
  // returned either.
  EXPECT_THAT(planLines(account, R"(
spec:
  firewalls:
    - {name: edge, rules: [{allow: tcp/22}, {allow: sctp/80}]}
  servers:
    - {name: web, plan: Nope, sshKey: laptop}
)"),
              ElementsAre("error: firewall edge: unknown protocol \"sctp\" — use tcp, udp, icmp "
                          "or all"));
  // The same for a group that exists, and for a blank specification.
  account.groups = R"([{"id":"g-1","name":"edge"}])";
  // The group exists this time, so its rules go through the comparison with the listed ones; the
  // error has the same form. The quoted protocol is empty because the blanks are trimmed before
  // parsing.
  EXPECT_THAT(
      planLines(account, "spec:\n  firewalls: [{name: edge, rules: [{allow: \"  \"}]}]\n"),
      ElementsAre("error: firewall edge: unknown protocol \"\" — use tcp, udp, icmp or all"));
}

TEST(Planner, AFailedListStopsThePlanWithItsError) {
  for (std::string failing : {"networks", "groups", "servers"}) {
    SCOPED_TRACE(failing);
    // A fresh account for each round, so the log below holds the requests of one plan only.
    RecordedAccount account;
    account.failing = failing;
    EXPECT_THAT(planLines(account, example()),
                ElementsAre("error: could not reach http://fake.test: connection refused"));
    // The failed request is the last one sent. When groups fails, for example, the log ends there
    // and servers is not asked for.
    EXPECT_EQ(account.calls().back(), failing);
  }
}

TEST(Planner, PruneKeepsWhatTheFilesServersUse) {
  RecordedAccount account;
  account.networks = R"([{"id":"n-1","name":"lab"},{"id":"n-2","name":"old"}])";
  account.groups = R"([{"id":"g-1","name":"guard"},{"id":"g-2","name":"stale"}])";
  account.servers = R"([{"id":"v-1","hostname":"web"},{"id":"v-2","hostname":"gone"}])";
  // The file defines no network or firewall of its own. lab and guard survive only because the
  // server entry refers to them, in another case, and although that server already exists. Nothing
  // in the file refers to old or stale.
  EXPECT_THAT(
      planLines(account, R"(
spec:
  servers:
    - {name: web, plan: Cinder, sshKey: laptop, network: LAB, firewall: Guard}
)",
                true),
      ElementsAre("delete  server    gone", "delete  firewall  stale", "delete  network   old"));
}

TEST(Planner, TheJSONFormOfRuleAndServerPayloads) {
  RecordedAccount account;
  auto plan = buildPlan(account, stackOf(R"(
spec:
  firewalls:
    - {name: web, description: front, rules: [{deny: udp/53, from: "2001:db8::/32"}]}
  servers:
    - {name: a, plan: Cinder, sshKey: laptop, publicIPv6: false}
    - {name: b, plan: Cinder, sshKey: laptop, count: 1}
)"),
                        false);
  ASSERT_TRUE(plan) << plan.error().Message();
  std::string out;
  util::json::Writer w(out, false);
  stack::WriteJSON(w, *plan);
  // The whole text is compared, so the order of the keys counts too. An absent publicIPv6 is null
  // while an explicit false stays false, and an absent count is 0 while count 1 stays 1, though
  // both give the bare hostname. The rule belongs to a new group, yet its creation index is not
  // written.
  EXPECT_EQ(
      out,
      R"([{"Verb":"create","Kind":"firewall","Name":"web","Detail":"","ID":"","GroupID":"",)"
      R"("Payload":{"Name":"web","Description":"front","Rules":[{"Allow":"","Deny":"udp/53",)"
      R"("From":"2001:db8::/32","Direction":""}]}},)"
      R"({"Verb":"create","Kind":"rule","Name":"web","Detail":"drop udp/53 from 2001:db8::/32",)"
      R"("ID":"","GroupID":"","Payload":{"direction":"inbound","protocol":"udp","from_port":53,)"
      R"("to_port":53,"cidr":"2001:db8::/32","action":"drop"}},)"
      R"({"Verb":"create","Kind":"server","Name":"a","Detail":"plan=Cinder os=ubuntu-24.04",)"
      R"("ID":"","GroupID":"","Payload":{"Server":{"Name":"a","Plan":"Cinder","OS":"",)"
      R"("SSHKey":"laptop","Network":"","Firewall":"","Count":0,"PublicIPv6":false},)"
      R"("Hostname":"a"}},)"
      R"({"Verb":"create","Kind":"server","Name":"b","Detail":"plan=Cinder os=ubuntu-24.04",)"
      R"("ID":"","GroupID":"","Payload":{"Server":{"Name":"b","Plan":"Cinder","OS":"",)"
      R"("SSHKey":"laptop","Network":"","Firewall":"","Count":1,"PublicIPv6":null},)"
      R"("Hostname":"b"}}])");
}

// Cinder at $4.00 and Pewter at $10.00 a month.
constexpr const char* kPricedCatalogue =
    R"([{"ID":"0b6f2c1e-5d3a-4c8e-9f1a-2e7d4b9c0a11","Name":"Cinder","PriceCents":400},)"
    R"({"ID":"1c7a3d2f-6e4b-4d9f-8a2b-3f8e5c0d1b22","Name":"Pewter","PriceCents":1000}])";

TEST(Planner, ServersThatDifferFromTheFileAreToldAndLeftAlone) {
  RecordedAccount account;
  account.catalogue = kPricedCatalogue;
  // web-1 agrees, web-2 differs in plan and image, web-3 only in case, web-4 in plan alone, web-5
  // lists neither, and db agrees once its plan id is turned into the name Pewter. The web entry
  // gives no os, so it is compared as ubuntu-24.04.
  account.servers = R"([
      {"id":"v-1","hostname":"web-1","os":"ubuntu-24.04","plan":{"name":"Cinder"}},
      {"id":"v-2","hostname":"web-2","os":"debian-12","plan":{"name":"Pewter"}},
      {"id":"v-3","hostname":"web-3","os":"UBUNTU-24.04","plan":{"name":"cinder"}},
      {"id":"v-4","hostname":"web-4","os":"ubuntu-24.04","plan":{"name":"Pewter"}},
      {"id":"v-5","hostname":"web-5"},
      {"id":"v-6","hostname":"db","os":"debian-12","plan":{"name":"Pewter"}}])";
  auto plan = buildPlan(account, stackOf(R"(
spec:
  servers:
    - {name: web, count: 5, plan: Cinder, sshKey: laptop}
    - {name: db, plan: 1c7a3d2f-6e4b-4d9f-8a2b-3f8e5c0d1b22, os: Debian-12, sshKey: laptop}
)"),
                        false);
  ASSERT_TRUE(plan) << plan.error().Message();
  // Differences do not become changes; they are reported beside the plan only.
  EXPECT_THAT(plan->Items, IsEmpty());
  std::vector<std::string> drifts;
  for (const Drift& d : plan->Drifts) drifts.push_back(d.String());
  // Names compare as lookups do, regardless of case; what the service leaves out is no
  // difference; a plan given by id compares by the catalogue's name for it.
  EXPECT_THAT(drifts,
              ElementsAre("~ server web-2: plan Pewter in the account, Cinder in the file; os "
                          "debian-12 in the account, ubuntu-24.04 in the file (not changed; "
                          "delete and re-create it to change)",
                          "~ server web-4: plan Pewter in the account, Cinder in the file (not "
                          "changed; delete and re-create it to change)"));
  EXPECT_EQ(plan->Cost.String(), "");
  // The drift is for people: the JSON form is the plan's alone.
  std::string out;
  util::json::Writer w(out, false);
  stack::WriteJSON(w, *plan);
  // A plan without items is written as null, not as an empty array.
  EXPECT_EQ(out, "null");
}

TEST(Planner, TheCostOfTheServersCreatedAndDeleted) {
  RecordedAccount account;
  account.catalogue = kPricedCatalogue;
  account.servers = R"([
      {"id":"v-1","hostname":"old","plan":{"name":"Pewter","price_cents":1000}},
      {"id":"v-2","hostname":"older","plan":{"name":"Cinder","price_cents":400}},
      {"id":"v-3","hostname":"keep","plan":{"name":"Cinder","price_cents":400}},
      {"id":"v-4","hostname":"bare"}])";
  // Created: node-1 and node-2 at 400 cents each and big at 1000, so 1800 for three; odd has an id
  // the catalogue does not know. Deleted: old at 1000 and older at 400, so 1400 for two; bare is
  // listed without a plan. keep exists and costs nothing new.
  auto plan = buildPlan(account, stackOf(R"(
spec:
  servers:
    - {name: node, count: 2, plan: cinder, sshKey: laptop}
    - {name: big, plan: 1c7a3d2f-6e4b-4d9f-8a2b-3f8e5c0d1b22, sshKey: laptop}
    - {name: odd, plan: 9f9f9f9f-0000-4000-8000-000000000000, sshKey: laptop}
    - {name: keep, plan: Cinder, sshKey: laptop}
)"),
                        true);
  ASSERT_TRUE(plan) << plan.error().Message();
  // Four creations and three deletions.
  EXPECT_EQ(plan->Items.size(), 7u);
  EXPECT_EQ(plan->Cost.String(), "cost: +$18.00/month for 3 servers and 1 at an unknown price; "
                                 "-$14.00/month for 2 deleted and 1 at an unknown price");
  // The catalogue is read once, for the plans given by id, beside the lookup of the entry that
  // names its plan.
  EXPECT_THAT(account.calls(), ElementsAre("networks", "groups", "servers", "plans", "keys",
                                           "plans", "keys", "keys"));
}

TEST(Cost, TheLineUnderTheListing) {
  struct Case {
    // The six numbers are, for servers created, the cents, how many have a known price and how
    // many do not, then the same three for servers deleted.
    Cost cost;
    std::string want;
  };
  // An amount appears only when some price is known, and "at an unknown price" is joined with
  // "and" after it or stands alone without it. Cents are padded to two digits, so 405 gives $4.05,
  // and a single server takes the singular.
  const Case cases[] = {
      {Cost{}, ""},
      {Cost{4000, 4, 0, 0, 0, 0}, "cost: +$40.00/month for 4 servers"},
      {Cost{405, 1, 0, 0, 0, 0}, "cost: +$4.05/month for 1 server"},
      {Cost{0, 0, 0, 1000, 1, 0}, "cost: -$10.00/month for 1 deleted"},
      {Cost{4000, 4, 0, 1000, 1, 0},
       "cost: +$40.00/month for 4 servers; -$10.00/month for 1 deleted"},
      {Cost{0, 0, 2, 0, 0, 1},
       "cost: 2 servers at an unknown price; 1 deleted at an unknown price"},
      {Cost{800, 2, 1, 1000, 1, 2},
       "cost: +$8.00/month for 2 servers and 1 at an unknown price; -$10.00/month for 1 deleted "
       "and 2 at an unknown price"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.cost.String(), c.want);
  }
}

TEST(RuleRequest, DefaultsAndTheRuleText) {
  struct Case {
    // The braces below fill the rule in the order Allow, Deny, From, Direction.
    stack::Rule rule;
    client::AddRuleRequest want;
    std::string text;
  };
  // The text quotes the specification as written, so the blanks around TCP/8000-9000 remain, while
  // the request gets the trimmed, lower-case form. In the last case both Allow and Deny are set
  // and Deny wins; "any" becomes protocol all with ports 0 to 0.
  const Case cases[] = {
      {{"tcp/22", "", "", ""},
       {"inbound", "tcp", 22, 22, "::/0", "allow", ""},
       "allow tcp/22 from ::/0"},
      {{" TCP/8000-9000 ", "", " ", "\t"},
       {"inbound", "tcp", 8000, 9000, "::/0", "allow", ""},
       "allow  TCP/8000-9000  from ::/0"},
      {{"", "icmp", "fd00::/8", "outbound"},
       {"outbound", "icmp", 0, 0, "fd00::/8", "drop", ""},
       "drop icmp from fd00::/8"},
      {{"tcp/1", "any", "", "Inbound "},
       {"Inbound ", "all", 0, 0, "::/0", "drop", ""},
       "drop any from ::/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ruleRequest(c.rule);
    ASSERT_TRUE(got) << got.error().Message();
    // The requests are compared in their encoded form, which is also what a failure prints.
    EXPECT_EQ(util::json::Encode(got->Request, false), util::json::Encode(c.want, false));
    EXPECT_EQ(got->Text, c.text);
  }
  // Port 0 lies outside the valid range. The message has no "firewall" prefix here, since
  // buildPlan is what adds it.
  auto bad = ruleRequest({"tcp/0", "", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "port range 0 is not valid");
}

TEST(HasRule, ComparesEverythingButTheDescription) {
  client::SecurityGroup g;
  // The listed rule is in mixed case and each request below in lower case, so the cases expected
  // to match also prove the case folding.
  g.Rules = std::vector<client::SecurityGroupRule>{
      {"r", "Inbound", "TCP", 80, 90, "::/0", "ALLOW", "web"}};
  struct Case {
    client::AddRuleRequest r;
    bool want;
  };
  // After the two matches, each case changes a single field of the first request. Ports 80 to 80
  // lie within the listed 80 to 90 and still do not match: ranges must be equal, not merely
  // covered.
  const Case cases[] = {
      {{"inbound", "tcp", 80, 90, "::/0", "allow", ""}, true},
      {{"inbound", "tcp", 80, 90, "::/0", "allow", "other"}, true},
      {{"outbound", "tcp", 80, 90, "::/0", "allow", ""}, false},
      {{"inbound", "udp", 80, 90, "::/0", "allow", ""}, false},
      {{"inbound", "tcp", 80, 80, "::/0", "allow", ""}, false},
      {{"inbound", "tcp", 81, 90, "::/0", "allow", ""}, false},
      {{"inbound", "tcp", 80, 90, "0::/0", "allow", ""}, false},
      {{"inbound", "tcp", 80, 90, "::/0", "drop", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(util::json::Encode(c.r, false));
    EXPECT_EQ(hasRule(g, c.r), c.want);
  }
  // A group without rules has nothing to match, so even the request that matched above is reported
  // as missing.
  EXPECT_FALSE(hasRule(client::SecurityGroup{}, cases[0].r));
}

}  // namespace
}  // namespace morv::stack
