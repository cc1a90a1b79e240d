// `morv mcp` end to end: the real binary driven over pipes, one JSON-RPC message per line,
// against the local service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

constexpr const char* kWebID = "11111111-aaaa-4bbb-8ccc-000000000001";
constexpr const char* kPewterID = "1c7a3d2f-6e4b-4d9f-8a2b-3f8e5c0d1b22";
constexpr const char* kLaptopID = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
constexpr const char* kNewestVersion = "2025-11-25";

const Env kWrite = {{"MORVANE_MCP_ALLOW_WRITE", "true"}};

const std::vector<std::string> kReadTools = {"list_servers",         "get_server", "list_networks",
                                             "list_firewall_groups", "list_plans", "list_ssh_keys",
                                             "get_balance"};
const std::vector<std::string> kWriteTools = {"create_server", "power_server", "set_rdns",
                                              "add_firewall_rule"};

json server(const std::string& id, const json& patch = json::object()) {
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
  v.update(patch, true);
  return v;
}

json request(const json& id, const std::string& method, const json& params = nullptr) {
  json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return m;
}

json notification(const std::string& method, const json& params = nullptr) {
  json m = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return m;
}

json initialize(const json& id = "init", const std::string& version = kNewestVersion) {
  return request(id, "initialize",
                 {{"protocolVersion", version},
                  {"capabilities", json::object()},
                  {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}});
}

json call(const json& id, const std::string& tool, const json& args = nullptr) {
  json params = {{"name", tool}};
  if (!args.is_null()) params["arguments"] = args;
  return request(id, "tools/call", params);
}

std::string line(const json& m) { return m.dump() + "\n"; }

// What a tools/call answered: the summary, the structured content and the error flag. A result
// with structured content also holds it as a second text item, compact JSON of the same value.
// The implicit noexcept constructor makes a null json, which allocates nothing; the check
// cannot follow json's null constructor far enough to see that it does not throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct ToolAnswer {
  std::string text;
  json structured;  // null when absent
  bool isError = false;
};

ToolAnswer toolAnswer(const json& response) {
  EXPECT_TRUE(response.contains("result")) << response.dump();
  if (!response.contains("result")) return {};
  const json& r = response["result"];
  ToolAnswer a;
  if (r.contains("structuredContent")) a.structured = r["structuredContent"];
  a.isError = r.value("isError", false);
  const size_t items = a.structured.is_null() ? 1 : 2;
  EXPECT_EQ(r["content"].size(), items) << response.dump();
  for (size_t i = 0; i < items && i < r["content"].size(); ++i) {
    EXPECT_EQ(r["content"][i]["type"], "text") << response.dump();
  }
  a.text = r["content"][0].value("text", "");
  if (items == 2 && r["content"].size() == 2) {
    const std::string record = r["content"][1].value("text", "");
    EXPECT_EQ(record.find('\n'), std::string::npos) << "not compact: " << record;
    EXPECT_EQ(json::parse(record, nullptr, false), a.structured) << record;
  }
  return a;
}

// Every line of standard output parsed; a line that is not JSON fails the test.
std::vector<json> messages(const std::string& out) {
  std::vector<json> msgs;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    json m = json::parse(l, nullptr, false);
    EXPECT_FALSE(m.is_discarded()) << "not JSON on standard output: " << l;
    if (!m.is_discarded()) msgs.push_back(std::move(m));
  }
  return msgs;
}

struct Session {
  RunResult run;
  std::vector<json> msgs;
  std::map<std::string, json> byID;  // id (as JSON text) -> response

  const json& Response(const json& id) const {
    static const json kMissing;
    auto it = byID.find(id.dump());
    EXPECT_NE(it, byID.end()) << "no response to " << id.dump();
    return it == byID.end() ? kMissing : it->second;
  }
  ToolAnswer Answer(const json& id) const { return toolAnswer(Response(id)); }
};

class MCP : public E2E {
protected:
  // Runs `morv mcp`, sends the handshake and then `msgs`, ends standard input and collects
  // every response.
  Session Serve(const std::vector<json>& msgs, const Env& extra = {}) {
    std::string input = line(initialize()) + line(notification("notifications/initialized"));
    for (const json& m : msgs) input += line(m);
    Session s;
    s.run = Morv({"mcp"}, extra, input);
    s.msgs = messages(s.run.out);
    for (const json& m : s.msgs) {
      const std::string id = m.contains("id") ? m["id"].dump() : "";
      EXPECT_EQ(s.byID.count(id), 0u) << "answered twice: " << m.dump();
      s.byID[id] = m;
    }
    EXPECT_EQ(s.run.status, 0) << s.run.err;
    return s;
  }

  // One call of one tool in a session of its own.
  ToolAnswer Call(const std::string& tool, const json& args = nullptr, const Env& extra = {}) {
    Session s = Serve({call(1, tool, args)}, extra);
    return s.Answer(1);
  }

  std::string Note(bool write = false) {
    return std::string("morvane mcp server on stdio — ") +
           (write ? "read-write (MORVANE_MCP_ALLOW_WRITE=true)" : "read-only") + ", endpoint " +
           sim().Url() + "\n";
  }

  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : sim().Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // Waits until the service has received `n` requests.
  bool AwaitRequests(size_t n, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (sim().Requests().size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// ---------------------------------------------------------------------------------------------
// Handshake and tool list

TEST_F(MCP, HandshakeAnswersTheClientsVersionWhenServed) {
  const std::pair<std::string, std::string> cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"},   {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2024-10-07", kNewestVersion}, {"2099-01-01", kNewestVersion},
  };
  for (const auto& [asked, answered] : cases) {
    SCOPED_TRACE(asked);
    RunResult r =
        Morv({"mcp"}, {},
             line(initialize(1, asked)) + line(notification("notifications/initialized")) +
                 line(request("p", "ping")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, Note());
    std::vector<json> msgs = messages(r.out);
    ASSERT_EQ(msgs.size(), 2u) << r.out;
    EXPECT_EQ(msgs[0], json::parse(R"({"jsonrpc":"2.0","id":1,"result":{
        "protocolVersion":")" + answered +
                                   R"(",
        "capabilities":{"logging":{},"tools":{"listChanged":true}},
        "serverInfo":{"name":"morvane","version":"0.1.3"}}})"));
    EXPECT_EQ(msgs[1], json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  }
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(MCP, WriteToolsOnlyWithExactlyTrue) {
  const std::vector<std::string> allTools = [] {
    std::vector<std::string> v = kReadTools;
    v.insert(v.end(), kWriteTools.begin(), kWriteTools.end());
    return v;
  }();
  struct Case {
    std::string value;
    bool write;
  };
  const Case cases[] = {{kUnset, false}, {"", false},      {"TRUE", false},
                        {"1", false},    {"true ", false}, {"true", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == kUnset ? "unset" : "\"" + c.value + "\"");
    Session s = Serve({request(2, "tools/list")}, {{"MORVANE_MCP_ALLOW_WRITE", c.value}});
    std::vector<std::string> names;
    for (const json& t : s.Response(2)["result"]["tools"]) names.push_back(t["name"]);
    EXPECT_THAT(names, ElementsAreArray(c.write ? allTools : kReadTools));
    EXPECT_EQ(s.run.err, Note(c.write));
  }
}

TEST_F(MCP, ToolsCarryDescriptionsSchemasAndHonestHints) {
  Session s = Serve({request(2, "tools/list")}, kWrite);
  std::map<std::string, json> tools;
  for (const json& t : s.Response(2)["result"]["tools"]) tools[t["name"]] = t;
  ASSERT_EQ(tools.size(), 11u);

  struct Want {
    std::string name;
    std::string description;
    bool hasOutput;
    json annotations;
  };
  const json readOnly = {{"readOnlyHint", true},
                         {"destructiveHint", false},
                         {"idempotentHint", true},
                         {"openWorldHint", false}};
  auto hints = [](bool destructive, bool idempotent) {
    return json{{"readOnlyHint", false},
                {"destructiveHint", destructive},
                {"idempotentHint", idempotent},
                {"openWorldHint", false}};
  };
  const Want wants[] = {
      {"list_servers", "List every server on the account, with status, OS, IPv6 address and plan.",
       true, readOnly},
      {"get_server", "Get one server in detail, including its plan and reverse DNS.", true,
       readOnly},
      {"list_networks",
       "List private networks, with their VLAN and IPv6 prefix. Servers sharing a network can "
       "reach each other on any port.",
       true, readOnly},
      {"list_firewall_groups",
       "List firewall groups and their rules. These are enforced in nftables on the hypervisor, "
       "not inside the guest.",
       true, readOnly},
      {"list_plans", "List the server plans available, with hourly and monthly price.", true,
       readOnly},
      {"list_ssh_keys", "List the SSH keys on the account. Needed to create a server.", true,
       readOnly},
      {"get_balance",
       "Get the account balance in US dollars. Servers are billed hourly against it.", true,
       readOnly},
      {"create_server",
       "Create a server. This starts hourly billing against the account balance. Check "
       "list_plans and list_ssh_keys first.",
       true, hints(false, false)},
      {"power_server",
       "Start, stop or restart a server. Stopping does not release its address and does not stop "
       "billing.",
       false, hints(true, false)},
      {"set_rdns", "Set the reverse DNS name for a server's address.", false, hints(true, true)},
      {"add_firewall_rule",
       "Add an allow rule to a firewall group. There is deliberately no tool for removing rules: "
       "closing a port is safe to automate, opening one is not something to undo blindly.",
       false, hints(false, false)},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const json& t = tools[w.name];
    EXPECT_EQ(t["description"], w.description);
    EXPECT_EQ(t.contains("outputSchema"), w.hasOutput);
    EXPECT_EQ(t["annotations"], w.annotations);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
  }

  EXPECT_EQ(tools["list_servers"]["inputSchema"],
            json::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));
  EXPECT_EQ(tools["get_server"]["inputSchema"], json::parse(R"({"type":"object","properties":{
      "id":{"type":"string","description":"the server's UUID, as returned by list_servers"}},
      "required":["id"],"additionalProperties":false})"));
  EXPECT_EQ(tools["add_firewall_rule"]["inputSchema"], json::parse(R"({"type":"object",
      "properties":{
        "group":{"type":"string","description":"name of an existing firewall group"},
        "protocol":{"type":"string","description":"tcp, udp, icmp or all"},
        "port":{"type":["null","integer"],"description":"single port to allow; omit for all ports"},
        "source":{"type":"string","description":"source prefix in CIDR form; defaults to ::/0"}},
      "required":["group","protocol"],"additionalProperties":false})"));
  EXPECT_EQ(tools["get_balance"]["outputSchema"], json::parse(R"({"type":"object",
      "properties":{"balance":{"type":"integer"}},"required":["balance"],
      "additionalProperties":false})"));
  const json& servers = tools["list_servers"]["outputSchema"]["properties"]["servers"];
  EXPECT_EQ(servers["type"], json::parse(R"(["null","array"])"));
  EXPECT_EQ(servers["description"], "the servers on the account");
  EXPECT_EQ(servers["items"]["properties"]["rdns"]["type"], json::parse(R"(["null","string"])"));
  EXPECT_EQ(tools["get_server"]["outputSchema"], servers["items"]);
}

// ---------------------------------------------------------------------------------------------
// Read tools

TEST_F(MCP, ReadToolsAnswerASummaryAndTheRecords) {
  const json web = server(kWebID, {{"rdns", "web.example.com"}});
  const json db = server("22222222-aaaa-4bbb-8ccc-000000000002", {{"hostname", "db"}});
  const json net = {{"id", "n1"},
                    {"name", "lab-net"},
                    {"vlan", 1001},
                    {"ipv6_subnet", "2001:db8:1000::/64"},
                    {"ipv6_mode", "static"},
                    {"enable_public_ipv6", false},
                    {"created_at", "2025-03-14T10:01:00Z"}};
  const json group = {{"id", "g1"},
                      {"name", "web"},
                      {"description", ""},
                      {"rules", nullptr},
                      {"created_at", "2025-03-14T10:02:00Z"}};
  sim().SetState({{"vms", {web, db}}, {"networks", {net}}, {"security_groups", {group}}});
  const json plans = sim().State()["plans"];
  const json keys = sim().State()["ssh_keys"];

  Session s = Serve({call(1, "list_servers"), call(2, "get_server", {{"id", kWebID}}),
                     call(3, "list_networks", json::object()), call(4, "list_firewall_groups"),
                     call(5, "list_plans"), call(6, "list_ssh_keys"), call(7, "get_balance")});
  struct Want {
    int id;
    std::string text;
    json structured;
  };
  const Want wants[] = {
      {1, "2 server(s).", {{"servers", {web, db}}}},
      {2, "web-1 (running)", web},
      {3, "1 network(s).", {{"networks", {net}}}},
      {4, "1 firewall group(s).", {{"groups", {group}}}},
      {5, "4 plan(s).", {{"plans", plans}}},
      {6, "1 ssh key(s).", {{"keys", keys}}},
      {7, "$123.45", {{"balance", 12345}}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    ToolAnswer a = s.Answer(w.id);
    EXPECT_FALSE(a.isError);
    EXPECT_EQ(a.text, w.text);
    EXPECT_EQ(a.structured, w.structured);
  }
  std::multiset<std::string> paths;
  for (const RecordedRequest& r : sim().Requests()) {
    paths.insert(r.method + " " + r.path);
    EXPECT_EQ(r.Header("authorization"), "Bearer demo-token");
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(paths,
            (std::multiset<std::string>{
                "GET /api/v1/vm/list", "GET /api/v1/vm/" + std::string(kWebID),
                "GET /api/v1/networks/", "GET /api/v1/security-groups/", "GET /api/v1/public/plans",
                "GET /api/v1/ssh-keys/", "GET /api/v1/billing/balance"}));
}

// An empty list is an answer of zero servers, and so is null (a service's empty list), which
// stays null; an answer with no body is none, and an agent told "0 server(s)." would believe
// the account empty.
TEST_F(MCP, ListsTakeAnEmptyListAndNullAndRefuseNoList) {
  Session s = Serve({call(1, "list_servers")});
  EXPECT_EQ(s.Answer(1).text, "0 server(s).");
  EXPECT_EQ(s.Answer(1).structured, json::parse(R"({"servers":[]})"));

  struct Case {
    std::string tool;
    std::string path;
    std::string text;
    std::string member;
  };
  const Case cases[] = {
      {"list_servers", "/api/v1/vm/list", "0 server(s).", "servers"},
      {"list_networks", "/api/v1/networks/", "0 network(s).", "networks"},
      {"list_firewall_groups", "/api/v1/security-groups/", "0 firewall group(s).", "groups"},
      {"list_plans", "/api/v1/public/plans", "0 plan(s).", "plans"},
      {"list_ssh_keys", "/api/v1/ssh-keys/", "0 ssh key(s).", "keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    sim().ClearFaults();
    sim().AddFault({{"path", c.path}, {"status", 200}, {"body", "null\n"}});
    ToolAnswer a = Call(c.tool);
    EXPECT_FALSE(a.isError) << a.text;
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.structured, json({{c.member, nullptr}}));

    sim().ClearFaults();
    sim().AddFault({{"path", c.path}, {"status", 200}, {"body", ""}});
    a = Call(c.tool);
    EXPECT_TRUE(a.isError);
    EXPECT_EQ(a.text, "the service sent an empty answer to GET " + sim().Url() + c.path);
    EXPECT_TRUE(a.structured.is_null());
  }
}

// A created server is known by its id and a balance by its figure; `{}` is neither.
TEST_F(MCP, ARecordWithoutItsKeyIsAToolError) {
  const std::string base = sim().Url() + "/api/v1/";
  sim().AddFault({{"path", "/api/v1/vm/create"}, {"status", 201}, {"body", "{}"}});
  sim().AddFault({{"path", "/api/v1/billing/balance"}, {"status", 200}, {"body", "{}"}});
  Session s = Serve(
      {call(1, "create_server", {{"hostname", "web-1"}, {"plan", "Cinder"}, {"ssh_key", "laptop"}}),
       call(2, "get_balance")},
      kWrite);
  EXPECT_TRUE(s.Answer(1).isError);
  EXPECT_EQ(s.Answer(1).text,
            "the service sent an answer without \"id\" to POST " + base + "vm/create");
  EXPECT_TRUE(s.Answer(2).isError);
  EXPECT_EQ(s.Answer(2).text,
            "the service sent an answer without \"balance\" to GET " + base + "billing/balance");
}

// The service may repeat the token; a tool error never does.
TEST_F(MCP, ToolErrorsNeverShowTheToken) {
  sim().AddFault({{"path", "/api/v1/vm/list"},
                  {"status", 401},
                  {"body", R"({"error":"token demo-token was revoked"})"}});
  sim().AddFault(
      {{"path", "/api/v1/billing/balance"}, {"status", 500}, {"body", "demo-token: internal"}});
  Session s = Serve({call(1, "list_servers"), call(2, "get_balance")});
  EXPECT_EQ(s.Answer(1).text, "token *** was revoked");
  EXPECT_EQ(s.Answer(2).text, "***: internal");
  EXPECT_EQ(s.run.out.find("demo-token"), std::string::npos);
}

TEST_F(MCP, BalanceIsDollarsWithTwoDecimals) {
  const std::pair<int64_t, std::string> cases[] = {
      {1005, "$10.05"},
      {1234, "$12.34"},
      {0, "$0.00"},
      {-50, "$-0.50"},
      {-123456, "$-1234.56"},
      {int64_t{1} << 40, "$10995116277.76"},
      {std::numeric_limits<int64_t>::min(), "$-92233720368547760.00"}};
  for (const auto& [cents, text] : cases) {
    SCOPED_TRACE(cents);
    sim().SetState({{"balance", cents}});
    ToolAnswer a = Call("get_balance");
    EXPECT_FALSE(a.isError);
    EXPECT_EQ(a.text, text);
    EXPECT_EQ(a.structured, json({{"balance", cents}}));
  }
}

TEST_F(MCP, GetServerTestsTheIdShapeAndEscapesIt) {
  struct Case {
    std::string id;
    std::string path;  // empty: nothing may be sent
    std::string text;
  };
  const Case cases[] = {
      {"----aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "/api/v1/vm/----aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "server not found"},
      {"11111111-AAAA-4BBB-8CCC-000000000001", "/api/v1/vm/11111111-AAAA-4BBB-8CCC-000000000001",
       "server not found"},
      {"ab/cd?ef#gh ij-1111-2222-3333-444444",
       "/api/v1/vm/ab%2Fcd%3Fef%23gh%20ij-1111-2222-3333-444444", "server not found"},
      {"11111111aaaa4bbb8ccc000000000001", "",
       "id must be a UUID from list_servers, got \"11111111aaaa4bbb8ccc000000000001\""},
      {"web-1", "", "id must be a UUID from list_servers, got \"web-1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    sim().ClearRequests();
    ToolAnswer a = Call("get_server", {{"id", c.id}});
    EXPECT_TRUE(a.isError);
    EXPECT_EQ(a.text, c.text);
    EXPECT_TRUE(a.structured.is_null());
    EXPECT_EQ(Paths(), c.path.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{"GET " + c.path});
  }
}

TEST_F(MCP, ArgumentsThatTheSchemaRefusesSendNothing) {
  struct Case {
    std::string tool;
    json args;
    std::string text;
  };
  const std::string v = "validating \"arguments\": ";
  const Case cases[] = {
      {"list_servers", {{"all", true}}, v + "unexpected property \"all\""},
      {"get_balance", json::array(), v + "got array, want object"},
      {"get_server", json::object(), v + "missing required property \"id\""},
      {"get_server", {{"id", kWebID}, {"verbose", true}}, v + "unexpected property \"verbose\""},
      {"get_server", {{"id", 42}}, v + "property \"id\": got number, want string"},
      {"get_server", {{"ID", kWebID}}, v + "unexpected property \"ID\""},
      {"create_server",
       {{"hostname", "web"}, {"ssh_key", "laptop"}},
       v + "missing required property \"plan\""},
      {"power_server",
       {{"id", kWebID}, {"action", "stop"}, {"force", true}},
       v + "unexpected property \"force\""},
      {"set_rdns",
       {{"id", kWebID}, {"hostname", nullptr}},
       v + "property \"hostname\": got null, want string"},
      {"add_firewall_rule",
       {{"group", "web"}, {"protocol", "tcp"}, {"port", "443"}},
       v + "property \"port\": got string, want integer or null"},
      {"add_firewall_rule",
       {{"group", "web"}, {"protocol", "tcp"}, {"port", 44.5}},
       v + "property \"port\": got number, want integer or null"},
  };
  std::vector<json> msgs;
  for (size_t i = 0; i < std::size(cases); ++i)
    msgs.push_back(call(i, cases[i].tool, cases[i].args));
  msgs.push_back(call("absent", "get_server"));
  msgs.push_back(request("null", "tools/call", {{"name", "get_server"}, {"arguments", nullptr}}));
  Session s = Serve(msgs, kWrite);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].tool + " " + cases[i].args.dump());
    ToolAnswer a = s.Answer(i);
    EXPECT_TRUE(a.isError);
    EXPECT_EQ(a.text, cases[i].text);
  }
  // Absent (or null) arguments are an empty object.
  EXPECT_EQ(s.Answer("absent").text, v + "missing required property \"id\"");
  EXPECT_EQ(s.Answer("null").text, v + "missing required property \"id\"");
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(MCP, FailedRequestsBecomeToolErrorsAndServingGoesOn) {
  sim().AddFault({{"path", "/api/v1/vm/list"},
                  {"status", 503},
                  {"body", R"({"error":"maintenance"})"},
                  {"times", 1}});
  sim().AddFault({{"path", "/api/v1/billing/balance"}, {"status", 500}, {"body", ""}});
  // One at a time, so that the fault meets the first call.
  auto child = StartMorv({"mcp"});
  ASSERT_TRUE(child->Write(line(initialize(0))));
  ASSERT_TRUE(child->ReadLine());
  for (auto [id, tool, text, isError] :
       std::vector<std::tuple<int, std::string, std::string, bool>>{
           {1, "list_servers", "maintenance", true},
           {2, "list_servers", "0 server(s).", false},
           {3, "get_balance", "request failed with status 500", true}}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(child->Write(line(call(id, tool))));
    auto got = child->ReadLine();
    ASSERT_TRUE(got);
    const json response = json::parse(*got);
    EXPECT_EQ(response["id"], id);
    ToolAnswer a = toolAnswer(response);
    EXPECT_EQ(a.text, text);
    EXPECT_EQ(a.isError, isError);
    EXPECT_EQ(a.structured.is_null(), isError);
  }
  RunResult r = child->Finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Note());
}

// A credential that may only read: every mutating request is refused by the API, and every tool
// reports the refusal as a tool error.
TEST_F(MCP, EveryToolReportsTheServicesRefusal) {
  sim().SetState({{"vms", {server(kWebID)}},
                  {"networks", {{{"id", "n1"}, {"name", "lab"}}}},
                  {"security_groups", {{{"id", "g1"}, {"name", "web"}}}}});
  struct Case {
    std::string tool;
    json args;
    std::string method;
    std::string path;
  };
  const std::string vm = std::string("/api/v1/vm/") + kWebID;
  const Case cases[] = {
      {"list_servers", json::object(), "GET", "/api/v1/vm/list"},
      {"get_server", {{"id", kWebID}}, "GET", vm},
      {"list_networks", json::object(), "GET", "/api/v1/networks/"},
      {"list_firewall_groups", json::object(), "GET", "/api/v1/security-groups/"},
      {"list_plans", json::object(), "GET", "/api/v1/public/plans"},
      {"list_ssh_keys", json::object(), "GET", "/api/v1/ssh-keys/"},
      {"get_balance", json::object(), "GET", "/api/v1/billing/balance"},
      {"create_server",
       {{"hostname", "web"}, {"plan", "Pewter"}, {"ssh_key", "laptop"}, {"network", "lab"}},
       "POST",
       "/api/v1/vm/create"},
      {"power_server", {{"id", kWebID}, {"action", "start"}}, "POST", vm + "/start"},
      {"set_rdns", {{"id", kWebID}, {"hostname", "web.example.com"}}, "PATCH", vm + "/rdns"},
      {"add_firewall_rule",
       {{"group", "web"}, {"protocol", "tcp"}, {"port", 22}},
       "POST",
       "/api/v1/security-groups/g1/rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    sim().ClearFaults();
    sim().ClearRequests();
    sim().AddFault({{"method", c.method},
                    {"path", c.path},
                    {"status", 403},
                    {"body", R"({"error":"this token may only read"})"}});
    ToolAnswer a = Call(c.tool, c.args, kWrite);
    EXPECT_TRUE(a.isError);
    EXPECT_EQ(a.text, "this token may only read");
    EXPECT_TRUE(a.structured.is_null());
    auto reqs = sim().Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method + " " + reqs.back().path, c.method + " " + c.path);
  }
  EXPECT_EQ(sim().State()["vms"].size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Write tools

TEST_F(MCP, WriteToolsDoNotExistWithoutTheVariable) {
  Session s = Serve(
      {call(1, "create_server", {{"hostname", "web"}, {"plan", "Pewter"}, {"ssh_key", "laptop"}})});
  EXPECT_EQ(s.Response(1), json::parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,
      "message":"unknown tool \"create_server\""}})"));
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(MCP, CreateServerLooksUpNamesAndSendsTheRequest) {
  sim().SetState({{"networks", {{{"id", "n-lab"}, {"name", "net-a"}}}}});
  struct Case {
    json args;
    std::string body;
    bool network;
  };
  const std::string base = std::string(R"({"plan_id":")") + kPewterID;
  const Case cases[] = {
      {{{"hostname", "  web  "}, {"plan", "Pewter"}, {"ssh_key", "laptop"}},
       base + R"(","os":"ubuntu-24.04","hostname":"web","ssh_key_id":")" + kLaptopID + R"("})",
       false},
      {{{"hostname", "web"}, {"plan", "pewter"}, {"ssh_key", "LAPTOP"}, {"os", " \t "}},
       base + R"(","os":"ubuntu-24.04","hostname":"web","ssh_key_id":")" + kLaptopID + R"("})",
       false},
      {{{"hostname", "web"},
        {"plan", "Pewter"},
        {"ssh_key", "laptop"},
        {"os", "ubuntu-22.04"},
        {"network", "NET-A"}},
       base + R"(","os":"ubuntu-22.04","hostname":"web","ssh_key_id":")" + kLaptopID +
           R"(","network_id":"n-lab"})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    sim().ClearRequests();
    ToolAnswer a = Call("create_server", c.args, kWrite);
    ASSERT_FALSE(a.isError) << a.text;
    auto reqs = sim().Requests();
    ASSERT_EQ(reqs.size(), c.network ? 4u : 3u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /api/v1/public/plans");
    EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "GET /api/v1/ssh-keys/");
    if (c.network) {
      EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "GET /api/v1/networks/");
    }
    EXPECT_EQ(reqs.back().method + " " + reqs.back().path, "POST /api/v1/vm/create");
    EXPECT_EQ(reqs.back().body, c.body);
    const json created = sim().State()["vms"].back();
    EXPECT_EQ(a.text, "Created web (" + created["id"].get<std::string>() + ").");
    EXPECT_EQ(a.structured, created);
  }
}

TEST_F(MCP, CreateServerLookupFailuresCreateNothing) {
  struct Case {
    json args;
    std::string text;
    size_t requests;
  };
  const Case cases[] = {
      {{{"hostname", "web"}, {"plan", kPewterID}, {"ssh_key", "laptop"}},
       std::string("no plan named \"") + kPewterID +
           "\" (available: Cinder, Pewter, Basalt, Obsidian)",
       1},
      {{{"hostname", "web"}, {"plan", "Pewter "}, {"ssh_key", "laptop"}},
       "no plan named \"Pewter \" (available: Cinder, Pewter, Basalt, Obsidian)",
       1},
      {{{"hostname", "web"}, {"plan", "Pewter"}, {"ssh_key", "desktop"}},
       "no ssh key named \"desktop\" (available: laptop)",
       2},
      {{{"hostname", "web"}, {"plan", "Pewter"}, {"ssh_key", "laptop"}, {"network", " "}},
       "no network named \" \" (available: )",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    sim().ClearRequests();
    ToolAnswer a = Call("create_server", c.args, kWrite);
    EXPECT_TRUE(a.isError);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(sim().Requests().size(), c.requests);
  }
  EXPECT_TRUE(sim().State()["vms"].empty());
}

TEST_F(MCP, PowerServerNormalisesTheAction) {
  sim().SetState({{"vms", {server(kWebID)}}});
  struct Case {
    std::string id;
    std::string action;
    std::string text;
    std::string path;  // empty: nothing sent
  };
  const std::string web = kWebID;
  const Case cases[] = {
      {web, " Restart\t", web + ": restart requested.", "POST /api/v1/vm/" + web + "/restart"},
      {web, "STOP", web + ": stop requested.", "POST /api/v1/vm/" + web + "/stop"},
      {web, "reboot", "action must be start, stop or restart, got \"reboot\"", ""},
      {"web-1", "start", "id must be a UUID from list_servers, got \"web-1\"", ""},
      {"22222222-aaaa-4bbb-8ccc-000000000002", "start", "server not found",
       "POST /api/v1/vm/22222222-aaaa-4bbb-8ccc-000000000002/start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.action);
    sim().ClearRequests();
    ToolAnswer a = Call("power_server", {{"id", c.id}, {"action", c.action}}, kWrite);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.isError, c.text.find("requested") == std::string::npos);
    EXPECT_TRUE(a.structured.is_null());
    auto reqs = sim().Requests();
    ASSERT_EQ(reqs.size(), c.path.empty() ? 0u : 1u);
    if (!c.path.empty()) {
      EXPECT_EQ(reqs[0].method + " " + reqs[0].path, c.path);
      EXPECT_EQ(reqs[0].body, "");
      EXPECT_EQ(reqs[0].Header("content-type"), std::nullopt);
    }
  }
  EXPECT_EQ(sim().State()["vms"][0]["status"], "stopped");
}

TEST_F(MCP, SetRDNSSendsTheTrimmedName) {
  sim().SetState({{"vms", {server(kWebID)}}});
  ToolAnswer a = Call("set_rdns", {{"id", kWebID}, {"hostname", "  web.example.com "}}, kWrite);
  EXPECT_FALSE(a.isError);
  EXPECT_EQ(a.text, std::string("rDNS for ") + kWebID + " set to   web.example.com .");
  EXPECT_TRUE(a.structured.is_null());
  auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path,
            std::string("PATCH /api/v1/vm/") + kWebID + "/rdns");
  EXPECT_EQ(reqs[0].body, R"({"rdns":"web.example.com"})");

  sim().ClearRequests();
  a = Call("set_rdns", {{"id", "x"}, {"hostname", "web.example.com"}}, kWrite);
  EXPECT_TRUE(a.isError);
  EXPECT_EQ(a.text, "id must be a UUID from list_servers, got \"x\"");
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(MCP, AddFirewallRuleChecksInOrderAndSendsAnAllowRule) {
  sim().SetState({{"security_groups",
                   {{{"id", "g/1"}, {"name", "web"}, {"rules", json::array()}},
                    {{"id", "g2"}, {"name", "db"}, {"rules", json::array()}}}}});
  struct Case {
    json args;
    std::string text;
    std::string body;  // empty: no rule sent
  };
  auto rule = [](const std::string& proto, int port, const std::string& cidr) {
    return R"({"direction":"inbound","protocol":")" + proto + R"(","from_port":)" +
           std::to_string(port) + R"(,"to_port":)" + std::to_string(port) + R"(,"cidr":")" + cidr +
           R"(","action":"allow"})";
  };
  // The rules and words of the command line's port specifications, kept strictly: every port
  // is said by leaving the port out, icmp and all have none, and nothing is trimmed.
  const Case cases[] = {
      {{{"group", "WEB"}, {"protocol", "tcp"}},
       "Allowed tcp port 0 from ::/0 on WEB.",
       rule("tcp", 0, "::/0")},
      {{{"group", "web"}, {"protocol", "TCP"}, {"port", 65535}, {"source", "2001:db8::/32"}},
       "Allowed tcp port 65535 from 2001:db8::/32 on web.",
       rule("tcp", 65535, "2001:db8::/32")},
      {{{"group", "web"}, {"protocol", "udp"}, {"port", 1}, {"source", "  "}},
       "Allowed udp port 1 from ::/0 on web.",
       rule("udp", 1, "::/0")},
      {{{"group", "web"}, {"protocol", "icmp"}, {"port", nullptr}},
       "Allowed icmp port 0 from ::/0 on web.",
       rule("icmp", 0, "::/0")},
      {{{"group", "web"}, {"protocol", "all"}},
       "Allowed all port 0 from ::/0 on web.",
       rule("all", 0, "::/0")},
      {{{"group", "web"}, {"protocol", "tcp"}, {"port", 0}},
       "port range 0 is not valid — omit \"port\" for every port",
       ""},
      {{{"group", "web"}, {"protocol", "udp"}, {"port", 65536}},
       "port range 65536 is not valid",
       ""},
      {{{"group", "web"}, {"protocol", "udp"}, {"port", -1}}, "port range -1 is not valid", ""},
      {{{"group", "web"}, {"protocol", "icmp"}, {"port", 8}},
       "protocol icmp takes no port — omit \"port\"",
       ""},
      {{{"group", "web"}, {"protocol", "ALL"}, {"port", 80}},
       "protocol all takes no port — omit \"port\"",
       ""},
      {{{"group", "web"}, {"protocol", "tcp\n"}, {"port", 22}},
       "protocol \"tcp\\n\" has white space at its ends",
       ""},
      {{{"group", "web"}, {"protocol", " TCP "}},
       "protocol \" TCP \" has white space at its ends",
       ""},
      {{{"group", "web"}, {"protocol", "tcp"}, {"source", " 2001:db8::/32"}},
       "source \" 2001:db8::/32\" has white space at its ends",
       ""},
      {{{"group", "web"}, {"protocol", "sctp"}, {"port", 1}},
       "unknown protocol \"sctp\" — use tcp, udp, icmp or all",
       ""},
      {{{"group", "cache"}, {"protocol", "sctp"}},
       "no firewall group named \"cache\" (available: web, db)",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    sim().ClearRequests();
    ToolAnswer a = Call("add_firewall_rule", c.args, kWrite);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.isError, c.body.empty());
    auto reqs = sim().Requests();
    ASSERT_EQ(reqs.size(), c.body.empty() ? 1u : 2u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /api/v1/security-groups/");
    if (!c.body.empty()) {
      EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "POST /api/v1/security-groups/g%2F1/rules");
      EXPECT_EQ(reqs[1].body, c.body);
    }
  }
}

// The agent names groups, plans, keys and networks; a name that could mean several of them
// is refused before anything changes, with advice the agent can act on (it cannot give ids).
TEST_F(MCP, LookupsPreferTheExactNameAndRefuseToGuess) {
  sim().SetState({{"security_groups",
                   {{{"id", "g-0"}, {"name", "Web"}, {"rules", json::array()}},
                    {{"id", "g-1"}, {"name", "web"}, {"rules", json::array()}},
                    {{"id", "g-2"}, {"name", "lab"}, {"rules", json::array()}},
                    {{"id", "g-3"}, {"name", "lab"}, {"rules", json::array()}}}}});
  struct Case {
    std::string group;
    std::string want;  // the group id the rule went to, or the error
  };
  const Case cases[] = {
      {"web", "g-1"},
      {"Web", "g-0"},
      {"WEB",
       R"(firewall group name "WEB" is ambiguous: "Web", "web"; give the name exactly as listed)"},
      {"lab",
       R"(firewall group name "lab" is ambiguous: "lab", "lab"; the account holds that name more than once)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    sim().ClearRequests();
    ToolAnswer a = Call("add_firewall_rule", {{"group", c.group}, {"protocol", "tcp"}}, kWrite);
    auto reqs = sim().Requests();
    if (c.want.starts_with("g-")) {
      EXPECT_FALSE(a.isError) << a.text;
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].method + " " + reqs[1].path,
                "POST /api/v1/security-groups/" + c.want + "/rules");
    } else {
      EXPECT_TRUE(a.isError);
      EXPECT_EQ(a.text, c.want);
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, "GET");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The protocol itself

TEST_F(MCP, MalformedInputGetsTheErrorItDeservesAndServingGoesOn) {
  const std::string input =
      "this is not json\n"
      "[]\n"
      "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]\n"
      "42\n"
      "{\"jsonrpc\":\"2.0\",\"id\":{\"x\":1},\"method\":\"ping\"}\n"
      "{\"id\":2,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":[\"ping\"]}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"resources/list\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"initialize\",\"params\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"tools/call\",\"params\":{\"arguments\":{}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"nope\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"tools/call\",\"params\":[\"list_servers\"]}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"logging/"
      "setLevel\",\"params\":{\"level\":\"loud\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"logging/"
      "setLevel\",\"params\":{\"level\":\"debug\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/whatever\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":99}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":11,\"result\":{}}\n"
      "\n"
      "   \r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"last\",\"method\":\"ping\"}\r\n";
  RunResult r = Morv({"mcp"}, {}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Note());
  std::vector<json> msgs = messages(r.out);
  struct Want {
    json id;
    int code;  // 0: a result
    std::string message;
  };
  const Want wants[] = {
      {nullptr, -32700, ""},
      {nullptr, -32600, "invalid request: batches are not supported"},
      {nullptr, -32600, "invalid request: batches are not supported"},
      {nullptr, -32600, "invalid request: a message must be a JSON object"},
      {nullptr, -32600, "invalid request: \"id\" must be a string or a number"},
      {2, -32600, "invalid request: \"jsonrpc\" must be \"2.0\""},
      {3, -32600, "invalid request: \"method\" must be a string"},
      {4, -32601, "method not found: \"resources/list\""},
      {5, -32602, "invalid params: \"protocolVersion\" must be a string"},
      {6, -32602, "invalid params: \"name\" must be a string"},
      {7, -32602, "unknown tool \"nope\""},
      {8, -32602, "invalid params: \"params\" must be an object"},
      {9, -32602,
       "invalid params: \"level\" must be one of debug, info, notice, warning, error, critical, "
       "alert, emergency"},
      {10, 0, ""},
      {"last", 0, ""},
  };
  ASSERT_EQ(msgs.size(), std::size(wants)) << r.out;
  for (size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(msgs[i].dump());
    const Want& w = wants[i];
    EXPECT_EQ(msgs[i]["jsonrpc"], "2.0");
    EXPECT_EQ(msgs[i]["id"], w.id);
    if (w.code == 0) {
      EXPECT_EQ(msgs[i]["result"], json::object());
      continue;
    }
    EXPECT_FALSE(msgs[i].contains("result"));
    EXPECT_EQ(msgs[i]["error"]["code"], w.code);
    if (w.code == -32700) {
      EXPECT_THAT(msgs[i]["error"]["message"].get<std::string>(), StartsWith("parse error: "));
    } else {
      EXPECT_EQ(msgs[i]["error"]["message"], w.message);
    }
  }
}

// A member given twice is read differently by different parsers (a gateway that allow-lists
// tools may keep the last "name" where another keeps the first), so a message holding one, at
// any depth, is refused before anything runs; one that differs only in case is another key.
TEST_F(MCP, AMessageWithARepeatedKeyIsRefused) {
  std::string manyKeys;
  for (int i = 0; i < 40; ++i) manyKeys += "\"k" + std::to_string(i) + "\":1,";
  const std::string input =
      line(initialize()) + line(notification("notifications/initialized")) +
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\","
      "\"params\":{\"name\":\"get_balance\",\"name\":\"list_servers\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":"
      "\"add_firewall_rule\",\"arguments\":{\"group\":\"web\",\"protocol\":\"tcp\",\"port\":22,"
      "\"port\":0}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"id\":4,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\",\"params\":{\"_meta\":{\"a\":[1,{\"k\":1,"
      "\"k\":2}]}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\",\"params\":{\"a\":1,\"\\u0061\":2}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\",\"params\":{\"_meta\":{" +
      manyKeys + "\"k39\":2}}}\n" +
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\",\"method\":\"x\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\",\"params\":{\"_meta\":{\"a\":1,\"A\":2}}}"
      "\n";
  RunResult r = Morv({"mcp"}, kWrite, input);
  EXPECT_EQ(r.status, 0);
  std::vector<json> msgs = messages(r.out);
  const std::pair<json, std::string> wants[] = {
      {"init", ""},
      {1, "invalid request: repeated key \"params.name\""},
      {2, "invalid request: repeated key \"params.arguments.port\""},
      {nullptr, "invalid request: repeated key \"id\""},
      {5, "invalid request: repeated key \"jsonrpc\""},
      {6, "invalid request: repeated key \"params._meta.a[1].k\""},
      {7, "invalid request: repeated key \"params.a\""},
      {8, "invalid request: repeated key \"params._meta.k39\""},
      {nullptr, "invalid request: repeated key \"method\""},
      {9, ""},
  };
  ASSERT_EQ(msgs.size(), std::size(wants)) << r.out;
  for (size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(msgs[i].dump());
    EXPECT_EQ(msgs[i]["id"], wants[i].first);
    if (wants[i].second.empty()) {
      EXPECT_TRUE(msgs[i].contains("result"));
      continue;
    }
    EXPECT_EQ(msgs[i]["error"]["code"], -32600);
    EXPECT_EQ(msgs[i]["error"]["message"], wants[i].second);
  }
  EXPECT_TRUE(sim().Requests().empty());
}

// A string argument is bounded, so that a call cannot make the server keep megabytes for as
// long as it runs; the bound is 64 KiB and holds for member names too.
TEST_F(MCP, OverlongStringArgumentsAreRefusedAsInvalidParams) {
  const std::string atBound(size_t{64} * 1024, 'g');
  const std::string over = atBound + "g";
  std::vector<json> msgs = {
      call(1, "create_server", {{"hostname", over}, {"plan", "Pewter"}, {"ssh_key", "laptop"}}),
      call(2, "add_firewall_rule", {{"group", "web"}, {"protocol", "tcp"}, {over, "x"}}),
      call(3, "get_server", {{"id", json::array({over})}}),
      call(4, "add_firewall_rule", {{"group", atBound}, {"protocol", "tcp"}}),
  };
  Session s = Serve(msgs, kWrite);
  const std::string tail = " bytes, more than the 65536 allowed";
  const std::string want[] = {
      R"(invalid params: "arguments": property "hostname": a string of 65537)" + tail,
      R"(invalid params: "arguments": a member name of 65537)" + tail,
      R"(invalid params: "arguments": property "id[0]": a string of 65537)" + tail,
  };
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const json& r = s.Response(i);
    EXPECT_EQ(r["error"]["code"], -32602) << r.dump().substr(0, 300);
    EXPECT_EQ(r["error"]["message"], want[i - 1]);
  }
  // At the bound the call is served: its lookup reaches the service.
  EXPECT_THAT(s.Answer(4).text, StartsWith("no firewall group named \"gggg"));
  EXPECT_THAT(Paths(), ElementsAreArray({"GET /api/v1/security-groups/"}));
}

// At most 64 calls are taken in at a time; beyond that the server reads no further until one is
// answered. A ping sent after 80 slow calls can therefore be read only once 16 have finished.
TEST_F(MCP, CallsBeyondTheBoundWaitUnreadForAFreeSlot) {
  sim().AddFault({{"path", "/api/v1/vm/list"}, {"delay_ms", 200}});
  auto child = StartMorv({"mcp"});
  std::string input = line(initialize(0));
  for (int i = 1; i <= 80; ++i) input += line(call(i, "list_servers"));
  input += line(request("ping", "ping"));
  ASSERT_TRUE(child->Write(input));
  size_t answeredBeforePing = 0;
  bool pinged = false;
  for (int i = 0; i <= 81; ++i) {
    auto got = child->ReadLine(20s);
    ASSERT_TRUE(got) << "after " << i << " lines";
    const json m = json::parse(*got, nullptr, false);
    ASSERT_FALSE(m.is_discarded()) << *got;
    if (m["id"] == "ping") pinged = true;
    if (m["id"].is_number() && m["id"] != 0 && !pinged) ++answeredBeforePing;
  }
  EXPECT_TRUE(pinged);
  EXPECT_GE(answeredBeforePing, 16u);
  RunResult r = child->Finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sim().Requests().size(), 80u);
}

TEST_F(MCP, FiftyConcurrentCallsAreAllAnswered) {
  // Each request takes a while at the service, so only concurrent calls finish in time.
  sim().AddFault({{"path", "/api/v1/vm/list"}, {"delay_ms", 300}});
  auto child = StartMorv({"mcp"});
  std::string input = line(initialize(0));
  for (int i = 1; i <= 50; ++i) input += line(call(i, "list_servers"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(child->Write(input));
  std::set<int> answered;
  for (int i = 0; i <= 50; ++i) {
    auto got = child->ReadLine(20s);
    ASSERT_TRUE(got) << "after " << answered.size() << " answers";
    const json m = json::parse(*got, nullptr, false);
    ASSERT_FALSE(m.is_discarded()) << *got;
    if (m["id"] == 0) continue;
    EXPECT_TRUE(answered.insert(m["id"].get<int>()).second) << *got;
    EXPECT_EQ(toolAnswer(m).text, "0 server(s).");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answered.size(), 50u);
  // One after another they would take 15 s.
  EXPECT_LT(took, 7s);
  RunResult r = child->Finish();
  EXPECT_EQ(r.status, 0);
  messages(r.out);  // every line JSON
  EXPECT_EQ(sim().Requests().size(), 50u);
  // Each worker keeps its own connection alive; none is opened per call.
  EXPECT_LE(sim().Connections(), 8);
}

TEST_F(MCP, CancelledCallIsAbandonedAndNotAnswered) {
  sim().AddFault({{"path", "/api/v1/vm/list"}, {"delay_ms", 20000}});
  auto child = StartMorv({"mcp"});
  ASSERT_TRUE(child->Write(line(initialize(0)) + line(call(7, "list_servers"))));
  ASSERT_TRUE(child->ReadLine());
  ASSERT_TRUE(AwaitRequests(1));
  ASSERT_TRUE(child->Write(line(notification("notifications/cancelled",
                                             {{"requestId", 7}, {"reason", "user gave up"}})) +
                           line(request(8, "ping"))));
  auto got = child->ReadLine();
  ASSERT_TRUE(got);
  EXPECT_EQ(json::parse(*got)["id"], 8);
  // The abandoned transfer does not hold the end of input up.
  const auto start = std::chrono::steady_clock::now();
  child->CloseStdin();
  EXPECT_EQ(child->Wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(messages(child->Out()).size(), 2u) << child->Out();
}

TEST_F(MCP, EndOfInputLetsCallsInFlightFinish) {
  sim().AddFault({{"path", "/api/v1/billing/balance"}, {"delay_ms", 700}});
  Session s = Serve({call(1, "get_balance"), call(2, "list_servers")});
  EXPECT_EQ(s.Answer(1).text, "$123.45");
  EXPECT_EQ(s.Answer(2).text, "0 server(s).");
  EXPECT_EQ(s.run.err, Note());
}

// A call that the service never answers does not keep the server alive for the whole request
// limit once the peer has gone: it is abandoned after a short grace period, unanswered.
TEST_F(MCP, EndOfInputAbandonsHangingCallsAfterAShortGrace) {
  sim().AddFault({{"path", "/api/v1/vm/list"}, {"delay_ms", 30000}});
  auto child = StartMorv({"mcp"});
  ASSERT_TRUE(child->Write(line(initialize(0)) + line(call(1, "list_servers"))));
  ASSERT_TRUE(child->ReadLine());
  ASSERT_TRUE(AwaitRequests(1));
  const auto start = std::chrono::steady_clock::now();
  child->CloseStdin();
  EXPECT_EQ(child->Wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  RunResult r = child->Finish(5s);
  EXPECT_EQ(r.err, Note());
  EXPECT_EQ(messages(r.out).size(), 1u) << r.out;  // the handshake only
}

// The same when such calls fill every worker and reach the bound of calls taken in, so that no
// more input is read: the end of input is still noticed, and the calls are abandoned after the
// grace period, not after the request limit.
TEST_F(MCP, EndOfInputIsNoticedWhenTheCallsAreAtTheirBound) {
  sim().AddFault({{"path", "/api/v1/vm/list"}, {"delay_ms", 60000}});
  auto child = StartMorv({"mcp"});
  std::string input = line(initialize(0));
  // 8 running, 56 waiting for a worker, 6 left unread.
  for (int i = 1; i <= 70; ++i) input += line(call(i, "list_servers"));
  ASSERT_TRUE(child->Write(input));
  ASSERT_TRUE(child->ReadLine());
  ASSERT_TRUE(AwaitRequests(8));
  const auto start = std::chrono::steady_clock::now();
  child->CloseStdin();
  // The grace period is a few seconds; the request limit is 300.
  EXPECT_EQ(child->Wait(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  RunResult r = child->Finish(5s);
  EXPECT_EQ(r.err, Note());
  EXPECT_EQ(messages(r.out).size(), 1u) << r.out;  // the handshake only
}

TEST_F(MCP, InterruptOrTerminateCancelsAndEndsWithContextCanceled) {
  MORV_SKIP_ON_WINDOWS("POSIX signals (console events have tests of their own)");
  sim().AddFault({{"path", "/api/v1/vm/list"}, {"delay_ms", 30000}});
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    sim().ClearRequests();
    auto child = StartMorv({"mcp"});
    ASSERT_TRUE(child->Write(line(initialize(0)) + line(call(1, "list_servers"))));
    ASSERT_TRUE(child->ReadLine());
    ASSERT_TRUE(AwaitRequests(1));
    const auto start = std::chrono::steady_clock::now();
    child->Signal(sig);
    EXPECT_EQ(child->Wait(2s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    RunResult r = child->Finish(5s);
    EXPECT_EQ(r.err, Note() + "error: context canceled\n");
    EXPECT_EQ(messages(r.out).size(), 1u) << r.out;  // the handshake only
  }
}

// A name can hold runes that act without being seen: U+0085 ends a line for some splitters, U+202E
// turns the text around, U+FEFF hides. Every message carries them escaped, the same JSON values,
// whether they came from the service or from the peer's own id.
TEST_F(MCP, MessagesCarryHiddenRunesEscaped) {
  const std::string hostname = "a\u0085b\u202ec\ufeffd\u009b";
  sim().SetState({{"vms", {server(kWebID, {{"hostname", hostname}})}}});
  const json id = "id\u0085\u202e";
  Session s = Serve({call(id, "list_servers"), call(2, "get_server", {{"id", kWebID}})});
  for (const char* raw : {"\u0085", "\u202e", "\ufeff", "\u009b"}) {
    EXPECT_EQ(s.run.out.find(raw), std::string::npos) << "raw in: " << s.run.out;
  }
  EXPECT_NE(s.run.out.find("a\\u0085b\\u202ec\\ufeffd\\u009b"), std::string::npos) << s.run.out;
  ToolAnswer list = s.Answer(id);
  EXPECT_EQ(list.structured["servers"][0]["hostname"], hostname);
  ToolAnswer one = s.Answer(2);
  EXPECT_EQ(one.structured["hostname"], hostname);
  EXPECT_EQ(one.text, hostname + " (running)");
}

TEST_F(MCP, NoCredentialNoServer) {
  RunResult r = Morv({"mcp"}, {{"MORVANE_TOKEN", kUnset}}, line(initialize()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no api token configured — run `morv auth login` or set MORVANE_TOKEN\n");
}

}  // namespace
}  // namespace morv::test
