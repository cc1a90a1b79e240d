/*
 * Walks a type description recursively and streams the matching JSON Schema straight into a
 * Writer, with no tree in between. Nested types are expanded in place, so a type must not contain
 * itself.
 */
#include "util/json_schema.hpp"

namespace morv::util::json {
namespace {

// Writes the schema of `t`; `nullable` adds "null" to its type, `description` is the property's.
void writeSchema(Writer& w, const wire::TypeInfo& t, bool nullable, std::string_view description) {
  // Unwrapping before any output keeps one schema object: an optional integer becomes
  // {"type":["null","integer"]}, with the description beside it.
  if (t.kind == wire::Kind::kOptional) {
    writeSchema(w, *t.elem, true, description);
    return;
  }
  // Leaving out the type already admits null, so `nullable` is not needed here.
  if (t.kind == wire::Kind::kRaw) {
    // Any JSON value: a schema without a type.
    w.BeginObject();
    if (!description.empty()) {
      w.Key("description");
      w.String(description);
    }
    w.EndObject();
    return;
  }
  // An absent list is written as null.
  nullable = nullable || wire::Nullable(t);
  w.BeginObject();
  w.Key("type");
  if (nullable) {
    w.BeginArray();
    w.String("null");
    w.String(t.jsonType);
    w.EndArray();
  } else {
    w.String(t.jsonType);
  }
  if (!description.empty()) {
    w.Key("description");
    w.String(description);
  }
  // Elements get no description; one that is itself optional or a list adds its own "null".
  if (t.kind == wire::Kind::kList) {
    w.Key("items");
    writeSchema(w, *t.elem, false, {});
  }
  if (t.kind == wire::Kind::kMap) {
    w.Key("additionalProperties");
    writeSchema(w, *t.elem, false, {});
  }
  if (t.kind == wire::Kind::kRecord) {
    w.Key("properties");
    w.BeginObject();
    for (size_t i = 0; i < t.fieldCount; ++i) {
      w.Key(t.fields[i].key);
      writeSchema(w, *t.fields[i].type, false, t.fields[i].description);
    }
    w.EndObject();
    // Set once the first required field has opened the array, so it is closed only if it was
    // opened.
    bool anyRequired = false;
    for (size_t i = 0; i < t.fieldCount; ++i) {
      if (!wire::Required(t.fields[i])) continue;
      if (!anyRequired) {
        w.Key("required");
        w.BeginArray();
        anyRequired = true;
      }
      w.String(t.fields[i].key);
    }
    if (anyRequired) w.EndArray();
    // A map writes this key too, but a type has one kind, so it appears once per object.
    w.Key("additionalProperties");
    w.Bool(false);
  }
  w.EndObject();
}

}  // namespace

void WriteSchema(Writer& w, const wire::TypeInfo& type) { writeSchema(w, type, false, {}); }

std::string Schema(const wire::TypeInfo& type) {
  std::string out;
  Writer w(out, false);
  WriteSchema(w, type);
  return out;
}

}  // namespace morv::util::json
