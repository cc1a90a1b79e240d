// A request that may have reached the service is never sent again: a service that takes a
// whole request on a kept connection and then closes it without answering (a FIN or a reset)
// receives it exactly once, and the error says the outcome is unknown and what to check.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/lossy_relay.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr LossyRelay::Close kCloses[] = {LossyRelay::Close::Fin, LossyRelay::Close::Reset};

const char* closeName(LossyRelay::Close c) { return c == LossyRelay::Close::Fin ? "FIN" : "RST"; }

class AtMostOnce : public E2E {
protected:
  size_t count(const std::string& method, const std::string& path) {
    const auto reqs = sim().Requests();
    return static_cast<size_t>(std::count_if(reqs.begin(), reqs.end(), [&](const auto& r) {
      return r.method == method && r.path == path;
    }));
  }
  // The names of the records of one kind in the account.
  std::vector<std::string> names(const std::string& collection, const std::string& key) {
    std::vector<std::string> out;
    const json state = sim().State();
    for (const json& item : state[collection]) out.push_back(item.value(key, ""));
    return out;
  }
};

TEST_F(AtMostOnce, VmCreate) {
  for (const auto how : kCloses) {
    SCOPED_TRACE(closeName(how));
    sim().ClearRequests();
    LossyRelay relay(
        sim().Port(),
        [](const auto& m, const auto& p) { return m == "POST" && p.ends_with("/vm/create"); }, how);
    const std::string host = std::string("once-") + closeName(how);
    RunResult r =
        Morv({"vm", "create", "--hostname", host, "--plan", "Cinder", "--ssh-key", "laptop"},
             {{"MORVANE_ENDPOINT", relay.Url()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Creating " + host +
                         "… (provisioning is synchronous, this can take a while)\n"
                         "error: could not read the answer to POST " +
                         relay.Url() +
                         "/api/v1/vm/create: the connection closed; the server may have been "
                         "created — check with `morv vm ls`\n");
    EXPECT_EQ(count("POST", "/api/v1/vm/create"), 1u);
    // The lookups before it and the creation went over one kept connection; libcurl's second
    // sending, on a new one, was refused before a byte of it was written.
    EXPECT_THAT(relay.Received(), ElementsAre("GET /api/v1/public/plans", "GET /api/v1/ssh-keys/",
                                              "POST /api/v1/vm/create"));
  }
}

TEST_F(AtMostOnce, ApplyStopsAndTheNextRunConverges) {
  WriteFile("stack.yaml", ExampleStack());
  LossyRelay relay(
      sim().Port(),
      [](const auto& m, const auto& p) { return m == "POST" && p == "/api/v1/networks/create"; },
      LossyRelay::Close::Fin);
  RunResult r = Morv({"apply", "-f", "stack.yaml", "--yes"}, {{"MORVANE_ENDPOINT", relay.Url()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              HasSubstr("error: creating network lab-net: could not read the answer to POST " +
                        relay.Url() +
                        "/api/v1/networks/create: the connection closed; the network may "
                        "have been created — check with `morv net ls`\n"));
  EXPECT_EQ(count("POST", "/api/v1/networks/create"), 1u);
  EXPECT_EQ(count("POST", "/api/v1/security-groups/"), 0u) << "nothing after the failure";

  r = Morv({"apply", "-f", "stack.yaml", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto networks = names("networks", "name");
  EXPECT_EQ(std::count(networks.begin(), networks.end(), "lab-net"), 1);
  const auto groups = names("security_groups", "name");
  EXPECT_EQ(std::count(groups.begin(), groups.end(), "lab-guard"), 1);
  const auto servers = names("vms", "hostname");
  for (const char* node : {"node-1", "node-2", "node-3", "node-4"}) {
    EXPECT_EQ(std::count(servers.begin(), servers.end(), node), 1) << node;
  }
  EXPECT_EQ(count("POST", "/api/v1/networks/create"), 1u);

  r = Morv({"apply", "-f", "stack.yaml", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Nothing to do — the account already matches stack.yaml.\n");
}

TEST_F(AtMostOnce, AgentCreateServer) {
  LossyRelay relay(
      sim().Port(),
      [](const auto& m, const auto& p) { return m == "POST" && p.ends_with("/vm/create"); },
      LossyRelay::Close::Reset);
  std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n";
  for (int i = 1; i <= 3; ++i) {
    input += json({{"jsonrpc", "2.0"},
                   {"id", i},
                   {"method", "tools/call"},
                   {"params",
                    {{"name", "create_server"},
                     {"arguments",
                      {{"hostname", "agent-" + std::to_string(i)},
                       {"plan", "Pewter"},
                       {"ssh_key", "laptop"}}}}}})
                 .dump() +
             "\n";
  }
  RunResult r = Morv(
      {"mcp"}, {{"MORVANE_ENDPOINT", relay.Url()}, {"MORVANE_MCP_ALLOW_WRITE", "true"}}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  int errors = 0;
  for (size_t from = 0, end; (end = r.out.find('\n', from)) != std::string::npos; from = end + 1) {
    const json m = json::parse(r.out.substr(from, end - from), nullptr, false);
    if (!m.contains("result") || !m["result"].value("isError", false)) continue;
    ++errors;
    EXPECT_THAT(
        m["result"]["content"][0].value("text", ""),
        HasSubstr("could not read the answer to POST " + relay.Url() + "/api/v1/vm/create"));
  }
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(count("POST", "/api/v1/vm/create"), 3u);
}

}  // namespace
}  // namespace morv::test
