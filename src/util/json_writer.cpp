// The JSON writer: our own escaping and layout, and records encoded from their declarations.
#include "util/json_writer.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "util/time.hpp"
#include "util/unicode.hpp"

namespace morv::util::json {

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

// The runes that Escapes::kVisible adds: controls and marks that change what a terminal shows,
// or where a line ends for some readers, without showing themselves.
bool hiddenRune(char32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) || r == 0xFEFF;
}

void appendUnicodeEscape(std::string& out, char32_t r) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, Escapes escapes) {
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
    if (r.rune == 0x2028 || r.rune == 0x2029 ||
        (escapes == Escapes::kVisible && hiddenRune(r.rune))) {
      out.append(s, start, i - start);
      appendUnicodeEscape(out, r.rune);
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

std::string EscapeVisible(std::string_view json) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i < json.size();) {
    if (static_cast<unsigned char>(json[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(json, i);
    if (!r.Undecodable() && (r.rune == 0x2028 || r.rune == 0x2029 || hiddenRune(r.rune))) {
      if (out.empty()) out.reserve(json.size() + 16);
      out.append(json, start, i - start);
      appendUnicodeEscape(out, r.rune);
      start = i + r.width;
    }
    i += r.width;
  }
  if (start == 0) return std::string(json);
  out.append(json, start, json.size() - start);
  return out;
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
  AppendQuoted(out_, key, escapes_);
  out_.append(": ", indent_ ? 2 : 1);
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s, escapes_);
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
  case wire::Kind::kMap: {
    bool any = false;
    t.forEach(
        v, [](std::string_view, const void*, void* arg) { *static_cast<bool*>(arg) = true; }, &any);
    return !any;
  }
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
  case wire::Kind::kMap: {
    struct Entries {
      Writer& w;
      const wire::TypeInfo& elem;
    } entries{w, *t.elem};
    w.BeginObject();
    t.forEach(
        v,
        [](std::string_view key, const void* value, void* arg) {
          auto* e = static_cast<Entries*>(arg);
          e->w.Key(key);
          EncodeValue(e->w, e->elem, value);
        },
        &entries);
    w.EndObject();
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

}  // namespace morv::util::json
