// The record reader: JSON into records (wire::TypeInfo) with the parser's On-Demand API, which
// reads each value once, in order, without building a tree of the whole text.
#include "util/json_reader.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "util/excerpt.hpp"
#include "util/json_simdjson.hpp"
#include "util/unicode.hpp"
#include "util/wire_walk.hpp"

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

// "Plan.VCPU of type integer" for a value in a field (the nearest record's name and the declared
// key), else the type's name alone.
std::string describeTarget(const wire::Step& at, const wire::TypeInfo& t) {
  const wire::Step* field = wire::FieldOf(at);
  if (field == nullptr) return std::string(t.name);
  return fmt::format("{}.{} of type {}", field->type->name, field->key, t.name);
}

Error typeError(std::string_view what, const wire::Step& at, const wire::TypeInfo& t) {
  return Errorf("cannot decode {} into {}", what, describeTarget(at, t));
}

std::string_view trimmedToken(std::string_view raw) {
  while (!raw.empty() &&
         (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t')) {
    raw.remove_suffix(1);
  }
  return raw;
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

// The service's answers, read leniently: null leaves a field as it was.
class AnswerSource {
public:
  using Node = od::value;
  using KeyRef = std::string_view;

  static Result<wire::Shape> shape(od::value& v) {
    od::json_type jt{};
    if (auto err = v.type().get(jt)) return syntaxError(err);
    switch (jt) {
    case od::json_type::null: {
      bool isNull = false;
      if (auto err = v.is_null().get(isNull)) return syntaxError(err);
      if (!isNull) return syntaxError(simdjson::INCORRECT_TYPE);
      return wire::Shape::kNull;
    }
    case od::json_type::array:
      return wire::Shape::kList;
    case od::json_type::object:
      return wire::Shape::kObject;
    case od::json_type::number:
    case od::json_type::string:
    case od::json_type::boolean:
      break;
    }
    return wire::Shape::kScalar;
  }

  static Status null(od::value&, const wire::TypeInfo&, void*, const wire::Step&, bool) {
    return Ok();
  }

  static Status scalar(od::value& v, const wire::TypeInfo& t, void* out, const wire::Step& at,
                       bool) {
    od::json_type jt{};
    if (auto err = v.type().get(jt)) return syntaxError(err);
    switch (t.kind) {
    case wire::Kind::kString: {
      if (jt != od::json_type::string) return typeError(jsonTypeName(jt), at, t);
      std::string_view s;
      MORV_TRY(string(v, s));
      static_cast<std::string*>(out)->assign(s);
      return Ok();
    }
    case wire::Kind::kInt: {
      if (jt != od::json_type::number) return typeError(jsonTypeName(jt), at, t);
      od::number_type nt{};
      if (auto err = v.get_number_type().get(nt)) return syntaxError(err);
      if (nt != od::number_type::signed_integer) {
        return typeError(fmt::format("number {}", Excerpt(trimmedToken(v.raw_json_token()))), at,
                         t);
      }
      if (auto err = v.get_int64().get(*static_cast<int64_t*>(out))) return syntaxError(err);
      return Ok();
    }
    case wire::Kind::kBool:
      if (jt != od::json_type::boolean) return typeError(jsonTypeName(jt), at, t);
      if (auto err = v.get_bool().get(*static_cast<bool*>(out))) return syntaxError(err);
      return Ok();
    case wire::Kind::kTime: {
      if (jt != od::json_type::string) return typeError(jsonTypeName(jt), at, t);
      std::string_view s;
      MORV_TRY(string(v, s));
      MORV_TRY_ASSIGN(*static_cast<Time*>(out), ParseRFC3339(s));
      return Ok();
    }
    case wire::Kind::kRaw:
      return raw(v, jt, *static_cast<wire::RawJSON*>(out));
    default:
      return Ok();
    }
  }

  static Error mismatch(od::value& v, wire::Shape, const wire::TypeInfo& t, const wire::Step& at,
                        bool) {
    od::json_type jt{};
    if (auto err = v.type().get(jt)) return syntaxError(err);
    return typeError(jsonTypeName(jt), at, t);
  }

  template <class F>
  static Status elements(od::value& v, F&& each) {
    od::array arr;
    if (auto err = v.get_array().get(arr)) return syntaxError(err);
    size_t i = 0;
    for (auto elem : arr) {
      od::value ev;
      if (auto err = elem.get(ev)) return syntaxError(err);
      MORV_TRY(each(ev, i++));
    }
    return Ok();
  }

  template <class F>
  static Status members(od::value& v, const wire::Step&, F&& each) {
    od::object obj;
    if (auto err = v.get_object().get(obj)) return syntaxError(err);
    for (auto member : obj) {
      od::field field;
      if (auto err = std::move(member).get(field)) return syntaxError(err);
      std::string_view key;
      if (!plainKey(field, key)) {
        if (auto err = field.unescaped_key().get(key)) return syntaxError(err);
      }
      MORV_TRY(each(key, key, field.value()));
    }
    return Ok();
  }

  template <class F>
  static Status entries(od::value& v, const wire::Step& at, const wire::TypeInfo&, F&& each) {
    return members(v, at, [&each](std::string_view, std::string_view key, od::value value) {
      return each(key, value);
    });
  }

  // The rules this source is walked with refuse nothing.
  static Error unknownKey(std::string_view, std::string_view, const wire::Step&) {
    return Error("unexpected key");
  }
  static Error repeatedKey(std::string_view, std::string_view, std::string_view,
                           const wire::Step&) {
    return Error("repeated key");
  }
  static Error missingField(const wire::Step&) { return Error("missing key"); }

private:
  static Status string(od::value& v, std::string_view& out) {
    if (plainString(v, out)) {
      od::raw_json_string consumed;
      if (auto err = v.get_raw_json_string().get(consumed)) return syntaxError(err);
      return Ok();
    }
    if (auto err = v.get_string().get(out)) return syntaxError(err);
    return Ok();
  }

  static Status raw(od::value& v, od::json_type jt, wire::RawJSON& out) {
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
    out.json.assign(trimmedToken(text));
    return Ok();
  }
};

// Keys exactly, then without regard to case; unknown keys skipped.
constexpr wire::Rules kAnswerRules{.foldCase = true};

// Decodes the whole text in one pass (the parser indexes all of it first); with a sink, the
// first list reached goes to it element by element.
Status decodeWhole(Buffer& body, const wire::TypeInfo& t, void* out, ElementSink* sink) {
  od::parser parser;
  od::document doc;
  if (auto err = parser.iterate(body.Data(), body.Size(), body.Capacity()).get(doc)) {
    return syntaxError(err);
  }
  od::json_type jt{};
  if (auto err = doc.type().get(jt)) return syntaxError(err);
  const wire::Step top;
  if (jt == od::json_type::object || jt == od::json_type::array) {
    od::value v;
    if (auto err = doc.get_value().get(v)) return syntaxError(err);
    AnswerSource source;
    MORV_TRY(wire::Walker<AnswerSource>(source, kAnswerRules, sink).Value(v, t, out, top));
  } else if (jt == od::json_type::null) {
    // The whole text is one null, JSON blanks around it allowed: the parser's own test of a
    // null document refuses those.
    std::string_view text = body.View();
    const std::string_view blanks = " \t\r\n";
    text.remove_prefix(std::min(text.find_first_not_of(blanks), text.size()));
    text = trimmedToken(text);
    if (text != "null") return syntaxError(simdjson::INCORRECT_TYPE);
    if (t.kind == wire::Kind::kOptional) t.disengage(out);
    return Ok();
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
  return decodeWhole(body, t, out, nullptr);
}

Status DecodeEach(Buffer& body, const wire::TypeInfo& listType, void* list, ElementSink& sink) {
  body.SanitizeUTF8();
  body.EnsurePadding();
  return decodeWhole(body, listType, list, &sink);
}

}  // namespace morv::util::json
