#include "account/portspec.hpp"

#include <limits>
#include <optional>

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
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  if (magnitude == limit) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

util::Error notAPortNumber(std::string_view text) {
  return util::Errorf("{} is not a port number", util::Quote(text));
}

bool inRange(int64_t port) { return port >= kMinPort && port <= kMaxPort; }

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
  if (!knownProtocol(protocol)) {
    return util::Errorf("unknown protocol {} — use tcp, udp, icmp or all", util::Quote(protocol));
  }
  if (slash == std::string_view::npos) return PortSpec{std::string(protocol), 0, 0};

  const std::string_view ports = whole.substr(slash + 1);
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
  if (!inRange(*from) || !inRange(to) || *from > to) {
    return util::Errorf("port range {} is not valid", ports);
  }
  return PortSpec{std::string(protocol), *from, to};
}

}  // namespace morv::account
