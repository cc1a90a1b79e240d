// Reaching the service over a real network's ways of failing: a name lookup or a connect that
// never finishes is ended by Ctrl-C, SIGTERM or completion's deadline, and an address that
// never answers gives way to the host's next one.
#include <csignal>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/net.hpp"

namespace morv::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::MatchesRegex;

// The port does not matter: the lookup of the name never finishes.
constexpr const char* kHangingLookup = "http://api.hang.test:1";

class Reach : public E2E {
protected:
  void SetUp() override {
    E2E::SetUp();
    for (const auto& [name, value] : FakeResolverEnv()) DefaultEnv()[name] = value;
  }
};

TEST_F(Reach, ASignalEndsARequestStuckInLookupOrConnect) {
  MORV_SKIP_ON_WINDOWS("POSIX signals (console events have tests of their own)");
  StalledListener stalled;
  const std::string hangingConnect = "http://127.0.0.1:" + std::to_string(stalled.Port());
  struct Case {
    std::string what;
    std::string endpoint;
    int sig;
    std::vector<std::string> args = {"billing", "balance"};
  };
  const Case cases[] = {
      {"lookup, SIGINT", kHangingLookup, SIGINT},
      {"lookup, SIGTERM", kHangingLookup, SIGTERM},
      {"connect, SIGINT", hangingConnect, SIGINT},
      {"connect, SIGTERM", hangingConnect, SIGTERM},
      // The name lookups of the commands run under the command's context too.
      {"a firewall group's lookup", hangingConnect, SIGINT, {"fw", "allow", "web", "tcp/443"}},
      {"a network's lookup", hangingConnect, SIGINT, {"net", "rm", "lab"}},
      {"a key's lookup", hangingConnect, SIGINT, {"key", "rm", "laptop"}},
      {"a plan's lookup",
       hangingConnect,
       SIGINT,
       {"vm", "create", "--hostname", "h", "--plan", "Cinder", "--ssh-key", "laptop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto morv = StartMorv(c.args, {{"MORVANE_ENDPOINT", c.endpoint}});
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_FALSE(morv->Wait(milliseconds(0)).has_value())
        << "it did not wait for the lookup or connect: " << morv->Err();
    morv->Signal(c.sig);
    const std::optional<int> status = morv->Wait(seconds(5));
    ASSERT_TRUE(status.has_value()) << "still running 5 s after the signal";
    const RunResult r = morv->Finish();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, MatchesRegex("error: [^\n]+\n"));
  }
}

// A TAB must not wait for the transport's minutes when the service cannot even be reached.
TEST_F(Reach, CompletionGivesUpOnAStuckLookupOrConnect) {
  StalledListener stalled;
  for (const std::string& endpoint :
       {std::string(kHangingLookup), "http://127.0.0.1:" + std::to_string(stalled.Port())}) {
    SCOPED_TRACE(endpoint);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = Morv({"__complete", "vm", "rm", ""}, {{"MORVANE_ENDPOINT", endpoint}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ":1\n");
    EXPECT_EQ(r.err, "");
  }
}

// The name gives ::1 first, where the connect hangs (the service's port there has a full
// queue), then 127.0.0.1, where the service listens: the second address is tried while the
// first still waits, long before the first's connect would time out.
TEST_F(Reach, AnAddressThatNeverAnswersGivesWayToTheNext) {
  StalledListener v6(AF_INET6, sim().Port());
  const std::string authority = "api.race.test:" + std::to_string(sim().Port());
  SpawnOptions options;
  options.cwd = WorkDir().string();
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = morv::test::Run({MorvProgram(), "billing", "balance"},
                                      MorvEnv({{"MORVANE_ENDPOINT", "http://" + authority}}),
                                      options, {}, true, seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$123.45\n");
  EXPECT_EQ(r.err, "");
  const auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("host"), authority);
}

}  // namespace
}  // namespace morv::test
