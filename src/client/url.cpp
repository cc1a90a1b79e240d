/*
 * Splits an absolute URL into its parts and resolves a reference against such a URL. ParseUrl cuts
 * from the outside in: scheme, fragment, authority and target, then userinfo, host and port within
 * the authority; the accessors join those parts again. ResolveReference takes a parsed base but
 * returns text, which needs ParseUrl again before its parts can be used.
 */
#include "client/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace morv::client {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// The length of the scheme that starts `text` ("http" of "http://…"), or 0 when it has none.
size_t schemeLength(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

bool hasBlankOrControl(std::string_view text) {
  // Where char is signed, bytes from 0x80 up would compare as negative and count as controls
  // without the cast.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

// A registered name as RFC 3986 allows it: unreserved characters, sub-delimiters and escapes.
bool validName(std::string_view host) {
  static constexpr std::string_view kAllowed = "-._~%!$&'()*+,;=";
  return std::all_of(host.begin(), host.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || kAllowed.find(c) != std::string_view::npos;
  });
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return {};
}

// The path with its "." and ".." segments applied, as RFC 3986 section 5.2.4 does.
std::string removeDotSegments(std::string_view path) {
  // The segments are views into `path`, which must start with "/" because the first character is
  // skipped unseen.
  std::vector<std::string_view> kept;
  size_t start = 1;  // past the leading "/"
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const bool last = slash == std::string_view::npos;
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/a/../../x" gives "/x".
      if (!kept.empty()) kept.pop_back();
      // The empty last segment keeps the closing slash: "/a/b/.." becomes "/a/", not "/a".
      if (last) kept.emplace_back();
    } else if (seg == ".") {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(seg);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string Url::Address() const {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

std::string Url::Authority() const {
  // The ports compare as text, which works because ParseUrl stores the number without leading
  // zeros.
  if (port.empty() || port == defaultPort(scheme)) return host;
  return host + ":" + port;
}

std::string Url::Origin() const { return scheme + "://" + host + ":" + port; }

std::optional<Url> ParseUrl(std::string_view text) {
  const size_t schemeLen = schemeLength(text);
  if (schemeLen == 0 || text.substr(schemeLen, 3) != "://" || hasBlankOrControl(text)) {
    return std::nullopt;
  }
  Url u;
  u.scheme = lowered(text.substr(0, schemeLen));
  std::string_view rest = text.substr(schemeLen + 3);
  // The fragment goes first, so that a "/", "?" or "@" inside it is not taken for a delimiter.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  const std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  // The last "@" counts: "a@b@h" gives the userinfo "a@b" and the host "h".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // inet_pton needs a terminated string, which a view is not; hasBlankOrControl has already
    // refused a NUL inside it.
    const std::string inside(authority.substr(1, close - 1));
    in6_addr addr{};
    // Only the verdict is used; the host stays as spelled, so two spellings of one address remain
    // different hosts.
    if (inet_pton(AF_INET6, inside.c_str(), &addr) != 1) return std::nullopt;
    u.host = lowered(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // An address without brackets splits at its first colon: "1::2" leaves ":2" as the port, which
    // the number check refuses.
    const size_t colon = authority.find(':');
    u.host = lowered(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!validName(u.host)) return std::nullopt;
  }
  if (u.host.empty() && (u.scheme == "http" || u.scheme == "https")) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so "8x" reads as 8 and only the `ptr` comparison
    // refuses it.
    if (ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    // "0080" is stored as "80".
    u.port = std::to_string(value);
  } else {
    u.port = defaultPort(u.scheme);
  }
  u.target = target.empty() || target[0] == '?' ? "/" + std::string(target) : std::string(target);
  return u;
}

std::optional<std::string> ResolveReference(const Url& base, std::string_view ref) {
  if (const size_t hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  if (hasBlankOrControl(ref)) return std::nullopt;
  // A reference with a scheme of its own is returned as it stands, whatever the scheme.
  if (schemeLength(ref) > 0) return std::string(ref);
  const std::string scheme = base.scheme + "://";
  // This must come before the test for a single "/", which would read the host as a path.
  if (ref.starts_with("//")) return base.scheme + ":" + std::string(ref);
  // Authority leaves out the userinfo, so the base's credentials do not reach the result.
  const std::string authority = scheme + base.Authority();
  if (ref.empty()) return authority + base.target;
  const size_t q = base.target.find('?');
  const std::string_view basePath = std::string_view(base.target).substr(0, q);
  if (ref[0] == '?') return authority + std::string(basePath) + std::string(ref);
  std::string_view query;
  // The query is set aside so that dot segments are removed from the path alone.
  if (const size_t rq = ref.find('?'); rq != std::string_view::npos) {
    query = ref.substr(rq);
    ref = ref.substr(0, rq);
  }
  std::string path;
  if (ref[0] == '/') {
    path = ref;
  } else {
    // The base's last segment is replaced: "/api/v1/vm/list" with "show" gives "/api/v1/vm/show".
    path = basePath.substr(0, basePath.rfind('/') + 1);
    path += ref;
  }
  return authority + removeDotSegments(path) + std::string(query);
}

}  // namespace morv::client
