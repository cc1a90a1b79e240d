// `vm create` end to end: required flags, the lookups and their order, the request body, the
// notes, JSON mode and the progress line on a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The demo account's catalogue and key.
constexpr const char* kPewter = "1c7a3d2f-6e4b-4d9f-8a2b-3f8e5c0d1b22";
// A flag value with this id shape goes into the request as it stands. Any other value is treated
// as a name and costs a list request first, so tests that pass the ids can expect a single POST.
constexpr const char* kLaptop = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
// Not part of the demo data: SetUp gives this id to the network named "lab", and the network cases
// expect it back as network_id.
constexpr const char* kLabNet = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b";
// The note names the hostname given on the command line, so this constant fits only runs with
// "--hostname web". It is printed once the lookups have succeeded and before the creation request
// is answered.
constexpr const char* kNote =
    "Creating web… (provisioning is synchronous, this can take a while)\n";

// Fixture for the creation tests. It seeds the networks and offers helpers that run the command
// with ids and then read back what the simulated service received. The helpers look at the whole
// request log, so a test that runs the command several times must clear the log between runs.
class VMCreate : public E2E {
protected:
  // Only the networks are set here. The demo plans and the "laptop" key stay in place beside them,
  // and the lookups by name in the tests below depend on that.
  void SetUp() override {
    E2E::SetUp();
    // Two networks, so that a failed lookup has a list to print: the error for an unknown name
    // ends in "(you have: lab, prod)", in this order.
    sim().SetState(
        {{"networks", json::array({
                          {{"id", kLabNet}, {"name", "lab"}, {"ipv6_subnet", "2001:db8:1000::/64"}},
                          {{"id", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                           {"name", "prod"},
                           {"ipv6_subnet", "2001:db8:2000::/64"}},
                      })}});
  }

  // `vm create` with the given flags after "--hostname web" and id-shaped plan and key.
  RunResult CreateByID(const std::vector<std::string>& flags) {
    // Because plan and key are ids, neither is looked up. Any request that precedes the creation
    // therefore comes from the extra flags under test.
    std::vector<std::string> args = {"vm",     "create", "--hostname", "web",
                                     "--plan", kPewter,  "--ssh-key",  kLaptop};
    args.insert(args.end(), flags.begin(), flags.end());
    return Morv(args);
  }

  // "METHOD path" of every request received, in order.
  std::vector<std::string> Sent() {
    // Comparing this list as a whole checks the order and also that nothing extra was sent. It
    // covers everything since the last ClearRequests.
    std::vector<std::string> out;
    for (const auto& r : sim().Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // The body of the one creation request.
  json CreateBody() {
    // Stays null when no creation request is found. Calling contains on a null value gives false,
    // so callers get failed expectations rather than an exception.
    json body;
    int n = 0;
    for (const auto& r : sim().Requests()) {
      if (r.method == "POST" && r.path == "/api/v1/vm/create") {
        body = r.Json();
        ++n;
      }
    }
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(n, 1);
    return body;
  }
};

TEST_F(VMCreate, RequiredFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The missing flags are named in the fixed order hostname, plan, ssh-key, whatever else was
  // given. Optional flags such as --os or --network do not change the message.
  const Case cases[] = {
      {{}, R"(error: required flag(s) "hostname", "plan", "ssh-key" not set)"},
      {{"--hostname", "web", "--plan", "Pewter"}, R"(error: required flag(s) "ssh-key" not set)"},
      {{"--ssh-key", "laptop", "--os", "debian-12"},
       R"(error: required flag(s) "hostname", "plan" not set)"},
      {{"--network", "lab", "--plan", "Pewter", "--private-only"},
       R"(error: required flag(s) "hostname", "ssh-key" not set)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"vm", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Morv(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + "\n");
  }
  // One check after the loop covers all the cases: missing flags are found before any request,
  // even when a plan name that would need a lookup was given.
  EXPECT_TRUE(sim().Requests().empty());

  // Named with an empty value counts as given; the service then judges the value.
  RunResult r = Morv({"vm", "create", "--hostname=", "--plan", kPewter, "--ssh-key", kLaptop});
  EXPECT_EQ(r.status, 1);
  // The hostname goes between "Creating " and the ellipsis, so an empty one leaves the space
  // directly before it. The note is already out when the service refuses the request.
  EXPECT_EQ(r.err, "Creating … (provisioning is synchronous, this can take a while)\n"
                   "error: hostname is required\n");
  // The empty hostname is sent as an empty string and not left out of the body, which is how the
  // service gets to judge it.
  EXPECT_EQ(CreateBody()["hostname"], "");
}

// Plan and key are given in a different letter case from the stored names, so this also fixes that
// the lookups ignore case. The server made here is then read back through `vm ls`.
TEST_F(VMCreate, ByNameThenListed) {
  RunResult r =
      Morv({"vm", "create", "--hostname", "web", "--plan", "pEWTER", "--ssh-key", "LAPTOP"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  json vms = sim().State()["vms"];
  // Stops the test here if the count is wrong, since the next line reads the first element.
  ASSERT_EQ(vms.size(), 1u);
  const std::string id = vms[0]["id"];
  EXPECT_EQ(r.err, std::string(kNote) + "Created web (" + id + ")\n");
  // The plan is looked up before the key, and the creation comes last because its body needs both
  // ids.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"GET /api/v1/public/plans", "GET /api/v1/ssh-keys/",
                                              "POST /api/v1/vm/create"}));
  auto reqs = sim().Requests();
  // Compared as text, not as parsed JSON, so the order of the members and the lack of spaces are
  // fixed too. With no --os flag the body carries "ubuntu-24.04", and unset options such as the
  // network are absent.
  EXPECT_EQ(reqs[2].body, std::string(R"({"plan_id":")") + kPewter +
                              R"(","os":"ubuntu-24.04","hostname":"web","ssh_key_id":")" + kLaptop +
                              R"("})");
  EXPECT_EQ(reqs[2].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[2].Header("authorization"), "Bearer demo-token");

  r = Morv({"vm", "ls"});
  EXPECT_EQ(r.status, 0);
  // Each cell is padded to the widest entry of its column plus three spaces. "web" is followed by
  // eight spaces because the heading HOSTNAME is eight characters wide: 8 + 3 - 3 = 8.
  EXPECT_THAT(r.out, HasSubstr(id + "   web        running   ubuntu-24.04   2001:db8:4d2:1::1   "
                                    "Pewter\n"));
}

TEST_F(VMCreate, IDShapedPlanAndKeyAreNotLookedUp) {
  // An explicit empty --os replaces the default instead of falling back to it, so the body below
  // has "os" as an empty string.
  RunResult r = CreateByID({"--os", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sent(), std::vector<std::string>{"POST /api/v1/vm/create"});
  // This comparison is between parsed objects, so member order does not matter, but an additional
  // member would make it fail.
  EXPECT_EQ(CreateBody(),
            (json{{"plan_id", kPewter}, {"os", ""}, {"hostname", "web"}, {"ssh_key_id", kLaptop}}));
}

TEST_F(VMCreate, Network) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> lists;  // requests before the creation
    json members;                    // network members of the body
  };
  // A non-empty --new-network wins over --network, and the losing name is not even looked up:
  // "missing" matches no network, yet the command succeeds with no list request. Empty values
  // count as not given.
  const Case cases[] = {
      {{}, {}, json::object()},
      {{"--network", "LAB"}, {"GET /api/v1/networks/"}, {{"network_id", kLabNet}}},
      {{"--network", kLabNet}, {}, {{"network_id", kLabNet}}},
      {{"--new-network", "fresh"}, {}, {{"new_network_name", "fresh"}}},
      {{"--network", "missing", "--new-network", "fresh"}, {}, {{"new_network_name", "fresh"}}},
      {{"--network", "", "--new-network", ""}, {}, json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    // Sent and CreateBody read the whole log, so without this the second case would see two
    // creation requests.
    sim().ClearRequests();
    RunResult r = CreateByID(c.flags);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = c.lists;
    want.push_back("POST /api/v1/vm/create");
    EXPECT_EQ(Sent(), want);
    json body = CreateBody();
    // Starts as an empty object, not null, so that a body without network members equals the
    // json::object() of the first and last cases.
    json got = json::object();
    // Picks out just the two network members, which keeps the cases independent of the rest of the
    // body.
    for (const char* key : {"network_id", "new_network_name"}) {
      if (body.contains(key)) got[key] = body[key];
    }
    EXPECT_EQ(got, c.members);
  }
}

TEST_F(VMCreate, FirewallGroupIsLookedUpLikeFwDoes) {
  const std::string group = "3c2b1a0f-9e8d-4c7b-8a6f-5e4d3c2b1a0f";
  // The group shares the name "web" with the server being created. The two are separate: the flag
  // is matched against the groups, and the hostname goes into the body as it is.
  sim().SetState({{"security_groups", json::array({{{"id", group}, {"name", "web"}}})}});
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> lists;  // requests before the creation
    json member;                     // security_group_id of the body, or null when absent
  };
  // A name is found whatever its case at the cost of one list request, an id is used directly, and
  // an empty value is the same as no flag.
  const Case cases[] = {
      {{}, {}, nullptr},
      {{"--firewall", ""}, {}, nullptr},
      {{"--firewall", "WEB"}, {"GET /api/v1/security-groups/"}, group},
      {{"--firewall=web"}, {"GET /api/v1/security-groups/"}, group},
      {{"--firewall", group}, {}, group},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    sim().ClearRequests();
    RunResult r = CreateByID(c.flags);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = c.lists;
    want.push_back("POST /api/v1/vm/create");
    EXPECT_EQ(Sent(), want);
    json body = CreateBody();
    // Null stands for an absent member here, so one comparison serves the cases with a group and
    // those without.
    EXPECT_EQ(body.contains("security_group_id") ? body["security_group_id"] : json(nullptr),
              c.member);
  }

  // A group that does not exist stops the command before anything is created.
  sim().ClearRequests();
  RunResult r = CreateByID({"--firewall", "db"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The error is the whole of standard error. The "Creating web…" note is missing because the
  // group is resolved before the note is printed.
  EXPECT_EQ(r.err, "error: no firewall group named \"db\" (you have: web)\n");
  EXPECT_EQ(Sent(), std::vector<std::string>{"GET /api/v1/security-groups/"});
}

// The member has three outcomes: true, false or absent. Absent leaves the choice to the service,
// so it must not be confused with false.
TEST_F(VMCreate, PublicIPv6Choice) {
  struct Case {
    std::vector<std::string> flags;
    std::optional<bool> want;  // nothing: the key is absent
  };
  // A true --private-only sends false whatever --public-ipv6 says. --private-only=false has no
  // effect of its own: alone it leaves the member out, and beside --public-ipv6=false the false
  // comes from the latter.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--public-ipv6"}, true},
      {{"--public-ipv6=true"}, true},
      {{"--public-ipv6=false"}, false},
      {{"--private-only"}, false},
      {{"--public-ipv6", "--private-only"}, false},
      {{"--public-ipv6=false", "--private-only"}, false},
      {{"--private-only=false"}, std::nullopt},
      {{"--private-only=false", "--public-ipv6=false"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    sim().ClearRequests();
    RunResult r = CreateByID(c.flags);
    EXPECT_EQ(r.status, 0) << r.err;
    json body = CreateBody();
    if (c.want) {
      // The inner value is compared, so a present but wrong boolean fails just as a missing member
      // does.
      EXPECT_EQ(body["assign_public_ipv6"], *c.want);
    } else {
      EXPECT_FALSE(body.contains("assign_public_ipv6")) << body;
    }
    EXPECT_FALSE(body.contains("security_group_id"));
  }
}

// The lookups run plan, key, network, and the first failure ends the command. Each case has its
// first bad name one step later than the case before.
TEST_F(VMCreate, LookupsFailInOrderBeforeAnythingIsCreated) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> sent;
    std::string err;
  };
  // The first case has a bad plan and a bad key, but only the plan is requested and reported. In
  // the third the plan is an id, so its list is skipped and the key's comes first.
  const Case cases[] = {
      {{"--plan", "Huge", "--ssh-key", "nokey"},
       {"GET /api/v1/public/plans"},
       R"(error: no plan named "Huge" (available: Cinder, Pewter, Basalt, Obsidian))"},
      {{"--plan", "pewter", "--ssh-key", "nokey", "--network", "nonet"},
       {"GET /api/v1/public/plans", "GET /api/v1/ssh-keys/"},
       R"(error: no ssh key named "nokey" (you have: laptop))"},
      {{"--plan", kPewter, "--ssh-key", "laptop", "--network", "staging"},
       {"GET /api/v1/ssh-keys/", "GET /api/v1/networks/"},
       R"(error: no network named "staging" (you have: lab, prod))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    sim().ClearRequests();
    std::vector<std::string> args = {"vm", "create", "--hostname", "web"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Morv(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(Sent(), c.sent);
  }
  // Checked once after the loop: none of the failed runs left a server behind.
  EXPECT_EQ(sim().State()["vms"], json::array());
}

TEST_F(VMCreate, NotesComeFromTheResponse) {
  // The canned answer takes the place of the service's own and has a hostname that differs from
  // the flag. This tells the two notes apart: the first uses the name from the command line, the
  // second the name and id from the response.
  sim().AddFault({{"method", "POST"},
                  {"path", "/api/v1/vm/create"},
                  {"status", 201},
                  {"body", R"({"id":"new-id","hostname":"web.internal","status":"building"})"}});
  RunResult r = CreateByID({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kNote) + "Created web.internal (new-id)\n");
}

TEST_F(VMCreate, JSONModeWritesOnlyTheServer) {
  // The answer carries a member the command does not know, "ignored", and a null rdns. In the
  // output the first is dropped and the second is kept as null.
  sim().AddFault(
      {{"method", "POST"},
       {"path", "/api/v1/vm/create"},
       {"status", 201},
       {"body",
        R"({"id":"new-id","hostname":"web","ipv6_address":"2001:db8::7","os":"ubuntu-24.04",)"
        R"("status":"running","region":"fsn1","rdns":null,"ignored":[1],)"
        R"("created_at":"2025-03-14T10:01:00+01:00","plan":{"name":"Pewter","vcpu":2,)"
        R"("ram_mb":2048,"disk_gb":40,"price_cents":1000}})"}});
  RunResult r = CreateByID({"--json"});
  EXPECT_EQ(r.status, 0);
  // In JSON mode the note before the request is still printed, but the "Created" note is not, as
  // the document on standard output already says it.
  EXPECT_EQ(r.err, kNote);
  EXPECT_EQ(r.out, R"({
  "id": "new-id",
  "hostname": "web",
  "ipv6_address": "2001:db8::7",
  "os": "ubuntu-24.04",
  "status": "running",
  "region": "fsn1",
  "rdns": null,
  "created_at": "2025-03-14T10:01:00+01:00",
  "plan": {
    "name": "Pewter",
    "vcpu": 2,
    "ram_mb": 2048,
    "disk_gb": 40,
    "price_cents": 1000
  }
}
)");

  // Against the real service too: one document, the server that was made.
  sim().ClearFaults();
  r = Morv({"--json", "vm", "create", "--hostname", "db", "--plan", "Cinder", "--ssh-key", "laptop",
            "--new-network", "backend", "--private-only"});
  EXPECT_EQ(r.status, 0) << r.err;
  json doc = json::parse(r.out);  // throws, failing the test, on anything but one document
  EXPECT_EQ(doc["hostname"], "db");
  // The new server is at index 0 because the canned answer earlier in this test was given without
  // creating one.
  EXPECT_EQ(doc["id"], sim().State()["vms"][0]["id"]);
  EXPECT_FALSE(doc.contains("public_ipv6_address"));
  // Here --json stands before the command group, where the run above had it after the other flags.
  // Both positions are accepted.
  EXPECT_EQ(r.err, "Creating db… (provisioning is synchronous, this can take a while)\n");
}

TEST_F(VMCreate, FailedCreationAfterTheNote) {
  // The failure comes after the first note, so that line stays and the error follows it. The text
  // is taken from the "error" member of the response.
  sim().AddFault({{"method", "POST"},
                  {"path", "/api/v1/vm/create"},
                  {"status", 503},
                  {"body", R"({"error":"no capacity in fsn1"})"}});
  RunResult r = CreateByID({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kNote) + "error: no capacity in fsn1\n");

  // Without a token the command stops before the lookups and before the note. Plan and key are
  // given as names here, so a later check would show up as list requests in the log.
  sim().ClearRequests();
  r = Morv({"vm", "create", "--hostname", "web", "--plan", "Pewter", "--ssh-key", "laptop"},
           {{"MORVANE_TOKEN", kUnset}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no api token configured — run `morv auth login` or set MORVANE_TOKEN\n");
  EXPECT_TRUE(sim().Requests().empty());
}

// A person at a terminal sees the request is alive; the line is gone before the next one.
TEST_F(VMCreate, ProgressOnATerminalOnly) {
  MORV_SKIP_ON_WINDOWS("a pty");
  const std::string spinner = "waiting for the service… ";
  // With neither a status nor a body, this only delays the request. The service still handles it
  // and creates the server, whose id is read below.
  const json slow = {{"method", "POST"}, {"path", "/api/v1/vm/create"}, {"delay_ms", 700}};
  sim().AddFault(slow);
  SpawnOptions tty;
  // Only standard error becomes a terminal. Standard output is still captured separately and must
  // stay empty.
  tty.ttyStderr = true;
  auto child = StartMorv(
      {"vm", "create", "--hostname", "web", "--plan", kPewter, "--ssh-key", kLaptop}, {}, tty);
  RunResult r = child->Finish();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string id = sim().State()["vms"][0]["id"];
  // The terminal turns each line feed into a carriage return and a line feed.
  const std::string before =
      "Creating web… (provisioning is synchronous, this can take a while)\r\n";
  // Carriage return plus the erase-to-end-of-line sequence wipes the progress text, so the final
  // note begins on an empty line.
  const std::string after = "\r\033[KCreated web (" + id + ")\r\n";
  // Guards the substr calls below: a shorter text would make the unsigned subtractions wrap
  // around. Strictly greater also means there is some progress output between the two notes.
  ASSERT_GT(r.err.size(), before.size() + after.size()) << r.err;
  EXPECT_EQ(r.err.substr(0, before.size()), before);
  EXPECT_EQ(r.err.substr(r.err.size() - after.size()), after);
  // Redrawn in place while the request runs, not once.
  const std::string live = r.err.substr(before.size(), r.err.size() - before.size() - after.size());
  const std::string redraw = "\r\033[K";
  // rfind with position 0 can match only at the start, so this is a starts-with test. The loop
  // relies on it, as it takes `at` to point at a redraw sequence.
  ASSERT_EQ(live.rfind(redraw, 0), 0u) << live;
  size_t draws = 0;
  for (size_t at = 0; at < live.size(); ++draws) {
    // Each pass cuts out one frame, from one redraw sequence to the next. Searching from `at` plus
    // the sequence's length avoids finding the same one again, and the last frame ends at the end
    // of the text, which also ends the loop.
    size_t next = live.find(redraw, at + redraw.size());
    if (next == std::string::npos) next = live.size();
    EXPECT_THAT(live.substr(at + redraw.size(), next - at - redraw.size()),
                MatchesRegex("[^ ]+ " + spinner + "[0-9]+s"));
    at = next;
  }
  // The request is held for 700 ms, so at least three frames must be drawn in that time. The
  // seconds counter starts at 0s.
  EXPECT_GE(draws, 3u) << live;
  EXPECT_THAT(live, HasSubstr(spinner + "0s"));
  // A line feed would move the terminal to a new line and leave old frames on the screen.
  EXPECT_EQ(live.find('\n'), std::string::npos);

  // An error line starts on a clean line too.
  sim().ClearFaults();
  // The delay gives the progress line time to appear before the failure, so that there is
  // something to wipe.
  sim().AddFault({{"method", "POST"},
                  {"path", "/api/v1/vm/create"},
                  {"delay_ms", 300},
                  {"status", 500},
                  {"body", R"({"error":"boom"})"}});
  child = StartMorv({"vm", "create", "--hostname", "web", "--plan", kPewter, "--ssh-key", kLaptop},
                    {}, tty);
  r = child->Finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr(spinner));
  EXPECT_THAT(r.err, EndsWith("\r\033[Kerror: boom\r\n"));

  // Piped, standard error holds the notes alone, however long the request takes.
  sim().ClearFaults();
  sim().AddFault(slow);
  r = CreateByID({});
  EXPECT_EQ(r.status, 0);
  // Index 1, because the first slow run created the server at index 0 and the run answered with
  // status 500 created none.
  EXPECT_EQ(r.err, std::string(kNote) + "Created web (" +
                       std::string(sim().State()["vms"][1]["id"]) + ")\n");
}

}  // namespace
}  // namespace morv::test
