// The `vm` group (all but `create`) end to end: tables, field lists, notes, JSON and the
// requests as the service received them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;
using ::testing::StartsWith;

// Shaped like an id, so commands given it go straight to the server's own path without asking for
// the list first.
constexpr const char* kWebID = "11111111-aaaa-4bbb-8ccc-000000000001";

// A server as the service would list it, with the members of `patch` laid over it (nested
// objects merged).
json server(const std::string& id, const json& patch = json::object()) {
  // A complete record, so a test states only what differs. For example, the patch {"plan":
  // {"name": ""}} blanks the plan's name and keeps its 2 vCPU, 2048 MB and 40 GB.
  json v = {{"id", id},
            {"hostname", "web-1"},
            {"ipv6_address", "2001:db8::1"},
            {"os", "ubuntu-24.04"},
            {"status", "running"},
            {"region", "fsn1"},
            {"rdns", nullptr},
            {"created_at", "2024-05-01T09:30:59Z"},
            {"plan",
             {{"name", "Pewter"},
              {"vcpu", 2},
              {"ram_mb", 2048},
              {"disk_gb", 40},
              {"price_cents", 1000}}}};
  // The second argument makes update merge nested objects; without it a patch to one plan member
  // would replace the whole plan. A null in the patch is stored as null and does not remove the
  // member.
  v.update(patch, true);
  return v;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline yields no extra entry for the line feed that ends the text, so eight printed lines
  // give eight elements.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class VM : public E2E {};

// The three servers differ in the cells that can be blank. The rows must come out in the order of
// the stored list, not sorted by hostname or status.
TEST_F(VM, ListIsATableInServiceOrder) {
  sim().SetState(
      {{"vms", json::array({
                   server(kWebID),
                   server("22222222-aaaa-4bbb-8ccc-000000000002", {{"hostname", "db"},
                                                                   {"status", "stopped"},
                                                                   {"os", "debian-12"},
                                                                   {"ipv6_address", "  "},
                                                                   {"plan", {{"name", ""}}}}),
                   server("33333333-aaaa-4bbb-8ccc-000000000003",
                          {{"hostname", "cache"},
                           {"status", "provisioning"},
                           {"os", ""},
                           {"ipv6_address", ""},
                           {"public_ipv6_address", "2001:db8:4d2::9"},
                           {"plan", {{"name", "Cinder"}}}}),
               })}});
  // A blank address, even one of spaces, is shown as "-", and a public address does not stand in
  // for it. An empty os or plan name stays empty. Columns are as wide as their longest cell plus
  // three spaces: "running" gets eight because "provisioning" has twelve letters (12 + 3 - 7).
  const std::string want =
      "ID                                     HOSTNAME   STATUS         OS             IPV6      "
      "    PLAN\n"
      "11111111-aaaa-4bbb-8ccc-000000000001   web-1      running        ubuntu-24.04   "
      "2001:db8::1   Pewter\n"
      "22222222-aaaa-4bbb-8ccc-000000000002   db         stopped        debian-12      -         "
      "    \n"
      "33333333-aaaa-4bbb-8ccc-000000000003   cache      provisioning                  -         "
      "    Cinder\n";
  // Three spellings of the same command, which must give the same output and the same single
  // request.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"vm", "ls"}, {"vm", "list"}, {"kez", "ls"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    sim().ClearRequests();
    RunResult r = Morv(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, want);
    auto reqs = sim().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/api/v1/vm/list");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[0].Header("authorization"), "Bearer demo-token");
  }

  // With no servers not even the heading is printed. The remark goes to standard error, so a
  // script reading standard output gets nothing.
  sim().SetState({{"vms", json::array()}});
  RunResult r = Morv({"vm", "ls"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no results\n");
}

TEST_F(VM, ListJSONIsTheDecodedRecords) {
  // The second record has nothing but an id, which shows what missing members turn into: empty
  // strings, zeros, a null rdns and the time 0001-01-01T00:00:00Z. ipv6_addresses is printed for
  // the first record and left out for the second.
  sim().SetState(
      {{"vms", json::array({server(kWebID, {{"unknown", "dropped"},
                                            {"ipv6_addresses", {"2001:db8::1"}},
                                            {"created_at", "2024-05-01T09:30:59.25-07:00"}}),
                            json{{"id", "x"}}})}});
  RunResult r = Morv({"--json", "vm", "ls"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The creation time keeps its fraction and offset exactly as sent, and the member "unknown" is
  // gone because only known members are written.
  EXPECT_EQ(r.out, R"([
  {
    "id": "11111111-aaaa-4bbb-8ccc-000000000001",
    "hostname": "web-1",
    "ipv6_address": "2001:db8::1",
    "ipv6_addresses": [
      "2001:db8::1"
    ],
    "os": "ubuntu-24.04",
    "status": "running",
    "region": "fsn1",
    "rdns": null,
    "created_at": "2024-05-01T09:30:59.25-07:00",
    "plan": {
      "name": "Pewter",
      "vcpu": 2,
      "ram_mb": 2048,
      "disk_gb": 40,
      "price_cents": 1000
    }
  },
  {
    "id": "x",
    "hostname": "",
    "ipv6_address": "",
    "os": "",
    "status": "",
    "region": "",
    "rdns": null,
    "created_at": "0001-01-01T00:00:00Z",
    "plan": {
      "name": "",
      "vcpu": 0,
      "ram_mb": 0,
      "disk_gb": 0,
      "price_cents": 0
    }
  }
]
)");

  // An empty list is still a document in JSON mode: "[]" on standard output and no "no results"
  // remark.
  sim().SetState({{"vms", json::array()}});
  r = Morv({"vm", "ls", "--json"});
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(r.err, "");
}

// An empty list is an answer; no list at all is not, and is never printed as one.
TEST_F(VM, ListNeedsAListInTheAnswer) {
  // An answer of white space alone counts as empty, just like one with no bytes.
  for (const std::string body : {"", " \n"}) {
    SCOPED_TRACE(testing::PrintToString(body));
    // Faults stay in force until cleared, so the answer from the previous body has to go before
    // the next one is added.
    sim().ClearFaults();
    sim().AddFault({{"path", "/api/v1/vm/list"}, {"status", 200}, {"body", body}});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"vm", "ls", "--json"}, std::vector<std::string>{"vm", "ls"}}) {
      RunResult r = Morv(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // The same error is expected in both modes, and it names the method and the full address of
      // the request.
      EXPECT_EQ(r.err, "error: the service sent an empty answer to GET " + sim().Url() +
                           "/api/v1/vm/list\n");
    }
  }
}

TEST_F(VM, ShowIsEightFields) {
  sim().SetState({{"vms", json::array({server(kWebID, {{"rdns", "web-1.example.com"}})})}});
  // The creation time is shown in its own offset, whatever the local zone.
  RunResult r = Morv({"vm", "show", kWebID}, {{"TZ", "XYZ-9"}});
  // The zone XYZ-9 is nine hours ahead of UTC in POSIX notation, so a conversion to local time
  // would show 18:30 instead of the expected 09:30.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The seconds are cut off, not rounded: 09:30:59 is shown as 09:30. The 2048 MB of memory appear
  // as 2 GB.
  EXPECT_EQ(r.out, "id         11111111-aaaa-4bbb-8ccc-000000000001\n"
                   "hostname   web-1\n"
                   "status     running\n"
                   "os         ubuntu-24.04\n"
                   "ipv6       2001:db8::1\n"
                   "rdns       web-1.example.com\n"
                   "plan       Pewter (2 vCPU, 2 GB RAM, 40 GB NVMe)\n"
                   "created    2024-05-01 09:30\n");
  auto reqs = sim().Requests();
  // Exactly one request: an argument shaped like an id is not looked up in the list first.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, std::string("/api/v1/vm/") + kWebID);
}

// Each case changes one server and checks one line of the field list. The expected line number
// counts from zero: 4 is ipv6, 5 rdns, 6 plan and 7 created.
TEST_F(VM, ShowValues) {
  struct Case {
    const char* name;
    json patch;
    const char* absent;  // a member that the response lacks
    size_t line;
    std::string want;
  };
  // Memory is divided by 1024 and cut to whole gigabytes, so 1536 MB gives 1 and 512 MB gives 0.
  // For rdns, null and absent are shown as "-" while an empty string stays empty. Times keep the
  // clock reading of their own offset.
  const Case cases[] = {
      {"rdns null", {{"rdns", nullptr}}, "", 5, "rdns       -"},
      {"rdns absent", json::object(), "rdns", 5, "rdns       -"},
      {"rdns empty", {{"rdns", ""}}, "", 5, "rdns       "},
      {"ipv6 blank", {{"ipv6_address", " \t "}}, "", 4, "ipv6       -"},
      {"only a public address",
       {{"ipv6_address", ""}, {"public_ipv6_address", "2001:db8::9"}},
       "",
       4,
       "ipv6       -"},
      {"1536 MB",
       {{"plan", {{"ram_mb", 1536}}}},
       "",
       6,
       "plan       Pewter (2 vCPU, 1 GB RAM, 40 GB NVMe)"},
      {"512 MB",
       {{"plan", {{"ram_mb", 512}}}},
       "",
       6,
       "plan       Pewter (2 vCPU, 0 GB RAM, 40 GB NVMe)"},
      {"empty plan name",
       {{"plan", {{"name", ""}, {"vcpu", 1}}}},
       "",
       6,
       "plan        (1 vCPU, 2 GB RAM, 40 GB NVMe)"},
      {"offset west",
       {{"created_at", "2024-05-01T23:59:59.999-07:00"}},
       "",
       7,
       "created    2024-05-01 23:59"},
      {"offset east",
       {{"created_at", "2025-01-01T00:05:00+05:30"}},
       "",
       7,
       "created    2025-01-01 00:05"},
      {"time null", {{"created_at", nullptr}}, "", 7, "created    0001-01-01 00:00"},
      {"time absent", json::object(), "created_at", 7, "created    0001-01-01 00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json v = server(kWebID, c.patch);
    // Erasing a key that the object does not have does nothing, so cases with no member to take
    // away need no branch.
    v.erase(c.absent);
    sim().SetState({{"vms", json::array({v})}});
    RunResult r = Morv({"vm", "show", kWebID}, {{"TZ", "XYZ-9"}});
    EXPECT_EQ(r.status, 0);
    auto got = lines(r.out);
    // Stops the case if the number of lines is wrong, because the next line indexes into them.
    ASSERT_EQ(got.size(), 8u) << r.out;
    EXPECT_EQ(got[c.line], c.want);
  }
}

TEST_F(VM, ShowJSON) {
  sim().SetState(
      {{"vms", json::array({server(kWebID, {{"rdns", "a<b&c>"},
                                            {"private_ipv6_address", "fd00::5"},
                                            {"created_at", "2024-05-01T09:30:59.5+05:30"},
                                            {"plan", {{"extra", true}}}})})}});
  RunResult r = Morv({"vm", "show", kWebID, "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Optional addresses appear only when the record has them: private_ipv6_address is here, after
  // ipv6_address, while ipv6_addresses is not. The plan's "extra" member is dropped.
  EXPECT_EQ(r.out, R"({
  "id": "11111111-aaaa-4bbb-8ccc-000000000001",
  "hostname": "web-1",
  "ipv6_address": "2001:db8::1",
  "private_ipv6_address": "fd00::5",
  "os": "ubuntu-24.04",
  "status": "running",
  "region": "fsn1",
  "rdns": "a\u003cb\u0026c\u003e",
  "created_at": "2024-05-01T09:30:59.5+05:30",
  "plan": {
    "name": "Pewter",
    "vcpu": 2,
    "ram_mb": 2048,
    "disk_gb": 40,
    "price_cents": 1000
  }
}
)");
}

// Every request of the group, with an id that needs escaping: the id travels as one path
// segment and the service finds the server by it. Not shaped like an id, the argument is first
// found among the hostnames, so the server carries it as its hostname too.
TEST_F(VM, RequestsAsTheServiceReceivesThem) {
  // A space, a slash and a letter outside ASCII. An unescaped slash would split the id into two
  // path segments.
  const std::string id = "srv 1/ä";
  // The escapes are byte by byte: the space is %20, the slash %2F, and ä becomes %C3%A4, its two
  // bytes in UTF-8.
  const std::string seg = "/api/v1/vm/srv%201%2F%C3%A4";
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    std::string body;
  };
  // The cases share one server, so "rm" has to stay last: the commands after it would no longer
  // find the hostname. For the password, --reset changes the method from GET to POST on the same
  // path.
  const Case cases[] = {
      {{"show", id}, "GET", seg, ""},
      {{"stop", id}, "POST", seg + "/stop", ""},
      {{"start", id}, "POST", seg + "/start", ""},
      {{"restart", id}, "POST", seg + "/restart", ""},
      {{"password", id}, "GET", seg + "/password", ""},
      {{"password", id, "--reset"}, "POST", seg + "/password", ""},
      {{"rdns", id, "mail.example.com"}, "PATCH", seg + "/rdns", R"({"rdns":"mail.example.com"})"},
      {{"console", id}, "GET", seg + "/vnc", ""},
      {{"rm", id, "--yes"}, "DELETE", seg, ""},
  };
  sim().SetState({{"vms", json::array({server(id, {{"hostname", id}})})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    sim().ClearRequests();
    std::vector<std::string> args = {"vm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Morv(args);
    EXPECT_EQ(r.status, 0) << r.err;
    auto reqs = sim().Requests();
    // The first request is the list used for the lookup, the second the command's own. The
    // assertion protects the two index reads that follow.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/api/v1/vm/list");
    EXPECT_EQ(reqs[1].method, c.method);
    EXPECT_EQ(reqs[1].path, c.path);
    EXPECT_EQ(reqs[1].body, c.body);
    EXPECT_EQ(reqs[1].Header("authorization"), "Bearer demo-token");
    // The content type is sent only along with a body, which among these commands means rdns
    // alone.
    EXPECT_EQ(reqs[1].Header("content-type"),
              c.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
  }
  // The "rm" case really removed the server, so the escaped id was understood by the service as
  // the stored one.
  EXPECT_EQ(sim().State()["vms"], json::array());
}

// A word that is not shaped like an id is a hostname to look up, so a word that cannot be a path
// segment never reaches one: it is refused by the lookup.
TEST_F(VM, IdsThatCannotBeAPathSegmentAreLookedUpAndRefused) {
  sim().SetState({{"vms", json::array({server(kWebID)})}});
  // The empty string would leave no segment at all, and "." and ".." have a special meaning in a
  // path.
  for (const std::string id : {"", ".", ".."}) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"vm", "show", id},
                                               {"vm", "start", id},
                                               {"vm", "rm", id, "--yes"},
                                               {"vm", "password", id},
                                               {"vm", "rdns", id, "x"},
                                               {"vm", "console", id}}) {
      SCOPED_TRACE(testing::PrintToString(args));
      sim().ClearRequests();
      RunResult r = Morv(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "error: no server named \"" + id + "\" (you have: web-1)\n");
      auto reqs = sim().Requests();
      // The list is the only request, so the command stopped before building a path from the
      // argument.
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, "GET");
      EXPECT_EQ(reqs[0].path, "/api/v1/vm/list");
    }
  }
}

// An account of a thousand servers still fails in one short line: twenty hostnames, then a
// count; up to twenty, every one is named.
TEST_F(VM, AFailedLookupNamesAtMostTwentyServers) {
  struct Case {
    size_t servers;
    std::string listed;
  };
  // Covers the half-open range from `from` up to but not including `to`: hostnames(0, 3) gives
  // "h0, h1, h2".
  const auto hostnames = [](size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) out += fmt::format("{}h{}", i > from ? ", " : "", i);
    return out;
  };
  // The cases sit on both sides of the limit. With 20 servers no count is added, with 21 the rest
  // is 21 - 20 = 1, and with 1000 it is 980.
  const Case cases[] = {
      {20, hostnames(0, 20)},
      {21, hostnames(0, 20) + ", … and 1 more"},
      {1000, hostnames(0, 20) + ", … and 980 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servers);
    json vms = json::array();
    for (size_t i = 0; i < c.servers; ++i) {
      vms.push_back({{"id", fmt::format("id-{}", i)}, {"hostname", fmt::format("h{}", i)}});
    }
    sim().SetState({{"vms", vms}});
    RunResult r = Morv({"vm", "show", "nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: no server named \"nope\" (you have: " + c.listed + ")\n");
  }
}

// Every command that takes a server finds it by hostname: one list request, then the request
// an id would have sent; the notes name the server by hostname and id.
TEST_F(VM, ServersAreFoundByHostname) {
  const std::string other = "11111111-aaaa-4bbb-8ccc-000000000002";
  // The stored hostname is in capitals while most cases ask for "db". The match ignores case, and
  // the notes print the stored spelling.
  sim().SetState({{"vms", json::array({server(kWebID), server(other, {{"hostname", "DB"}})})}});
  const std::string seg = "/api/v1/vm/" + other;
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    std::string note;
  };
  // "rm" comes last because the other cases need the server to exist. An empty note means standard
  // error is not compared in that case, as with console, which writes its own hint there.
  const Case cases[] = {
      {{"show", "db"}, "GET", seg, ""},
      {{"stop", "db"}, "POST", seg + "/stop", "DB (" + other + "): stop requested\n"},
      {{"restart", "DB"}, "POST", seg + "/restart", "DB (" + other + "): restart requested\n"},
      {{"password", "db"}, "GET", seg + "/password", ""},
      {{"rdns", "db", "mail.example.com"},
       "PATCH",
       seg + "/rdns",
       "rDNS for DB (" + other + ") set to mail.example.com\n"},
      {{"console", "db"}, "GET", seg + "/vnc", ""},
      {{"rm", "db", "--yes"}, "DELETE", seg, "Destroyed DB (" + other + ")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    sim().ClearRequests();
    std::vector<std::string> args = {"vm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Morv(args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (!c.note.empty()) {
      EXPECT_EQ(r.err, c.note);
    }
    auto reqs = sim().Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/api/v1/vm/list");
    EXPECT_EQ(reqs[1].method, c.method);
    EXPECT_EQ(reqs[1].path, c.path);
  }
  // Two servers at the start and one now: the removal took just the one that was named.
  EXPECT_EQ(sim().State()["vms"].size(), 1u);

  sim().ClearRequests();
  // Without --yes a hostname is still looked up, so that the refusal can show both the name and
  // the id. The count of one below is that list request; no DELETE follows it.
  RunResult r = Morv({"vm", "rm", "web-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: this permanently destroys web-1 (" + std::string(kWebID) +
                       ") and its disk — pass --yes to confirm\n");
  EXPECT_EQ(sim().Requests().size(), 1u);
}

// With an id there is no lookup, so the notes name the server by the id alone. --json changes
// nothing for these commands: they have no document to print, and the note stays on standard
// error.
TEST_F(VM, ActionsPrintANoteInBothModes) {
  sim().SetState({{"vms", json::array({server(kWebID)})}});
  const std::string id = kWebID;
  struct Case {
    std::vector<std::string> args;
    std::string note;
  };
  const Case cases[] = {
      {{"vm", "stop", id}, id + ": stop requested\n"},
      {{"vm", "start", id}, id + ": start requested\n"},
      {{"vm", "restart", id}, id + ": restart requested\n"},
      {{"vm", "rdns", id, "mail.example.com"}, "rDNS for " + id + " set to mail.example.com\n"},
  };
  for (const Case& c : cases) {
    for (bool asJSON : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(c.args) + (asJSON ? " --json" : ""));
      std::vector<std::string> args = c.args;
      if (asJSON) args.push_back("--json");
      RunResult r = Morv(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.note);
    }
  }
  // The note alone would not show that the value arrived, so the stored record is checked as well.
  EXPECT_EQ(sim().State()["vms"][0]["rdns"], "mail.example.com");

  // "destroy" is another spelling of "rm" and gives the same note.
  RunResult r = Morv({"vm", "destroy", id, "--yes", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Destroyed " + id + "\n");
  EXPECT_EQ(sim().State()["vms"], json::array());
}

// An id needs no lookup, so the refusal comes before any request, unlike a hostname, which costs
// one list request first.
TEST_F(VM, DestroyWithoutYesSendsNothing) {
  sim().SetState({{"vms", json::array({server(kWebID)})}});
  for (const char* verb : {"rm", "destroy"}) {
    RunResult r = Morv({"vm", verb, kWebID});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("error: this permanently destroys ") + kWebID +
                         " and its disk — pass --yes to confirm\n");
  }
  EXPECT_TRUE(sim().Requests().empty());
  EXPECT_EQ(sim().State()["vms"].size(), 1u);
}

TEST_F(VM, NoTokenComesFirst) {
  // Several of these would fail for another reason if a token were set, such as "rm" without --yes
  // or the password of "..". Getting the token error for each shows that this check precedes the
  // confirmation and the lookup.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"vm", "ls"},
                                             {"vm", "show", "x"},
                                             {"vm", "rm", "x"},
                                             {"vm", "start", "x"},
                                             {"vm", "password", ".."},
                                             {"vm", "rdns", "x", "y"},
                                             {"vm", "console", "x"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Morv(args, {{"MORVANE_TOKEN", kUnset}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: no api token configured — run `morv auth login` or set MORVANE_TOKEN\n");
  }
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(VM, ArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Flags are not counted as arguments: in the second case "--yes" is left out and the count is 2.
  // "rdns" is the one command here that takes two.
  const Case cases[] = {
      {{"vm", "start"}, "error: accepts 1 arg(s), received 0\n"},
      {{"vm", "rm", "a", "b", "--yes"}, "error: accepts 1 arg(s), received 2\n"},
      {{"vm", "password", "a", "b"}, "error: accepts 1 arg(s), received 2\n"},
      {{"vm", "console"}, "error: accepts 1 arg(s), received 0\n"},
      {{"vm", "rdns", "a", "b", "c"}, "error: accepts 2 arg(s), received 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = Morv(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The counts are checked before anything is sent, so not even a lookup of "a" takes place.
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(VM, PasswordIsTheBareValue) {
  const std::string path = std::string("/api/v1/vm/") + kWebID + "/password";
  sim().AddFault({{"method", "GET"},
                  {"path", path},
                  {"status", 200},
                  {"body", R"({"password":"s3cr<t","message":"initial","extra":1})"}});
  RunResult r = Morv({"vm", "password", kWebID});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "s3cr<t\n");
  EXPECT_EQ(r.err, "");

  // The same canned answer serves this second run. The message appears in JSON mode only, and
  // "extra" in neither.
  r = Morv({"vm", "password", kWebID, "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"password\": \"s3cr\\u003ct\",\n  \"message\": \"initial\"\n}\n");
  EXPECT_EQ(r.err, "");

  // This fault has the same path as the one above and differs in the method, so an answer with
  // "reset" also shows that the flag led to a POST. It holds no password, so the output is an
  // empty line.
  sim().AddFault(
      {{"method", "POST"}, {"path", path}, {"status", 200}, {"body", R"({"message":"reset"})"}});
  r = Morv({"vm", "password", "--reset", kWebID});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(VM, ConsoleFieldsAndWebsocketAddress) {
  const std::string id = "srv 1";
  // The id has a space, so it is not id-shaped and must be found as a hostname. That is why the
  // record carries it in both places.
  sim().SetState({{"vms", json::array({server(id, {{"hostname", id}})})}});
  sim().AddFault({{"method", "GET"},
                  {"path", "/api/v1/vm/srv%201/vnc"},
                  {"status", 200},
                  {"body", R"({"ticket":"Tk7pQ","session":"a1b2&c","expires_in":60,"x":1})"}});
  // The note goes to standard error, which leaves the three fields alone on standard output.
  const std::string note = "\nOpen the console in the dashboard, or connect a websocket client "
                           "to:\n  " +
                           sim().Url() + "/api/v1/vm/srv 1/vnc/ws?session=a1b2&c\n";
  // The second run ends the endpoint in two slashes. The address in the note must come out the
  // same, so trailing slashes are dropped before the path is added.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"vm", "console", id}, {"vm", "console", id, "--endpoint", sim().Url() + "//"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Morv(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "vnc password   Tk7pQ\n"
                     "session        a1b2&c\n"
                     "valid for      60s\n");
    EXPECT_EQ(r.err, note);
  }

  // In JSON mode the hint about the websocket is left out and standard error stays empty.
  RunResult r = Morv({"vm", "console", id, "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\n  \"ticket\": \"Tk7pQ\",\n  \"session\": \"a1b2\\u0026c\",\n"
                   "  \"expires_in\": 60\n}\n");

  sim().ClearFaults();
  sim().AddFault({{"method", "GET"},
                  {"path", "/api/v1/vm/srv%201/vnc"},
                  {"status", 200},
                  {"body", R"({"ticket":"","session":"s","expires_in":-5})"}});
  // An empty ticket is shown as "-", and a negative lifetime is printed as received, not clamped
  // to zero.
  r = Morv({"vm", "console", id});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vnc password   -\n"
                   "session        s\n"
                   "valid for      -5s\n");
}

TEST_F(VM, FailedRequestsPrintNoPartialOutput) {
  // This fault stays in force for the whole test, so any later command that asked for the list
  // would fail with "boom".
  sim().AddFault({{"path", "/api/v1/vm/list"}, {"status", 500}, {"body", R"({"error":"boom"})"}});
  RunResult r = Morv({"vm", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: boom\n");

  // Ids, so that no list is asked for.
  const std::string missing = "11111111-aaaa-4bbb-8ccc-0000000000ff";
  r = Morv({"vm", "show", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: server not found\n");

  // The status is 200 but the body is not JSON. Only the start of the message is compared, since
  // what follows the address is the parser's own detail.
  sim().AddFault(
      {{"path", "/api/v1/vm/" + missing + "/vnc"}, {"status", 200}, {"body", "not json"}});
  r = Morv({"vm", "console", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: could not read the response from " + sim().Url() +
                                "/api/v1/vm/" + missing + "/vnc: "));

  // "server not found" and not "boom" shows that the request went straight to the server's path,
  // without the list that is still set to fail.
  r = Morv({"vm", "stop", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: server not found\n");
}

}  // namespace
}  // namespace morv::test
