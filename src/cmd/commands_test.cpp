// Commands run in-process against a fake transport: the command line, the lookups, the
// requests and what is printed, without a process or a service.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/app.hpp"
#include "support/fake_transport.hpp"

namespace morv::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kID = "0b6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a6b5c";

struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

class Commands : public ::testing::Test {
protected:
  void SetUp() override {
    // Credentials from the environment only; no profiles file is read.
    ::setenv("MORVANE_TOKEN", "secret-token", 1);
    ::setenv("MORVANE_ENDPOINT", std::string(test::FakeTransport::kEndpoint).c_str(), 1);
    ::setenv("MORVANE_CONFIG", "/nonexistent/morv-commands-test/config.yaml", 1);
    ::unsetenv("MORVANE_PROFILE");
  }
  void TearDown() override {
    ::unsetenv("MORVANE_TOKEN");
    ::unsetenv("MORVANE_ENDPOINT");
    ::unsetenv("MORVANE_CONFIG");
  }

  Outcome run(const std::vector<std::string>& args) {
    App app;
    app.transport = transport;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome o;
    o.status = Execute(app, args);
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }

  std::shared_ptr<test::FakeTransport> transport = std::make_shared<test::FakeTransport>();
};

TEST_F(Commands, VmShowPrintsTheServerItWasAskedFor) {
  transport->On("GET", fmt::format("vm/{}", kID), 200,
                R"({"id":"0b6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a6b5c","hostname":"web","status":"running",
                    "os":"debian-12","ipv6_address":"2001:db8::1","rdns":null,
                    "created_at":"2026-01-02T03:04:05Z",
                    "plan":{"name":"Cinder","vcpu":2,"ram_mb":4096,"disk_gb":80}})");
  const Outcome o = run({"vm", "show", kID});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "id         0b6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a6b5c\n"
                   "hostname   web\n"
                   "status     running\n"
                   "os         debian-12\n"
                   "ipv6       2001:db8::1\n"
                   "rdns       -\n"
                   "plan       Cinder (2 vCPU, 4 GB RAM, 80 GB NVMe)\n"
                   "created    2026-01-02 03:04\n");
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(transport->Requests(), ElementsAre(fmt::format("GET vm/{}", kID)));
}

TEST_F(Commands, FwAllowLooksTheGroupUpAndSendsTheParsedRule) {
  transport->On("GET", "security-groups/", 200,
                R"([{"id":"g-1","name":"Web"},{"id":"g-2","name":"db"}])");
  transport->On("POST", "security-groups/g-1/rules", 200, R"({"id":"r-9"})");
  const Outcome o = run({"fw", "allow", "web", "tcp/8000-8080", "--from", "2001:db8::/32"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Added allow rule to web: tcp tcp/8000-8080 from 2001:db8::/32\n");
  EXPECT_THAT(transport->Requests(),
              ElementsAre("GET security-groups/",
                          R"(POST security-groups/g-1/rules {"direction":"inbound",)"
                          R"("protocol":"tcp","from_port":8000,"to_port":8080,)"
                          R"("cidr":"2001:db8::/32","action":"allow"})"));
}

// Each refusal comes before any request is sent.
TEST_F(Commands, RefusalsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"vm", "rm", kID},
       fmt::format("error: this permanently destroys {} and its disk — pass --yes to confirm\n",
                   kID)},
      {{"fw", "allow", "0b6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a6b5c", "sctp/1"},
       "error: unknown protocol \"sctp\" — use tcp, udp, icmp or all\n"},
      {{"vm", "show", ".."}, "error: invalid id \"..\"\n"},
      {{"vm", "rn", kID}, "error: unknown command \"rn\" for \"morv vm\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    transport->ClearRequests();
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_THAT(transport->Requests(), IsEmpty());
  }
}

TEST_F(Commands, JsonListsAreExactAndServiceErrorsAreOneLine) {
  transport->On("GET", "networks/", 200, R"([{"id":"n-1","name":"lab","vlan":7}])");
  Outcome o = run({"--json", "net", "ls"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "[\n"
                   "  {\n"
                   "    \"id\": \"n-1\",\n"
                   "    \"name\": \"lab\",\n"
                   "    \"vlan\": 7,\n"
                   "    \"ipv6_subnet\": \"\",\n"
                   "    \"ipv6_mode\": \"\",\n"
                   "    \"enable_public_ipv6\": false,\n"
                   "    \"created_at\": \"0001-01-01T00:00:00Z\"\n"
                   "  }\n"
                   "]\n");

  transport->On("GET", "ssh-keys/", 503, R"({"error":"maintenance\u001b[2J"})");
  o = run({"key", "ls"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: maintenance\\x1b[2J\n");
}

}  // namespace
}  // namespace morv::cmd
