// The JSON adapter of the records: simdjson (On-Demand) reads, our own writer writes. The agent
// server's message reader (mcpserver/message.cpp) is the only other file that sees simdjson.
#include "util/json.hpp"

#include <simdjson.h>

#include <fmt/format.h>

#include "util/excerpt.hpp"
#include "util/unicode.hpp"

namespace morv::util::json {

namespace od = simdjson::ondemand;

// ---------------------------------------------------------------------------------------------
// Writer

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    const DecodedRune r = DecodeRune(s, i);
    if (r.rune == 0xFFFD && r.width == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      i += r.width;
      start = i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s, start, i - start);
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(nonEmpty_.size() * 2, ' ');
}

void Writer::beforeValue() {
  if (sink_ != nullptr && out_.size() >= chunk_) {
    sink_(out_, sinkArg_);
    out_.clear();
  }
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (nonEmpty_.empty()) return;
  if (nonEmpty_.back()) out_.push_back(',');
  nonEmpty_.back() = true;
  if (indent_) newline();
}

void Writer::open(char c) {
  beforeValue();
  out_.push_back(c);
  nonEmpty_.push_back(false);
}

void Writer::close(char c) {
  const bool had = nonEmpty_.back();
  nonEmpty_.pop_back();
  if (had && indent_) newline();
  out_.push_back(c);
}

void Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
}

void Writer::Int(int64_t v) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
}

// ---------------------------------------------------------------------------------------------
// Encoding

namespace {

bool isEmpty(const wire::TypeInfo& t, const void* v) {
  switch (t.kind) {
  case wire::Kind::kString:
    return static_cast<const std::string*>(v)->empty();
  case wire::Kind::kInt:
    return *static_cast<const int64_t*>(v) == 0;
  case wire::Kind::kBool:
    return !*static_cast<const bool*>(v);
  case wire::Kind::kTime:
    return false;
  case wire::Kind::kOptional:
    if (!t.engaged(v)) return true;
    // An absent list and an empty one are both empty; a present scalar is not.
    return t.elem->kind == wire::Kind::kList && t.elem->size(t.value(v)) == 0;
  case wire::Kind::kList:
    return t.size(v) == 0;
  case wire::Kind::kRecord:
    return false;
  }
  return false;
}

}  // namespace

void EncodeValue(Writer& w, const wire::TypeInfo& t, const void* v) {
  switch (t.kind) {
  case wire::Kind::kString:
    w.String(*static_cast<const std::string*>(v));
    return;
  case wire::Kind::kInt:
    w.Int(*static_cast<const int64_t*>(v));
    return;
  case wire::Kind::kBool:
    w.Bool(*static_cast<const bool*>(v));
    return;
  case wire::Kind::kTime:
    w.String(FormatRFC3339(*static_cast<const Time*>(v)));
    return;
  case wire::Kind::kOptional:
    if (t.engaged(v)) {
      EncodeValue(w, *t.elem, t.value(v));
    } else {
      w.Null();
    }
    return;
  case wire::Kind::kList: {
    w.BeginArray();
    const size_t n = t.size(v);
    for (size_t i = 0; i < n; ++i) EncodeValue(w, *t.elem, t.at(v, i));
    w.EndArray();
    return;
  }
  case wire::Kind::kRecord: {
    w.BeginObject();
    for (size_t i = 0; i < t.fieldCount; ++i) {
      const wire::FieldInfo& f = t.fields[i];
      const void* member = f.cget(v);
      if ((f.flags & wire::kOmitEmpty) != 0 && isEmpty(*f.type, member)) continue;
      w.Key(f.key);
      EncodeValue(w, *f.type, member);
    }
    w.EndObject();
    return;
  }
  }
}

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
  return Error(std::string("invalid JSON: ") + simdjson::error_message(code));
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

class Decoder {
public:
  Status value(od::value v, const wire::TypeInfo& t, void* out, const Target& where);

private:
  Status record(od::value v, const wire::TypeInfo& t, void* out);
  Status list(od::value v, const wire::TypeInfo& t, void* out, const Target& where);
};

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
    if (auto err = v.get_string().get(s)) return syntaxError(err);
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
    if (auto err = v.get_string().get(s)) return syntaxError(err);
    MORV_TRY_ASSIGN(*static_cast<Time*>(out), ParseRFC3339(s));
    return Ok();
  }
  case wire::Kind::kList:
    if (jt != od::json_type::array) return typeError(jsonTypeName(jt), where, t);
    return list(v, t, out, where);
  case wire::Kind::kRecord:
    if (jt != od::json_type::object) return typeError(jsonTypeName(jt), where, t);
    return record(v, t, out);
  }
  return Ok();
}

Status Decoder::list(od::value v, const wire::TypeInfo& t, void* out, const Target& where) {
  od::array arr;
  if (auto err = v.get_array().get(arr)) return syntaxError(err);
  t.clear(out);
  for (auto elem : arr) {
    od::value ev;
    if (auto err = elem.get(ev)) return syntaxError(err);
    MORV_TRY(value(ev, *t.elem, t.append(out), where));
  }
  return Ok();
}

Status Decoder::record(od::value v, const wire::TypeInfo& t, void* out) {
  od::object obj;
  if (auto err = v.get_object().get(obj)) return syntaxError(err);
  for (auto member : obj) {
    std::string_view key;
    if (auto err = member.unescaped_key().get(key)) return syntaxError(err);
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
    od::value fv;
    if (auto err = member.value().get(fv)) return syntaxError(err);
    MORV_TRY(value(fv, *match->type, match->get(out), Target{t.name, match->key}));
  }
  return Ok();
}

}  // namespace

Status DecodeValue(Buffer& body, const wire::TypeInfo& t, void* out) {
  body.SanitizeUTF8();
  body.EnsurePadding();
  od::parser parser;
  od::document doc;
  if (auto err = parser.iterate(body.Data(), body.Size(), body.Capacity()).get(doc)) {
    return syntaxError(err);
  }
  od::json_type jt{};
  if (auto err = doc.type().get(jt)) return syntaxError(err);
  Decoder d;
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

}  // namespace morv::util::json
