// The record reader: JSON into records (wire::TypeInfo) with the parser's On-Demand API, which
// reads each value once, in order, without building a tree of the whole text.
#include "util/json_reader.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "util/excerpt.hpp"
#include "util/json_simdjson.hpp"
#include "util/unicode.hpp"

namespace morv::util::json {

namespace od = adapter::od;

// ---------------------------------------------------------------------------------------------
// Decoding

void Buffer::Append(std::string_view chunk) {
  if (data_.capacity() < data_.size() + chunk.size() + kPadding) {
    data_.reserve(std::max(data_.capacity() * 2, data_.size() + chunk.size() + kPadding));
  }
  data_.append(chunk);
}

void Buffer::Assign(std::string_view text) {
  data_.clear();
  data_.reserve(text.size() + kPadding);
  data_.append(text);
}

void Buffer::SanitizeUTF8() {
  if (simdjson::validate_utf8(data_.data(), data_.size())) return;
  std::string clean = util::SanitizeUTF8(data_);
  data_.clear();
  data_.shrink_to_fit();
  data_.reserve(clean.size() + kPadding);
  data_.append(clean);
}

namespace {

std::string_view jsonTypeName(od::json_type t) {
  switch (t) {
  case od::json_type::array:
    return "array";
  case od::json_type::object:
    return "object";
  case od::json_type::number:
    return "number";
  case od::json_type::string:
    return "string";
  case od::json_type::boolean:
    return "boolean";
  case od::json_type::null:
    return "null";
  }
  return "value";
}

Error syntaxError(simdjson::error_code code) {
  return Errorf("invalid JSON: {}", adapter::Reason(code));
}

// Where a value is being stored, for messages: "Plan.VCPU" or the top-level type's name.
struct Target {
  std::string_view record;
  std::string_view key;
};

std::string describeTarget(const Target& where, const wire::TypeInfo& t) {
  std::string_view typeName = t.name;
  if (t.kind == wire::Kind::kList) typeName = "list";
  if (where.key.empty()) return fmt::format("{}", typeName);
  return fmt::format("{}.{} of type {}", where.record, where.key, typeName);
}

Error typeError(std::string_view what, const Target& where, const wire::TypeInfo& t) {
  return Errorf("cannot decode {} into {}", what, describeTarget(where, t));
}

// The text of a string value that holds no escape, read where it lies in the text: the parser
// would copy it unchanged into its string buffer, which for a long list grows as large as the
// text's strings. False for a string with an escape, which the parser has to decode.
bool plainString(od::value& v, std::string_view& out) {
  const std::string_view token = v.raw_json_token();
  for (size_t i = 1; i < token.size(); ++i) {
    if (token[i] == '\\') return false;
    if (token[i] == '"') {
      out = token.substr(1, i - 1);
      return true;
    }
  }
  return false;
}

// A member name that holds no escape, read where it lies; false for one with an escape.
bool plainKey(const od::field& member, std::string_view& out) {
  const char* start = member.key().raw();
  const char* p = start;
  // The string was checked when the text was indexed: an unescaped quote ends it.
  while (*p != '"' && *p != '\\') ++p;
  if (*p != '"') return false;
  out = std::string_view(start, static_cast<size_t>(p - start));
  return true;
}

class Decoder {
public:
  Decoder() = default;
  // A decoder that hands the elements of the outermost list to `sink` instead of storing them.
  explicit Decoder(ElementSink* sink) : sink_(sink) {}

  Status value(od::value v, const wire::TypeInfo& t, void* out, const Target& where);

private:
  Status string(od::value& v, std::string_view& out);
  Status record(od::value v, const wire::TypeInfo& t, void* out);
  Status raw(od::value v, od::json_type jt, wire::RawJSON& out);
  Status list(od::value v, const wire::TypeInfo& t, void* out, const Target& where);
  Status stream(od::array& arr, const wire::TypeInfo& t, const Target& where);

  ElementSink* sink_ = nullptr;
};

Status Decoder::string(od::value& v, std::string_view& out) {
  if (plainString(v, out)) {
    od::raw_json_string consumed;
    if (auto err = v.get_raw_json_string().get(consumed)) return syntaxError(err);
    return Ok();
  }
  if (auto err = v.get_string().get(out)) return syntaxError(err);
  return Ok();
}

Status Decoder::value(od::value v, const wire::TypeInfo& t, void* out, const Target& where) {
  od::json_type jt{};
  if (auto err = v.type().get(jt)) return syntaxError(err);
  if (jt == od::json_type::null) {
    // null leaves a plain field as it was and makes an optional absent.
    bool isNull = false;
    if (auto err = v.is_null().get(isNull)) return syntaxError(err);
    if (!isNull) return syntaxError(simdjson::INCORRECT_TYPE);
    if (t.kind == wire::Kind::kOptional) t.disengage(out);
    return Ok();
  }
  switch (t.kind) {
  case wire::Kind::kOptional:
    return value(v, *t.elem, t.engage(out), where);
  case wire::Kind::kString: {
    if (jt != od::json_type::string) return typeError(jsonTypeName(jt), where, t);
    std::string_view s;
    MORV_TRY(string(v, s));
    static_cast<std::string*>(out)->assign(s);
    return Ok();
  }
  case wire::Kind::kInt: {
    if (jt != od::json_type::number) return typeError(jsonTypeName(jt), where, t);
    od::number_type nt{};
    if (auto err = v.get_number_type().get(nt)) return syntaxError(err);
    if (nt != od::number_type::signed_integer) {
      std::string_view raw = v.raw_json_token();
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' ||
                              raw.back() == '\t')) {
        raw.remove_suffix(1);
      }
      return typeError(fmt::format("number {}", Excerpt(raw)), where, t);
    }
    int64_t n = 0;
    if (auto err = v.get_int64().get(n)) return syntaxError(err);
    *static_cast<int64_t*>(out) = n;
    return Ok();
  }
  case wire::Kind::kBool: {
    if (jt != od::json_type::boolean) return typeError(jsonTypeName(jt), where, t);
    bool b = false;
    if (auto err = v.get_bool().get(b)) return syntaxError(err);
    *static_cast<bool*>(out) = b;
    return Ok();
  }
  case wire::Kind::kTime: {
    if (jt != od::json_type::string) return typeError(jsonTypeName(jt), where, t);
    std::string_view s;
    MORV_TRY(string(v, s));
    MORV_TRY_ASSIGN(*static_cast<Time*>(out), ParseRFC3339(s));
    return Ok();
  }
  case wire::Kind::kRaw:
    return raw(v, jt, *static_cast<wire::RawJSON*>(out));
  case wire::Kind::kList:
    if (jt != od::json_type::array) return typeError(jsonTypeName(jt), where, t);
    return list(v, t, out, where);
  case wire::Kind::kRecord:
    if (jt != od::json_type::object) return typeError(jsonTypeName(jt), where, t);
    return record(v, t, out);
  }
  return Ok();
}

Status Decoder::raw(od::value v, od::json_type jt, wire::RawJSON& out) {
  std::string_view text;
  if (jt == od::json_type::array) {
    od::array arr;
    if (auto err = v.get_array().get(arr)) return syntaxError(err);
    if (auto err = arr.raw_json().get(text)) return syntaxError(err);
  } else if (jt == od::json_type::object) {
    od::object obj;
    if (auto err = v.get_object().get(obj)) return syntaxError(err);
    if (auto err = obj.raw_json().get(text)) return syntaxError(err);
  } else {
    text = v.raw_json_token();
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  out.json.assign(text);
  return Ok();
}

Status Decoder::list(od::value v, const wire::TypeInfo& t, void* out, const Target& where) {
  od::array arr;
  if (auto err = v.get_array().get(arr)) return syntaxError(err);
  t.clear(out);
  if (sink_ != nullptr) return stream(arr, t, where);
  for (auto elem : arr) {
    od::value ev;
    if (auto err = elem.get(ev)) return syntaxError(err);
    MORV_TRY(value(ev, *t.elem, t.append(out), where));
  }
  return Ok();
}

Status Decoder::stream(od::array& arr, const wire::TypeInfo& t, const Target& where) {
  // Only the outermost list goes to the sink; lists inside its elements are stored as usual.
  ElementSink* sink = std::exchange(sink_, nullptr);
  for (auto elem : arr) {
    od::value ev;
    if (auto err = elem.get(ev)) return syntaxError(err);
    MORV_TRY(value(ev, *t.elem, sink->Next(), where));
    MORV_TRY(sink->Take());
  }
  return Ok();
}

Status Decoder::record(od::value v, const wire::TypeInfo& t, void* out) {
  od::object obj;
  if (auto err = v.get_object().get(obj)) return syntaxError(err);
  for (auto member : obj) {
    od::field field;
    if (auto err = std::move(member).get(field)) return syntaxError(err);
    std::string_view key;
    if (!plainKey(field, key)) {
      if (auto err = field.unescaped_key().get(key)) return syntaxError(err);
    }
    const wire::FieldInfo* match = nullptr;
    for (size_t i = 0; i < t.fieldCount; ++i) {
      if (t.fields[i].key == key) {
        match = &t.fields[i];
        break;
      }
    }
    if (match == nullptr) {
      for (size_t i = 0; i < t.fieldCount; ++i) {
        if (EqualFold(t.fields[i].key, key)) {
          match = &t.fields[i];
          break;
        }
      }
    }
    if (match == nullptr) continue;  // unknown keys are skipped
    MORV_TRY(value(field.value(), *match->type, match->get(out), Target{t.name, match->key}));
  }
  return Ok();
}

// Decodes the whole text at once: the parser indexes all of it first.
Status decodeWhole(Buffer& body, const wire::TypeInfo& t, void* out, Decoder& d) {
  od::parser parser;
  od::document doc;
  if (auto err = parser.iterate(body.Data(), body.Size(), body.Capacity()).get(doc)) {
    return syntaxError(err);
  }
  od::json_type jt{};
  if (auto err = doc.type().get(jt)) return syntaxError(err);
  const Target top{};
  if (jt == od::json_type::object || jt == od::json_type::array) {
    od::value v;
    if (auto err = doc.get_value().get(v)) return syntaxError(err);
    MORV_TRY(d.value(v, t, out, top));
  } else if (jt == od::json_type::null) {
    bool isNull = false;
    if (doc.is_null().get(isNull) != simdjson::SUCCESS || !isNull) {
      return syntaxError(simdjson::INCORRECT_TYPE);
    }
    if (t.kind == wire::Kind::kOptional) t.disengage(out);
  } else {
    // A scalar document never fits the records the service sends.
    const wire::TypeInfo* target = &t;
    while (target->kind == wire::Kind::kOptional) target = target->elem;
    bool fits = (jt == od::json_type::string &&
                 (target->kind == wire::Kind::kString || target->kind == wire::Kind::kTime)) ||
                (jt == od::json_type::boolean && target->kind == wire::Kind::kBool) ||
                (jt == od::json_type::number && target->kind == wire::Kind::kInt);
    if (!fits) return typeError(jsonTypeName(jt), top, *target);
    return Error("cannot decode a scalar document");
  }
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    return Error("invalid JSON: unexpected text after the top-level value");
  }
  return Ok();
}

}  // namespace

Status DecodeValue(Buffer& body, const wire::TypeInfo& t, void* out) {
  body.SanitizeUTF8();
  body.EnsurePadding();
  Decoder d;
  return decodeWhole(body, t, out, d);
}

Status DecodeEach(Buffer& body, const wire::TypeInfo& listType, void* list, ElementSink& sink) {
  body.SanitizeUTF8();
  body.EnsurePadding();
  Decoder d(&sink);
  return decodeWhole(body, listType, list, d);
}

}  // namespace morv::util::json
