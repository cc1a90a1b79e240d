#include "stack/changes.hpp"

#include <fmt/core.h>

namespace morv::stack {

std::string_view Name(Verb v) { return v == Verb::Create ? "create" : "delete"; }

std::string_view Name(Kind k) {
  switch (k) {
  case Kind::Network:
    return "network";
  case Kind::Firewall:
    return "firewall";
  case Kind::Rule:
    return "rule";
  case Kind::Server:
    return "server";
  }
  return "server";
}

std::string Change::String() const {
  std::string s = fmt::format("{:<7} {:<9} {}", stack::Name(Verb), stack::Name(Kind), Name);
  if (!Detail.empty()) s += "  " + Detail;
  return s;
}

size_t Changes::Deletions() const {
  size_t n = 0;
  for (const Change& c : Items) n += c.Verb == Verb::Delete ? 1u : 0u;
  return n;
}

void WriteJSON(util::json::Writer& w, const Change& c) {
  w.BeginObject();
  w.Key("Verb");
  w.String(stack::Name(c.Verb));
  w.Key("Kind");
  w.String(stack::Name(c.Kind));
  w.Key("Name");
  w.String(c.Name);
  w.Key("Detail");
  w.String(c.Detail);
  w.Key("ID");
  w.String(c.ID);
  w.Key("GroupID");
  w.String(c.GroupID);
  w.Key("Payload");
  std::visit(
      [&w](const auto& record) {
        using T = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else {
          util::json::EncodeValue(w, util::wire::TypeOf<T>(), &record);
        }
      },
      c.Payload);
  w.EndObject();
}

void WriteJSON(util::json::Writer& w, const Changes& changes) {
  if (changes.Empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const Change& c : changes.Items) WriteJSON(w, c);
  w.EndArray();
}

}  // namespace morv::stack
