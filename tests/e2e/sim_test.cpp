// Tests of the end-to-end harness and of the local service itself: every other end-to-end test
// trusts what these check.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/e2e.hpp"
#include "support/process.hpp"
#include "support/sim.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// These ids must match the seeded state: kCinder goes out as plan_id and has to come back as the
// plan named Cinder, and kLaptopKey must name a stored key, or every server creation here is
// refused with 400.
constexpr const char* kCinder = "0b6f2c1e-5d3a-4c8e-9f1a-2e7d4b9c0a11";
constexpr const char* kLaptopKey = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";

// Accepts only the lowercase, dashed form of 36 characters; uppercase hex digits or surrounding
// braces make it return false.
bool isUuidV4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Comparing "a dash belongs here" with "a dash is here" rejects both a missing dash and a
    // stray one in a single test.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) {
      return false;
    }
  }
  // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10, which
  // leaves 8, 9, a or b. The size check above makes both indexes valid.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// Neither fixture adds anything to E2E; the two names only split the tests into suites that a
// gtest filter can pick separately.
class SimHarness : public E2E {};
class SimService : public E2E {};

TEST_F(SimService, RefusesApiRequestsWithoutAKnownToken) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
  };
  const Case cases[] = {
      {"no header", {}},
      {"unknown token", {{"Authorization", "Bearer not-a-token"}}},
      {"other scheme", {{"Authorization", "Basic demo-token"}}},
      {"token without scheme", {{"Authorization", "demo-token"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Send takes the full target and exactly the headers given, while Api works below /api/v1 and
    // adds a bearer token by default, which would spoil these cases.
    HttpReply r = sim().Send("GET", "/api/v1/vm/list", {}, c.headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"invalid or missing api token"})");
  }

  // The catalogue is public; an unknown route is a plain 404 once the token is good.
  HttpReply plans = sim().Api("GET", "public/plans", {}, "");
  // An assertion rather than an expectation, because the lines below index into the body and an
  // error object has no element 0.
  ASSERT_EQ(plans.status, 200);
  // The catalogue spells its keys Name and PriceCents, whereas the plan inside a server uses name
  // and price_cents; both spellings are pinned by tests in this suite.
  EXPECT_EQ(plans.Json()[0]["Name"], "Cinder");
  EXPECT_EQ(plans.Json()[1]["PriceCents"], 1000);
  HttpReply unknown = sim().Api("GET", "vm/list/extra");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"not found"})");
  // The trailing slash is part of the route.
  EXPECT_EQ(sim().Api("GET", "networks").status, 404);
  EXPECT_EQ(sim().Api("GET", "networks/").status, 200);
}

// A route is a method and every segment of the raw path: a wildcard takes one non-empty,
// percent-decoded segment, and the token is checked before an unknown route is refused.
TEST_F(SimService, RoutesByMethodAndEverySegment) {
  struct Case {
    std::string method, target, token;
    int status;
    std::string body;
  };
  const std::string notFound = R"({"error":"not found"})";
  // The two texts tell two kinds of 404 apart: "not found" means no route matched, while "server
  // not found" means a route matched and its lookup failed. GET vm/create answers with the second,
  // so "create" was taken as a server id there.
  const std::string noServer = R"({"error":"server not found"})";
  // The encoded rows show that decoding comes before matching: publi%63 becomes public and is
  // served without a token, and %6Eope is looked up as a key id. The HEAD row shows that HEAD is
  // served by the GET route.
  const Case cases[] = {
      {"GET", "/api/v1/nowhere", "", 401, R"({"error":"invalid or missing api token"})"},
      {"GET", "/api/v1/publi%63/plans", "", 200, ""},
      {"GET", "/api/v2/vm/list", "demo-token", 404, notFound},
      {"GET", "/api/v1", "demo-token", 404, notFound},
      {"HEAD", "/api/v1/vm/list", "demo-token", 200, ""},
      {"GET", "/api/v1/vm/", "demo-token", 404, notFound},
      {"GET", "/api/v1/vm", "demo-token", 404, notFound},
      {"GET", "/api/v1/vm/create", "demo-token", 404, noServer},
      {"DELETE", "/api/v1/vm/list", "demo-token", 404, noServer},
      {"POST", "/api/v1/vm/list", "demo-token", 404, notFound},
      {"POST", "/api/v1/vm/create/start", "demo-token", 404, noServer},
      {"GET", "/api/v1/vm/x/rdns", "demo-token", 404, notFound},
      {"PUT", "/api/v1/vm/x/password", "demo-token", 404, notFound},
      {"GET", "/api/v1/vm/x/password/extra", "demo-token", 404, notFound},
      {"GET", "/api/v1/tokens/", "demo-token", 404, notFound},
      {"PUT", "/api/v1/networks/", "demo-token", 404, notFound},
      {"DELETE", "/api/v1/networks/create", "demo-token", 404, R"({"error":"network not found"})"},
      {"DELETE", "/api/v1/networks/", "demo-token", 404, notFound},
      {"DELETE", "/api/v1/security-groups/g/rules/r", "demo-token", 404,
       R"({"error":"security group not found"})"},
      {"DELETE", "/api/v1/security-groups/g/rules/", "demo-token", 404, notFound},
      {"DELETE", "/api/v1/ssh-keys/%6Eope", "demo-token", 404, R"({"error":"ssh key not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::map<std::string, std::string> headers;
    // A row with an empty token sends no Authorization header at all, instead of one with an empty
    // bearer value.
    if (!c.token.empty()) headers["Authorization"] = "Bearer " + c.token;
    HttpReply r = sim().Send(c.method, c.target, {}, headers);
    EXPECT_EQ(r.status, c.status);
    // An empty expected body means "do not compare", as for the long plan list; it does not claim
    // that the answer was empty.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // An empty array is valid JSON, so it passes the parser and has to be refused by the separate
  // check for an object. Broken JSON gets a different message.
  HttpReply array = sim().Api("POST", "vm/create", "[]");
  EXPECT_EQ(array.status, 400);
  EXPECT_EQ(array.body, R"({"error":"request body must be a JSON object"})");
}

// The network and the group come first because their ids go into the server's create body. The
// steps share one service and build on each other, so most cannot be reordered.
TEST_F(SimService, TakesAServerThroughItsWholeLife) {
  HttpReply net = sim().Api("POST", "networks/create", R"({"name":"lab-net"})");
  ASSERT_EQ(net.status, 201) << net.body;
  EXPECT_EQ(net.Json()["ipv6_subnet"], "2001:db8:1000::/64");
  EXPECT_EQ(net.Json()["ipv6_mode"], "static");
  HttpReply group = sim().Api("POST", "security-groups/", R"({"name":"lab-guard"})");
  ASSERT_EQ(group.status, 201) << group.body;
  EXPECT_EQ(group.Json()["rules"], json::array());
  const std::string groupId = group.Json()["id"];
  HttpReply rule = sim().Api("POST", "security-groups/" + groupId + "/rules",
                             R"({"direction":"inbound","protocol":"tcp","from_port":22,)"
                             R"("to_port":22,"cidr":"::/0","action":"allow"})");
  ASSERT_EQ(rule.status, 201) << rule.body;

  json create = {{"plan_id", kCinder},
                 {"os", "debian-12"},
                 {"hostname", "node-1"},
                 {"ssh_key_id", kLaptopKey},
                 {"network_id", net.Json()["id"]},
                 {"security_group_id", groupId}};
  HttpReply created = sim().Api("POST", "vm/create", create.dump());
  // Everything below needs the new id, so a failed creation stops the test here and prints the
  // service's reason.
  ASSERT_EQ(created.status, 201) << created.body;
  json vm = created.Json();
  const std::string id = vm["id"];
  EXPECT_TRUE(isUuidV4(id)) << id;
  EXPECT_EQ(vm["status"], "running");
  EXPECT_EQ(vm["os"], "debian-12");
  EXPECT_EQ(vm["region"], "fsn1");
  EXPECT_TRUE(vm["rdns"].is_null());
  EXPECT_THAT(vm["created_at"].get<std::string>(), ::testing::EndsWith("Z"));
  EXPECT_EQ(vm["ipv6_address"], vm["public_ipv6_address"]);
  EXPECT_THAT(vm["public_ipv6_address"].get<std::string>(), ::testing::StartsWith("2001:db8:"));
  // The private address comes from the network made above: the subnet 2001:db8:1000::/64 gives its
  // first server the host part ::2. A second server placed in that network earlier would change
  // this value.
  EXPECT_EQ(vm["private_ipv6_address"], "2001:db8:1000::2");
  EXPECT_EQ(vm["ipv6_addresses"].size(), 2u);
  EXPECT_EQ(vm["plan"], json::parse(R"({"name":"Cinder","vcpu":1,"ram_mb":1024,"disk_gb":20,)"
                                    R"("price_cents":400})"));
  // Comparing whole records means that each field of the creation answer must reappear unchanged
  // in the list, and that no other server exists.
  EXPECT_EQ(sim().Api("GET", "vm/list").Json(), json::array({vm}));

  EXPECT_EQ(sim().Api("POST", "vm/" + id + "/stop").status, 200);
  EXPECT_EQ(sim().Api("GET", "vm/" + id).Json()["status"], "stopped");
  // A stopped server has no console to offer, hence the conflict. The restart below also works
  // from the stopped state, which the ticket issued after it confirms.
  EXPECT_EQ(sim().Api("GET", "vm/" + id + "/vnc").status, 409);
  EXPECT_EQ(sim().Api("POST", "vm/" + id + "/restart").status, 200);
  json ticket = sim().Api("GET", "vm/" + id + "/vnc").Json();
  EXPECT_EQ(ticket["expires_in"], 60);
  EXPECT_EQ(ticket["ticket"].get<std::string>().size(), 8u);
  // An action name the service does not know counts as an unknown route, not as a bad request.
  EXPECT_EQ(sim().Api("POST", "vm/" + id + "/hibernate").status, 404);

  // GET reads the current password and POST replaces it. The last GET proves that the new one was
  // stored and not merely returned.
  std::string first = sim().Api("GET", "vm/" + id + "/password").Json()["password"];
  std::string reset = sim().Api("POST", "vm/" + id + "/password").Json()["password"];
  EXPECT_NE(first, reset);
  EXPECT_EQ(sim().Api("GET", "vm/" + id + "/password").Json()["password"], reset);

  EXPECT_EQ(sim().Api("PATCH", "vm/" + id + "/rdns", R"({"rdns":"node-1.example.net"})").status,
            200);
  EXPECT_EQ(sim().Api("GET", "vm/" + id).Json()["rdns"], "node-1.example.net");

  EXPECT_EQ(sim().Api("DELETE", "vm/" + id).status, 204);
  HttpReply gone = sim().Api("GET", "vm/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"server not found"})");
  EXPECT_EQ(sim()
                .Api("DELETE", "security-groups/" + groupId + "/rules/" +
                                   rule.Json()["id"].get<std::string>())
                .status,
            204);
  EXPECT_EQ(sim().Api("DELETE", "security-groups/" + groupId).status, 204);
  EXPECT_EQ(sim().Api("DELETE", "networks/" + net.Json()["id"].get<std::string>()).status, 204);
  EXPECT_EQ(sim().Api("DELETE", std::string("ssh-keys/") + kLaptopKey).status, 204);
  // The lists are all empty only because the seed holds a single ssh key, deleted just above, and
  // no servers, networks or groups of its own. Adding such a record to the seed breaks this check.
  json state = sim().State();
  for (const char* list : {"vms", "networks", "security_groups", "ssh_keys"}) {
    EXPECT_EQ(state[list], json::array()) << list;
  }
}

TEST_F(SimService, RefusesBadBodiesWithTheirReason) {
  // A real group is created so that the rule cases are refused for their bodies and not for an
  // unknown group.
  const std::string rules =
      "security-groups/" +
      sim().Api("POST", "security-groups/", R"({"name":"g"})").Json()["id"].get<std::string>() +
      "/rules";
  // A fragment without braces, direction or cidr; each rule case adds those around it, so the
  // field under test is the only bad one.
  const std::string rule = R"("protocol":"tcp","from_port":1,"to_port":2,"action":"allow")";
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // The creation rows also pin the order of the checks. A body with an empty hostname and an
  // unknown plan reports the hostname; once that is filled in, the plan is reported, then the key,
  // then the network.
  const Case cases[] = {
      {"POST", "vm/create", "{", 400, "invalid JSON body"},
      {"POST", "vm/create", R"({"hostname":"","plan_id":"x","ssh_key_id":"y"})", 400,
       "hostname is required"},
      {"POST", "vm/create", R"({"hostname":"a","plan_id":"nope","ssh_key_id":"y"})", 400,
       "plan not found"},
      {"POST", "vm/create",
       std::string(R"({"hostname":"a","plan_id":")") + kCinder + R"(","ssh_key_id":"nope"})", 400,
       "ssh key not found"},
      {"POST", "vm/create",
       std::string(R"({"hostname":"a","plan_id":")") + kCinder + R"(","ssh_key_id":")" +
           kLaptopKey + R"(","network_id":"nope"})",
       400, "network not found"},
      {"POST", "vm/create", R"({"hostname":7})", 400, "hostname must be a string"},
      {"POST", "networks/create", R"({"name":"n","ipv6_mode":"SLAAC"})", 400, "invalid ipv6_mode"},
      {"POST", "ssh-keys/", R"({"name":"k","public_key":""})", 400, "public_key is required"},
      {"POST", rules, R"({"direction":"sideways","cidr":"::/0",)" + rule + "}", 400,
       "direction must be inbound or outbound"},
      {"POST", rules, R"({"direction":"inbound","cidr":"",)" + rule + "}", 400, "cidr is required"},
      {"DELETE", "tokens/nope", "", 404, "token not found"},
      {"PATCH", "vm/nope/rdns", R"({"rdns":"x"})", 404, "server not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    HttpReply r = sim().Api(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // The whole object is compared, so an extra field beside "error" fails as well as a wrong
    // text.
    EXPECT_EQ(r.Json(), json({{"error", c.error}}));
  }
  // None of the refused creations may leave a half-made server behind.
  EXPECT_EQ(sim().State()["vms"], json::array());
}

TEST_F(SimService, ARevokedTokenStopsWorkingUntilReset) {
  // The first entry is the token that Api sends by default, so deleting it locks out the caller
  // itself. The second has not been used by any request, hence its null last_used_at.
  json tokens = sim().Api("GET", "tokens").Json();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_TRUE(tokens[1]["last_used_at"].is_null());
  EXPECT_TRUE(tokens[1]["expires_at"].is_null());

  // The revoking request is still authenticated by the token it revokes and gets its 204; the next
  // request is the first to be refused.
  EXPECT_EQ(sim().Api("DELETE", "tokens/" + tokens[0]["id"].get<std::string>()).status, 204);
  EXPECT_EQ(sim().Api("GET", "auth/me").status, 401);

  sim().Reset();
  EXPECT_EQ(sim().Api("GET", "auth/me").Json()["Email"], "dana@example.com");
  // The lists are compared in full, so names, times and order have to repeat along with the ids.
  EXPECT_EQ(sim().Api("GET", "tokens").Json(), tokens) << "ids must repeat after a reset";
}

TEST_F(SimHarness, AppliesAFaultOnlyAsOftenAsAsked) {
  // With times set to 1, the first matching request uses the fault up and the second gets the
  // ordinary empty list.
  sim().AddFault({{"method", "GET"},
                  {"path", "/api/v1/vm/list"},
                  {"status", 503},
                  {"body", "{\"error\":\"maintenance\"}"},
                  {"times", 1}});
  HttpReply faulted = sim().Api("GET", "vm/list");
  EXPECT_EQ(faulted.status, 503);
  EXPECT_EQ(faulted.body, R"({"error":"maintenance"})");
  HttpReply normal = sim().Api("GET", "vm/list");
  EXPECT_EQ(normal.status, 200);
  EXPECT_EQ(normal.body, "[]");
  // A fault for another method leaves this one alone, and faults never skip the recording.
  sim().AddFault({{"method", "POST"}, {"path", "/api/v1/vm/list"}, {"status", 500}});
  EXPECT_EQ(sim().Api("GET", "vm/list").status, 200);
  // The count covers the faulted GET and the two normal ones. The AddFault calls themselves add
  // nothing to it.
  EXPECT_EQ(sim().Requests().size(), 3u);
}

TEST_F(SimHarness, AFaultCanMatchOnlyBodiesHoldingAText) {
  // The text is looked for in the raw body, so the quotes are part of it: {"name":"b"} matches and
  // {"name":"a"} does not.
  sim().AddFault({{"method", "POST"},
                  {"path", "/api/v1/networks/create"},
                  {"body_contains", "\"b\""},
                  {"status", 409},
                  {"body", R"({"error":"taken"})"}});
  EXPECT_EQ(sim().Api("POST", "networks/create", R"({"name":"a"})").status, 201);
  HttpReply refused = sim().Api("POST", "networks/create", R"({"name":"b"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"taken"})");
  // Only network "a" is stored, which shows that a faulted request is answered without running the
  // real creation.
  EXPECT_EQ(sim().State()["networks"].size(), 1u);
}

TEST_F(SimHarness, HoldsEachCreationForTheDelayAsked) {
  SimOptions slow;
  slow.extraArgs = {"--create-delay", "300ms"};
  RestartSim(slow);
  // The first entry spells out std::tuple so that the list has a type to deduce; the second entry
  // is then built as the same type.
  for (const auto& [method, path, body] :
       {std::tuple{"POST", "networks/create", R"({"name":"lab"})"},
        {"POST", "security-groups/", R"({"name":"web"})"}}) {
    SCOPED_TRACE(path);
    // The steady clock is used because a change of the wall clock during the request could make
    // the measured time too short or too long.
    const auto start = std::chrono::steady_clock::now();
    HttpReply r = sim().Api(method, path, body);
    // Answered, and not before the delay was over.
    EXPECT_LT(r.status, 300) << r.body;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  }
  // Each value is wrong in its own way: 300 has no unit, 2m has a unit that is not accepted, ms
  // has no number, and 61s is well formed but too long.
  for (const char* bad : {"300", "2m", "ms", "61s"}) {
    SCOPED_TRACE(bad);
    // The name is qualified because testing::Test has a member called Run, which plain lookup
    // inside a test body would find first. The time limit ends the process should a bad value be
    // accepted and the service start serving.
    RunResult r =
        morv::test::Run({MORVANE_SIM_BIN, "--create-delay", bad}, BaseEnv(), {}, true, 10s);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("--create-delay needs "));
  }
}

TEST_F(SimHarness, FaultsCoverEveryWayAnAnswerCanGoWrong) {
  sim().AddFault({{"path", "/api/v1/vm/list"}, {"reset", true}});
  HttpReply reset = sim().Api("GET", "vm/list");
  // Status 0 stands for "no HTTP answer arrived", as a reset connection leaves no status line to
  // report.
  EXPECT_EQ(reset.status, 0) << reset.body;

  sim().AddFault({{"path", "/api/v1/networks/"}, {"oversize_bytes", 9 * 1024 * 1024}});
  HttpReply big = sim().Api("GET", "networks/");
  EXPECT_EQ(big.status, 200);
  // The size has to be exact: 9 * 1024 * 1024 is 9437184 bytes. The prefix checked next shows that
  // the filler is an array of zeros, not arbitrary bytes.
  EXPECT_EQ(big.body.size(), 9u * 1024 * 1024);
  EXPECT_EQ(big.body.substr(0, 5), "[0,0,");

  sim().AddFault({{"path", "/api/v1/auth/me"}, {"redirect_to", "/api/v1/billing/balance"}});
  HttpReply moved = sim().Api("GET", "auth/me");
  // Send and Api do not follow redirects. If they did, the balance would arrive here with status
  // 200 and the fault could not be observed.
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.headers["location"], "/api/v1/billing/balance");

  sim().AddFault({{"path", "/api/v1/tokens"},
                  {"status", 502},
                  {"body", "<html>bad</html>"},
                  {"content_type", "text/html"}});
  HttpReply html = sim().Api("GET", "tokens");
  EXPECT_EQ(html.status, 502);
  EXPECT_EQ(html.headers["content-type"], "text/html");
  EXPECT_EQ(html.body, "<html>bad</html>");

  sim().AddFault({{"path", "/api/v1/billing/balance"}, {"delay_ms", 300}});
  auto start = std::chrono::steady_clock::now();
  HttpReply slow = sim().Api("GET", "billing/balance");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(slow.body, R"({"balance":12345})") << "a delay alone keeps the normal answer";

  sim().ClearFaults();
  EXPECT_EQ(sim().Api("GET", "vm/list").status, 200);
}

TEST_F(SimHarness, RecordsRawPathsQueriesHeadersAndBodies) {
  // The extra pair of braces makes "vms" an array holding one object; without it the two pairs
  // would form a bare object.
  sim().SetState({{"vms", {{{"id", "web 1/x"}, {"hostname", "odd"}}}}});
  // The id holds a space and a slash. Sent as %2F the slash stays inside one segment, so the path
  // must be split before it is decoded; the other order would see two segments and miss the
  // server.
  HttpReply odd = sim().Api("GET", "vm/web%201%2Fx?verbose=1");
  ASSERT_EQ(odd.status, 200) << odd.body;
  EXPECT_EQ(odd.Json()["hostname"], "odd");
  sim().Api("POST", "ssh-keys/", R"({"name":"ci","public_key":"ssh-ed25519 AAAA ci"})");

  std::vector<RecordedRequest> got = sim().Requests();
  ASSERT_EQ(got.size(), 2u) << "hook calls are not recorded";
  EXPECT_EQ(got[0].method, "GET");
  // The path is recorded as sent, still encoded and without the query, so tests can check how a
  // client escapes its ids.
  EXPECT_EQ(got[0].path, "/api/v1/vm/web%201%2Fx");
  EXPECT_EQ(got[0].query, "verbose=1");
  EXPECT_EQ(got[0].Header("authorization"), "Bearer demo-token");
  EXPECT_EQ(got[0].Header("content-type"), std::nullopt);
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].Header("content-type"), "application/json");
  EXPECT_EQ(got[1].Json()["public_key"], "ssh-ed25519 AAAA ci");

  sim().ClearRequests();
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(SimHarness, StatePlantsOddRecordsVerbatimAndResetRestoresTheSeed) {
  // Null instead of a list and lowercase plan keys are shapes the service does not produce from
  // its own seed; planting them lets tests feed odd answers to a client.
  json odd = {{"vms", nullptr},
              {"plans", {{{"id", "p"}, {"name", "lower"}, {"price_cents", 1}}}},
              {"balance", -250}};
  sim().SetState(odd);
  EXPECT_EQ(sim().Api("GET", "vm/list").body, "null");
  EXPECT_EQ(sim().Api("GET", "public/plans").body,
            R"([{"id":"p","name":"lower","price_cents":1}])");
  EXPECT_EQ(sim().Api("GET", "billing/balance").body, R"({"balance":-250})");
  // An unknown top-level key is refused, so a misspelt list name in a test shows up at once
  // instead of planting nothing.
  EXPECT_EQ(sim().Send("PUT", "/_sim/state", R"({"servers":[]})").status, 400);

  sim().Reset();
  json seed = sim().State();
  EXPECT_EQ(seed["balance"], 12345);
  EXPECT_EQ(seed["vms"], json::array());
  EXPECT_EQ(seed["ssh_keys"][0]["name"], "laptop");
  EXPECT_EQ(seed["plans"].size(), 4u);
}

TEST_F(SimHarness, EmptySeedHasTheCatalogueAndNothingElse) {
  SimOptions empty;
  empty.seed = "empty";
  empty.tokens = {"t1", "t2"};
  RestartSim(empty);
  json state = sim().State();
  EXPECT_EQ(state["plans"].size(), 4u);
  EXPECT_EQ(state["balance"], 0);
  EXPECT_EQ(state["ssh_keys"], json::array());
  // The tokens t1 and t2 are accepted below although this list is empty, so what the options allow
  // is separate from the token records in the state.
  EXPECT_EQ(state["tokens"], json::array());
  EXPECT_EQ(sim().Api("GET", "auth/me", {}, "t2").status, 200);
  EXPECT_EQ(sim().Api("GET", "auth/me", {}, "demo-token").status, 401);
  // The environment has to be built after RestartSim, since it must carry the address of the
  // service now running.
  EXPECT_EQ(DefaultEnv()["MORVANE_ENDPOINT"], sim().Url());
}

TEST_F(SimHarness, CountsOneConnectionForRequestsThatShareIt) {
  // The count is taken relative to this value, so connections made before the test do not matter.
  const std::int64_t before = sim().Connections();
  {
    httplib::Client client(sim().Url());
    client.set_keep_alive(true);
    httplib::Headers auth = {{"Authorization", "Bearer demo-token"}};
    for (int i = 0; i < 3; ++i) {
      auto res = client.Get("/api/v1/vm/list", auth);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
    }
  }
  EXPECT_EQ(sim().Connections(), before + 1);
  for (int i = 0; i < 2; ++i) sim().Api("GET", "vm/list");
  // Each Api call opens a connection of its own: one from the shared client plus two from the loop
  // make before + 3.
  EXPECT_EQ(sim().Connections(), before + 3);
  EXPECT_GT(sim().AcceptedConnections(), sim().Connections()) << "hook calls are accepted too";
}

TEST_F(SimHarness, ServesHttpsWithASelfSignedCertificate) {
  TlsFiles tls = MakeSelfSignedCert(Root());
  SimOptions https;
  https.tlsCert = tls.cert;
  https.tlsKey = tls.key;
  RestartSim(https);
  ASSERT_THAT(sim().Url(), ::testing::StartsWith("https://127.0.0.1:"));

  // A client that verifies the certificate against it accepts the service's address.
  httplib::Client client(sim().Url());
  // A self-signed certificate is its own issuer, so the same file serves as the trusted CA.
  client.set_ca_cert_path(tls.cert.string());
  client.enable_server_certificate_verification(true);
  auto res = client.Get("/api/v1/public/plans");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(sim().Requests().size(), 1u);
}

// A client that meets a one-version service must have met that version, whatever it offered.
TEST_F(SimHarness, ServesOnlyTheTlsVersionAskedFor) {
  TlsFiles tls = MakeSelfSignedCert(Root());
  const std::vector<std::string> versions = {"1.1", "1.2", "1.3"};
  for (const std::string& served : versions) {
    SimOptions https;
    https.tlsCert = tls.cert;
    https.tlsKey = tls.key;
    https.extraArgs = {"--tls-version", served};
    RestartSim(https);
    for (const std::string& offered : versions) {
      SCOPED_TRACE(std::string("served ").append(served).append(", offered ").append(offered));
      std::string flag = "-tls" + offered;
      // The openssl flag needs an underscore: "-tls1.1" has its dot at index 5 and becomes
      // "-tls1_1". The index holds as long as the versions have a one-digit major number.
      flag[5] = '_';
      // Security level 0 is needed because newer OpenSSL releases refuse TLS 1.1 at their default
      // level, which would fail the matching 1.1 pair on the client's side.
      RunResult r = morv::test::Run({"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(sim().Port()), flag, "-cipher",
                                     "DEFAULT:@SECLEVEL=0", "-brief"},
                                    BaseEnv());
      if (served == offered) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr("Protocol version: TLSv" + offered + "\n"));
      } else {
        EXPECT_NE(r.status, 0) << r.err;
      }
    }
  }
}

TEST_F(SimHarness, ServiceEndsCleanlyOnStdinEofAndOnSignals) {
  EXPECT_EQ(sim().Stop(), 0);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child service({MORVANE_SIM_BIN}, BaseEnv());
    // Reading the first line waits until the service is up; a signal sent earlier could kill it
    // before it handles signals. A missing line becomes an empty string and fails the match.
    ASSERT_THAT(service.ReadLine().value_or(""), ::testing::StartsWith("listening on http://"));
    service.Signal(sig);
    EXPECT_EQ(service.Wait(5s), 0);
  }
}

TEST_F(SimHarness, ASecondServiceCannotListenOnATakenPort) {
  const std::string port = std::to_string(sim().Port());
  RunResult second = morv::test::Run({MORVANE_SIM_BIN, "--port", port}, BaseEnv(), {}, true, 10s);
  EXPECT_EQ(second.status, 1);
  // Empty output means that no "listening on" line was printed, so a caller waiting for that line
  // cannot mistake the failed start for a running service.
  EXPECT_EQ(second.out, "");
  EXPECT_THAT(second.err, HasSubstr("could not listen on 127.0.0.1:" + port + ": "));
  // The first one keeps the port and every connection to it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sim().Api("GET", "public/plans", {}, "").status, 200);
  }
  EXPECT_EQ(sim().Requests().size(), 3u);
}

TEST_F(SimHarness, FixtureIsolatesHomeAndEnvironment) {
  RunResult env =
      morv::test::Run({"/usr/bin/env"}, MorvEnv({{"MORVANE_TOKEN", kUnset}, {"EXTRA", "1"}}));
  ASSERT_EQ(env.status, 0) << env.err;
  std::vector<std::string> lines;
  // Splits the output at newlines and drops any unfinished tail: "A=1\nB=2\n" gives A=1 and B=2.
  for (std::size_t start = 0, nl; (nl = env.out.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    std::string line = env.out.substr(start, nl - start);
    // The substring covers the option variables of the sanitizers, such as ASAN_OPTIONS and
    // UBSAN_OPTIONS, which may be present in a sanitizer build.
    if (line.find("SAN_OPTIONS=") == std::string::npos) lines.push_back(line);
  }
  // ElementsAre demands these entries in this order and no others, so a variable leaking in from
  // the caller's environment fails the test.
  EXPECT_THAT(lines, ElementsAre("EXTRA=1", "HOME=" + Home().string(),
                                 "MORVANE_ENDPOINT=" + sim().Url(), "PATH=/usr/bin:/bin"));

  EXPECT_FALSE(ConfigExists());
  EXPECT_EQ(ReadConfig(), "");
  WriteConfig("current: default\n");
  EXPECT_EQ(ReadConfig(), "current: default\n");
  EXPECT_EQ(ConfigPath(), Home() / ".config/morvane/config.yaml");
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; what remains must be read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SimProcess, CollectsLargeOutputsOfBothStreamsWithoutBlocking) {
  // Both sizes exceed the usual 64 KiB pipe buffer. A runner that wrote all the input first, or
  // drained one stream before the other, would deadlock with the child.
  const std::string input(200000, 'i');
  RunResult r = morv::test::Run(
      {"/bin/sh", "-c", "cat; head -c 300000 /dev/zero | tr '\\000' e >&2"}, BaseEnv(), input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, std::string(300000, 'e'));
}

TEST(SimProcess, ReportsExitCodesSignalsAndTimeouts) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    bool timedOut;
  };
  // Statuses follow the shell's convention: death by a signal gives 128 plus its number, so
  // SIGTERM (15) gives 143, and a program that cannot be found gives 127. A timeout ends in
  // SIGKILL, hence 137 with timedOut set.
  const Case cases[] = {
      {{"/bin/sh", "-c", "exit 3"}, 3, false},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, false},
      {{"/bin/sh", "-c", "sleep 10"}, 128 + SIGKILL, true},
      {{"/nonexistent/program"}, 127, false},
      {{"sh", "-c", "exit 0"}, 0, false},  // a bare name is found on PATH
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    RunResult r = morv::test::Run(c.argv, BaseEnv(), {}, true, 300ms);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.timedOut, c.timedOut);
  }
}

TEST(SimProcess, DrivesAnInteractiveChildOverPipes) {
  // The script echoes lines until end of input, then idles until SIGTERM. The sleeps are short
  // because a shell runs a trap only after its current foreground command ends.
  Child child({"/bin/sh", "-c",
               "trap 'echo term; exit 7' TERM; while read l; do echo \"got $l\"; done; "
               "echo eof; while :; do sleep 0.02; done"},
              BaseEnv());
  ASSERT_TRUE(child.Write("a\nb\n"));
  EXPECT_EQ(child.ReadLine(), "got a");
  EXPECT_EQ(child.ReadLine(), "got b");
  // The child is alive but has nothing to say, so the read gives up after 100 ms and returns no
  // value instead of blocking.
  EXPECT_EQ(child.ReadLine(100ms), std::nullopt);
  child.CloseStdin();
  EXPECT_EQ(child.ReadLine(), "eof");
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(5s), 7);
  RunResult r = child.Finish();
  // Finish returns the whole output, including the lines ReadLine already handed out and the one
  // printed by the trap.
  EXPECT_EQ(r.out, "got a\ngot b\neof\nterm\n");
}

TEST(SimProcess, PseudoTerminalStandsInForStdinAndStderr) {
  SpawnOptions tty;
  tty.ttyStdin = true;
  tty.ttyStderr = true;
  // Stdout must stay a pipe, as the negated test on descriptor 1 checks, so that a program's
  // output can be read apart from its prompts.
  RunResult which = morv::test::Run(
      {"/bin/sh", "-c", "test -t 0 && test -t 2 && ! test -t 1 && echo yes"}, BaseEnv(), tty);
  EXPECT_EQ(which.status, 0);
  EXPECT_EQ(which.out, "yes\n");

  Child child({"/bin/sh", "-c", "printf 'Name: ' >&2; read n; echo \"hi $n\""}, BaseEnv(), tty);
  // The prompt ends without a newline and goes to the terminal, so it is awaited by its text.
  // Typing only after it keeps the echoed "bob" behind "Name: " in the transcript.
  ASSERT_TRUE(child.WaitForTerminal("Name: "));
  child.Write("bob\n");
  // The script exits by itself after one line, so the terminal can stay open; the child needs no
  // end of input to finish.
  RunResult r = child.Finish(5s, /*keepStdin=*/true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hi bob\n");
  EXPECT_THAT(r.err, HasSubstr("Name: bob")) << "the terminal echoes what was typed";
}

}  // namespace
}  // namespace morv::test
