#include "client/client.hpp"

#include <gtest/gtest.h>

#include "client/types.hpp"
#include "support/fake_transport.hpp"

namespace morv::client {
namespace {

TEST(ClientDescribe, TakesTheErrorMemberElseTheTrimmedText) {
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  const std::string page = "  <html>" + std::string(5000, 'x') + "</html>\n";
  const Case cases[] = {
      {R"({"error":"not found"})", 404, "not found"},
      {R"({"ERROR":"case-insensitive key"})", 400, "case-insensitive key"},
      {R"({"error":""})", 400, R"({"error":""})"},
      {R"({"error":42})", 400, R"({"error":42})"},
      {R"({"message":"nope"})", 400, R"({"message":"nope"})"},
      {"  \n\t ", 500, "request failed with status 500"},
      {"", 502, "request failed with status 502"},
      {"  plain text  ", 503, "plain text"},
      {page, 502, "<html>" + std::string(194, 'x') + "..."},
      {std::string(200, 'y'), 500, std::string(200, 'y')},
      // The service's own words are cut like its raw text: one line, never megabytes.
      {R"({"error":")" + std::string(5'000'000, 'z') + R"("})", 400, std::string(200, 'z') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(Describe(c.body, c.status), c.want);
  }
}

TEST(ClientDescribe, CutNeverSplitsACharacter) {
  const std::string body = std::string(199, 'a') + "é and more";
  EXPECT_EQ(Describe(body, 500), std::string(199, 'a') + "...");
  // A character that ends exactly at the limit is kept whole.
  const std::string fits = std::string(198, 'a') + "é and more";
  EXPECT_EQ(Describe(fits, 500), std::string(198, 'a') + "é...");
}

TEST(ClientDescribe, MasksTheTokenBeforeTheCut) {
  const std::string token = "mvn_0123456789";
  EXPECT_EQ(Describe(R"({"error":"bad token mvn_0123456789"})", 401, token), "bad token ***");
  // Cut after masking, the text keeps no piece of the token.
  const std::string body = std::string(195, 'a') + token + std::string(100, 'b');
  EXPECT_EQ(Describe(body, 500, token), std::string(195, 'a') + "***" + "bb...");
}

TEST(ClientMaskToken, MasksEveryOccurrenceOfARealToken) {
  struct Case {
    std::string text;
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"a mvn_abcdefgh b mvn_abcdefgh", "mvn_abcdefgh", "a *** b ***"},
      {"mvn_abcdefghmvn_abcdefgh", "mvn_abcdefgh", "******"},
      {"nothing here", "mvn_abcdefgh", "nothing here"},
      {"token abc1234 is short", "abc1234", "token abc1234 is short"},
      {"an exact eight: 12345678", "12345678", "an exact eight: ***"},
      {"no token at all", "", "no token at all"},
      // Echoed percent-encoded, as in a URL: every byte, some of them, either case of hex.
      {"?t=%6D%76%6E%5F%61%62%63%64%65%66%67%68&x", "mvn_abcdefgh", "?t=***&x"},
      {"?t=%6d%76%6e%5f%61%62%63%64%65%66%67%68", "mvn_abcdefgh", "?t=***"},
      {"/mvn%5Fabcd%65fgh/ and /mvn%5fabcdefgh", "mvn_abcdefgh", "/***/ and /***"},
      {"a%2Bb%2fc%3D1234 a+b/c=1234", "a+b/c=1234", "*** ***"},
      // A "%" of the token itself, as it is or encoded.
      {"x ab%41cdefgh y ab%2541cdefgh", "ab%41cdefgh", "x *** y ***"},
      // Near misses stay: a broken escape, a byte that decodes to another one.
      {"mvn%5abcdefgh mvn%5Gabcdefgh mvn%5Eabcdefgh", "mvn_abcdefgh",
       "mvn%5abcdefgh mvn%5Gabcdefgh mvn%5Eabcdefgh"},
      {"cut short: mvn_abcdefg%6", "mvn_abcdefgh", "cut short: mvn_abcdefg%6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MaskToken(c.text, c.token), c.want);
  }
}

TEST(ClientCheckEndpoint, RefusesAUserNameOrPasswordWithoutShowingThem) {
  struct Case {
    std::string endpoint;
    std::string shown;  // empty: accepted
  };
  const Case cases[] = {
      {"https://api.morvane.example", ""},
      {"http://127.0.0.1:8080/base", ""},
      {"https://host/path@with-at", ""},
      {"https://host?q=a@b", ""},
      {"https://alice:secret@host", "https://***@host"},
      {"https://alice@host:8443/x", "https://***@host:8443/x"},
      {"https://a@b:c@host", "https://***@host"},
      {"alice:secret@host", "***@host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto st = CheckEndpoint(c.endpoint);
    if (c.shown.empty()) {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "the endpoint must not hold a user name or password: " + c.shown);
  }
}

TEST(ClientPathSegment, EscapesEverythingButUnreservedBytes) {
  EXPECT_EQ(PathSegment("3f2a9c1e-8b7d-4c6a-9e5f-0a1b2c3d4e5f").value(),
            "3f2a9c1e-8b7d-4c6a-9e5f-0a1b2c3d4e5f");
  EXPECT_EQ(PathSegment("a/b?c#d e%").value(), "a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(PathSegment("../x").value(), "..%2Fx");
  EXPECT_EQ(PathSegment("é").value(), "%C3%A9");
  EXPECT_EQ(PathSegment("A-z.0_9~").value(), "A-z.0_9~");
  for (const char* bad : {"", ".", ".."}) {
    auto r = PathSegment(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid id \"") + bad + "\"");
  }
}

TEST(ClientNew, TrimsTrailingSlashes) {
  EXPECT_EQ(New("https://x.test//", "t").Endpoint(), "https://x.test");
  EXPECT_FALSE(New("https://x.test", "t").Anonymous());
  Client pub = NewPublic("http://127.0.0.1:1/");
  EXPECT_EQ(pub.Endpoint(), "http://127.0.0.1:1");
  EXPECT_TRUE(pub.Anonymous());
  EXPECT_TRUE(pub.Token().empty());
}

TEST(ClientDo, RefusesToSendWithoutOrWithABadToken) {
  Client c = New("http://127.0.0.1:1", "");
  auto st = c.Do(Context::Background(), "GET", "vm/list");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no api token configured");
  Client bad = New("http://127.0.0.1:1", "abc\r\nX-Injected: 1");
  st = bad.Do(Context::Background(), "GET", "vm/list");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "api token contains a control character");
}

TEST(ClientDo, SendsNothingToAnEndpointWithAPassword) {
  // Port 1 refuses connections: an attempt would fail with "could not reach".
  Client c = New("http://alice:secret@127.0.0.1:1", "demo-token");
  auto st = c.Do(Context::Background(), "GET", "vm/list");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the endpoint must not hold a user name or password: http://***@127.0.0.1:1");
}

// Only a final 2xx answer with a value can be decoded; what else arrives below 400 is an error
// for a request that wants a record or a list, and success for one that wants nothing.
TEST(ClientDo, AnAnswerWithoutAValueIsNoRecord) {
  auto transport = std::make_shared<test::FakeTransport>();
  Client c = New(test::FakeTransport::kEndpoint, "demo-token", transport);
  const std::string url = std::string(test::FakeTransport::kEndpoint) + "/api/v1/billing/balance";
  struct Case {
    int status;
    std::string body;
    std::string wantErr;  // empty: decodes
  };
  const std::string empty = "the service sent an empty answer to GET " + url;
  auto status = [&url](int n) {
    return "the service answered GET " + url + " with status " + std::to_string(n) +
           ", not a record";
  };
  const Case cases[] = {
      {200, R"({"balance": 5})", ""},
      {203, R"({"balance": 5})", ""},
      {200, "", empty},
      {204, "", empty},
      {200, "\r\n null \n", empty},
      {100, R"({"balance": 5})", status(100)},
      {101, "", status(101)},
      {301, R"({"balance": 5})", status(301)},
      {304, "", status(304)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    transport->On("GET", "billing/balance", k.status, k.body);
    Balance b;
    auto st = c.Get(Context::Background(), "billing/balance", &b);
    EXPECT_EQ(st ? "" : st.error().Message(), k.wantErr);
    if (k.wantErr.empty()) {
      EXPECT_EQ(b.Balance, 5);
    }
    // Nothing to decode: any of them is success.
    EXPECT_TRUE(c.Do(Context::Background(), "GET", "billing/balance"));
  }

  // An empty list is a list.
  transport->On("GET", "vm/list", 200, " [ ] ");
  List<VM> vms;
  ASSERT_TRUE(c.Get(Context::Background(), "vm/list", &vms));
  EXPECT_TRUE(vms.has_value());
  auto each = c.GetEach<VM>(Context::Background(), "vm/list", [](const VM&) { return util::Ok(); });
  ASSERT_TRUE(each);
  EXPECT_TRUE(each->Present());
  // So is null (a service's empty list), though one with no value: absent, not empty.
  transport->On("GET", "vm/list", 200, " null\n");
  each = c.GetEach<VM>(Context::Background(), "vm/list", [](const VM&) { return util::Ok(); });
  ASSERT_TRUE(each) << each.error().Message();
  EXPECT_FALSE(each->Present());
  vms.emplace();
  ASSERT_TRUE(c.Get(Context::Background(), "vm/list", &vms));
  EXPECT_FALSE(vms.has_value());
  // No body at all is no list.
  transport->On("GET", "vm/list", 200, "");
  each = c.GetEach<VM>(Context::Background(), "vm/list", [](const VM&) { return util::Ok(); });
  ASSERT_FALSE(each);
  EXPECT_EQ(each.error().Message(), "the service sent an empty answer to GET " +
                                        std::string(test::FakeTransport::kEndpoint) +
                                        "/api/v1/vm/list");
}

// A record the service made is known by its id, and a balance by its figure: an answer that
// leaves them out is no such record, however it decodes.
TEST(ClientDo, ARecordWithoutItsKeyIsNoRecord) {
  auto transport = std::make_shared<test::FakeTransport>();
  Client c = New(test::FakeTransport::kEndpoint, "demo-token", transport);
  const std::string base = std::string(test::FakeTransport::kEndpoint) + "/api/v1/";
  struct Case {
    std::string body;
    std::string wantErr;  // empty: decodes
  };
  const std::string noBalance =
      "the service sent an answer without \"balance\" to GET " + base + "billing/balance";
  const Case balances[] = {
      {"{}", noBalance},
      {R"({"balance": null})", noBalance},
      {R"({"balances": 5})", noBalance},
      {R"({"balance": 5, "balance": null})", noBalance},  // the last one given counts
      {R"({"balance": 0})", ""},
      {R"({"BALANCE": 0})", ""},  // matched as the decoder matches it
  };
  for (const Case& k : balances) {
    SCOPED_TRACE(k.body);
    transport->On("GET", "billing/balance", 200, k.body);
    Balance b;
    auto st = c.Get(Context::Background(), "billing/balance", &b);
    EXPECT_EQ(st ? "" : st.error().Message(), k.wantErr);
  }

  const std::string noID =
      "the service sent an answer without \"id\" to POST " + base + "vm/create";
  const Case servers[] = {
      {"{}", noID},
      {R"({"hostname": "web-1", "plan": {"name": "Cinder"}})", noID},
      {R"({"id": ""})", noID},
      {R"({"id": null, "hostname": "web-1"})", noID},
      {R"({"Id": "v1"})", ""},
  };
  for (const Case& k : servers) {
    SCOPED_TRACE(k.body);
    transport->On("POST", "vm/create", 201, k.body);
    VM vm;
    auto st = c.Post(Context::Background(), "vm/create", CreateVMRequest{}, &vm);
    EXPECT_EQ(st ? "" : st.error().Message(), k.wantErr);
  }
  // Elements of a list are read as they come.
  transport->On("GET", "vm/list", 200, R"([{"hostname": "web-1"}])");
  List<VM> vms;
  ASSERT_TRUE(c.Get(Context::Background(), "vm/list", &vms));
  ASSERT_EQ(Items(vms).size(), 1u);
}

TEST(ClientDo, UnreachableEndpointNamesTheEndpoint) {
  Client c = New("http://127.0.0.1:1/", "t");
  auto st = c.Do(Context::Background(), "GET", "/vm/list");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("could not reach http://127.0.0.1:1: ", 0), 0u)
      << st.error().Message();
}

}  // namespace
}  // namespace morv::client
