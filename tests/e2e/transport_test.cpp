// What the transport does with each kind of answer, through the real binary; and, through the
// client library, the redirect rules that no command reaches (other methods).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.hpp"
#include "client/types.hpp"
#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Transport : public E2E {
protected:
  RunResult balance(const Env& extra = {}) { return Morv({"billing", "balance"}, extra); }
  void fault(json f) {
    f["path"] = "/api/v1/billing/balance";
    sim().AddFault(f);
  }
};

TEST_F(Transport, FailureStatusesBecomeTheirMessage) {
  struct Case {
    json fault;
    std::string err;
  };
  const std::string page = "\n<html>" + std::string(5000, 'x') + "</html>";
  const Case cases[] = {
      {{{"status", 404}, {"body", R"({"error":"not found"})"}}, "error: not found\n"},
      {{{"status", 500}, {"body", ""}}, "error: request failed with status 500\n"},
      {{{"status", 502}, {"body", page}, {"content_type", "text/html"}},
       "error: <html>" + std::string(194, 'x') + "...\n"},
      {{{"status", 403}, {"body", R"({"error":7})"}}, "error: {\"error\":7}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    sim().ClearFaults();
    fault(c.fault);
    RunResult r = balance();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A command that prints a record must not print one of zeros because the answer held none.
TEST_F(Transport, AnswersThatHoldNoRecordAreErrors) {
  const std::string url = sim().Url() + "/api/v1/billing/balance";
  const std::string empty = "error: the service sent an empty answer to GET " + url + "\n";
  auto status = [&url](int n) {
    return "error: the service answered GET " + url + " with status " + std::to_string(n) +
           ", not a record\n";
  };
  struct Case {
    json fault;
    std::string err;
  };
  const Case cases[] = {
      {{{"status", 204}, {"body", ""}}, empty},
      {{{"status", 200}, {"body", " \n\t\n"}}, empty},
      {{{"status", 200}, {"body", "null"}}, empty},
      {{{"status", 201}, {"body", " null\n"}}, empty},
      {{{"status", 304}, {"body", ""}}, status(304)},
      // A redirect without a Location is not followed; its body is no answer either.
      {{{"status", 302}, {"body", R"({"balance": 5})"}}, status(302)},
      {{{"status", 300}, {"body", R"({"balance": 5})"}}, status(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    sim().ClearFaults();
    fault(c.fault);
    RunResult r = balance();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Transport, SuccessBodiesThatAreNotJSON) {
  fault({{"status", 200}, {"body", "<html>hello</html>"}});
  RunResult r = balance();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: could not read the response from " + sim().Url() +
                                "/api/v1/billing/balance: invalid JSON: "));

  sim().ClearFaults();
  fault({{"status", 200}, {"body", R"({"balance": 1.5})"}});
  r = balance();
  EXPECT_EQ(r.err, "error: could not read the response from " + sim().Url() +
                       "/api/v1/billing/balance: cannot decode number 1.5 into Balance.balance "
                       "of type integer\n");
}

// A request that reads no record keeps the old rule: any answer below 400, with or without a
// body, is success.
TEST_F(Transport, RequestsThatReadNothingTakeAnEmptyAnswer) {
  client::Client c = client::New(sim().Url(), "demo-token");
  for (int status : {200, 204, 304}) {
    SCOPED_TRACE(status);
    sim().ClearFaults();
    sim().AddFault({{"path", "/api/v1/ssh-keys/k1"}, {"status", status}, {"body", ""}});
    EXPECT_TRUE(c.Do(client::Context::Background(), "DELETE", "ssh-keys/k1"));
  }
}

TEST_F(Transport, AHugeValueInAnAnswerGivesAShortErrorLine) {
  const std::string huge(5'000'000, '9');
  const std::string prefix =
      "error: could not read the response from " + sim().Url() + "/api/v1/billing/balance: ";
  struct Case {
    json fault;
    std::string err;
  };
  const Case cases[] = {
      {{{"status", 200}, {"body", R"({"balance": )" + huge + "}"}},
       prefix + "cannot decode number " + std::string(64, '9') +
           "… into Balance.balance of type integer\n"},
      {{{"status", 200}, {"body", R"({"balance": 1.)" + huge + "}"}},
       prefix + "cannot decode number 1." + std::string(62, '9') +
           "… into Balance.balance of type integer\n"},
      {{{"status", 400}, {"body", R"({"error": ")" + huge + R"("})"}},
       "error: " + std::string(200, '9') + "...\n"},
      {{{"status", 500}, {"body", huge}}, "error: " + std::string(200, '9') + "...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault["body"].get<std::string>().substr(0, 20));
    sim().ClearFaults();
    fault(c.fault);
    RunResult r = balance();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The service may repeat the token in what it says; the error line never does. A token shorter
// than 8 bytes is no real one and is left alone, as the trace leaves it.
TEST_F(Transport, TheTokenNeverShowsInTheErrorLine) {
  struct Case {
    std::string token;
    std::string body;
    std::string err;
  };
  const std::string tail(300, 'x');
  const Case cases[] = {
      {"demo-token", R"({"error":"token demo-token is not valid; demo-token was revoked"})",
       "error: token *** is not valid; *** was revoked\n"},
      {"demo-token", "no such token: demo-token\n", "error: no such token: ***\n"},
      // Masked before the cut: the token straddles byte 200 of the text.
      {"demo-token", std::string(195, 'a') + "demo-token" + tail,
       "error: " + std::string(195, 'a') + "***" + std::string(2, 'x') + "...\n"},
      {"short", R"({"error":"token short is not valid"})", "error: token short is not valid\n"},
      // Echoed percent-encoded, every byte or some, in either case of hex.
      {"demo-token", R"({"error":"?t=%64%65%6D%6F%2D%74%6F%6B%65%6E is not valid"})",
       "error: ?t=*** is not valid\n"},
      {"demo-token", "bad token /%64%65%6d%6f%2d%74%6f%6b%65%6e/ or /demo%2Dtoken/\n",
       "error: bad token /***/ or /***/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    sim().ClearFaults();
    fault({{"status", 401}, {"body", c.body}});
    RunResult r = balance({{"MORVANE_TOKEN", c.token}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }

  // An error of our own that quotes what the service sent: a redirect that is not followed.
  sim().ClearFaults();
  fault({{"redirect_to", "ftp://files.test/?t=%64%65%6D%6F-%74%6F%6B%65%6E"}});
  RunResult r = balance({{"MORVANE_TOKEN", "demo-token"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: could not reach " + sim().Url() + ": GET \"" + sim().Url() +
                       "/api/v1/billing/balance\": refusing to follow a redirect to "
                       "\"ftp://files.test/?t=***\"\n");
}

// A user name and password in the endpoint are refused before anything is sent or traced, and
// the error line shows neither.
TEST_F(Transport, AnEndpointWithAUserNameOrPasswordIsRefused) {
  const std::string hostPort = sim().Url().substr(std::string("http://").size());
  const std::string secret = "http://alice:s3cr3t-pw@" + hostPort;
  const std::string err =
      "error: the endpoint must not hold a user name or password: http://***@" + hostPort + "\n";
  WriteConfig("current: default\nprofiles:\n    default:\n        endpoint: " + secret +
              "\n        token: demo-token\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
  };
  const Env trace = {{"MORVANE_DEBUG", "api"}};
  const Case cases[] = {
      {"environment", {"billing", "balance"}, {{"MORVANE_ENDPOINT", secret}}},
      {"flag", {"--endpoint", secret, "vm", "ls"}, {}},
      {"profile", {"billing", "balance"}, {{"MORVANE_ENDPOINT", kUnset}}},
      {"user name only", {"--endpoint", "http://alice@" + hostPort, "billing", "balance"}, {}},
      {"anonymous catalogue", {"--endpoint", secret, "plans"}, {}},
      {"agent server", {"mcp"}, {{"MORVANE_ENDPOINT", secret}}},
      {"login", {"auth", "login", "--api", secret, "--token", "demo-token"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    env.insert(trace.begin(), trace.end());
    RunResult r = Morv(c.args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  EXPECT_TRUE(sim().Requests().empty());
}

// An answer longer than the 8 MiB read is refused as such, whatever reads it: what was read of
// it is never decoded as if it were the whole.
TEST_F(Transport, AnAnswerOverTheCapIsRefusedAsTooLarge) {
  const auto tooLarge = [this](const std::string& path) {
    return "error: could not read the response from " + sim().Url() + "/api/v1/" + path +
           ": the answer is larger than 8 MiB, the most this program reads\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  const Case cases[] = {
      {{"billing", "balance"}, "billing/balance"},
      {{"vm", "ls"}, "vm/list"},
      {{"key", "ls"}, "ssh-keys/"},
      {{"plans"}, "public/plans"},
      {{"vm", "create", "--hostname", "big", "--plan", "Cinder", "--ssh-key", "laptop"},
       "ssh-keys/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    sim().ClearFaults();
    sim().AddFault({{"path", "/api/v1/" + c.path}, {"oversize_bytes", (8 << 20) + 1}});
    RunResult r = Morv(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, tooLarge(c.path));
  }

  // Exactly the cap is read whole.
  sim().ClearFaults();
  const std::string head = R"({"balance": 4200, "pad": ")";
  fault({{"status", 200}, {"body", head + std::string((8 << 20) - head.size() - 2, 'x') + "\"}"}});
  RunResult r = balance();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$42.00\n");

  // A request that reads no answer drops it, however long.
  sim().ClearFaults();
  sim().AddFault({{"path", "/api/v1/ssh-keys/k1"}, {"oversize_bytes", 9 << 20}});
  client::Client c = client::New(sim().Url(), "demo-token");
  EXPECT_TRUE(c.Do(client::Context::Background(), "DELETE", "ssh-keys/k1"));
}

TEST_F(Transport, ResetAnswersAreErrors) {
  fault({{"reset", true}});
  RunResult r = balance();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: could not reach " + sim().Url() + ": "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST_F(Transport, RedirectsKeepTheTokenOnlyForTheEndpointsOrigin) {
  // Same origin: followed, token kept.
  fault({{"redirect_to", "/api/v1/billing/balance"}, {"times", 1}});
  RunResult r = balance();
  EXPECT_EQ(r.status, 0) << r.err;
  auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("authorization"), "Bearer demo-token");

  // Another origin: followed, token dropped (that service then refuses the request).
  Sim other;
  sim().ClearFaults();
  fault({{"redirect_to", other.Url() + "/api/v1/billing/balance"}, {"times", 1}});
  r = balance();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: invalid or missing api token\n");
  auto otherReqs = other.Requests();
  ASSERT_EQ(otherReqs.size(), 1u);
  EXPECT_FALSE(otherReqs[0].Header("authorization"));

  // A loop stops after ten redirects.
  sim().ClearFaults();
  fault({{"redirect_to", "/api/v1/billing/balance"}});
  r = balance();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("stopped after 10 redirects"));

  // Only http and https are followed.
  sim().ClearFaults();
  fault({{"redirect_to", "file:///etc/passwd"}});
  r = balance();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("refusing to follow a redirect to \"file:///etc/passwd\""));
}

class TransportTLS : public TlsE2E {};

TEST_F(TransportTLS, AnUntrustedIssuerIsRefusedUntilTrusted) {
  ASSERT_THAT(sim().Url(), StartsWith("https://"));
  RunResult r = Morv({"billing", "balance"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: could not reach " + sim().Url() + ": "));
  EXPECT_THAT(r.err, HasSubstr("certificate"));
  EXPECT_TRUE(sim().Requests().empty());

  r = Morv({"billing", "balance"}, {{"SSL_CERT_FILE", CaCert().string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$123.45\n");
}

TEST_F(TransportTLS, NoTokenAfterADowngradeToHTTP) {
  // https endpoint -> http elsewhere -> back to the https endpoint: once the chain went through
  // plain http, the token is not sent again, even to its own origin.
  Sim plain;
  plain.AddFault({{"path", "/api/v1/hop"},
                  {"redirect_to", sim().Url() + "/api/v1/billing/balance"},
                  {"times", 1}});
  sim().AddFault({{"path", "/api/v1/billing/balance"},
                  {"redirect_to", plain.Url() + "/api/v1/hop"},
                  {"times", 1}});
  RunResult r = Morv({"billing", "balance"}, {{"SSL_CERT_FILE", CaCert().string()}});
  EXPECT_EQ(r.status, 1);
  auto reqs = sim().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer demo-token");
  EXPECT_FALSE(reqs[1].Header("authorization"));
}

class ClientRedirects : public E2E {};

TEST_F(ClientRedirects, MethodsAndBodiesFollowTheStatus) {
  client::Client c = client::New(sim().Url(), "demo-token");
  client::CreateNetworkRequest body{"lab", "static"};
  struct Case {
    int status;
    std::string method;  // of the second request
    bool body;
  };
  for (const Case& k : {Case{301, "GET", false}, Case{302, "GET", false}, Case{303, "GET", false},
                        Case{307, "POST", true}, Case{308, "POST", true}}) {
    SCOPED_TRACE(k.status);
    sim().ClearFaults();
    sim().ClearRequests();
    sim().AddFault({{"path", "/api/v1/networks/create"},
                    {"method", "POST"},
                    {"redirect_to", "/api/v1/elsewhere"},
                    {"redirect_status", k.status},
                    {"times", 1}});
    sim().AddFault({{"path", "/api/v1/elsewhere"}, {"status", 200}, {"body", "{}"}});
    ASSERT_TRUE(c.DoBody(client::Context::Background(), "POST", "networks/create", body));
    auto reqs = sim().Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, k.method);
    EXPECT_EQ(reqs[1].body.empty(), !k.body);
    EXPECT_EQ(reqs[1].Header("content-type").has_value(), k.body);
  }
}

TEST_F(ClientRedirects, RequestsShareOneConnection) {
  client::Client c = client::New(sim().Url(), "demo-token");
  client::Balance b;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(c.Get(client::Context::Background(), "billing/balance", &b));
  EXPECT_EQ(sim().Connections(), 1);
}

}  // namespace
}  // namespace morv::test
