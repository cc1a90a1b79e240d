// The `auth` group end to end: logging in from a pipe and from a terminal, status, logout, and
// the account's API tokens.
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kPrompt = "Paste your API token: ";

class Auth : public E2E {
protected:
  std::string signedIn(std::string_view profile) const {
    return fmt::format("Signed in as dana@example.com (profile \"{}\", saved to {})", profile,
                       ConfigPath().string());
  }
  static std::string profileYAML(std::string_view current, std::string_view profiles) {
    return fmt::format("current: {}\nprofiles:\n{}", current, profiles);
  }
  static std::string entry(std::string_view name, std::string_view endpoint,
                           std::string_view token) {
    return fmt::format("    {}:\n        endpoint: {}\n        token: {}\n", name, endpoint, token);
  }
  // No other credential may leak into the commands that are meant to read the file.
  RunResult fromFile(std::vector<std::string> args, Env extra = {}) {
    extra.emplace("MORVANE_TOKEN", kUnset);
    extra.emplace("MORVANE_ENDPOINT", kUnset);
    return Morv(std::move(args), extra);
  }
};

TEST_F(Auth, LoginReadsOneTrimmedLineFromAPipe) {
  const std::string stdins[] = {"demo-token\n", "  demo-token \r\n", "demo-token",
                                "\tdemo-token\r\nsecond line\n"};
  for (const std::string& in : stdins) {
    SCOPED_TRACE(testing::PrintToString(in));
    std::filesystem::remove(ConfigPath());
    sim().ClearRequests();
    // Neither the environment's nor the global flag's endpoint is the one the token is for.
    RunResult r = Morv({"auth", "login", "--api", sim().Url(), "--endpoint", "http://127.0.0.1:1"},
                       {{"MORVANE_ENDPOINT", "http://127.0.0.1:1"}}, in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(kPrompt) + signedIn("default") + "\n");
    EXPECT_EQ(ReadConfig(), profileYAML("default", entry("default", sim().Url(), "demo-token")));
    auto reqs = sim().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/api/v1/auth/me");
    EXPECT_EQ(reqs[0].Header("authorization"), "Bearer demo-token");
  }
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Auth, LoginWithoutATokenSendsAndSavesNothing) {
  const std::string before = profileYAML("work", entry("work", "https://x.example", "old"));
  WriteConfig(before);
  for (const std::string in : {"", "\n", " \r\n", "   "}) {
    SCOPED_TRACE(testing::PrintToString(in));
    RunResult r = Morv({"auth", "login", "--api", sim().Url()}, {}, in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(kPrompt) + "error: no token provided\n");
  }
  // An empty --token means "read it".
  RunResult r = Morv({"auth", "login", "--api", sim().Url(), "--token="}, {}, "");
  EXPECT_EQ(r.err, std::string(kPrompt) + "error: no token provided\n");
  // An empty profile name is refused before standard input is read.
  r = Morv({"auth", "login", "--api", sim().Url(), "--profile", ""}, {}, "demo-token\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: profile name must not be empty\n");

  EXPECT_TRUE(sim().Requests().empty());
  EXPECT_EQ(ReadConfig(), before);
}

TEST_F(Auth, ARefusedTokenIsNotStored) {
  const std::string before = profileYAML("work", entry("work", "https://x.example", "old"));
  WriteConfig(before);
  RunResult r = Morv({"auth", "login", "--api", sim().Url()}, {}, "wrong\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kPrompt) +
                       "error: that token did not work: invalid or missing api token\n");

  // --token is taken exactly as typed: the blanks make it another token.
  r = Morv({"auth", "login", "--api", sim().Url(), "--token", " demo-token"});
  EXPECT_EQ(r.err, "error: that token did not work: invalid or missing api token\n");

  r = Morv({"auth", "login", "--api", "http://127.0.0.1:1", "--token", "demo-token"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: that token did not work: could not reach "
                                "http://127.0.0.1:1: "));
  EXPECT_EQ(ReadConfig(), before);

  // Without a file, a failed login creates none.
  std::filesystem::remove(ConfigPath());
  r = Morv({"auth", "login", "--api", sim().Url()}, {}, "wrong\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(ConfigExists());
}

// The token would otherwise go to the built-in endpoint while the user chose another one: the
// login stops before it reads the token or sends anything.
TEST_F(Auth, LoginRefusesAnEndpointOtherThanItsOwn) {
  const std::string before = profileYAML("work", entry("work", "https://x.example", "old"));
  WriteConfig(before);
  const std::string staging = "http://127.0.0.1:9/";
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
  };
  const Case cases[] = {
      // The harness's MORVANE_ENDPOINT, the local service.
      {{"auth", "login"},
       {},
       fmt::format("error: auth login checks the token against --api (default "
                   "https://api.morvane.com), not MORVANE_ENDPOINT; run `morv auth login --api "
                   "{}` to sign in there\n",
                   sim().Url())},
      {{"auth", "login", "--token", "demo-token", "--endpoint", staging},
       {},
       "error: auth login checks the token against --api (default https://api.morvane.com), not "
       "--endpoint; run `morv auth login --api http://127.0.0.1:9/` to sign in there\n"},
      {{"auth", "login"},
       {{"MORVANE_ENDPOINT", "https://dana:hunter22@staging.example"}},
       "error: the endpoint must not hold a user name or password: https://***@staging.example\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    sim().ClearRequests();
    RunResult r = Morv(c.args, c.env, "demo-token\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(sim().Requests().empty());
    EXPECT_EQ(ReadConfig(), before);
  }

  // With --api the user chose: the others do not matter.
  RunResult r =
      Morv({"auth", "login", "--api", sim().Url(), "--endpoint", staging}, {}, "demo-token\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Auth, LoginStoresTheEndpointAsTypedAndMakesTheProfileCurrent) {
  WriteConfig(profileYAML("default", entry("default", "https://x.example", "old")));
  // The global --profile does not choose the login's profile; its own --profile does.
  RunResult r = Morv({"--profile", "other", "auth", "login", "--profile", "work", "--api",
                      sim().Url() + "/", "--token", "demo-token"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, signedIn("work") + "\n");
  auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/auth/me");
  EXPECT_EQ(ReadConfig(), profileYAML("work", entry("default", "https://x.example", "old") +
                                                  entry("work", sim().Url() + "/", "demo-token")));

  r = Morv({"--profile", "other", "auth", "login", "--api", sim().Url(), "--token", "demo-token"});
  EXPECT_EQ(r.err, signedIn("default") + "\n");
  EXPECT_EQ(ReadConfig(),
            profileYAML("default", entry("default", sim().Url(), "demo-token") +
                                       entry("work", sim().Url() + "/", "demo-token")));

  // The stored profile then serves the other commands.
  r = fromFile({"billing", "balance", "--profile", "work"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$123.45\n");
}

TEST_F(Auth, StatusNamesTheCredentialAndProvesIt) {
  auto fields = [](std::string_view source) {
    return "credential from   " + std::string(source) +
           "\naccount           dana@example.com\nrole              customer\n";
  };
  RunResult r = Morv({"auth", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "endpoint          " + sim().Url() + "\n" + fields("MORVANE_TOKEN"));

  WriteConfig(profileYAML("", entry("default", sim().Url() + "//", "demo-token") +
                                  entry("spare", "http://127.0.0.1:1", "nope")));
  sim().ClearRequests();
  r = fromFile({"auth", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "endpoint          " + sim().Url() + "\n" + fields("profile default"));
  auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/auth/me");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer demo-token");

  // --endpoint is shown as typed; the variable's token beats the profile's.
  r = fromFile({"auth", "status", "--profile", "spare", "--endpoint", sim().Url() + "/"},
               {{"MORVANE_TOKEN", "demo-token"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "endpoint          " + sim().Url() + "/\n" + fields("MORVANE_TOKEN"));

  r = fromFile({"auth", "status", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n"
                   "  \"account\": {\n"
                   "    \"ID\": \"7f3e2a1b-9c8d-4e5f-a6b7-c8d9e0f1a2b3\",\n"
                   "    \"Email\": \"dana@example.com\",\n"
                   "    \"FirstName\": \"Dana\",\n"
                   "    \"EmailVerified\": true,\n"
                   "    \"HostingRole\": \"customer\",\n"
                   "    \"IsBanned\": false\n"
                   "  },\n"
                   "  \"endpoint\": \"" +
                       sim().Url() +
                       "\",\n"
                       "  \"source\": \"profile default\"\n"
                       "}\n");
}

TEST_F(Auth, StatusFailures) {
  RunResult r = fromFile({"auth", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no api token configured — run `morv auth login` or set MORVANE_TOKEN\n");
  EXPECT_TRUE(sim().Requests().empty());

  r = Morv({"auth", "status"}, {{"MORVANE_TOKEN", "revoked"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: invalid or missing api token\n");
}

TEST_F(Auth, LogoutForgetsTheChosenProfileOnly) {
  const std::string both =
      profileYAML("work", entry("default", "https://a.example", "a") + entry("work", "", "w"));
  // The current profile, whatever MORVANE_PROFILE says; current is cleared.
  WriteConfig(both);
  RunResult r = Morv({"auth", "logout"}, {{"MORVANE_PROFILE", "default"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Removed profile \"work\" from local config. The token itself is still valid — "
                   "revoke it if it may have leaked.\n");
  EXPECT_EQ(ReadConfig(), profileYAML("\"\"", entry("default", "https://a.example", "a")));

  // Another profile: current stays.
  WriteConfig(both);
  r = Morv({"auth", "logout", "--profile", "default"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, StartsWith("Removed profile \"default\" from local config."));
  EXPECT_EQ(ReadConfig(), profileYAML("work", entry("work", "\"\"", "w")));

  // Without a current profile, "default".
  WriteConfig("profiles:\n  default: {token: a}\n  work: {token: w}\n");
  r = Morv({"auth", "logout"}, {{"MORVANE_PROFILE", "work"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadConfig(), profileYAML("\"\"", entry("work", "\"\"", "w")));

  EXPECT_TRUE(sim().Requests().empty()) << "the token stays valid: nothing is revoked";
}

TEST_F(Auth, LogoutOfAMissingProfileChangesNothing) {
  const std::string before = "# hand-written\ncurrent: Work\nprofiles:\n  work: {token: w}\n";
  WriteConfig(before);
  RunResult r = Morv({"auth", "logout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no profile named \"Work\"\n");
  r = Morv({"auth", "logout", "--profile", "a\"b"});
  EXPECT_EQ(r.err, "error: no profile named \"a\\\"b\"\n");
  EXPECT_EQ(ReadConfig(), before);

  std::filesystem::remove(ConfigPath());
  r = Morv({"auth", "logout"});
  EXPECT_EQ(r.err, "error: no profile named \"default\"\n");
  EXPECT_FALSE(ConfigExists());
}

TEST_F(Auth, LoginsAtOnceAreAllKept) {
  constexpr int kLogins = 20;
  std::vector<std::unique_ptr<Child>> logins;
  logins.reserve(kLogins);
  for (int i = 0; i < kLogins; ++i) {
    logins.push_back(StartMorv({"auth", "login", "--profile", fmt::format("p{:02}", i), "--api",
                                sim().Url(), "--token", "demo-token"}));
  }
  for (auto& login : logins) {
    RunResult r = login->Finish();
    EXPECT_EQ(r.status, 0) << r.err;
  }
  const std::string config = ReadConfig();
  for (int i = 0; i < kLogins; ++i) {
    EXPECT_THAT(config, HasSubstr(fmt::format("    p{:02}:\n", i))) << config;
  }
}

TEST_F(Auth, AFileOthersCanReadIsMadeOwnerOnlyWhenATokenGoesIn) {
  WriteConfig(profileYAML("work", entry("work", "https://w.example", "\"\"")));
  std::filesystem::permissions(ConfigPath(), static_cast<std::filesystem::perms>(0644));
  RunResult r = Morv({"auth", "login", "--api", sim().Url(), "--token", "demo-token"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, fmt::format("Made {} readable by its owner alone (it was mode 0644): it holds "
                               "API tokens.\n",
                               ConfigPath().string()) +
                       signedIn("default") + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once it is owner-only, nothing more is said.
  r = Morv({"auth", "login", "--api", sim().Url(), "--token", "demo-token"});
  EXPECT_EQ(r.err, signedIn("default") + "\n");
}

TEST_F(Auth, AProfileNamedTwiceIsRefusedByEveryCommand) {
  // Which entry wins decides which endpoint receives the token: neither is guessed.
  const std::string twice =
      profileYAML("work", entry("work", sim().Url(), "demo-token") + entry("home", "", "h") +
                              entry("work", "", "demo-token"));
  WriteConfig(twice);
  const std::string want = fmt::format(
      "error: {}: profile \"work\" is named twice (lines 3 and 9)\n", ConfigPath().string());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"vm", "ls"},
        {"auth", "status"},
        {"auth", "logout"},
        {"auth", "login", "--api", sim().Url(), "--token", "demo-token"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = fromFile(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
  }
  EXPECT_EQ(ReadConfig(), twice);
  // Only the login's own check of its token was sent.
  for (const auto& req : sim().Requests()) EXPECT_EQ(req.path, "/api/v1/auth/me");
}

TEST_F(Auth, TokensTableInServiceOrder) {
  sim().SetState({{"tokens", json::array({
                                 {{"id", "t-2"},
                                  {"name", "ci"},
                                  {"lookup", "mrv_1"},
                                  {"scope", "write"},
                                  {"last_used_at", "2025-03-14T23:58:12+02:00"},
                                  {"expires_at", "2026-01-01T00:30:00-05:00"},
                                  {"created_at", "2025-01-08T16:40:55Z"}},
                                 {{"id", "t-1"},
                                  {"name", ""},
                                  {"lookup", "mrv_2"},
                                  {"scope", "read"},
                                  {"last_used_at", nullptr},
                                  {"created_at", "2025-02-02T07:05:00Z"}},
                             })}});
  RunResult r = Morv({"auth", "tokens", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Times keep the offset they came with; an empty name stays empty.
  EXPECT_EQ(r.out, "ID    NAME   SCOPE   LOOKUP   LAST USED          EXPIRES\n"
                   "t-2   ci     write   mrv_1    2025-03-14 23:58   2026-01-01\n"
                   "t-1          read    mrv_2    never              never\n");

  r = Morv({"auth", "tokens", "ls", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  json got = json::parse(r.out);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["last_used_at"], "2025-03-14T23:58:12+02:00");
  EXPECT_EQ(got[1]["last_used_at"], nullptr);
  EXPECT_EQ(got[1]["expires_at"], nullptr);
  EXPECT_EQ(got[1].size(), 7u);

  sim().SetState({{"tokens", json::array()}});
  r = Morv({"auth", "tokens", "ls"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no results\n");
  r = Morv({"auth", "tokens", "ls", "--json"});
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(Auth, RevokeSendsTheIdAsOnePathSegment) {
  // The demo account lists the token that the tests use first.
  const std::string own = sim().State()["tokens"][0]["id"];
  // An action prints its note, not JSON.
  RunResult r = Morv({"auth", "tokens", "revoke", own, "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Revoked " + own + "\n");
  auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].path, "/api/v1/tokens/" + own);
  EXPECT_EQ(reqs[0].body, "");
  // The revoked token still stored fails on its next use with the service's answer.
  r = Morv({"auth", "tokens", "ls"});
  EXPECT_EQ(r.err, "error: invalid or missing api token\n");

  RestartSim({});
  r = Morv({"auth", "tokens", "revoke", "a b/../c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: token not found\n");
  reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/tokens/a%20b%2F..%2Fc");

  sim().ClearRequests();
  for (const std::string id : {"", ".", ".."}) {
    r = Morv({"auth", "tokens", "revoke", id});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: invalid id \"" + id + "\"\n");
  }
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(Auth, LongHelpTexts) {
  RunResult r = Morv({"auth", "login", "--help"});
  EXPECT_THAT(r.out, StartsWith("Stores an API token in ~/.config/morvane/config.yaml.\n\n"
                                "Create a token from a logged-in session first:\n"
                                "  POST /api/v1/tokens {\"name\": \"laptop\", \"scope\": "
                                "\"write\"}\n\n"
                                "The token is read from stdin if you do not pass --token, so it "
                                "does not\nend up in your shell history.\n\nUsage:\n"));
  EXPECT_THAT(r.out, HasSubstr("--profile string   profile name to save under (default "
                               "\"default\")\n"));
  EXPECT_THAT(r.out, HasSubstr("--token string     token value (prefer stdin so it stays out of "
                               "shell history)\n"));
  r = Morv({"auth", "logout", "--help"});
  EXPECT_THAT(r.out, StartsWith("Removes the token from local config. It does NOT revoke the "
                                "token — use `morv auth tokens revoke` for that, otherwise it "
                                "stays valid for anyone who has a copy.\n\nUsage:\n"));
}

// ---------------------------------------------------------------------------------------------
// At a terminal

SpawnOptions terminalInput() {
  SpawnOptions tty;
  tty.ttyStdin = true;
  tty.ttyStderr = true;
  return tty;
}

TEST_F(Auth, ATypedTokenIsNotShown) {
  MORV_SKIP_ON_WINDOWS("a pty");
  auto child = StartMorv({"auth", "login", "--api", sim().Url()}, {}, terminalInput());
  ASSERT_TRUE(child->WaitForTerminal(kPrompt));
  ASSERT_TRUE(child->Write("demo-token\r"));
  RunResult r = child->Finish(10s, /*keepStdin=*/true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The terminal's transcript: the line feed after the prompt is ours, not the echo's.
  EXPECT_EQ(r.err, std::string(kPrompt) + "\r\n" + signedIn("default") + "\r\n");
  EXPECT_EQ(ReadConfig(), profileYAML("default", entry("default", sim().Url(), "demo-token")));
}

// A shell on the terminal records its settings before and after morv, however morv ends.
TEST_F(Auth, TheTerminalIsRestoredOnEveryWayOut) {
  MORV_SKIP_ON_WINDOWS("a pty and POSIX signals");
  Env env = MorvEnv();
  env["MORV"] = MorvProgram();
  env["API"] = sim().Url();
  const std::string script = "trap : INT TERM HUP; stty -g; \"$MORV\" auth login --api \"$API\"; "
                             "echo \"status $?\"; stty -g; stty -a";
  struct Case {
    std::string name;
    std::function<void(Child&)> end;
    int status;
  };
  const Case cases[] = {
      {"token", [](Child& c) { c.Write("demo-token\r"); }, 0},
      {"end of input", [](Child& c) { c.Write("\x04"); }, 1},
      {"Ctrl-C", [](Child& c) { c.Write("\x03"); }, 128 + SIGINT},
      {"terminate", [](Child& c) { ::kill(-c.Pid(), SIGTERM); }, 128 + SIGTERM},
      {"hang-up", [](Child& c) { ::kill(-c.Pid(), SIGHUP); }, 128 + SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions tty = terminalInput();
    tty.cwd = WorkDir().string();
    Child child({"/bin/sh", "-c", script}, env, tty);
    std::optional<std::string> before = child.ReadLine();
    ASSERT_TRUE(before);
    ASSERT_TRUE(child.WaitForTerminal(kPrompt));
    c.end(child);
    EXPECT_EQ(child.ReadLine(), "status " + std::to_string(c.status));
    EXPECT_EQ(child.ReadLine(), before) << "the settings differ after morv";
    RunResult r = child.Finish(10s, /*keepStdin=*/true);
    EXPECT_THAT(r.out, HasSubstr(" echo ")) << "the terminal did echo to begin with";
    EXPECT_THAT(r.err, Not(HasSubstr("demo-token")));
  }
}

}  // namespace
}  // namespace morv::test
