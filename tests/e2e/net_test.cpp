// The `net` group end to end: listing, creating and deleting private networks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;

constexpr const char* kLabID = "6b1d0e2f-3a4c-4b5d-8e6f-7a8b9c0d1e2f";

class Net : public E2E {
protected:
  void plantLab() {
    sim().SetState({{"networks", json::array({{{"id", kLabID},
                                               {"name", "lab"},
                                               {"vlan", 1001},
                                               {"ipv6_subnet", "2001:db8:1000::/64"},
                                               {"ipv6_mode", "static"},
                                               {"enable_public_ipv6", false}},
                                              {{"id", "n2"}, {"name", "prod"}}})}});
  }
};

TEST_F(Net, ListTable) {
  sim().SetState({{"networks", json::array({{{"id", kLabID},
                                             {"name", "lab"},
                                             {"vlan", 1001},
                                             {"ipv6_subnet", "2001:db8:1000::/64"},
                                             {"ipv6_mode", "slaac"},
                                             {"enable_public_ipv6", true}},
                                            {{"id", "n2"},
                                             {"name", "zero"},
                                             {"vlan", 0},
                                             {"ipv6_subnet", "2001:db8:2::/64"},
                                             {"ipv6_mode", "static"},
                                             {"enable_public_ipv6", false}},
                                            {{"id", "n3"}, {"name", "bare"}, {"vlan", -7}},
                                            {{"id", "n4"},
                                             {"name", "nulls"},
                                             {"ipv6_subnet", nullptr},
                                             {"enable_public_ipv6", nullptr}}})}});
  const std::string want =
      "ID                                     NAME    VLAN   SUBNET               MODE     PUBLIC\n"
      "6b1d0e2f-3a4c-4b5d-8e6f-7a8b9c0d1e2f   lab     1001   2001:db8:1000::/64   slaac    yes\n"
      "n2                                     zero    0      2001:db8:2::/64      static   no\n"
      "n3                                     bare    -7                                   no\n"
      "n4                                     nulls   0                                    no\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"net", "ls"}, {"network", "list"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Morv(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
  auto reqs = sim().Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/networks/");
}

TEST_F(Net, ListJSONAndNoNetworks) {
  sim().SetState({{"networks", json::array({{{"id", "n3"}, {"name", "bare"}, {"extra", 1}}})}});
  RunResult r = Morv({"net", "ls", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"([
  {
    "id": "n3",
    "name": "bare",
    "vlan": 0,
    "ipv6_subnet": "",
    "ipv6_mode": "",
    "enable_public_ipv6": false,
    "created_at": "0001-01-01T00:00:00Z"
  }
]
)");
  sim().SetState({{"networks", json::array()}});
  r = Morv({"net", "ls"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no results\n");
}

TEST_F(Net, CreateSendsTheModeAsTyped) {
  struct Case {
    std::vector<std::string> args;
    std::string body;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"net", "create", "lab"},
       R"({"name":"lab","ipv6_mode":"static"})",
       0,
       "Created network lab (2001:db8:1000::/64, vlan 1001)\n"},
      {{"network", "create", "edge", "--mode", "slaac"},
       R"({"name":"edge","ipv6_mode":"slaac"})",
       0,
       "Created network edge (2001:db8:1000:1::/64, vlan 1002)\n"},
      // An empty mode is left out and the service picks its own.
      {{"net", "create", "quiet", "--mode", ""},
       R"({"name":"quiet"})",
       0,
       "Created network quiet (2001:db8:1000:2::/64, vlan 1003)\n"},
      {{"net", "create", "loud", "--mode", "SLAAC"},
       R"({"name":"loud","ipv6_mode":"SLAAC"})",
       1,
       "error: invalid ipv6_mode\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    sim().ClearRequests();
    RunResult r = Morv(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    auto reqs = sim().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/v1/networks/create");
    EXPECT_EQ(reqs[0].body, c.body);
  }
  EXPECT_EQ(sim().State()["networks"][2]["ipv6_mode"], "static");
}

TEST_F(Net, CreateJSONIsTheReturnedNetwork) {
  RunResult r = Morv({"net", "create", "lab", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  json nets = sim().State()["networks"];
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(r.out, "{\n  \"id\": \"" + nets[0]["id"].get<std::string>() +
                       "\",\n  \"name\": \"lab\",\n  \"vlan\": 1001,\n"
                       "  \"ipv6_subnet\": \"2001:db8:1000::/64\",\n  \"ipv6_mode\": \"static\",\n"
                       "  \"enable_public_ipv6\": false,\n  \"created_at\": \"" +
                       nets[0]["created_at"].get<std::string>() + "\"\n}\n");
}

TEST_F(Net, RemoveByNameOrId) {
  plantLab();
  RunResult r = Morv({"net", "rm", "LAB", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Deleted network LAB\n");
  auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/networks/");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].path, std::string("/api/v1/networks/") + kLabID);
  EXPECT_EQ(reqs[1].body, "");
  ASSERT_EQ(sim().State()["networks"].size(), 1u);

  // An id is used without a lookup, and the service's answer is the error.
  plantLab();
  sim().ClearRequests();
  r = Morv({"net", "rm", kLabID});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, std::string("Deleted network ") + kLabID + "\n");
  reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  r = Morv({"net", "rm", kLabID});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: network not found\n");

  r = Morv({"net", "rm", "staging"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no network named \"staging\" (you have: prod)\n");
  sim().SetState({{"networks", json::array()}});
  r = Morv({"net", "rm", "staging"});
  EXPECT_EQ(r.err, "error: no network named \"staging\" (you have: )\n");
}

TEST_F(Net, IdsAreEscapedAsOnePathSegment) {
  sim().SetState({{"networks", json::array({{{"id", "n/1?x"}, {"name", "odd"}}})}});
  RunResult r = Morv({"net", "rm", "odd"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/api/v1/networks/n%2F1%3Fx");
  EXPECT_TRUE(sim().State()["networks"].empty());

  sim().SetState({{"networks", json::array({{{"id", ".."}, {"name", "dots"}}})}});
  sim().ClearRequests();
  r = Morv({"net", "rm", "dots"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: invalid id \"..\"\n");
  reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
}

TEST_F(Net, CountsAndTheMissingToken) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
  };
  const Case cases[] = {
      {{"net", "create"}, {}, "error: accepts 1 arg(s), received 0\n"},
      {{"net", "create", "a", "b"}, {}, "error: accepts 1 arg(s), received 2\n"},
      {{"net", "rm"}, {}, "error: accepts 1 arg(s), received 0\n"},
      {{"net", "create", "lab"},
       {{"MORVANE_TOKEN", kUnset}},
       "error: no api token configured — run `morv auth login` or set MORVANE_TOKEN\n"},
      {{"net", "rm", kLabID},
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
  EXPECT_TRUE(sim().Requests().empty());
}

}  // namespace
}  // namespace morv::test
