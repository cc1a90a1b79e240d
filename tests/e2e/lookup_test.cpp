// The name-or-id lookups, called with a client against the local service.
#include <functional>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/lookup.hpp"
#include "client/client.hpp"
#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;

using Lookup = std::function<util::Result<std::string>(const client::Client&, std::string_view)>;
using KindLookup = util::Result<std::string> (*)(const client::Client&, const client::Context&,
                                                 std::string_view, account::Asker);
// A person's lookup of a kind.
Lookup person(KindLookup f) {
  return [f](const client::Client& c, std::string_view arg) {
    return f(c, client::Context::Background(), arg, account::Asker::Person);
  };
}

struct Kind {
  std::string name;
  Lookup lookup;
  std::string collection;  // in the service's state
  std::string idKey, nameKey;
  std::string path;
};

const Kind kKinds[] = {
    {"plan", person(account::resolvePlan), "plans", "ID", "Name", "/api/v1/public/plans"},
    {"ssh key", person(account::resolveSSHKey), "ssh_keys", "id", "name", "/api/v1/ssh-keys/"},
    {"network", person(account::resolveNetwork), "networks", "id", "name", "/api/v1/networks/"},
    {"firewall group", person(account::resolveSecurityGroup), "security_groups", "id", "name",
     "/api/v1/security-groups/"},
};

class Lookups : public E2E {
protected:
  client::Client api() { return client::New(sim().Url(), "demo-token"); }

  // Plants records with these names, whose ids are "id-0", "id-1", ...
  void plant(const Kind& k, const std::vector<std::string>& names) {
    json list = json::array();
    for (size_t i = 0; i < names.size(); ++i) {
      list.push_back({{k.idKey, "id-" + std::to_string(i)}, {k.nameKey, names[i]}});
    }
    sim().SetState({{k.collection, list}});
    sim().ClearRequests();
  }

  std::string resolve(const Kind& k, std::string_view arg) {
    auto got = k.lookup(api(), arg);
    return got ? *got : "error: " + got.error().Message();
  }
};

TEST_F(Lookups, AnIdShapedArgumentIsUsedWithoutARequest) {
  const std::string ids[] = {"0b6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a6b5c",
                             "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", "----" + std::string(32, ' ')};
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    // Even a record named like the argument is not looked for.
    plant(k, {ids[1]});
    for (const std::string& id : ids) EXPECT_EQ(resolve(k, id), id);
    EXPECT_TRUE(sim().Requests().empty());
  }
}

TEST_F(Lookups, OtherShapesAreNamesLookedUpInTheList) {
  const std::string almost[] = {
      "0b6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a6b5",    // 35 bytes
      "0b6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a6b5cd",  // 37 bytes
      "0b6e2a1cx4f5d-4e3a-9c2b-1d0e8f7a6b5c",   // three dashes
      "0b6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a-b5c",   // five dashes
      "éb6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a6b5c",   // 36 characters, 37 bytes
  };
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    plant(k, {std::begin(almost), std::end(almost)});
    for (size_t i = 0; i < std::size(almost); ++i) {
      EXPECT_EQ(resolve(k, almost[i]), "id-" + std::to_string(i)) << almost[i];
    }
    auto reqs = sim().Requests();
    ASSERT_EQ(reqs.size(), std::size(almost));
    for (const auto& r : reqs) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.path, k.path);
    }
  }
}

TEST_F(Lookups, NamesMatchExactlyElseUnderSimpleCaseFolding) {
  const Kind& net = kKinds[2];
  plant(net, {"Web", "web", "WEB", "ΟΔΟΣ", "Sync", "İzmir", "", "a\"b"});
  struct Case {
    std::string arg;
    std::string want;
  };
  const std::string none = "error: no network named {} (you have: Web, web, WEB, "
                           "ΟΔΟΣ, Sync, İzmir, , a\"b)";
  auto missing = [&](std::string_view quoted) { return fmt::format(fmt::runtime(none), quoted); };
  const Case cases[] = {
      {"web", "id-1"},  // the exact name, though Web is listed first
      {"WEB", "id-2"},
      {"Web", "id-0"},
      {"οδος", "id-3"},  // final sigma folds to sigma
      {"ſYNC", "id-4"},  // long s folds to s
      {"", "id-6"},
      {"A\"B", "id-7"},
      {"izmir", missing("\"izmir\"")},  // İ has no simple folding
      {" web", missing("\" web\"")},
      {"web ", missing("\"web \"")},
      {"we", missing("\"we\"")},
      {"x\"y\n", missing("\"x\\\"y\\n\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(resolve(net, c.arg), c.want);
  }
}

// Names that differ only in case are different names: the exact one is meant. Only when none
// is exact does case folding count, and then only a single match is taken on trust.
TEST_F(Lookups, AnExactNameWinsAndSeveralFoldedMatchesAreRefused) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    plant(k, {"Prod", "prod", "PROD", "Stage", "STAGE", "lab", "lab", "Web"});
    auto ambiguous = [&](std::string_view arg, std::string_view names) {
      return fmt::format("error: {} name \"{}\" is ambiguous: {}; use the id", k.name, arg, names);
    };
    struct Case {
      std::string arg;
      std::string want;
    };
    const Case cases[] = {
        {"prod", "id-1"},
        {"PROD", "id-2"},
        {"Prod", "id-0"},
        {"Stage", "id-3"},
        {"web", "id-7"},  // one folded match is still found
        {"pRoD", ambiguous("pRoD", R"("Prod", "prod", "PROD")")},
        {"stage", ambiguous("stage", R"("Stage", "STAGE")")},
        {"lab", ambiguous("lab", R"("lab", "lab")")},  // the same name twice
        {"LAB", ambiguous("LAB", R"("lab", "lab")")},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.arg);
      EXPECT_EQ(resolve(k, c.arg), c.want);
    }
    for (const auto& r : sim().Requests()) EXPECT_EQ(r.method, "GET");
  }
}

TEST_F(Lookups, AmbiguousNamesAreQuotedSafely) {
  const Kind& net = kKinds[2];
  plant(net, {"a\"b\n", "A\"B\n"});
  EXPECT_EQ(resolve(net, "a\"B\n"),
            R"(error: network name "a\"B\n" is ambiguous: "a\"b\n", "A\"B\n"; use the id)");
}

TEST_F(Lookups, NetRmDeletesTheNetworkNamedExactly) {
  plant(kKinds[2], {"Prod", "prod"});
  RunResult r = Morv({"net", "rm", "prod"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].path, "/api/v1/networks/id-1");
  const json left = sim().State()["networks"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["name"], "Prod");
  EXPECT_EQ(left[0]["id"], "id-0");
}

TEST_F(Lookups, NetRmOfAnAmbiguousNameChangesNothing) {
  plant(kKinds[2], {"Prod", "PROD"});
  RunResult r = Morv({"net", "rm", "prod"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: network name \"prod\" is ambiguous: \"Prod\", \"PROD\"; use the id\n");
  for (const auto& req : sim().Requests()) EXPECT_EQ(req.method, "GET") << req.path;
  EXPECT_EQ(sim().State()["networks"].size(), 2u);
}

TEST_F(Lookups, EachKindHasItsOwnMessage) {
  const std::string want[] = {
      "error: no plan named \"staging\" (available: lab, prod)",
      "error: no ssh key named \"staging\" (you have: lab, prod)",
      "error: no network named \"staging\" (you have: lab, prod)",
      "error: no firewall group named \"staging\" (you have: lab, prod)",
  };
  const std::string wantEmpty[] = {
      "error: no plan named \"staging\" (available: )",
      "error: you have no ssh keys — add one with `morv key add`",
      "error: no network named \"staging\" (you have: )",
      "error: no firewall group named \"staging\" (you have: )",
  };
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    SCOPED_TRACE(kKinds[i].name);
    plant(kKinds[i], {"lab", "prod"});
    EXPECT_EQ(resolve(kKinds[i], "staging"), want[i]);
    plant(kKinds[i], {});
    EXPECT_EQ(resolve(kKinds[i], "staging"), wantEmpty[i]);
    // null is a list with no value: nothing is found in it, as in an empty one.
    sim().SetState({{kKinds[i].collection, nullptr}});
    EXPECT_EQ(resolve(kKinds[i], "staging"), wantEmpty[i]);
  }
}

TEST_F(Lookups, AFailedListRequestIsReturnedUnchanged) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    sim().ClearFaults();
    sim().AddFault({{"path", k.path}, {"status", 503}, {"body", R"({"error":"try later"})"}});
    auto got = k.lookup(api(), "web");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "try later");
    EXPECT_EQ(client::APIStatus(got.error()), 503);
  }
  auto got = account::resolveNetwork(client::New(sim().Url(), "wrong"),
                                     client::Context::Background(), "web", account::Asker::Person);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid or missing api token");
}

}  // namespace
}  // namespace morv::test
