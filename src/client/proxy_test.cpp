#include "client/proxy.hpp"

#include <gtest/gtest.h>

namespace morv::client {
namespace {

TEST(ExemptFromProxy, NamesAddressesAndBlocks) {
  struct Case {
    std::string list, host;
    bool exempt;
  };
  const Case cases[] = {
      {"", "api.example.com", false},
      {"*", "api.example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {"example.com.", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {"api.example.com", "example.com", false},
      {" internal , Example.COM ", "a.example.com", true},
      {"localhost,127.0.0.0/8,::1", "127.1.2.3", true},
      {"localhost,127.0.0.0/8,::1", "128.0.0.1", false},
      {"localhost,127.0.0.0/8,::1", "::1", true},
      {"localhost,127.0.0.0/8,::1", "localhost", true},
      {"10.0.0.0/12", "10.15.255.255", true},
      {"10.0.0.0/12", "10.16.0.0", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"[fd00::]/8", "fdab::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/33,10.0.0.0/x", "10.0.0.1", false},
      {"10.0.0.0/8", "10.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.host);
    EXPECT_EQ(ExemptFromProxy(c.list, c.host), c.exempt);
  }
}

TEST(ParseProxy, ReadsTheSettingAndItsCredentials) {
  struct Case {
    std::string setting, origin, authorization;
  };
  const Case cases[] = {
      {"http://proxy.test:3128", "http://proxy.test:3128", ""},
      {"proxy.test:3128", "http://proxy.test:3128", ""},
      {"http://proxy.test/", "http://proxy.test:1080", ""},
      {"http://[::1]", "http://[::1]:1080", ""},
      {"HTTP://Proxy.Test:80", "http://proxy.test:80", ""},
      // "alice:pa/ss@word" as the user name and password.
      {"http://alice:pa/ss@word@127.0.0.1:9/", "http://127.0.0.1:9",
       "Basic YWxpY2U6cGEvc3NAd29yZA=="},
      {"http://bob%40corp:p%3Ass@proxy.test:8080", "http://proxy.test:8080",
       "Basic Ym9iQGNvcnA6cDpzcw=="},
      {"http://carol@proxy.test:8080", "http://proxy.test:8080", "Basic Y2Fyb2w6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    auto p = ParseProxy(c.setting);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->url.Origin(), c.origin);
    EXPECT_EQ(p->authorization, c.authorization);
  }
}

TEST(ParseProxy, RefusalsLeaveTheCredentialsOut) {
  EXPECT_EQ(ParseProxy("socks5://user:secret@proxy.test:1080").error(),
            "\"socks5\" proxies are not supported, only http ones");
  EXPECT_EQ(ParseProxy("https://proxy.test").error(),
            "\"https\" proxies are not supported, only http ones");
  EXPECT_EQ(ParseProxy("http://user:secret@proxy test:8080").error(),
            "\"http://proxy test:8080\" is no valid URL");
  EXPECT_EQ(ParseProxy("http://user:secret@proxy.test:99999").error(),
            "\"http://proxy.test:99999\" is no valid URL");
}

TEST(WithoutUserinfo, DropsEverythingUpToTheLastAt) {
  EXPECT_EQ(WithoutUserinfo("http://alice:pa/ss@word@127.0.0.1:9/"), "http://127.0.0.1:9/");
  EXPECT_EQ(WithoutUserinfo("alice:secret@proxy.test:3128"), "proxy.test:3128");
  EXPECT_EQ(WithoutUserinfo("http://proxy.test:3128"), "http://proxy.test:3128");
}

}  // namespace
}  // namespace morv::client
