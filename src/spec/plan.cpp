/*
 * Renders actions as aligned text lines and a plan as JSON, each payload encoded through the type
 * description it was wrapped with.
 */
#include "spec/plan.hpp"

#include <fmt/core.h>

namespace morv::spec {

void AnyRecord::WriteJSON(util::json::Writer& w) const {
  if (value_ == nullptr) {
    w.Null();
    return;
  }
  // The wrapping constructor sets type_ together with value_, so a record that is present has its
  // type too.
  util::json::EncodeValue(w, *type_, value_.get());
}

std::string Action::String() const {
  // The widths are minimums: a longer verb or kind pushes the rest to the right.
  std::string s = fmt::format("{:<7} {:<9} {}", Verb, Kind, Name);
  if (!Detail.empty()) s += "  " + Detail;
  return s;
}

void WriteJSON(util::json::Writer& w, const Action& a) {
  w.BeginObject();
  w.Key("Verb");
  w.String(a.Verb);
  w.Key("Kind");
  w.String(a.Kind);
  w.Key("Name");
  w.String(a.Name);
  w.Key("Detail");
  w.String(a.Detail);
  w.Key("ID");
  w.String(a.ID);
  w.Key("GroupID");
  w.String(a.GroupID);
  w.Key("Payload");
  a.Payload.WriteJSON(w);
  w.EndObject();
}

void WriteJSON(util::json::Writer& w, const Plan& p) {
  if (p.Empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const Action& a : p.Actions) WriteJSON(w, a);
  w.EndArray();
}

}  // namespace morv::spec
