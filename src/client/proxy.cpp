/*
 * Reads proxy settings and decides which hosts bypass a proxy. ParseProxy takes the credentials
 * off the setting before ParseUrl sees it, then returns them as a ready Basic authorization value
 * beside a URL reduced to the proxy itself. ExemptFromProxy works on its own: it compares a host
 * with each list entry, by address bits if the host is an IP address and by name otherwise.
 * Settings quoted in errors go through WithoutUserinfo first.
 */
#include "client/proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "util/excerpt.hpp"
#include "util/unicode.hpp"

namespace morv::client {
namespace {

// Base64 with padding, for the credentials of a proxy's Basic authentication.
std::string base64(std::string_view in) {
  static constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) {
      // The cast matters: a negative char would be sign-extended and overwrite the bytes already
      // in `v`. Missing bytes count as zero.
      v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      // n bytes give n + 1 digits and "=" fills the rest: "a:" becomes "YTo=".
      out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 0x3f] : '=';
    }
  }
  return out;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned value = 0;
    // Both characters after "%" must be hexadecimal digits, otherwise the "%" is kept as it
    // stands: "p%40ss" gives "p@ss", while "%4g" and a final "%" are unchanged.
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16).ptr == s.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

tl::expected<Proxy, std::string> ParseProxy(std::string_view setting) {
  std::string_view rest = setting;
  std::string scheme = "http";
  if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = rest.substr(0, sep);
    rest.remove_prefix(sep + 3);
  }
  std::string_view userinfo;
  // Done before ParseUrl, as a password may hold "/": in "u:p/w@host" the part up to the last "@"
  // is split off and "host" is left to parse.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
  }
  auto url = ParseUrl(scheme + "://" + std::string(rest));
  if (!url) {
    return tl::unexpected(
        fmt::format("\"{}\" is no valid URL", util::Excerpt(WithoutUserinfo(setting), 200)));
  }
  if (url->scheme != "http") {
    return tl::unexpected(fmt::format("\"{}\" proxies are not supported, only http ones",
                                      util::Excerpt(url->scheme)));
  }
  // A proxy named without a port listens on 1080.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Colons inside an IPv6 address are no port, so the search starts at the "]": "[::1]" gets 1080,
  // "[::1]:3128" keeps its own port.
  const size_t bracket = authority.rfind(']');
  if (authority.find(':', bracket == std::string_view::npos ? 0 : bracket) ==
      std::string_view::npos) {
    url->port = "1080";
  }
  url->userinfo.clear();
  // A path or query in the setting is dropped.
  url->target = "/";
  Proxy p{std::move(*url), {}};
  if (!userinfo.empty()) {
    // The first colon separates, so a password may hold more of them. Decoding after the split
    // keeps a "%3A" in the user name from moving the boundary.
    const size_t colon = userinfo.find(':');
    const std::string user = percentDecoded(userinfo.substr(0, colon));
    const std::string pass = colon == std::string_view::npos
                                 ? std::string()
                                 : percentDecoded(userinfo.substr(colon + 1));
    p.authorization = "Basic " + base64(user + ":" + pass);
  }
  return p;
}

bool ExemptFromProxy(std::string_view list, const std::string& host) {
  in6_addr h6{};
  in_addr h4{};
  // At most one of the two is set; with neither, the host is compared as a name.
  const bool v4 = inet_pton(AF_INET, host.c_str(), &h4) == 1;
  const bool v6 = !v4 && inet_pton(AF_INET6, host.c_str(), &h6) == 1;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string entry(util::TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::transform(entry.begin(), entry.end(), entry.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (v4 || v6) {
      const size_t slash = entry.find('/');
      std::string addr = entry.substr(0, slash);
      if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
        addr = addr.substr(1, addr.size() - 2);
      }
      // An entry without "/" must match in all its bits.
      unsigned bits = v4 ? 32 : 128;
      if (slash != std::string::npos) {
        const std::string_view b = std::string_view(entry).substr(slash + 1);
        if (std::from_chars(b.data(), b.data() + b.size(), bits).ptr != b.data() + b.size() ||
            bits > (v4 ? 32u : 128u)) {
          continue;
        }
      }
      std::array<unsigned char, 16> want{};
      std::array<unsigned char, 16> have{};
      // Fails for names and for addresses of the other family, so those entries never match an
      // address.
      if (inet_pton(v4 ? AF_INET : AF_INET6, addr.c_str(), want.data()) != 1) continue;
      std::memcpy(have.data(), v4 ? static_cast<const void*>(&h4) : &h6, v4 ? 4 : 16);
      const unsigned whole = bits / 8;
      const unsigned rest = bits % 8;
      const auto mask = static_cast<unsigned char>(0xff00u >> rest);
      if (std::equal(have.begin(), have.begin() + whole, want.begin()) &&
          (rest == 0 || (have[whole] & mask) == (want[whole] & mask))) {
        return true;
      }
      continue;
    }
    std::string_view name(entry);
    while (name.starts_with('.')) name.remove_prefix(1);
    while (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty()) continue;
    // The character before the suffix must be a dot: "example.com" covers "api.example.com" but
    // not "notexample.com". The size check keeps the index from wrapping.
    if (host == name || (host.size() > name.size() && host.ends_with(name) &&
                         host[host.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// A proxy's URL without the user name and password it may carry. Everything up to the last "@"
// goes, so a password holding "/" or "@" cannot leave a piece behind.
std::string WithoutUserinfo(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

}  // namespace morv::client
