// A tool call's arguments are checked against the input record's schema before the handler
// sees them. Whatever the bytes, the checks must return; arguments they accept must decode into
// the record, and the record written back out must pass the same checks and read back the same.
// The first byte picks the tool input, the rest is the arguments text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcpserver/message.hpp"
#include "mcpserver/protocol.hpp"
#include "mcpserver/records.hpp"
#include "util/json_writer.hpp"
#include "util/wire.hpp"

namespace {

namespace wire = morv::util::wire;
namespace mcp = morv::mcpserver;

void require(bool condition) {
  if (!condition) std::abort();
}

// Small enough that the fuzzer reaches it with short inputs.
constexpr size_t kLimit = 8;

template <class In>
void check(std::string_view args) {
  const wire::TypeInfo& type = wire::TypeOf<In>();
  const auto valid = mcp::Validate(args, type);
  const auto limited = mcp::LimitStrings(args, kLimit);
  require(valid.has_value() == mcp::Validate(args, type).has_value());
  if (!valid) return;

  In in{};
  require(mcp::DecodeArguments(args, type, &in).has_value());
  if (limited) {
    for (size_t i = 0; i < type.fieldCount; ++i) {
      const wire::FieldInfo& f = type.fields[i];
      if (f.type->kind != wire::Kind::kString) continue;
      require(static_cast<const std::string*>(f.cget(&in))->size() <= kLimit);
    }
  }

  const std::string encoded = morv::util::json::Encode(in, false);
  require(mcp::Validate(encoded, type).has_value());
  In back{};
  require(mcp::DecodeArguments(encoded, type, &back).has_value());
  require(morv::util::json::Encode(back, false) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view args(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
  case 0:
    check<mcp::empty>(args);
    break;
  case 1:
    check<mcp::serverRef>(args);
    break;
  case 2:
    check<mcp::createServerInput>(args);
    break;
  case 3:
    check<mcp::powerInput>(args);
    break;
  case 4:
    check<mcp::rdnsInput>(args);
    break;
  default:
    check<mcp::firewallRuleInput>(args);
    break;
  }
  return 0;
}
