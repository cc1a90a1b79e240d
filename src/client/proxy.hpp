#pragma once

// HTTP proxies: which hosts skip them (NO_PROXY), and what a proxy setting names.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "client/url.hpp"

namespace morv::client {

struct Proxy {
  Url url;                    // http://host:port; 1080 when the setting names no port
  std::string authorization;  // "Basic …" from the setting's user name and password, or empty
};

/// Reads a proxy setting ("[http://][user[:password]@]host[:port][/]"). The user name and
/// password run up to the last "@", so either may hold "/" or "@", and are percent-decoded.
/// Only http proxies are supported; the error says what is wrong, without the credentials.
tl::expected<Proxy, std::string> ParseProxy(std::string_view setting);

/// Whether the comma-separated NO_PROXY `list` exempts `host` (lower case; an IPv6 address
/// without brackets): "*" exempts every host; a name, itself and every name under it (a
/// leading "." changes nothing); an address, itself; a CIDR block ("10.0.0.0/8", "fd00::/8"),
/// the addresses in it.
bool ExemptFromProxy(std::string_view list, const std::string& host);

/// The setting without the user name and password it may carry, to be shown.
std::string WithoutUserinfo(std::string_view setting);

}  // namespace morv::client
