// Port specifications come straight from the command line and from stack files: whatever the
// bytes, the parser must return, never overflow, and keep the promises its callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/portspec.hpp"

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = morv::account::parsePortSpec(input);
  const auto again = morv::account::parsePortSpec(input);
  require(first.has_value() == again.has_value());

  if (first) {
    const morv::account::PortSpec& p = *first;
    require(p.protocol == "tcp" || p.protocol == "udp" || p.protocol == "icmp" ||
            p.protocol == "all");
    const bool everyPort = p.fromPort == 0 && p.toPort == 0;
    require(everyPort || (1 <= p.fromPort && p.fromPort <= p.toPort && p.toPort <= 65535));
    require(p.protocol == again->protocol && p.fromPort == again->fromPort &&
            p.toPort == again->toPort);
    return 0;
  }

  const std::string_view message = first.error().Message();
  require(message == again.error().Message());
  require((startsWith(message, "unknown protocol \"") &&
           endsWith(message, "\" — use tcp, udp, icmp or all")) ||
          (startsWith(message, "\"") && endsWith(message, "\" is not a port number")) ||
          (startsWith(message, "port range ") && endsWith(message, " is not valid")));
  return 0;
}
