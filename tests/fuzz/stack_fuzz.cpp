// Stack files are the one structured input users hand the program: whatever the bytes, loading
// must return in bounded time and memory, and a stack it accepts must keep the promises the
// planner relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "stack/file.hpp"
#include "util/json_writer.hpp"
#include "util/unicode.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kPath = "fuzz.yaml";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = morv::stack::Parse(kPath, input);
  const auto again = morv::stack::Parse(kPath, input);
  require(first.has_value() == again.has_value());

  if (!first) {
    const std::string& message = first.error().Message();
    require(message == again.error().Message());
    require(message.size() > kPath.size() + 2 &&
            message.compare(0, kPath.size() + 2, std::string(kPath) + ": ") == 0);
    return 0;
  }

  const morv::stack::Stack& stack = *first;
  require(stack == *again);
  require(stack.validate().has_value());
  require(stack.Kind.empty() || stack.Kind == "Stack");
  require(stack.APIVersion.empty() || stack.APIVersion == "morvane/v1");

  std::unordered_set<std::string> hostnames;
  for (const auto& s : stack.Spec.Servers) {
    require(!morv::util::IsBlank(s.Name) && !morv::util::IsBlank(s.Plan) &&
            !morv::util::IsBlank(s.SSHKey) && s.Count >= 0);
    for (auto& h : s.Hostnames()) require(hostnames.insert(std::move(h)).second);
  }
  require(static_cast<int64_t>(hostnames.size()) <= morv::stack::kMaxServers);
  for (const auto& f : stack.Spec.Firewalls) {
    require(!morv::util::IsBlank(f.Name));
    if (!f.Rules) continue;
    for (const auto& r : *f.Rules) require(r.Allow.empty() != r.Deny.empty());
  }
  for (const auto& n : stack.Spec.Networks) require(!morv::util::IsBlank(n.Name));

  // The plan's JSON form encodes these records; it must cope with whatever text they hold.
  const std::string encoded = morv::util::json::Encode(stack, false);
  require(!encoded.empty() && encoded.front() == '{' && encoded.back() == '}');
  return 0;
}
