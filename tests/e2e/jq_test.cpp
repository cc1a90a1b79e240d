// --jq end to end: the expression applied to the JSON a command would print, with the system's
// libjq.
#include <sys/stat.h>

#include <filesystem>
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
      {{"vm", "ls", "--jq", ".[0].id, halt, .[1].id"}, "v1\n"},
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

// Whatever stops the expression, the command fails with its one line and status 1, after the
// results made before it; none of libjq's faults ends the program or hangs it.
TEST_F(JQ, EveryFailureOfTheExpressionIsOneErrorLine) {
  sim().SetState({{"vms", json::array({{{"id", "v1"}, {"hostname", "web-1"}},
                                       {{"id", "v2"}, {"hostname", "caf\u00e9-\u00fcber"}}})}});
  struct Case {
    std::string expression;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"error(\"x\")", "", "error: --jq: x\n"},
      {".[0].id, error({\"a\": 1})", "v1\n", "error: --jq: {\"a\":1}\n"},
      {"error(null)", "", "error: --jq: null (null) not a string\n"},
      {"null | error", "", "error: --jq: null (null) not a string\n"},
      {".[0].id, (\"bye\\n\" | halt_error)", "v1\n", "error: --jq: bye\n"},
      {"{\"a\": 1} | halt_error(2)", "", "error: --jq: {\"a\":1}\n"},
      {"null | halt_error(3)", "", "error: --jq: the expression halted with status 3\n"},
      // No module is ever looked for.
      {"include \"x\"; .", "",
       "error: invalid --jq expression: import and include are not available (--jq loads no "
       "modules)\n"},
      {"import \"x\" as x; .", "",
       "error: invalid --jq expression: import and include are not available (--jq loads no "
       "modules)\n"},
      {"\"x\" | modulemeta", "", "error: --jq: module not found: x\n"},
      // libjq 1.6 crashes on these.
      {".[1].hostname | [splits(\"\")]", "",
       "error: --jq: libjq failed on this expression (Segmentation fault)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    RunResult r = Morv({"vm", "ls", "--jq", c.expression});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// An expression that never ends (libjq 1.6 loops in gsub with an empty pattern) is stopped by its
// processor-time bound; a lower bound set on the program itself is kept.
TEST_F(JQ, AnEndlessExpressionIsStoppedByItsTimeBound) {
  MORV_SKIP_ON_WINDOWS("Wine enforces no job processor-time limit, and ulimit is a POSIX shell's");
  const std::string expression = ".[0].hostname | gsub(\"\"; \"x\")";
  RunResult r = test::Run(
      {"/bin/sh", "-c", "ulimit -t 2; exec \"$0\" vm ls --jq \"$1\"", MorvProgram(), expression},
      MorvEnv());
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: --jq: the expression used more than 2 s of processor time\n");
}

// Results are written as they are made: a reader that takes one line and leaves ends the command
// at once, as a closed standard output ends every command (SIGPIPE, or one error line when the
// signal is ignored), however many results were still to come.
TEST_F(JQ, ResultsStreamAndAClosedOutputEndsThem) {
  struct Case {
    std::string trap;
    std::string err;
  };
  const Case cases[] = {
      {"", "status 141\n"},
      {"trap '' PIPE; ", "error: writing standard output: Broken pipe\nstatus 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trap);
    RunResult r = test::Run(
        {"/bin/sh", "-c",
         c.trap + "{ \"$0\" vm ls --jq 'range(1e9)'; echo \"status $?\" >&2; } | head -n 1",
         MorvProgram()},
        MorvEnv());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(r.err, c.err);
  }
}

// libjq reads ~/.jq into every program it compiles; here it is never read, whatever it is.
TEST_F(JQ, TheHomeDirectorysDotJqIsNeverRead) {
  const std::filesystem::path dotJQ = Home() / ".jq";
  struct Case {
    std::string name;
    void (*make)(const std::filesystem::path&);
  };
  const Case cases[] = {
      {"a definition",
       [](const std::filesystem::path& p) {
         std::FILE* f = std::fopen(p.c_str(), "w");
         ASSERT_NE(f, nullptr);
         std::fputs("def length: 42;\n", f);
         std::fclose(f);
       }},
      {"a syntax error",
       [](const std::filesystem::path& p) {
         std::FILE* f = std::fopen(p.c_str(), "w");
         ASSERT_NE(f, nullptr);
         std::fputs("def broken: ;\n", f);
         std::fclose(f);
       }},
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"/dev/zero",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dotJQ);
    c.make(dotJQ);
    RunResult r = Morv({"vm", "ls", "--jq", "length"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2\n");
    EXPECT_EQ(r.err, "");
  }
}

// On a terminal, JSON shows the runes that act unseen as escapes (the same values); strings keep
// the escaping of every other text shown there. A pipe gets the bytes as they are.
TEST_F(JQ, TheTerminalGetsHiddenRunesEscaped) {
  MORV_SKIP_ON_WINDOWS("a pty");
  const std::string hostname = "a\u0085b\u202ec\ufeffd";
  sim().SetState({{"vms", json::array({{{"id", "v1"}, {"hostname", hostname}}})}});
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // on the terminal
    std::string piped;  // on a pipe
  };
  const Case cases[] = {
      {{"vm", "ls", "--jq", ".[0] | {hostname}"},
       "{\"hostname\":\"a\\u0085b\\u202ec\\ufeffd\"}\r\n",
       "{\"hostname\":\"" + hostname + "\"}\n"},
      {{"vm", "ls", "--jq", ".[0].hostname"}, "a\\u0085b\\u202ec\\ufeffd\r\n", hostname + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    SpawnOptions tty;
    tty.ttyStdout = true;
    RunResult r = StartMorv(c.args, {}, tty)->Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.shown);
    r = Morv(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.piped);
  }
  SpawnOptions tty;
  tty.ttyStdout = true;
  RunResult r = StartMorv({"--json", "vm", "ls"}, {}, tty)->Finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"hostname\": \"a\\u0085b\\u202ec\\ufeffd\""), std::string::npos) << r.out;
  r = Morv({"--json", "vm", "ls"});
  EXPECT_NE(r.out.find("\"hostname\": \"" + hostname + "\""), std::string::npos) << r.out;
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
