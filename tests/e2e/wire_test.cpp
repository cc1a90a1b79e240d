// What the transport makes of answers the local service never gives: every way of framing a
// body, broken answers, a kept connection the peer drops, and HTTP proxies (absolute URLs for
// http, a CONNECT tunnel for https).
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.hpp"
#include "client/types.hpp"
#include "support/e2e.hpp"
#include "support/raw_server.hpp"

namespace morv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The heads of the requests a raw server received, in order.
class Heads {
public:
  void Add(std::string head) {
    std::lock_guard lock(mu_);
    heads_.push_back(std::move(head));
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return heads_;
  }

private:
  std::mutex mu_;
  std::vector<std::string> heads_;
};

class Wire : public E2E {};

TEST_F(Wire, BodiesFramedEveryWay) {
  struct Case {
    std::string name;
    std::string answer;  // written after the request's head, then the connection is closed
    int status;
    std::string out;
    std::string err;  // after "error: "; <url> is the request's URL
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const Case cases[] = {
      {"chunked, with an extension and trailers",
       ok + "Transfer-Encoding: chunked\r\n\r\n4;x=y\r\n{\"ba\r\nd\r\nlance\": 4200}\r\n0\r\n"
            "X-Checksum: 1\r\n\r\n",
       0, "$42.00\n", ""},
      {"up to the end of the connection", "HTTP/1.0 200 OK\r\n\r\n{\"balance\": 100}", 0, "$1.00\n",
       ""},
      {"after an interim answer",
       "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 16\r\n\r\n{\"balance\": 100}", 0,
       "$1.00\n", ""},
      {"shorter than its length", ok + "Content-Length: 100\r\n\r\n{\"balance\"", 1, "",
       "could not read the response from <url>: transfer closed with 90 bytes remaining to read"},
      {"a chunk size that is no number", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 1, "",
       "could not read the response from <url>: illegal or missing hexadecimal sequence in "
       "chunked-encoding"},
      {"a length that is no number", ok + "Content-Length: 12x\r\n\r\n{}", 1, "",
       "could not read the response from <url>: transfer closed with 10 bytes remaining to read"},
      {"no HTTP at all", "SSH-2.0-Server\r\n\r\n", 1, "",
       "could not reach <endpoint>: GET \"<url>\": received HTTP/0.9 when not allowed"},
      {"nothing at all", "", 1, "",
       "could not reach <endpoint>: GET \"<url>\": the connection closed"},
      {"headers without end", ok + "X-Pad: " + std::string(300 << 10, 'a'), 1, "",
       "could not reach <endpoint>: GET \"<url>\": the response's headers are too long, or "
       "memory ran out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&c](int fd) {
      if (!RawServer::ReadHead(fd).empty()) RawServer::WriteAll(fd, c.answer);
      ::shutdown(fd, SHUT_WR);
    });
    const std::string url = server.Url() + "/api/v1/billing/balance";
    RunResult r = Morv({"billing", "balance"}, {{"MORVANE_ENDPOINT", server.Url()}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    std::string err = c.err;
    for (auto [from, to] : {std::pair<std::string, std::string>{"<url>", url},
                            std::pair<std::string, std::string>{"<endpoint>", server.Url()}}) {
      if (const size_t at = err.find(from); at != std::string::npos)
        err.replace(at, from.size(), to);
    }
    EXPECT_EQ(r.err, err.empty() ? "" : "error: " + err + "\n");
  }
}

// The service may close a kept connection at any time. A request that finds it closed before
// any answer may have reached the service, and is not sent again: it fails, and the next request
// goes over a new connection.
TEST_F(Wire, AKeptConnectionThePeerDroppedIsNotResent) {
  Heads heads;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"balance\": 700}";
  RawServer server([&](int fd) {
    // The first connection answers one request and drops the next unanswered; later ones
    // answer everything.
    const bool first = heads.All().empty();
    for (;;) {
      std::string head = RawServer::ReadHead(fd);
      if (head.empty()) return;
      heads.Add(head);
      if (first && heads.All().size() == 2) return;
      RawServer::WriteAll(fd, answer);
    }
  });
  client::Client c = client::New(server.Url(), "demo-token");
  const client::Context ctx = client::Context::Background();
  client::Balance b;
  ASSERT_TRUE(c.Get(ctx, "billing/balance", &b));
  EXPECT_EQ(b.Balance, 700);
  auto lost = c.Get(ctx, "billing/balance", &b);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "could not reach " + server.Url() + ": GET \"" + server.Url() +
                                        "/api/v1/billing/balance\": the connection closed");
  b = {};
  ASSERT_TRUE(c.Get(ctx, "billing/balance", &b));
  EXPECT_EQ(b.Balance, 700);
  EXPECT_EQ(heads.All().size(), 3u);
  // libcurl opened a new connection for its second sending of the lost request, which was
  // refused before a byte of it was written.
  EXPECT_EQ(server.Connections(), 3);
}

// Bytes that follow a complete response were never asked for: they are no answer to the next
// request, which gets its own exchange (on that connection or a new one).
TEST_F(Wire, BytesAfterAResponseAreNotTheNextAnswer) {
  Heads heads;
  auto answer = [](int cents) {
    const std::string body = "{\"balance\": " + std::to_string(cents) + "}";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  RawServer server([&](int fd) {
    for (;;) {
      std::string head = RawServer::ReadHead(fd);
      if (head.empty()) return;
      heads.Add(head);
      // The first answer comes with a second, unasked one glued to it in the same write.
      RawServer::WriteAll(fd, heads.All().size() == 1 ? answer(100) + answer(999) : answer(200));
    }
  });
  client::Client c = client::New(server.Url(), "demo-token");
  for (const int want : {100, 200, 200}) {
    SCOPED_TRACE(want);
    client::Balance b;
    ASSERT_TRUE(c.Get(client::Context::Background(), "billing/balance", &b));
    EXPECT_EQ(b.Balance, want);
  }
  EXPECT_EQ(heads.All().size(), 3u);
}

TEST_F(Wire, HttpGoesThroughTheProxyAsAnAbsoluteURL) {
  Heads heads;
  RawServer proxy([&](int fd) {
    heads.Add(RawServer::ReadHead(fd));
    RawServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"balance\": 777}");
  });
  const std::string endpoint = "http://api.morvane.test:8080";
  RunResult r =
      Morv({"billing", "balance"},
           {{"MORVANE_ENDPOINT", endpoint},
            {"HTTP_PROXY", "http://alice:s%40cret@127.0.0.1:" + std::to_string(proxy.Port())}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$7.77\n");
  ASSERT_EQ(heads.All().size(), 1u);
  const std::string head = heads.All()[0];
  EXPECT_THAT(head, StartsWith("GET " + endpoint + "/api/v1/billing/balance HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nHost: api.morvane.test:8080\r\n"));
  // "alice:s@cret"
  EXPECT_THAT(head, HasSubstr("\r\nProxy-Authorization: Basic YWxpY2U6c0BjcmV0\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nAuthorization: Bearer demo-token\r\n"));
}

class WireTLS : public TlsE2E {
protected:
  std::string SubjectAltName() const override { return "DNS:sim.morvane.test"; }
};

TEST_F(WireTLS, HttpsGoesThroughAProxyTunnel) {
  Heads heads;
  std::string refusal;  // the proxy's answer instead of the tunnel, when set
  RawServer proxy([&](int fd) {
    heads.Add(RawServer::ReadHead(fd));
    if (!refusal.empty()) {
      RawServer::WriteAll(fd, refusal);
      return;
    }
    const int service = RawServer::Connect(sim().Port());
    RawServer::WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    RawServer::Relay(fd, service);
    ::close(service);
  });
  const std::string authority = "sim.morvane.test:" + std::to_string(sim().Port());
  const Env env = {{"MORVANE_ENDPOINT", "https://" + authority},
                   {"HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.Port())},
                   {"SSL_CERT_FILE", CaCert().string()}};
  RunResult r = Morv({"billing", "balance"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$123.45\n");
  ASSERT_EQ(heads.All().size(), 1u);
  EXPECT_EQ(heads.All()[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                "\r\nUser-Agent: morv/" MORV_VERSION
                                "\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  // The token went inside the tunnel, to the service.
  ASSERT_EQ(sim().Requests().size(), 1u);
  EXPECT_EQ(sim().Requests()[0].Header("authorization"), "Bearer demo-token");

  refusal = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
  r = Morv({"billing", "balance"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: could not reach https://" + authority + ": GET \"https://" + authority +
                       "/api/v1/billing/balance\": CONNECT tunnel failed, response 407\n");
  EXPECT_EQ(sim().Requests().size(), 1u) << "nothing went to the service";
}

}  // namespace
}  // namespace morv::test
