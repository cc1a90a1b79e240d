// The JSON adapter, the only file that sees simdjson. Records are read with its On-Demand API
// and written by our own writer; text of no fixed shape (the agent protocol's messages and tool
// arguments) is read with its DOM API into a Document of our own.
#include "util/json.hpp"

#include <simdjson.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "util/excerpt.hpp"
#include "util/unicode.hpp"

namespace morv::util::json {

namespace od = simdjson::ondemand;
namespace dom = simdjson::dom;

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// Eight bytes at a time: a word with the high bit of each byte that matches set. Only the lowest
// flagged byte is sure to match (a borrow can flag the bytes above a match), which is all that
// firstFlagged needs.
constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;

uint64_t bytesBelow(uint64_t word, unsigned char limit) {  // limit at most 0x80
  return (word - kOnes * limit) & ~word & kHighs;
}

uint64_t bytesEqual(uint64_t word, unsigned char c) { return bytesBelow(word ^ (kOnes * c), 1); }

uint64_t load8(const char* p) {
  uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The offset of the first byte of s at or after `i` that `flags` (called on eight bytes at a
// time; it never picks 'a') or `special` (one byte) picks; s.size() when there is none.
template <class Flags, class Special>
size_t firstFlagged(std::string_view s, size_t i, Flags flags, Special special) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= s.size(); i += 8) {
      const uint64_t found = flags(load8(s.data() + i));
      if (found != 0) return i + static_cast<size_t>(std::countr_zero(found) / 8);
    }
    if (i == s.size()) return i;
    // The last few bytes, after a filler that no caller picks.
    uint64_t word = kOnes * 'a';
    std::memcpy(&word, s.data() + i, s.size() - i);
    const uint64_t found = flags(word);
    return found != 0 ? i + static_cast<size_t>(std::countr_zero(found) / 8) : s.size();
  }
  for (; i < s.size(); ++i) {
    if (special(static_cast<unsigned char>(s[i]))) return i;
  }
  return s.size();
}

// What a quoted string cannot hold as it is: control characters, '"' and '\\', the characters
// escaped for safe embedding, and every byte of a multi-byte rune (looked at one by one).
size_t nextToQuote(std::string_view s, size_t i) {
  return firstFlagged(
      s, i,
      [](uint64_t w) {
        return bytesBelow(w, 0x20) | bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesEqual(w, '<') |
               bytesEqual(w, '>') | bytesEqual(w, '&') | (w & kHighs);
      },
      [](unsigned char b) {
        return b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
      });
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = nextToQuote(s, 0);
  if (i == s.size()) {
    // Nothing to escape, as most strings: quotes and text in one go.
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    *p = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  size_t start = 0;
  for (; i < s.size(); i = nextToQuote(s, i)) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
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
  // A line feed and the indentation of the usual depths, appended at once.
  static constexpr std::string_view kIndented =
      "\n                                                                ";
  const size_t blanks = nonEmpty_.size() * 2;
  if (blanks < kIndented.size()) {
    out_.append(kIndented.substr(0, 1 + blanks));
    return;
  }
  out_.push_back('\n');
  out_.append(blanks, ' ');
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
  if (nonEmpty_.back() != 0) out_.push_back(',');
  nonEmpty_.back() = 1;
  if (indent_) newline();
}

void Writer::open(char c) {
  beforeValue();
  out_.push_back(c);
  nonEmpty_.push_back(0);
}

void Writer::close(char c) {
  const bool had = nonEmpty_.back() != 0;
  nonEmpty_.pop_back();
  if (had && indent_) newline();
  out_.push_back(c);
}

void Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_.append(": ", indent_ ? 2 : 1);
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
}

void Writer::Int(int64_t v) {
  beforeValue();
  const fmt::format_int text(v);
  out_.append(text.data(), text.size());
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
  case wire::Kind::kRaw:
    return static_cast<const wire::RawJSON*>(v)->json.empty();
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
  case wire::Kind::kTime: {
    char text[kMaxRFC3339];
    w.String(std::string_view(text, PutRFC3339(text, *static_cast<const Time*>(v))));
    return;
  }
  case wire::Kind::kRaw: {
    const std::string& json = static_cast<const wire::RawJSON*>(v)->json;
    if (json.empty()) {
      w.Null();
    } else {
      w.Raw(json);
    }
    return;
  }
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

// The text of a string value that holds no escape, read where it lies: the parser would copy it
// unchanged. False for a string with an escape, which the parser has to decode.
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
  // A decoder that hands the elements of the outermost list to `sink` instead of storing them;
  // the first `skip` elements are decoded but not handed on (the sink has them already).
  Decoder(ElementSink* sink, size_t skip) : sink_(sink), skip_(skip) {}

  Status value(od::value v, const wire::TypeInfo& t, void* out, const Target& where);

private:
  Status string(od::value& v, std::string_view& out);
  Status record(od::value v, const wire::TypeInfo& t, void* out);
  Status raw(od::value v, od::json_type jt, wire::RawJSON& out);
  Status list(od::value v, const wire::TypeInfo& t, void* out, const Target& where);
  Status stream(od::array& arr, const wire::TypeInfo& t, const Target& where);

  ElementSink* sink_ = nullptr;
  size_t skip_ = 0;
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
  size_t index = 0;
  for (auto elem : arr) {
    od::value ev;
    if (auto err = elem.get(ev)) return syntaxError(err);
    MORV_TRY(value(ev, *t.elem, sink->Next(), where));
    if (index++ >= skip_) MORV_TRY(sink->Take());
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

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// Elements nested deeper go the way of the whole text, which applies the parser's own limit.
constexpr size_t kMaxElementDepth = 64;

// The end of the object that starts at `start`, found by counting brackets outside strings; npos
// when the text ends first or nests too deep. The parser checks the element afterwards.
size_t objectEnd(std::string_view s, size_t start) {
  size_t depth = 0;
  size_t i = start;
  while (i < s.size()) {
    switch (s[i++]) {
    case '"':
      // The string ends at the first quote after an even run of backslashes.
      for (;;) {
        const void* quote = std::memchr(s.data() + i, '"', s.size() - i);
        if (quote == nullptr) return std::string_view::npos;
        const auto at = static_cast<size_t>(static_cast<const char*>(quote) - s.data());
        size_t slashes = 0;
        while (at - slashes > i && s[at - slashes - 1] == '\\') ++slashes;
        i = at + 1;
        if (slashes % 2 == 0) break;
      }
      break;
    case '{':
    case '[':
      if (++depth > kMaxElementDepth) return std::string_view::npos;
      break;
    case '}':
    case ']':
      if (--depth == 0) return i;
      break;
    default:
      break;
    }
  }
  return std::string_view::npos;
}

// Plain records, read without the parser: most lists the service sends are objects whose member
// names hold no escape and whose values are strings without escapes or control characters,
// integers, booleans and null. Such an element is read here directly, which the parser would
// only do after indexing it; anything else makes these readers give up (kNone), and the element
// is read again from its start by the parser, which decodes it or finds the exact error.
constexpr size_t kNone = std::string_view::npos;

// The string that starts with the quote at s[i], when it holds no escape and no control
// character: its text goes to `out` and the offset after its closing quote is returned.
size_t plainStringAt(std::string_view s, size_t i, std::string_view& out) {
  const size_t j = firstFlagged(
      s, i + 1,
      [](uint64_t w) { return bytesBelow(w, 0x20) | bytesEqual(w, '"') | bytesEqual(w, '\\'); },
      [](unsigned char b) { return b < 0x20 || b == '"' || b == '\\'; });
  if (j == s.size() || s[j] != '"') return kNone;
  out = s.substr(i + 1, j - i - 1);
  return j + 1;
}

// An integer of at most 18 digits (so that it fits) written as JSON writes one, starting at s[i];
// not "-0". What follows it is the caller's to check: a fraction or an exponent is not a
// separator.
size_t plainIntAt(std::string_view s, size_t i, int64_t& out) {
  constexpr size_t kMaxDigits = 18;
  const bool negative = i < s.size() && s[i] == '-';
  const size_t start = negative ? i + 1 : i;
  size_t j = start;
  int64_t v = 0;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
    if (j - start == kMaxDigits) return kNone;
    v = v * 10 + (s[j] - '0');
    ++j;
  }
  if (j == start || (s[start] == '0' && (j - start > 1 || negative))) return kNone;
  out = negative ? -v : v;
  return j;
}

bool literalAt(std::string_view s, size_t i, std::string_view word) {
  return s.substr(i, word.size()) == word;
}

// A scalar value of an unknown member, skipped; the offset after it.
size_t skipPlainValue(std::string_view s, size_t i) {
  if (i >= s.size()) return kNone;
  switch (s[i]) {
  case '"': {
    std::string_view text;
    return plainStringAt(s, i, text);
  }
  case 't':
    return literalAt(s, i, "true") ? i + 4 : kNone;
  case 'f':
    return literalAt(s, i, "false") ? i + 5 : kNone;
  case 'n':
    return literalAt(s, i, "null") ? i + 4 : kNone;
  default: {
    int64_t n = 0;
    return plainIntAt(s, i, n);
  }
  }
}

// A value stored as Decoder::value stores it, for the kinds a plain record holds; the offset
// after it.
size_t plainValueAt(std::string_view s, size_t i, const wire::TypeInfo& type, void* out) {
  if (i >= s.size()) return kNone;
  if (s[i] == 'n') {
    if (!literalAt(s, i, "null")) return kNone;
    if (type.kind == wire::Kind::kOptional) type.disengage(out);
    return i + 4;
  }
  const wire::TypeInfo* t = &type;
  if (t->kind == wire::Kind::kOptional) {
    out = t->engage(out);
    t = t->elem;
  }
  switch (t->kind) {
  case wire::Kind::kString: {
    std::string_view text;
    const size_t end = s[i] == '"' ? plainStringAt(s, i, text) : kNone;
    if (end != kNone) static_cast<std::string*>(out)->assign(text);
    return end;
  }
  case wire::Kind::kInt:
    if (s[i] != '-' && (s[i] < '0' || s[i] > '9')) return kNone;
    return plainIntAt(s, i, *static_cast<int64_t*>(out));
  case wire::Kind::kBool:
    if (literalAt(s, i, "true")) {
      *static_cast<bool*>(out) = true;
      return i + 4;
    }
    if (literalAt(s, i, "false")) {
      *static_cast<bool*>(out) = false;
      return i + 5;
    }
    return kNone;
  case wire::Kind::kTime: {
    std::string_view text;
    const size_t end = s[i] == '"' ? plainStringAt(s, i, text) : kNone;
    if (end == kNone) return kNone;
    Result<Time> time = ParseRFC3339(text);
    if (!time) return kNone;
    *static_cast<Time*>(out) = *time;
    return end;
  }
  default:
    return kNone;
  }
}

// The plain record that starts with the brace at s[i], decoded into `out` (a record of type `t`)
// as Decoder::record decodes it; the offset after its closing brace.
size_t plainRecordAt(std::string_view s, size_t i, const wire::TypeInfo& t, void* out) {
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return i + 1;
  for (;;) {
    std::string_view key;
    if (i >= s.size() || s[i] != '"' || (i = plainStringAt(s, i, key)) == kNone) return kNone;
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return kNone;
    i = skipSpace(s, i + 1);
    const wire::FieldInfo* match = nullptr;
    for (size_t f = 0; f < t.fieldCount && match == nullptr; ++f) {
      if (t.fields[f].key == key) match = &t.fields[f];
    }
    for (size_t f = 0; f < t.fieldCount && match == nullptr; ++f) {
      if (EqualFold(t.fields[f].key, key)) match = &t.fields[f];
    }
    i = match != nullptr ? plainValueAt(s, i, *match->type, match->get(out)) : skipPlainValue(s, i);
    if (i == kNone) return kNone;
    i = skipSpace(s, i);
    if (i >= s.size()) return kNone;
    if (s[i] == '}') return i + 1;
    if (s[i] != ',') return kNone;
    i = skipSpace(s, i + 1);
  }
}

// Outcome of reading a top-level array of objects element by element.
enum class Quick { kDone, kUnsure, kFailed };

// Reads "[ {..}, {..}, ... ]" one element at a time, each read directly when it is a plain record
// and parsed on its own otherwise, so that the index never covers more than one element. Anything
// this does not expect (another shape, an element the parser or the decoder refuses, text after the
// array) is kUnsure: the whole text is then decoded the usual way, which finds the same elements
// and the exact error. `taken` counts the elements handed to the sink; kFailed means the sink
// itself failed, with `failure` its error.
Quick decodeElements(const Buffer& body, const wire::TypeInfo& elemType, ElementSink& sink,
                     size_t& taken, Status& failure) {
  const std::string_view text = body.View();
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '[') return Quick::kUnsure;
  i = skipSpace(text, i + 1);
  if (i < text.size() && text[i] == ']')
    return skipSpace(text, i + 1) == text.size() ? Quick::kDone : Quick::kUnsure;
  od::parser parser;
  Decoder d;
  const Target top{};
  for (;;) {
    if (i >= text.size() || text[i] != '{') return Quick::kUnsure;
    size_t end = plainRecordAt(text, i, elemType, sink.Next());
    if (end == kNone) {
      end = objectEnd(text, i);
      if (end == std::string_view::npos) return Quick::kUnsure;
      od::document doc;
      if (parser.iterate(body.Data() + i, end - i, body.Capacity() - i).get(doc) !=
          simdjson::SUCCESS) {
        return Quick::kUnsure;
      }
      od::value v;
      if (doc.get_value().get(v) != simdjson::SUCCESS) return Quick::kUnsure;
      if (!d.value(v, elemType, sink.Next(), top)) return Quick::kUnsure;
      const char* rest = nullptr;
      if (doc.current_location().get(rest) == simdjson::SUCCESS) return Quick::kUnsure;
    }
    if (auto st = sink.Take(); !st) {
      failure = std::move(st);
      return Quick::kFailed;
    }
    ++taken;
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') {
      i = skipSpace(text, i + 1);
      continue;
    }
    if (i < text.size() && text[i] == ']') {
      return skipSpace(text, i + 1) == text.size() ? Quick::kDone : Quick::kUnsure;
    }
    return Quick::kUnsure;
  }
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
  const wire::TypeInfo* shape = &listType;
  void* vec = list;
  if (shape->kind == wire::Kind::kOptional) {
    shape = shape->elem;
  }
  size_t taken = 0;
  if (shape->kind == wire::Kind::kList && shape->elem->kind == wire::Kind::kRecord) {
    Status failure = Ok();
    switch (decodeElements(body, *shape->elem, sink, taken, failure)) {
    case Quick::kDone:
      if (listType.kind == wire::Kind::kOptional) vec = listType.engage(list);
      shape->clear(vec);
      return Ok();
    case Quick::kFailed:
      return failure;
    case Quick::kUnsure:
      break;
    }
  }
  Decoder d(&sink, taken);
  return decodeWhole(body, listType, list, d);
}

// ---------------------------------------------------------------------------------------------
// Documents

std::string_view TypeName(Type t) {
  switch (t) {
  case Type::kNull:
    return "null";
  case Type::kBoolean:
    return "boolean";
  case Type::kNumber:
    return "number";
  case Type::kString:
    return "string";
  case Type::kArray:
    return "array";
  case Type::kObject:
    return "object";
  }
  return "value";
}

namespace detail {

// The nodes of a document lie in the order they were written, each followed by its subtree, so
// that a container's members start right after it and the next sibling `size` nodes later.
struct Node {
  Type type = Type::kNull;
  NumberForm form = NumberForm::kOther;
  bool flag = false;   // a boolean's value
  uint32_t size = 1;   // nodes in the subtree, this one included
  uint32_t keyAt = 0;  // the member name, for a value inside an object
  uint32_t keyLen = 0;
  uint32_t textAt = 0;  // a string's text, or a number as compact JSON writes it
  uint32_t textLen = 0;
  int64_t number = 0;  // a number of form kInt64
};

class DocumentBuilder {
public:
  explicit DocumentBuilder(Document& doc) : doc_(doc) {}

  // Copies the parser's tree; the input is under 4 GiB (the parser refuses more), so every
  // offset and count fits 32 bits.
  void add(const dom::element& e, std::string_view key) {
    const size_t index = doc_.nodes_.size();
    doc_.nodes_.emplace_back();
    Node n;
    if (!key.empty()) put(key, n.keyAt, n.keyLen);
    switch (e.type()) {
    case dom::element_type::ARRAY: {
      n.type = Type::kArray;
      const dom::array arr = e.get_array().value_unsafe();
      for (dom::element item : arr) add(item, {});
      break;
    }
    case dom::element_type::OBJECT: {
      n.type = Type::kObject;
      const dom::object obj = e.get_object().value_unsafe();
      for (dom::key_value_pair member : obj) add(member.value, member.key);
      break;
    }
    case dom::element_type::INT64:
      n.type = Type::kNumber;
      n.form = NumberForm::kInt64;
      n.number = e.get_int64().value_unsafe();
      put(fmt::format_int(n.number).c_str(), n.textAt, n.textLen);
      break;
    case dom::element_type::UINT64:
      n.type = Type::kNumber;
      n.form = NumberForm::kUint64;
      put(fmt::format_int(e.get_uint64().value_unsafe()).c_str(), n.textAt, n.textLen);
      break;
    case dom::element_type::DOUBLE:
      n.type = Type::kNumber;
      put(simdjson::minify(e), n.textAt, n.textLen);
      break;
    case dom::element_type::STRING:
      n.type = Type::kString;
      put(e.get_string().value_unsafe(), n.textAt, n.textLen);
      break;
    case dom::element_type::BOOL:
      n.type = Type::kBoolean;
      n.flag = e.get_bool().value_unsafe();
      break;
    case dom::element_type::NULL_VALUE:
      break;
    }
    n.size = static_cast<uint32_t>(doc_.nodes_.size() - index);
    doc_.nodes_[index] = n;
  }

private:
  void put(std::string_view s, uint32_t& at, uint32_t& len) {
    at = static_cast<uint32_t>(doc_.text_.size());
    len = static_cast<uint32_t>(s.size());
    doc_.text_.insert(doc_.text_.end(), s.begin(), s.end());
  }

  Document& doc_;
};

}  // namespace detail

namespace {

// A parser keeps its buffers between documents; each thread has its own.
dom::parser& threadParser() {
  thread_local dom::parser parser;
  return parser;
}

Result<Document> build(Document doc, const char* data, size_t size, bool padded) {
  dom::element root;
  if (auto err = threadParser().parse(data, size, !padded).get(root)) {
    return Error(simdjson::error_message(err));
  }
  detail::DocumentBuilder(doc).add(root, {});
  return doc;
}

// Compact JSON as the parser's own minifier writes it, so that text read and written back stays
// byte for byte what it was before.
void appendMinified(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
    case '"':
      out += "\\\"";
      continue;
    case '\\':
      out += "\\\\";
      continue;
    case '\b':
      out += "\\b";
      continue;
    case '\t':
      out += "\\t";
      continue;
    case '\n':
      out += "\\n";
      continue;
    case '\f':
      out += "\\f";
      continue;
    case '\r':
      out += "\\r";
      continue;
    default:
      break;
    }
    if (b < 0x20) {
      out += "\\u00";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

Document::Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::Parse(std::string_view text) {
  return build(Document(), text.data(), text.size(), false);
}

Result<Document> Document::Parse(const Buffer& text) {
  const bool padded = text.Capacity() >= text.Size() + simdjson::SIMDJSON_PADDING;
  return build(Document(), text.Data(), text.Size(), padded);
}

Value Document::Root() const { return Value(nodes_.data(), text_.data()); }

Type Value::Kind() const { return node_->type; }

NumberForm Value::Form() const { return node_->form; }

bool Value::Bool() const { return node_->flag; }

int64_t Value::Int() const { return node_->number; }

std::string_view Value::String() const {
  if (node_->type != Type::kString) return {};
  return {text_ + node_->textAt, node_->textLen};
}

std::string_view Value::Key() const { return {text_ + node_->keyAt, node_->keyLen}; }

ValueIterator Value::begin() const {
  if (node_->type != Type::kArray && node_->type != Type::kObject) return end();
  return {node_ + 1, text_};
}

ValueIterator Value::end() const { return {node_ + node_->size, text_}; }

ValueIterator& ValueIterator::operator++() {
  node_ += node_->size;
  return *this;
}

std::optional<Value> Value::Find(std::string_view key) const {
  if (node_->type != Type::kObject) return std::nullopt;
  for (Value v : *this) {
    if (v.Key() == key) return v;
  }
  return std::nullopt;
}

std::string Value::Json() const {
  std::string out;
  AppendJson(out);
  return out;
}

void Value::AppendJson(std::string& out) const {
  switch (node_->type) {
  case Type::kNull:
    out += "null";
    return;
  case Type::kBoolean:
    out += node_->flag ? "true" : "false";
    return;
  case Type::kNumber:
    out.append(text_ + node_->textAt, node_->textLen);
    return;
  case Type::kString:
    appendMinified(out, String());
    return;
  case Type::kArray:
  case Type::kObject: {
    const bool object = node_->type == Type::kObject;
    out.push_back(object ? '{' : '[');
    bool first = true;
    for (Value v : *this) {
      if (!first) out.push_back(',');
      first = false;
      if (object) {
        appendMinified(out, v.Key());
        out.push_back(':');
      }
      v.AppendJson(out);
    }
    out.push_back(object ? '}' : ']');
    return;
  }
  }
}

}  // namespace morv::util::json
