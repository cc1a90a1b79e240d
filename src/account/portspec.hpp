#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace morv::account {

inline constexpr int64_t kMinPort = 1;
inline constexpr int64_t kMaxPort = 65535;

/// True for the protocols a rule may name: "tcp", "udp", "icmp" and "all" (exactly these bytes).
bool knownProtocol(std::string_view p);

/// A parsed port specification: protocol and inclusive port range (both 0 for "every port").
struct PortSpec {
  std::string protocol;  ///< "tcp", "udp", "icmp" or "all"
  int64_t fromPort = 0;
  int64_t toPort = 0;
};

/// Parses "tcp/443", "udp/53", "tcp/8000-9000", "icmp", "all", "any" (trimmed, lower-cased).
/// Errors: "unknown protocol %q — use tcp, udp, icmp or all", "%q is not a port number",
/// "port range %s is not valid".
util::Result<PortSpec> parsePortSpec(std::string_view spec);

/// The rule of one port, or of every port when `port` is absent, for a caller that takes the
/// protocol and the port apart (the agent's add_firewall_rule). parsePortSpec's rules and words,
/// kept strictly, since what such a caller is given is not typed by hand: the protocol is
/// lower-cased but never trimmed; a port is 1 to 65535 (every port is said by leaving it out,
/// never by 0); icmp and all take no port. Errors: "protocol %q has white space at its ends",
/// "unknown protocol %q — use tcp, udp, icmp or all", "port range 0 is not valid — omit \"port\"
/// for every port", "port range %d is not valid", "protocol %s takes no port — omit \"port\"".
util::Result<PortSpec> singlePortSpec(std::string_view protocol, std::optional<int64_t> port);

}  // namespace morv::account
