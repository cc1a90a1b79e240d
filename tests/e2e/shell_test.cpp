// The command shell as a user meets it: help, version, the error line, argument counts,
// global flags anywhere, configuration failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class Shell : public E2E {};

TEST_F(Shell, BareProgramAndVersion) {
  RunResult r = Morv({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, StartsWith("morv is the command line interface to morvane.\n\nEvery command "
                                "accepts --json, so anything you can read here you can pipe "
                                "somewhere.\n\nUsage:\n"));
  for (const char* cmd : {"apply", "auth", "billing", "completion", "fw", "help", "key", "mcp",
                          "net", "plans", "vm"}) {
    EXPECT_THAT(r.out, HasSubstr(std::string("\n  ") + cmd + " ")) << cmd;
  }

  for (const char* flag : {"--version", "-v"}) {
    r = Morv({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "morv version 0.1.3\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Shell, ErrorsAreOneLineWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"frobnicate"}, "error: unknown command \"frobnicate\" for \"morv\"\n"},
      {{"vm", "lss"}, "error: unknown command \"lss\" for \"morv vm\"; did you mean \"ls\"?\n"},
      {{"auth", "tokens", "rm"}, "error: unknown command \"rm\" for \"morv auth tokens\"\n"},
      {{"vm", "show"}, "error: accepts 1 arg(s), received 0\n"},
      {{"vm", "rdns", "x"}, "error: accepts 2 arg(s), received 1\n"},
      {{"net", "create", "a", "b"}, "error: accepts 1 arg(s), received 2\n"},
      {{"plans", "--bogus"}, "error: unknown flag: --bogus\n"},
      {{"plans", "--profile"}, "error: flag needs an argument: --profile\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = Morv(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Shell, GroupsPrintTheirHelpAndAliasesReachTheSameCommand) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"vm"}, {"kez"}, {"vm", "--help"}, {"help", "vm"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Morv(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, StartsWith("Manage servers\n\nUsage:\n  morv vm [command]\n\nAliases:\n"
                                  "  vm, kez\n"));
  }
  RunResult r = Morv({"fw", "allow", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("Add an allow rule, e.g. `morv fw allow web tcp/443`\n\nUsage:\n"
                                "  morv fw allow <group> <proto/port> [flags]\n"));
  EXPECT_THAT(r.out, HasSubstr("Global Flags:\n      --endpoint string   override the API "
                               "endpoint\n      --jq string         filter JSON output using a "
                               "jq expression (implies --json)\n      --json              output "
                               "JSON instead of a table\n      --profile string    config "
                               "profile to use\n"));
  r = Morv({"mcp", "--help"});
  EXPECT_THAT(r.out, StartsWith("Speaks the Model Context Protocol over stdin/stdout.\n\n"
                                "Read-only unless MORVANE_MCP_ALLOW_WRITE=true."));
  EXPECT_THAT(r.out, HasSubstr("mode — those stay with a human at a terminal.\n"));
}

TEST_F(Shell, CompletionScriptsAskTheProgram) {
  MORV_SKIP_ON_WINDOWS("the POSIX shells");
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    RunResult r = Morv({"completion", shell});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("morv"));
    EXPECT_THAT(r.out, HasSubstr(" __complete"));
  }
  // The bash script really completes: load it and ask for the words after "morv vm re".
  RunResult r = ::morv::test::Run(
      {"/bin/bash", "-c",
       "source <(\"$MORV\" completion bash); COMP_WORDS=(morv vm re); COMP_CWORD=2; "
       "__morv_complete; printf '%s\\n' \"${COMPREPLY[@]}\""},
      [&] {
        Env e = MorvEnv();
        e["MORV"] = MorvProgram();
        return e;
      }());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "restart\n");
}

TEST_F(Shell, GlobalFlagsWorkBeforeAndAfterTheSubcommand) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--json", "billing", "balance"},
                                             {"billing", "--json", "balance"},
                                             {"billing", "balance", "--json"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Morv(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\n  \"balance\": 12345\n}\n");
    EXPECT_EQ(r.err, "");
  }
  sim().ClearRequests();
  // --endpoint beats the environment, after the subcommand too, trailing slashes and all.
  RunResult r = Morv({"billing", "balance", "--endpoint", sim().Url() + "//"},
                     {{"MORVANE_ENDPOINT", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$123.45\n");
  auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/billing/balance");
}

TEST_F(Shell, ABrokenConfigFileStopsAuthenticatedCommandsButNotPlans) {
  WriteConfig("profiles: [unclosed\n");
  RunResult r = Morv({"billing", "balance"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: " + ConfigPath().string() + " is not valid YAML: "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

  // The environment's endpoint comes with the unreadable file; only --endpoint reaches past it.
  r = Morv({"plans", "--endpoint", sim().Url()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("NAME "));
}

TEST_F(Shell, MissingTokenIsReportedForAuthenticatedCommandsOnly) {
  RunResult r = Morv({"billing", "balance"}, {{"MORVANE_TOKEN", kUnset}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no api token configured — run `morv auth login` or set MORVANE_TOKEN\n");
  EXPECT_TRUE(sim().Requests().empty());
  r = Morv({"plans"}, {{"MORVANE_TOKEN", kUnset}});
  EXPECT_EQ(r.status, 0);
}

TEST_F(Shell, OutputFailures) {
  MORV_SKIP_ON_WINDOWS("the POSIX shells");
  Env env = MorvEnv();
  env["MORV"] = MorvProgram();
  // A full disk is an error...
  RunResult r = ::morv::test::Run({"/bin/sh", "-c", "\"$MORV\" plans >/dev/full"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: writing standard output: No space left on device\n");
  // ...a reader that goes away is not.
  nlohmann::json plans = nlohmann::json::array();
  for (int i = 0; i < 20000; ++i) {
    plans.push_back(
        {{"ID", std::to_string(i)}, {"Name", "plan-" + std::to_string(i)}, {"PriceCents", i}});
  }
  sim().SetState({{"plans", plans}});
  r = ::morv::test::Run({"/bin/bash", "-c",
                         "\"$MORV\" plans | head -c 10 >/dev/null; "
                         "echo \"${PIPESTATUS[0]}\""},
                        env);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "141\n");
}

}  // namespace
}  // namespace morv::test
