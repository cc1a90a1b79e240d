// What the commands make of answers that hold less than they seem to: a list sent as null (a
// service's empty list), and a record sent without the member that makes it one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;

class Answers : public E2E {};

// The collections of records the account holds, as the service's state names them.
const char* const kCollections[] = {"vms", "networks", "security_groups", "ssh_keys"};

// A list sent as null is a list with no value: null in JSON, "no results" in a table. Only
// an answer with no body at all is no list.
TEST_F(Answers, AListSentAsNullIsAListWithNoValue) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  const Case cases[] = {
      {{"vm", "ls"}, "/api/v1/vm/list"},    {{"key", "ls"}, "/api/v1/ssh-keys/"},
      {{"net", "ls"}, "/api/v1/networks/"}, {{"fw", "ls"}, "/api/v1/security-groups/"},
      {{"plans"}, "/api/v1/public/plans"},  {{"auth", "tokens", "ls"}, "/api/v1/tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    sim().ClearFaults();
    sim().AddFault({{"path", c.path}, {"status", 200}, {"body", " null\n"}});
    RunResult r = Morv(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no results\n");
    std::vector<std::string> asJSON = c.args;
    asJSON.emplace_back("--json");
    r = Morv(asJSON);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "null\n");
    EXPECT_EQ(r.err, "");

    sim().ClearFaults();
    sim().AddFault({{"path", c.path}, {"status", 200}, {"body", " \n"}});
    r = Morv(asJSON);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: the service sent an empty answer to GET " + sim().Url() + c.path + "\n");
  }
}

// The planner, export and the lookups read an account of null lists as the empty account it
// is, and say exactly what they say of one.
TEST_F(Answers, AnAccountOfNullListsIsAnEmptyAccount) {
  WriteFile("stack.yaml", ExampleStack());
  const std::vector<std::vector<std::string>> commands = {
      {"apply", "-f", "stack.yaml", "--dry-run"},
      {"export"},
      {"key", "rm", "laptop"},
      {"vm", "create", "--hostname", "web-9", "--plan", "Cinder", "--ssh-key", "nope"},
      {"fw", "allow", "web", "tcp/443"},
      {"net", "rm", "lab"},
  };
  json empty;
  json nulls;
  for (const char* k : kCollections) {
    empty[k] = json::array();
    nulls[k] = nullptr;
  }
  for (const auto& args : commands) {
    SCOPED_TRACE(testing::PrintToString(args));
    sim().SetState(empty);
    const RunResult want = Morv(args);
    sim().SetState(nulls);
    const RunResult got = Morv(args);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
  }
}

// A record the service made is known by its id, and a balance by its figure: `{}` is neither,
// and nothing is printed as if it were.
TEST_F(Answers, ARecordWithoutItsKeyIsAnError) {
  WriteFile("id.pub", "ssh-ed25519 AAAA work@host\n");
  sim().SetState(
      {{"security_groups", {{{"id", "g1"}, {"name", "web"}, {"rules", json::array()}}}}});
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    std::string key;
    std::string note = {};  // what the command says on standard error before it asks
  };
  const Case cases[] = {
      {{"vm", "create", "--hostname", "web-1", "--plan", "Cinder", "--ssh-key", "laptop"},
       "POST",
       "/api/v1/vm/create",
       "id",
       "Creating web-1… (provisioning is synchronous, this can take a while)\n"},
      {{"key", "add", "k3", "id.pub"}, "POST", "/api/v1/ssh-keys/", "id"},
      {{"net", "create", "lab"}, "POST", "/api/v1/networks/create", "id"},
      {{"fw", "create", "db"}, "POST", "/api/v1/security-groups/", "id"},
      {{"fw", "allow", "web", "tcp/443"}, "POST", "/api/v1/security-groups/g1/rules", "id"},
      {{"billing", "balance"}, "GET", "/api/v1/billing/balance", "balance"},
  };
  for (const Case& c : cases) {
    for (const std::string body : {"{}", R"({"id": "", "balance": null, "name": "x"})"}) {
      SCOPED_TRACE(c.path + " " + body);
      sim().ClearFaults();
      sim().AddFault({{"method", c.method}, {"path", c.path}, {"status", 200}, {"body", body}});
      for (bool asJSON : {false, true}) {
        std::vector<std::string> args = c.args;
        if (asJSON) args.emplace_back("--json");
        RunResult r = Morv(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.note + "error: the service sent an answer without \"" + c.key +
                             "\" to " + c.method + " " + sim().Url() + c.path + "\n");
      }
    }
  }
}

}  // namespace
}  // namespace morv::test
