#pragma once

// Absolute http(s) URLs as the transport sends to them, and the redirect targets it resolves.

#include <optional>
#include <string>
#include <string_view>

namespace morv::client {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, before the "@"; empty when there is none
  std::string host;      // lower case; an IPv6 address keeps its brackets
  std::string port;      // as written, else the scheme's default (80, 443); empty for others
  std::string target;    // path and query, at least "/"; the fragment is dropped

  /// The host as a name or address to connect to: an IPv6 address without its brackets.
  [[nodiscard]] std::string Address() const;
  /// "host" or "host:port", as the Host header carries it: the port only when not the default.
  [[nodiscard]] std::string Authority() const;
  /// "scheme://host:port", the default port written out.
  [[nodiscard]] std::string Origin() const;
};

/// Splits an absolute URL ("scheme://[userinfo@]host[:port][/path][?query][#fragment]"), or
/// nothing when it is not one: no scheme or authority, a blank or control character anywhere, a
/// port that is no number of 1 to 65535, or an http(s) URL without a host.
std::optional<Url> ParseUrl(std::string_view text);

/// The absolute URL that `ref` (a Location header's value) names relative to `base`; nothing
/// when `ref` cannot be read as a URL reference.
std::optional<std::string> ResolveReference(const Url& base, std::string_view ref);

}  // namespace morv::client
