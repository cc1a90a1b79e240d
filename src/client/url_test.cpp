/*
 * Checks URL splitting, refusal and reference resolution through tables of literal cases, without
 * any network access. Each loop traces its input, so a failure names the row it came from.
 */
#include "client/url.hpp"

#include <gtest/gtest.h>

namespace morv::client {
namespace {

TEST(ParseUrl, SplitsWhatTheTransportSendsTo) {
  struct Case {
    std::string text;
    std::string scheme, userinfo, host, port, target, authority, origin;
  };
  // Beyond plain splitting, the rows pin that scheme and host are lowered, that port 80 is missing
  // from the authority but present in the origin, and that a file URL may lack a host.
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http", "", "127.0.0.1", "8080", "/", "127.0.0.1:8080",
       "http://127.0.0.1:8080"},
      {"HTTPS://API.Example.COM/api/v1/vm/list?x=1#top", "https", "", "api.example.com", "443",
       "/api/v1/vm/list?x=1", "api.example.com", "https://api.example.com:443"},
      {"http://[::1]:9/a", "http", "", "[::1]", "9", "/a", "[::1]:9", "http://[::1]:9"},
      {"http://u:p@h.test:80?q", "http", "u:p", "h.test", "80", "/?q", "h.test",
       "http://h.test:80"},
      {"file:///etc/passwd", "file", "", "", "", "/etc/passwd", "", "file://:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseUrl(c.text);
    // Stops the test here, since the lines below dereference the result.
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->userinfo, c.userinfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->Authority(), c.authority);
    EXPECT_EQ(u->Origin(), c.origin);
  }
  EXPECT_EQ(ParseUrl("http://[::1]:9")->Address(), "::1");
}

TEST(ParseUrl, RefusesWhatIsNoAbsoluteURL) {
  for (const char* text :
       {"", "127.0.0.1:8080", "/api/v1", "http:/x", "http://", "http://:80/", "http://h:0/",
        "http://h:65536/", "http://h:8x/", "http://h /", "http://h/a b", "http://h/\r\nX: 1",
        "http://[::1/", "http://[nope]/", "http://h<x>/", "1http://h/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseUrl(text));
  }
}

TEST(ResolveReference, NamesTheRedirectTarget) {
  // The port is not the default, so each result built on the base's authority must show ":8443".
  const Url base = *ParseUrl("https://h.test:8443/api/v1/vm/list?all=1");
  struct Case {
    std::string ref, want;
  };
  // The base path has three directories, so the fourth ".." in "../../../../x" has no effect.
  const Case cases[] = {
      {"http://other.test/x", "http://other.test/x"},
      {"//cdn.test/y", "https://cdn.test/y"},
      {"/api/v1/billing/balance", "https://h.test:8443/api/v1/billing/balance"},
      {"show?id=1", "https://h.test:8443/api/v1/vm/show?id=1"},
      {"../keys/list", "https://h.test:8443/api/v1/keys/list"},
      {"../../../../x", "https://h.test:8443/x"},
      {"./", "https://h.test:8443/api/v1/vm/"},
      {"?page=2", "https://h.test:8443/api/v1/vm/list?page=2"},
      {"#frag", "https://h.test:8443/api/v1/vm/list?all=1"},
      {"file:///etc/passwd", "file:///etc/passwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    // The placeholder equals no expected value, so a refused reference fails the comparison
    // instead of throwing.
    EXPECT_EQ(ResolveReference(base, c.ref).value_or("<none>"), c.want);
  }
  // Blanks and line breaks are refused, not escaped.
  EXPECT_FALSE(ResolveReference(base, "/a b"));
  EXPECT_FALSE(ResolveReference(base, "/a\r\nSet-Cookie: x"));
}

}  // namespace
}  // namespace morv::client
