#pragma once

#include <cstdint>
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

}  // namespace morv::account
