// The `fw` group end to end: the listing of groups and rules, creating a group, adding allow and
// drop rules, deleting a rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;

// AddRuleBodies and the lookup-order test also pass this id as the group argument, to show that a
// group given by id is used without listing the groups first.
constexpr const char* kWebID = "9f1c2b3a-4d5e-4f60-8a7b-1c2d3e4f5a6b";
constexpr const char* kDbID = "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d";

// Adds only seed data to the shared fixture. A test puts groups into the simulated service with
// SetState, runs the command through Morv, and then checks the exit status, both output streams
// and the requests the service recorded.
class Fw : public E2E {
protected:
  // Two groups: web with no rules yet, db with one.
  void plantGroups() {
    // Order matters here: tests read web back as security_groups[0] and db as security_groups[1],
    // and the expected "(you have: web, db)" follows the same order. The db rule occupies index 0
    // of its list, so a rule added to db lands at index 1.
    sim().SetState(
        {{"security_groups",
          json::array(
              {{{"id", kWebID}, {"name", "web"}, {"description", ""}, {"rules", json::array()}},
               {{"id", kDbID},
                {"name", "db"},
                {"description", "postgres"},
                {"rules", json::array({{{"id", "r-db-1"},
                                        {"direction", "inbound"},
                                        {"protocol", "tcp"},
                                        {"from_port", 5432},
                                        {"to_port", 5432},
                                        {"cidr", "2001:db8::/32"},
                                        {"action", "allow"},
                                        {"description", ""}}})}}})}});
  }
  // Builds an inbound rule in the service's own JSON form. The values are not checked, so a test
  // can plant pairs such as 80 to 0 or -1 to 7 and see how the listing copes with them.
  static json rule(const std::string& id, const std::string& proto, int from, int to,
                   const std::string& cidr = "::/0", const std::string& action = "allow") {
    return {{"id", id},      {"direction", "inbound"}, {"protocol", proto}, {"from_port", from},
            {"to_port", to}, {"cidr", cidr},           {"action", action},  {"description", ""}};
  }
};

TEST_F(Fw, ListShowsEveryRuleAndADashRowForAGroupWithout) {
  // Each port pair picks one way of printing: 443 and 443 collapse to "443", 8000 and 9000 become
  // "8000-9000", 0 and 0 become "any", and 80 with an upper end of 0 is just "80". For protocol
  // all the ports are not shown, so -1 and 7 still print "any".
  sim().SetState(
      {{"security_groups",
        json::array(
            {{{"id", "g1"},
              {"name", "web"},
              {"rules", json::array({rule("r1", "tcp", 443, 443), rule("r2", "tcp", 8000, 9000),
                                     rule("r3", "icmp", 0, 0), rule("r4", "udp", 80, 0),
                                     rule("r5", "all", -1, 7),
                                     rule("r6", "tcp", 22, 22, "2001:db8::/32", "drop")})}},
             {{"id", "g2"}, {"name", "bare"}},  // no rules member at all
             {{"id", "g3"}, {"name", "empty"}, {"rules", json::array()}},
             {{"id", "g4"},
              {"name", "out"},
              {"rules", json::array({{{"id", "r7"},
                                      {"direction", "outbound"},
                                      {"protocol", "udp"},
                                      {"from_port", 53},
                                      {"to_port", 53},
                                      {"cidr", "::/0"},
                                      {"action", "drop"}}})}}})}});
  // A column is as wide as its widest cell plus three spaces: "outbound" is 8 bytes, so DIR takes
  // 11, and "8000-9000" is 9, so PORTS takes 12. The last column is not padded, and the action
  // follows the source there after a single space.
  const std::string want = "GROUP   RULE ID   DIR        PROTO   PORTS       SOURCE\n"
                           "web     r1        inbound    tcp     443         ::/0 allow\n"
                           "web     r2        inbound    tcp     8000-9000   ::/0 allow\n"
                           "web     r3        inbound    icmp    any         ::/0 allow\n"
                           "web     r4        inbound    udp     80          ::/0 allow\n"
                           "web     r5        inbound    all     any         ::/0 allow\n"
                           "web     r6        inbound    tcp     22          2001:db8::/32 drop\n"
                           "bare    -         -          -       -           -\n"
                           "empty   -         -          -       -           -\n"
                           "out     r7        outbound   udp     53          ::/0 drop\n";
  // Both spellings of the command must print the same bytes. The requests are not cleared between
  // the two runs, so reqs[0] below belongs to `fw ls`.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"fw", "ls"}, {"sg", "list"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Morv(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
  auto reqs = sim().Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/security-groups/");
}

TEST_F(Fw, ListJSONAndNoGroups) {
  sim().SetState({{"security_groups", json::array({{{"id", "g2"},
                                                    {"name", "bare"},
                                                    {"description", "<none>"},
                                                    {"created_at", "2025-03-14T10:01:00Z"}}})}});
  RunResult r = Morv({"fw", "ls", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"([
  {
    "id": "g2",
    "name": "bare",
    "description": "\u003cnone\u003e",
    "rules": null,
    "created_at": "2025-03-14T10:01:00Z"
  }
]
)");

  // An empty listing is a success: standard output stays empty, without even a header, and the
  // remark goes to standard error.
  sim().SetState({{"security_groups", json::array()}});
  r = Morv({"fw", "ls"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no results\n");
}

TEST_F(Fw, CreateSendsTheNameAndAnyDescription) {
  RunResult r = Morv({"fw", "create", "web", "--description", "front door"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The service assigns the id, so the test reads it back from the state before it can compose the
  // expected note.
  json groups = sim().State()["security_groups"];
  ASSERT_EQ(groups.size(), 1u);
  const std::string id = groups[0]["id"];
  EXPECT_EQ(r.err, "Created firewall group web (" + id + ")\n");

  r = Morv({"fw", "create", "db"});
  EXPECT_EQ(r.status, 0) << r.err;

  auto reqs = sim().Requests();
  // Requests pile up over both runs. Exactly two of them means that creating a group costs one
  // POST and no listing.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/security-groups/");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  // The body is compared as text, which also fixes the member order. Without --description the
  // member is left out, not sent as an empty string, as the next body shows.
  EXPECT_EQ(reqs[0].body, R"({"name":"web","description":"front door"})");
  EXPECT_EQ(reqs[1].body, R"({"name":"db"})");

  r = Morv({"fw", "create", "cache", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  json out = json::parse(r.out);
  EXPECT_EQ(out["name"], "cache");
  EXPECT_EQ(out["rules"], json::array());
  // Index 2, because web and db were created earlier in this test and the state keeps them.
  EXPECT_EQ(out["id"], sim().State()["security_groups"][2]["id"]);
}

TEST_F(Fw, AddRuleBodies) {
  plantGroups();
  struct Case {
    std::vector<std::string> args;
    std::string body;
    std::string note;
  };
  // The body carries the parsed specification, while the note repeats the argument as typed.
  // "TCP/443" is sent as tcp but echoed unchanged, and " tcp/8000-9000 " keeps its blanks, hence
  // the doubled spaces in its note. A single port fills both ends, a bare protocol sends 0 and 0,
  // and "any" is sent as all.
  const Case cases[] = {
      {{"fw", "deny", "web", "udp/53"},
       R"({"direction":"inbound","protocol":"udp","from_port":53,"to_port":53,"cidr":"::/0","action":"drop"})",
       "Added drop rule to web: udp udp/53 from ::/0\n"},
      {{"fw", "allow", "web", "TCP/443"},
       R"({"direction":"inbound","protocol":"tcp","from_port":443,"to_port":443,"cidr":"::/0","action":"allow"})",
       "Added allow rule to web: tcp TCP/443 from ::/0\n"},
      {{"sg", "allow", "WEB", " tcp/8000-9000 ", "--from", "2001:db8::/32", "--direction",
        "outbound", "--description", "app <ports>"},
       R"({"direction":"outbound","protocol":"tcp","from_port":8000,"to_port":9000,"cidr":"2001:db8::/32","action":"allow","description":"app \u003cports\u003e"})",
       "Added allow rule to WEB: tcp  tcp/8000-9000  from 2001:db8::/32\n"},
      {{"fw", "allow", "web", "tcp"},
       R"({"direction":"inbound","protocol":"tcp","from_port":0,"to_port":0,"cidr":"::/0","action":"allow"})",
       "Added allow rule to web: tcp tcp from ::/0\n"},
      {{"fw", "allow", kWebID, "any"},
       R"({"direction":"inbound","protocol":"all","from_port":0,"to_port":0,"cidr":"::/0","action":"allow"})",
       std::string("Added allow rule to ") + kWebID + ": all any from ::/0\n"},
  };
  // The state is not reset between cases, so web gathers one rule per case in this order. The
  // listing after the loop depends on that.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Drops only the recorded requests, so that the counts below are per case; the rules added so
    // far stay.
    sim().ClearRequests();
    RunResult r = Morv(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.note);
    auto reqs = sim().Requests();
    ASSERT_FALSE(reqs.empty());
    const RecordedRequest& post = reqs.back();
    EXPECT_EQ(post.method, "POST");
    // "WEB" must lead to the same path as "web": group names are matched without regard to case.
    EXPECT_EQ(post.path, std::string("/api/v1/security-groups/") + kWebID + "/rules");
    EXPECT_EQ(post.body, c.body);
    // A group given by id is used as it stands; a name costs one listing first.
    const bool byID = c.args[2] == kWebID;
    ASSERT_EQ(reqs.size(), byID ? 1u : 2u);
    if (!byID) {
      EXPECT_EQ(reqs[0].path, "/api/v1/security-groups/");
    }
  }

  RunResult r = Morv({"fw", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  json rules = sim().State()["security_groups"][0]["rules"];
  // The loop below reads rows[i] for each rule, so it must stop here if the number of rules and
  // the five rows differ.
  ASSERT_EQ(rules.size(), 5u);
  // Rule ids from the service are 36 bytes wide, which sets the width of their column.
  std::string want =
      "GROUP   RULE ID" + std::string(32, ' ') + "DIR        PROTO   PORTS       SOURCE\n";
  // The cells are padded by hand to the widest value of their column, in the order in which the
  // cases above added the rules.
  const char* rows[][4] = {{"inbound ", "udp ", "53       ", "::/0 drop"},
                           {"inbound ", "tcp ", "443      ", "::/0 allow"},
                           {"outbound", "tcp ", "8000-9000", "2001:db8::/32 allow"},
                           {"inbound ", "tcp ", "any      ", "::/0 allow"},
                           {"inbound ", "all ", "any      ", "::/0 allow"}};
  for (size_t i = 0; i < rules.size(); ++i) {
    want += "web     " + rules[i]["id"].get<std::string>() + "   " + rows[i][0] + "   " +
            rows[i][1] + "    " + rows[i][2] + "   " + rows[i][3] + "\n";
  }
  // The id column is 36 + 3 = 39 bytes wide. "RULE ID" takes 7 of them and leaves the 32 spaces in
  // the header; "r-db-1" takes 6 and leaves 33.
  want += "db      r-db-1" + std::string(33, ' ') +
          "inbound    tcp     5432        2001:db8::/32 allow\n";
  EXPECT_EQ(r.out, want);
}

TEST_F(Fw, AddRuleJSONIsTheReturnedRule) {
  plantGroups();
  // With --json the new rule is printed to standard output and the "Added" note is dropped. The
  // number after icmp/ is handled like a single port and fills both ends.
  RunResult r = Morv({"fw", "deny", "db", "icmp/8", "--json", "--description", "no ping"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  json rules = sim().State()["security_groups"][1]["rules"];
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(r.out, "{\n  \"id\": \"" + rules[1]["id"].get<std::string>() +
                       "\",\n  \"direction\": \"inbound\",\n  \"protocol\": \"icmp\",\n"
                       "  \"from_port\": 8,\n  \"to_port\": 8,\n  \"cidr\": \"::/0\",\n"
                       "  \"action\": \"drop\",\n  \"description\": \"no ping\"\n}\n");
}

// Where the group and the specification are both wrong, only the group is reported. A group given
// by id needs no lookup, so there a bad specification is reported with no request at all.
TEST_F(Fw, TheGroupIsLookedUpBeforeTheSpecificationIsParsed) {
  plantGroups();
  struct Case {
    std::vector<std::string> args;
    std::string err;
    size_t requests;  // the lookup's listing, or nothing for an id
  };
  // The long number does not fit in 64 bits and must be refused, not wrapped to some valid port.
  // In "tcp/0-x" the complaint is about x and not about the 0, so text that is no number is
  // reported ahead of a bad range.
  const Case cases[] = {
      {{"fw", "allow", "nope", "sctp/80"},
       "error: no firewall group named \"nope\" (you have: web, db)\n",
       1},
      {{"fw", "deny", "nope", "tcp/0"},
       "error: no firewall group named \"nope\" (you have: web, db)\n",
       1},
      {{"fw", "allow", "web", "tcp/0"}, "error: port range 0 is not valid\n", 1},
      {{"fw", "allow", "web", "sctp/80"},
       "error: unknown protocol \"sctp\" — use tcp, udp, icmp or all\n",
       1},
      {{"fw", "deny", "db", "tcp/99999999999999999999"},
       "error: \"99999999999999999999\" is not a port number\n",
       1},
      {{"fw", "allow", kWebID, "tcp/0-x"}, "error: \"x\" is not a port number\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    sim().ClearRequests();
    RunResult r = Morv(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    auto reqs = sim().Requests();
    ASSERT_EQ(reqs.size(), c.requests);
    // A refused specification may cost the lookup, but must not send a rule.
    for (const auto& req : reqs) EXPECT_EQ(req.method, "GET");
  }
  EXPECT_EQ(sim().State()["security_groups"][0]["rules"], json::array());
}

TEST_F(Fw, RuleFlagsGoToTheServiceUnchanged) {
  plantGroups();
  // The command does not judge the direction itself: the second request is the POST with
  // "sideways" in it, and the error printed is the service's answer.
  RunResult r = Morv({"fw", "allow", "web", "tcp/443", "--direction", "sideways"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: direction must be inbound or outbound\n");
  auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Json()["direction"], "sideways");

  sim().ClearRequests();
  // An explicitly empty --from must stay empty. Replacing it with the default ::/0 would open the
  // port to every source.
  r = Morv({"fw", "allow", "web", "tcp/443", "--from", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cidr is required\n");
  reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Json()["cidr"], "");
}

TEST_F(Fw, RemoveDeletesTheRuleOfTheResolvedGroup) {
  plantGroups();
  // "DB" has to resolve to the id of db before the DELETE can be addressed, hence two requests.
  // --json changes nothing here: there is no object to print, and the note still goes to standard
  // error.
  RunResult r = Morv({"fw", "rm", "DB", "r-db-1", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Deleted rule r-db-1\n");
  auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/security-groups/");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].path, std::string("/api/v1/security-groups/") + kDbID + "/rules/r-db-1");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(sim().State()["security_groups"][1]["rules"], json::array());

  sim().ClearRequests();
  // The rule is already gone, so a repeated removal is an error and not a silent success.
  r = Morv({"fw", "rm", "db", "r-db-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: rule not found\n");

  r = Morv({"fw", "rm", "nope", "r-db-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no firewall group named \"nope\" (you have: web, db)\n");
}

TEST_F(Fw, IdsAreEscapedAsOnePathSegment) {
  // The slash and the blank in the group id would split or break the path if they were inserted
  // raw.
  sim().SetState({{"security_groups",
                   json::array({{{"id", "g/1 x"}, {"name", "odd"}, {"rules", json::array()}}})}});
  RunResult r = Morv({"fw", "allow", "odd", "tcp/22"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Morv({"fw", "rm", "odd", "../r?1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: rule not found\n");
  auto reqs = sim().Requests();
  // Each of the two commands makes a listing and then its own request, so the requests to look at
  // are 1 and 3.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].path, "/api/v1/security-groups/g%2F1%20x/rules");
  // The slash and the question mark are escaped and the dots stay. A raw slash would let ".."
  // climb out of the rules, and a raw "?" would begin a query.
  EXPECT_EQ(reqs[3].path, "/api/v1/security-groups/g%2F1%20x/rules/..%2Fr%3F1");

  // A rule id that cannot be one segment is refused before anything is deleted.
  for (const char* bad : {"..", ".", ""}) {
    SCOPED_TRACE(bad);
    // Escaping cannot help with these: "." and ".." hold no character that needs it and mean a
    // step within the path, while an empty id would address the rule collection itself.
    sim().ClearRequests();
    r = Morv({"fw", "rm", "odd", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("error: invalid id \"") + bad + "\"\n");
    // Only a DELETE is ruled out; the lookup of the group may already have taken place.
    for (const auto& req : sim().Requests()) EXPECT_NE(req.method, "DELETE");
  }
}

TEST_F(Fw, CountsAndTheMissingToken) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
  };
  // The argument count is checked before anything is sent. The last case has a bad protocol as
  // well as no token, and the missing token is what gets reported.
  const Case cases[] = {
      {{"fw", "create"}, {}, "error: accepts 1 arg(s), received 0\n"},
      {{"fw", "create", "a", "b"}, {}, "error: accepts 1 arg(s), received 2\n"},
      {{"fw", "allow", "web"}, {}, "error: accepts 2 arg(s), received 1\n"},
      {{"fw", "deny", "web", "tcp/1", "x"}, {}, "error: accepts 2 arg(s), received 3\n"},
      {{"fw", "rm", "web"}, {}, "error: accepts 2 arg(s), received 1\n"},
      {{"fw", "ls"},
       {{"MORVANE_TOKEN", kUnset}},
       "error: no api token configured — run `morv auth login` or set MORVANE_TOKEN\n"},
      {{"fw", "allow", "web", "sctp/1"},
       {{"MORVANE_TOKEN", kUnset}},
       "error: no api token configured — run `morv auth login` or set MORVANE_TOKEN\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = Morv(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Nothing was cleared in the loop, so this one check covers every case.
  EXPECT_TRUE(sim().Requests().empty());
}

}  // namespace
}  // namespace morv::test
