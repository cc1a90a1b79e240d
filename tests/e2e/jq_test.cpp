// --jq end to end: the expression applied to the JSON a command would print, with the system's
// libjq.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;

class JQ : public E2E {
protected:
  void SetUp() override {
    E2E::SetUp();
    sim().SetState({{"vms", json::array({{{"id", "v1"}, {"hostname", "web-1"}},
                                         {{"id", "v2"}, {"hostname", "tab\there"}}})},
                    {"balance", 12345}});
    sim().ClearRequests();
  }
};

TEST_F(JQ, FiltersWhatTheCommandWouldPrint) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      // Strings raw, one per line; with --json given too, or without.
      {{"vm", "ls", "--jq", ".[].hostname"}, "web-1\ntab\there\n"},
      {{"--json", "vm", "ls", "--jq=.[].hostname"}, "web-1\ntab\there\n"},
      // Everything else compact.
      {{"vm", "ls", "--jq", ".[0] | {id, hostname}"}, "{\"id\":\"v1\",\"hostname\":\"web-1\"}\n"},
      {{"vm", "ls", "--jq", "length"}, "2\n"},
      {{"billing", "balance", "--jq", "."}, "{\"balance\":12345}\n"},
      {{"billing", "balance", "--jq", ".balance / 100"}, "123.45\n"},
      {{"vm", "ls", "--jq", "empty"}, ""},
      // The exact JSON of the command: capitalised keys as --json prints them.
      {{"vm", "show", "web-1", "--jq", ".hostname, .status"}, "web-1\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = Morv(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(JQ, ABadExpressionFailsBeforeAnyRequest) {
  RunResult r = Morv({"vm", "ls", "--jq", ".["});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: invalid --jq expression: syntax error, unexpected $end (Unix shell quoting "
            "issues?)\n");
  r = Morv({"vm", "ls", "--jq", "nosuchfunction"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: invalid --jq expression: nosuchfunction/0 is not defined\n");
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(JQ, AFailureOnTheOutputIsOneErrorLine) {
  RunResult r = Morv({"vm", "ls", "--jq", ".hostname"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: --jq: Cannot index array with string \"hostname\"\n");
  r = Morv({"vm", "ls", "--jq", "error(\"boom\")"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: --jq: boom\n");
}

TEST_F(JQ, ACommandWithoutJSONRefusesIt) {
  RunResult r = Morv({"mcp", "--jq", "."}, {}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: --jq: `morv mcp` prints no JSON\n");
  r = Morv({"completion", "bash", "--jq", "."});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: --jq: `morv completion bash` prints no JSON\n");
  // A command that only acts prints its note, and nothing for the expression to read.
  r = Morv({"vm", "start", "web-1", "--jq", "."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace morv::test
