/*
 * Turns a port specification, or a protocol and port given apart, into a PortSpec or an error
 * showing the offending piece. Both entry points share the protocol list and the range test, but
 * parsePortSpec trims its text and accepts ports for icmp and all, while singlePortSpec refuses
 * both. Checks run in a fixed order and the first failure decides the message. A result of 0 and 0
 * stands for every port, so a port written as 0 has to fail.
 */
#include "account/portspec.hpp"

#include <limits>
#include <optional>
#include <string>

#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::account {
namespace {

// A decimal integer with an optional sign and leading zeros, nothing around it, within the
// signed 64-bit range; nothing for any other text. Never overflows, whatever its length.
std::optional<int64_t> readInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The magnitude is gathered unsigned so that the most negative value stays representable.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so neither the product nor the sum can pass the limit. With the
    // positive limit 9223372036854775807, a magnitude of 922337203685477580 may still take the
    // digit 7 but not 8.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // This magnitude, 2 to the 63rd, has no positive int64_t counterpart, so the minimum is returned
  // directly instead of by negating.
  if (magnitude == limit) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

util::Error notAPortNumber(std::string_view text) {
  return util::Errorf("{} is not a port number", util::Quote(text));
}

bool inRange(int64_t port) { return port >= kMinPort && port <= kMaxPort; }

util::Error unknownProtocol(std::string_view protocol) {
  return util::Errorf("unknown protocol {} — use tcp, udp, icmp or all", util::Quote(protocol));
}

// "port range <shown> is not valid" unless from..to is a range of ports.
util::Status checkRange(int64_t from, int64_t to, std::string_view shown) {
  if (inRange(from) && inRange(to) && from <= to) return util::Ok();
  return util::Errorf("port range {} is not valid", shown);
}

}  // namespace

bool knownProtocol(std::string_view p) {
  return p == "tcp" || p == "udp" || p == "icmp" || p == "all";
}

util::Result<PortSpec> parsePortSpec(std::string_view spec) {
  const std::string text = util::ToLower(util::TrimSpace(spec));
  if (text == "all" || text == "any") return PortSpec{"all", 0, 0};

  const size_t slash = text.find('/');
  const std::string_view whole = text;
  const std::string_view protocol = whole.substr(0, slash);
  if (!knownProtocol(protocol)) return unknownProtocol(protocol);
  if (slash == std::string_view::npos) return PortSpec{std::string(protocol), 0, 0};

  const std::string_view ports = whole.substr(slash + 1);
  // The first dash splits the range, so only the second number can carry a minus sign: "80--90"
  // reads as 80 and -90, while "-80" leaves an empty first number.
  const size_t dash = ports.find('-');
  const std::string_view fromText = ports.substr(0, dash);
  const std::optional<int64_t> from = readInt(fromText);
  if (!from) return notAPortNumber(fromText);
  int64_t to = *from;
  if (dash != std::string_view::npos) {
    const std::string_view toText = ports.substr(dash + 1);
    const std::optional<int64_t> parsed = readInt(toText);
    if (!parsed) return notAPortNumber(toText);
    to = *parsed;
  }
  MORV_TRY(checkRange(*from, to, ports));
  return PortSpec{std::string(protocol), *from, to};
}

util::Result<PortSpec> singlePortSpec(std::string_view protocol, std::optional<int64_t> port) {
  if (util::TrimSpace(protocol) != protocol) {
    return util::Errorf("protocol {} has white space at its ends", util::Quote(protocol));
  }
  std::string name = util::ToLower(protocol);
  if (!knownProtocol(name)) return unknownProtocol(name);
  if (!port) return PortSpec{std::move(name), 0, 0};
  // Zero is caught ahead of the shared range test to give its own advice, and ahead of the icmp
  // and all test, so "all" with port 0 gets this message.
  if (*port == 0) return util::Error("port range 0 is not valid — omit \"port\" for every port");
  MORV_TRY(checkRange(*port, *port, std::to_string(*port)));
  if (name == "icmp" || name == "all") {
    return util::Errorf("protocol {} takes no port — omit \"port\"", name);
  }
  return PortSpec{std::move(name), *port, *port};
}

}  // namespace morv::account
