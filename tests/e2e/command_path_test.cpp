// The command line runs exactly the command typed, or nothing: a later word never reaches a
// sibling's or an ancestor's subcommands, `help` only prints help, and a command that takes no
// positional argument refuses one instead of ignoring it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;
using ::testing::StartsWith;

constexpr const char* kServerID = "11111111-aaaa-4bbb-8ccc-000000000001";
constexpr const char* kProfiles = "current: default\n"
                                  "profiles:\n"
                                  "  default:\n"
                                  "    token: demo-token\n"
                                  "  prod:\n"
                                  "    token: prod-token\n";

class CommandPath : public E2E {
protected:
  void SetUp() override {
    E2E::SetUp();
    sim().SetState(
        {{"vms", json::array({{{"id", kServerID}, {"hostname", "web"}, {"status", "running"}}})},
         {"networks", json::array({{{"id", "n-1"}, {"name", "n1"}}})}});
    sim().ClearRequests();
    WriteConfig(kProfiles);
  }
};

TEST_F(CommandPath, LaterWordsNeverRunAnotherCommand) {
  const std::string id = kServerID;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"auth", "tokens", "logout"}, "unknown command \"logout\" for \"morv auth tokens\""},
      {{"auth", "tokens", "ls", "logout"}, "accepts 0 arg(s), received 1"},
      {{"auth", "tokens", "ls", "login", "--token", "T"}, "unknown flag: --token"},
      {{"help", "vm", "rm", id, "--yes"}, "unknown flag: --yes"},
      {{"help", "vm", "rm", id}, "unknown help topic \"" + id + "\""},
      {{"help", "net", "rm", "n1"}, "unknown help topic \"n1\""},
      {{"help", "vm", "create", "--hostname", "x", "--plan", "Cinder", "--ssh-key", "laptop"},
       "unknown flag: --hostname"},
      {{"plans", "vm", "rm", id, "--yes"}, "unknown flag: --yes"},
      {{"plans", "vm", "rm", id}, "accepts 0 arg(s), received 3"},
      {{"billing", "balance", "net", "rm", "n1"}, "accepts 0 arg(s), received 3"},
      {{"billing", "balance", "plans"}, "accepts 0 arg(s), received 1"},
      {{"vm", "password", "stop", id}, "accepts 1 arg(s), received 2"},
      {{"vm", "show", id, "rm"}, "accepts 1 arg(s), received 2"},
      {{"mcp", "auth", "logout"}, "accepts 0 arg(s), received 2"},
      {{"apply", "-f", "x.yaml", "auth", "logout"}, "accepts 0 arg(s), received 2"},
      {{"auth", "logout", "prod"}, "accepts 0 arg(s), received 1"},
      {{"auth", "login", "prod"}, "accepts 0 arg(s), received 1"},
      {{"auth", "status", "prod"}, "accepts 0 arg(s), received 1"},
      {{"vm", "ls", "rm", id}, "accepts 0 arg(s), received 2"},
      {{"vm", "create", "rm", id, "--hostname", "x", "--plan", "Cinder"},
       "accepts 0 arg(s), received 2"},
      {{"completion", "bash", "zsh"}, "accepts 0 arg(s), received 1"},
      // A flag's value is never taken for a subcommand, and a flag of another command fails.
      {{"vm", "--hostname", "rm", id}, "unknown flag: --hostname"},
      {{"vm", "--json", "lss", "rm", id},
       "unknown command \"lss\" for \"morv vm\"; did you mean \"ls\"?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = Morv(c.args, {}, "yes\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_TRUE(sim().Requests().empty());
    sim().ClearRequests();
    EXPECT_EQ(ReadConfig(), kProfiles);
  }
}

TEST_F(CommandPath, TheTypedCommandStillRunsWithFlagsAnywhere) {
  // Global flags before, between and after the names; a flag's value that looks like a
  // subcommand is a value.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--profile", "default", "vm", "rm", kServerID, "--yes"},
           {"vm", "--profile", "default", "rm", "--yes", kServerID},
           {"vm", "rm", "--profile=default", kServerID, "--yes=true"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    sim().SetState(
        {{"vms", json::array({{{"id", kServerID}, {"hostname", "web"}, {"status", "running"}}})}});
    sim().ClearRequests();
    RunResult r = Morv(args, {{"MORVANE_TOKEN", kUnset}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, std::string("Destroyed ") + kServerID + "\n");
    auto reqs = sim().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "DELETE");
  }
  // After "--" every word is positional.
  RunResult r = Morv({"help", "--", "vm"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Manage servers\n"));
}

TEST_F(CommandPath, HelpTakesACommandPathAndRunsNothing) {
  RunResult r = Morv({"help", "vm", "rm"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out,
              StartsWith("Destroy a server permanently\n\nUsage:\n  morv vm rm <id> [flags]\n"));
  r = Morv({"help", "rm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: unknown help topic \"rm\"\n");
  EXPECT_TRUE(sim().Requests().empty());
}

}  // namespace
}  // namespace morv::test
