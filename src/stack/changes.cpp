/*
 * Turns changes, drifts and costs into the lines a person reads, and changes into JSON. The two
 * Name functions supply the same words to both forms, but names of resources differ: the text
 * passes them through util::ShownName, while the JSON writes them untouched.
 */
#include "stack/changes.hpp"

#include <fmt/format.h>

#include "util/decimal.hpp"
#include "util/quote.hpp"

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
  // The switch returns for each declared kind, so only a value outside the enum gets here.
  return "server";
}

std::string Change::String() const {
  // The qualification is needed: inside Change, plain Name is the string member and hides the
  // functions.
  std::string s =
      fmt::format("{:<7} {:<9} {}", stack::Name(Verb), stack::Name(Kind), util::ShownName(Name));
  if (!Detail.empty()) s += "  " + Detail;
  return s;
}

std::string Drift::String() const {
  std::string s = fmt::format("~ server {}: ", util::ShownName(Hostname));
  if (!AccountPlan.empty() || !FilePlan.empty()) {
    s += fmt::format("plan {} in the account, {} in the file", AccountPlan, FilePlan);
  }
  if (!AccountOS.empty() || !FileOS.empty()) {
    // The heading ends in a blank and the plan part in "file", so the last character tells whether
    // a separator is due.
    if (s.back() != ' ') s += "; ";
    s += fmt::format("os {} in the account, {} in the file", AccountOS, FileOS);
  }
  s += " (not changed; delete and re-create it to change)";
  return s;
}

std::string Cost::String() const {
  // All four counts matter here: servers without a known price still deserve a line.
  if (created + unpriced + deleted + deletedUnpriced == 0) return {};
  std::string s = "cost: ";
  if (created > 0) {
    s += '+';
    util::AppendDollars(s, createdCents);
    s += fmt::format("/month for {} server{}", created, created == 1 ? "" : "s");
    if (unpriced > 0) s += fmt::format(" and {} at an unknown price", unpriced);
  } else if (unpriced > 0) {
    // With nothing priced there is no amount to show: one unpriced creation alone gives "cost: 1
    // server at an unknown price".
    s += fmt::format("{} server{} at an unknown price", unpriced, unpriced == 1 ? "" : "s");
  }
  // The separator appears only between two halves that both have servers.
  if (deleted + deletedUnpriced > 0 && created + unpriced > 0) s += "; ";
  if (deleted > 0) {
    s += '-';
    util::AppendDollars(s, deletedCents);
    s += fmt::format("/month for {} deleted", deleted);
    if (deletedUnpriced > 0) s += fmt::format(" and {} at an unknown price", deletedUnpriced);
  } else if (deletedUnpriced > 0) {
    s += fmt::format("{} deleted at an unknown price", deletedUnpriced);
  }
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
  // GroupCreation is not written, so a rule whose group this same plan creates shows no link
  // beyond the group's name.
  w.Key("GroupID");
  w.String(c.GroupID);
  w.Key("Payload");
  // The type held by the variant picks the encoding at compile time; std::decay_t strips the const
  // reference so that the comparison with std::monostate can match.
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
