#pragma once

// JSON Schemas generated from the records' one declaration (wire::TypeInfo), so that what an
// agent is told about a tool's input and output cannot drift from what is decoded and encoded.

#include <string>

#include "util/json_writer.hpp"
#include "util/wire.hpp"

namespace morv::util::json {

/// Writes the schema of `type`:
///   record  -> {"type":"object","properties":{...},"required":[...],"additionalProperties":false}
///              (properties in field order, each with the field's description when it has one;
///              "required" lists the fields not marked kOmitEmpty and is left out when empty)
///   string and time -> "string"; integer -> "integer"; boolean -> "boolean"
///   list    -> {"type":["null","array"],"items":<element>}
///   optional -> the value's schema with "null" added to its type
void WriteSchema(Writer& w, const wire::TypeInfo& type);

/// The schema of `type` as compact JSON text.
std::string Schema(const wire::TypeInfo& type);

/// The schema of T as compact JSON text.
template <class T>
std::string SchemaOf() {
  return Schema(wire::TypeOf<T>());
}

}  // namespace morv::util::json
