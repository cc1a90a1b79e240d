// Proxies that really carry the requests: SOCKS5 with the name resolved by the proxy, an HTTP
// proxy reached over TLS, the variables that name them in either case and the hosts exempted,
// and a trace that never shows a proxy's credentials.
//
// The endpoint is api.loop.test, which the tests' resolver maps to 127.0.0.1: a name that is not
// loopback by its spelling (loopback always bypasses a proxy), reachable directly when a
// request is exempted, and never sent to a real DNS server.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/net.hpp"

namespace morv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

const std::string kHost = "api.loop.test";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Proxy : public E2E {
protected:
  void SetUp() override {
    E2E::SetUp();
    for (const auto& [name, value] : FakeResolverEnv()) DefaultEnv()[name] = value;
    DefaultEnv()["MORVANE_ENDPOINT"] = endpoint();
  }
  std::string authority() { return kHost + ":" + std::to_string(sim().Port()); }
  std::string endpoint() { return "http://" + authority(); }
};

class ProxyTLS : public TlsE2E {
protected:
  std::string SubjectAltName() const override { return "DNS:" + kHost; }
  void SetUp() override {
    TlsE2E::SetUp();
    for (const auto& [name, value] : FakeResolverEnv()) DefaultEnv()[name] = value;
    DefaultEnv()["MORVANE_ENDPOINT"] = "https://" + authority();
    DefaultEnv()["SSL_CERT_FILE"] = trustFile().string();
  }
  std::string authority() { return kHost + ":" + std::to_string(sim().Port()); }
  /// The certificates that make the service trusted.
  std::filesystem::path trustFile() const { return CaCert(); }
};

TEST_F(Proxy, Socks5hSendsTheNameAndTheCredentialsToTheProxy) {
  struct Case {
    std::string what;
    std::string proxyUser;  // what the proxy asks for; none: no authentication
    std::string proxyPassword;
    std::string userinfo;  // in the proxy's URL
    bool ok;
  };
  const Case cases[] = {
      {"no authentication", "", "", "", true},
      {"user name and password", "alice", "s@cret", "alice:s%40cret@", true},
      {"a wrong password", "alice", "s@cret", "alice:guess@", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim().ClearRequests();
    SocksProxy proxy(c.proxyUser, c.proxyPassword);
    const RunResult r = Morv(
        {"billing", "balance"},
        {{"HTTP_PROXY", "socks5h://" + c.userinfo + "127.0.0.1:" + std::to_string(proxy.Port())}});
    const auto sessions = proxy.Sessions();
    ASSERT_THAT(sessions, SizeIs(1));
    if (!c.proxyUser.empty()) {
      EXPECT_EQ(sessions[0].user, "alice");
      EXPECT_EQ(sessions[0].password, c.ok ? "s@cret" : "guess");
    }
    if (!c.ok) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, MatchesRegex("error: [^\n]+\n"));
      EXPECT_THAT(sim().Requests(), IsEmpty());
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "$123.45\n");
    EXPECT_EQ(r.err, "");
    // The proxy, not morv, resolved the name.
    EXPECT_EQ(sessions[0].target, authority());
    EXPECT_THAT(sessions[0].sent, StartsWith("GET /api/v1/billing/balance HTTP/1.1\r\n"));
    EXPECT_THAT(sessions[0].sent, HasSubstr("\r\nAuthorization: Bearer demo-token\r\n"));
    ASSERT_THAT(sim().Requests(), SizeIs(1));
    EXPECT_EQ(sim().Requests()[0].Header("host"), authority());
  }
}

// Each variable is read in either case; NO_PROXY (either case) names hosts that go direct, by
// name or by domain, and HTTPS_PROXY is only for https.
TEST_F(Proxy, VariablesInEitherCaseAndExemptHosts) {
  HttpProxy proxy;
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.Port());
  struct Case {
    Env env;
    bool proxied;
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", url}}, true},
      {{{"http_proxy", url}}, true},
      {{{"HTTP_PROXY", url}, {"NO_PROXY", "elsewhere.test"}}, true},
      {{{"HTTP_PROXY", url}, {"NO_PROXY", kHost}}, false},
      {{{"http_proxy", url}, {"no_proxy", "elsewhere.test," + kHost}}, false},
      {{{"HTTP_PROXY", url}, {"no_proxy", ".loop.test"}}, false},
      {{{"HTTP_PROXY", url}, {"NO_PROXY", "loop.test"}}, false},
      {{{"HTTPS_PROXY", url}}, false},
      {{{"https_proxy", url}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    sim().ClearRequests();
    const size_t before = proxy.Sessions().size();
    const RunResult r = Morv({"billing", "balance"}, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "$123.45\n");
    EXPECT_EQ(r.err, "");
    const auto sessions = proxy.Sessions();
    ASSERT_EQ(sessions.size(), before + (c.proxied ? 1 : 0));
    if (c.proxied) {
      EXPECT_THAT(sessions.back().request,
                  StartsWith("GET " + endpoint() + "/api/v1/billing/balance HTTP/1.1\r\n"));
    }
    ASSERT_THAT(sim().Requests(), SizeIs(1));
    EXPECT_EQ(sim().Requests()[0].Header("host"), authority());
  }
}

// The proxy's user name and password are used, and never written to the trace, in clear or in
// the Basic encoding of the Proxy-Authorization header.
TEST_F(Proxy, TheTraceNeverShowsTheProxysCredentials) {
  const std::string basic = "cHJveHl1c2VyOnByb3h5c2VjcmV0";  // proxyuser:proxysecret
  SocksProxy socks("proxyuser", "proxysecret");
  HttpProxy http;
  struct Case {
    std::string scheme;
    int port;
  };
  for (const Case& c : {Case{"socks5h", socks.Port()}, Case{"http", http.Port()}}) {
    SCOPED_TRACE(c.scheme);
    const std::string where = "127.0.0.1:" + std::to_string(c.port);
    const RunResult r = Morv(
        {"billing", "balance"},
        {{"MORVANE_DEBUG", "api"}, {"HTTP_PROXY", c.scheme + "://proxyuser:proxysecret@" + where}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "$123.45\n");
    EXPECT_THAT(r.err, HasSubstr(where));  // the proxy is named
    for (const std::string secret : {"proxyuser", "proxysecret", basic.c_str()}) {
      EXPECT_THAT(r.err, Not(HasSubstr(secret)));
    }
  }
  ASSERT_THAT(socks.Sessions(), SizeIs(1));
  EXPECT_EQ(socks.Sessions()[0].user, "proxyuser");
  ASSERT_THAT(http.Sessions(), SizeIs(1));
  EXPECT_THAT(http.Sessions()[0].request,
              HasSubstr("\r\nProxy-Authorization: Basic " + basic + "\r\n"));
}

TEST_F(ProxyTLS, Socks5hCarriesTheTLSSessionWithTheTokenInside) {
  SocksProxy proxy("alice", "s@cret");
  const RunResult r =
      Morv({"billing", "balance"},
           {{"HTTPS_PROXY", "socks5h://alice:s%40cret@127.0.0.1:" + std::to_string(proxy.Port())}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$123.45\n");
  EXPECT_EQ(r.err, "");
  const auto sessions = proxy.Sessions();
  ASSERT_THAT(sessions, SizeIs(1));
  EXPECT_EQ(sessions[0].target, authority());
  EXPECT_EQ(sessions[0].user, "alice");
  EXPECT_THAT(sessions[0].sent, Not(IsEmpty()));
  EXPECT_THAT(sessions[0].sent, Not(HasSubstr("demo-token")));
  ASSERT_THAT(sim().Requests(), SizeIs(1));
  EXPECT_EQ(sim().Requests()[0].Header("authorization"), "Bearer demo-token");
}

// An HTTP proxy reached over TLS (socat in front of a plain one), trusted through the same
// SSL_CERT_FILE as the service: https goes through a CONNECT tunnel inside that TLS, with the
// token inside the service's own TLS; http is sent to the proxy inside its TLS.
TEST_F(ProxyTLS, AnHttpsProxyIsTrustedAndTunnels) {
  const std::filesystem::path proxyDir = Root() / "proxy";
  std::filesystem::create_directories(proxyDir);
  const TlsFiles proxyTls = MakeSelfSignedCert(proxyDir, "IP:127.0.0.1");
  const std::filesystem::path bundle =
      WriteFile(Root() / "trust.pem", readFile(trustFile()) + readFile(proxyTls.cert));
  HttpProxy proxy;
  TlsFront front(proxy.Port(), proxyTls.cert, proxyTls.key);
  const std::string proxyUrl = "https://127.0.0.1:" + std::to_string(front.Port());

  RunResult r =
      Morv({"billing", "balance"}, {{"HTTPS_PROXY", proxyUrl}, {"SSL_CERT_FILE", bundle.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$123.45\n");
  EXPECT_EQ(r.err, "");
  auto sessions = proxy.Sessions();
  ASSERT_THAT(sessions, SizeIs(1));
  EXPECT_THAT(sessions[0].request, StartsWith("CONNECT " + authority() + " HTTP/1.1\r\n"));
  EXPECT_THAT(sessions[0].sent, Not(IsEmpty()));
  EXPECT_THAT(sessions[0].sent, Not(HasSubstr("demo-token")));
  ASSERT_THAT(sim().Requests(), SizeIs(1));
  EXPECT_EQ(sim().Requests()[0].Header("authorization"), "Bearer demo-token");

  // A proxy whose certificate is not trusted is not used.
  sim().ClearRequests();
  r = Morv({"billing", "balance"}, {{"HTTPS_PROXY", proxyUrl}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, MatchesRegex("error: [^\n]+\n"));
  EXPECT_THAT(sim().Requests(), IsEmpty());
  EXPECT_THAT(proxy.Sessions(), SizeIs(1));

  // http through the same proxy.
  Sim plain;
  const std::string plainAuthority = kHost + ":" + std::to_string(plain.Port());
  r = Morv({"billing", "balance"}, {{"MORVANE_ENDPOINT", "http://" + plainAuthority},
                                    {"HTTP_PROXY", proxyUrl},
                                    {"SSL_CERT_FILE", bundle.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$123.45\n");
  sessions = proxy.Sessions();
  ASSERT_THAT(sessions, SizeIs(2));
  EXPECT_EQ(sessions[1].target, plainAuthority);
  ASSERT_THAT(plain.Requests(), SizeIs(1));
  EXPECT_EQ(plain.Requests()[0].Header("authorization"), "Bearer demo-token");
}

TEST_F(ProxyTLS, VariablesInEitherCaseAndExemptHosts) {
  HttpProxy proxy;
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.Port());
  struct Case {
    Env env;
    bool proxied;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", url}}, true},
      {{{"https_proxy", url}}, true},
      {{{"https_proxy", url}, {"NO_PROXY", kHost}}, false},
      {{{"HTTPS_PROXY", url}, {"no_proxy", kHost}}, false},
      {{{"HTTP_PROXY", url}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    sim().ClearRequests();
    const size_t before = proxy.Sessions().size();
    const RunResult r = Morv({"billing", "balance"}, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "$123.45\n");
    EXPECT_EQ(r.err, "");
    const auto sessions = proxy.Sessions();
    ASSERT_EQ(sessions.size(), before + (c.proxied ? 1 : 0));
    if (c.proxied) {
      EXPECT_THAT(sessions.back().request, StartsWith("CONNECT " + authority() + " HTTP/1.1\r\n"));
      EXPECT_THAT(sessions.back().sent, Not(HasSubstr("demo-token")));
    }
    ASSERT_THAT(sim().Requests(), SizeIs(1));
  }
}

}  // namespace
}  // namespace morv::test
