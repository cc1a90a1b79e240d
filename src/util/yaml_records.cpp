/*
 * Decodes a parsed YAML document into a caller's record by plugging the node graph into the record
 * walker. DecodeRecord makes one TreeSource per call and starts the walk at the document's root.
 * The walker refers to nodes by index, and TreeSource answers with a node's shape, its scalar
 * value or its children, which it hands back through callbacks. Failures travel back as Status or
 * Result values. A strict reading also keeps two running totals, nodes visited and string bytes
 * read, which bound the work that shared nodes can cause.
 */
#include "util/yaml_records.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/excerpt.hpp"
#include "util/quote.hpp"
#include "util/wire_walk.hpp"

namespace morv::util::yaml {
namespace {

// Aliases let a short file stand for a huge one. A strict reading may visit every node of the
// text once for free; visits through aliases beyond these allowances fail the file.
constexpr size_t kAliasNodeAllowance = 1'000'000;
// Added to the text's own size: a strict reading of a 1,000-byte text may take in 16,777,216 +
// 1,000 bytes of string scalars.
constexpr size_t kAliasByteAllowance = size_t{16} << 20;

std::string_view kindWord(NodeKind k) {
  switch (k) {
  case NodeKind::kNull:
    return "null";
  case NodeKind::kScalar:
    return "a scalar";
  case NodeKind::kSequence:
    return "a sequence";
  case NodeKind::kMapping:
    return "a mapping";
  }
  return "?";
}

// The length check makes this an exact match: prefix and suffix must cover the whole tag, with no
// gap or overlap, and no string is built to compare.
bool hasTag(const Node& n, std::string_view type) {
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  return n.tag.size() == kCore.size() + type.size() && n.tag.starts_with(kCore) &&
         n.tag.ends_with(type);
}

// YAML 1.2 core integers: decimal with an optional sign, 0o octal, 0x hexadecimal.
enum class IntParse { kOk, kNotInt, kRange };
// Writes `out` only when it returns kOk. "0x1F" gives 31 and "0o17" gives 15, but "017" gives 17:
// a leading zero alone does not change the base.
IntParse parseInt(std::string_view s, int64_t& out) {
  int base = 10;
  bool negative = false;
  // Prefix and sign exclude each other: "-0x10" loses its sign in the other branch and then fails
  // on the 'x'.
  if (s.starts_with("0o") || s.starts_with("0x")) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntParse::kNotInt;
  // Every character is checked first, so from_chars below consumes the whole text and can fail
  // only by overflow; that is why `end` is ignored.
  for (char c : s) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : (c >= '0' && c < static_cast<char>('0' + std::min(base, 10)));
    if (!ok) return IntParse::kNotInt;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  (void)end;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Negative numbers reach one further than positive ones: 9223372036854775808 is out of range,
  // while -9223372036854775808 is the smallest int64_t.
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return IntParse::kRange;
  }
  if (negative) {
    // The smallest value is set directly, because its magnitude does not fit an int64_t and could
    // not be negated as one.
    out = magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                : -static_cast<int64_t>(magnitude);
  } else {
    out = static_cast<int64_t>(magnitude);
  }
  return IntParse::kOk;
}

class TreeSource {
public:
  using Node = size_t;    // a node's index in the document
  using KeyRef = size_t;  // the key node's index

  // Keeps a reference to `doc`, which must outlive the source. A document of 50 nodes allows
  // 1,000,050 visits.
  TreeSource(const Document& doc, size_t textBytes, Reading reading)
      : doc_(doc), strict_(reading == Reading::kStrict),
        maxVisits_(doc.nodes.size() + kAliasNodeAllowance),
        maxBytes_(textBytes + kAliasByteAllowance) {}

  // Charges a visit on each call, so a node reached again through an alias counts again.
  Result<wire::Shape> shape(size_t index) {
    MORV_TRY_ASSIGN(const yaml::Node* n, visit(index));
    switch (n->kind) {
    case NodeKind::kNull:
      return wire::Shape::kNull;
    case NodeKind::kScalar:
      return wire::Shape::kScalar;
    case NodeKind::kSequence:
      return wire::Shape::kList;
    case NodeKind::kMapping:
      return wire::Shape::kObject;
    }
    return wire::Shape::kNull;
  }

  // null reads as the empty value: "" for a string, nothing in a list or map.
  static Status null(size_t, const wire::TypeInfo& t, void* out, const wire::Step&, bool) {
    if (out == nullptr) return Ok();
    // Other kinds, such as integers and booleans, keep whatever `out` already held.
    if (t.kind == wire::Kind::kString) static_cast<std::string*>(out)->clear();
    if (t.kind == wire::Kind::kList || t.kind == wire::Kind::kMap) t.clear(out);
    return Ok();
  }

  // With a null `out` the value is still checked and its errors reported; only the store is
  // skipped. No visit is charged here.
  Status scalar(size_t index, const wire::TypeInfo& t, void* out, const wire::Step& at, bool) {
    const yaml::Node& n = doc_.nodes[index];
    switch (t.kind) {
    case wire::Kind::kString: {
      MORV_TRY_ASSIGN(std::string s, text(n, what(at)));
      if (out != nullptr) *static_cast<std::string*>(out) = std::move(s);
      return Ok();
    }
    case wire::Kind::kInt:
      return integer(n, what(at), static_cast<int64_t*>(out));
    case wire::Kind::kBool:
      return boolean(n, what(at), static_cast<bool*>(out));
    case wire::Kind::kTime:
    case wire::Kind::kRaw:
    default:
      return error(n, fmt::format("{} cannot be read from YAML", what(at)));
    }
  }

  Error mismatch(size_t index, wire::Shape, const wire::TypeInfo& t, const wire::Step& at,
                 bool) const {
    const yaml::Node& n = doc_.nodes[index];
    const std::string_view want = t.kind == wire::Kind::kList ? "a sequence" : "a mapping";
    return error(n, fmt::format("{} must be {}, not {}", container(at), want, kindWord(n.kind)));
  }

  template <class F>
  Status elements(size_t index, F&& each) {
    const std::vector<size_t>& items = doc_.nodes[index].items;
    for (size_t i = 0; i < items.size(); ++i) MORV_TRY(each(items[i], i));
    return Ok();
  }

  template <class F>
  Status members(size_t index, const wire::Step& at, F&& each) {
    const yaml::Node& n = doc_.nodes[index];
    // Keys and values alternate in `items`, so each step takes a pair.
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      MORV_TRY_ASSIGN(const yaml::Node* key, visit(n.items[i]));
      // A null key ("~: 1") is not a scalar either: strict refuses it, lenient skips it together
      // with its value.
      if (key->kind != NodeKind::kScalar) {
        if (!strict_) continue;
        return error(*key, fmt::format("a key in {} must be a string, not {}", container(at),
                                       kindWord(key->kind)));
      }
      // The name is the key's text as written, without base64 decoding, and the view points into
      // the document.
      MORV_TRY(each(n.items[i], std::string_view(key->value), n.items[i + 1]));
    }
    return Ok();
  }

  template <class F>
  Status entries(size_t index, const wire::Step&, const wire::TypeInfo& elem, F&& each) {
    const yaml::Node& n = doc_.nodes[index];
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      MORV_TRY_ASSIGN(const yaml::Node* key, visit(n.items[i]));
      // Here keys are data, so they go through `text`: a null key becomes "", a !!binary one is
      // decoded, and a sequence is an error in both readings. The callback's view lasts only for
      // the call.
      MORV_TRY_ASSIGN(const std::string name, text(*key, fmt::format("a {} name", elem.name)));
      MORV_TRY(each(std::string_view(name), n.items[i + 1]));
    }
    return Ok();
  }

  Error unknownKey(size_t key, std::string_view name, const wire::Step& at) const {
    return error(doc_.nodes[key],
                 fmt::format("unknown key {} in {}", Quote(Excerpt(name)), container(at)));
  }

  // `first` is the node index of the earlier key, not its line.
  Error repeatedKey(size_t key, std::string_view name, size_t first, const wire::Step& at) const {
    return error(doc_.nodes[key],
                 fmt::format("key {} repeated in {} (first on line {})", Quote(Excerpt(name)),
                             container(at), doc_.nodes[first].line));
  }

  static Error missingField(const wire::Step& field) {
    return Errorf("missing key {}", wire::PathOf(field));  // no reading requires fields
  }

private:
  // For a value reached through an alias, the line is that of the anchored node, not of the alias.
  static Error error(const yaml::Node& n, std::string_view what) {
    return Errorf("yaml: line {}: {}", n.line, what);
  }

  Result<const yaml::Node*> visit(size_t index) {
    const yaml::Node& n = doc_.nodes[index];
    // Lenient readings stop at the first test and never count. Exactly maxVisits_ visits pass; the
    // next one fails.
    if (strict_ && ++visits_ > maxVisits_) return tooLarge(n);
    return &n;
  }

  static Error tooLarge(const yaml::Node& n) {
    return error(n, "the document is too large once its aliases are expanded");
  }

  // How errors name a value: its whole path when strict, else its own key ("profile <name>" for
  // a map's entry).
  std::string what(const wire::Step& at) const {
    if (strict_) return wire::PathOf(at);
    switch (at.kind) {
    case wire::Step::Kind::kField:
      return std::string(at.key);
    case wire::Step::Kind::kMapValue:
      return fmt::format("{} {}", at.type->name, at.key);
    case wire::Step::Kind::kTop:
    case wire::Step::Kind::kElement:
      break;
    }
    // The top and list elements have no key of their own, so even a lenient error gives their
    // path.
    return wire::PathOf(at);
  }

  // A mapping or sequence, named as `what` does; the top is "the document".
  std::string container(const wire::Step& at) const {
    if (at.kind == wire::Step::Kind::kTop) return "the document";
    return what(at);
  }

  // A string scalar; !!binary as its decoded bytes.
  Result<std::string> text(const yaml::Node& n, std::string_view what) {
    if (n.kind == NodeKind::kNull) return std::string();
    if (n.kind != NodeKind::kScalar) {
      return error(n, fmt::format("{} must be a string, not {}", what, kindWord(n.kind)));
    }
    if (strict_) {
      // Counts the text before decoding, which is enough for !!binary too, since base64 decodes to
      // fewer bytes than it is written in.
      bytes_ += n.value.size();
      if (bytes_ > maxBytes_) return tooLarge(n);
    }
    if (n.tag != kBinaryTag) return n.value;
    std::optional<std::string> bytes = DecodeBase64(n.value);
    if (!bytes) return error(n, fmt::format("{} is not valid base64", what));
    return std::move(*bytes);
  }

  static Status integer(const yaml::Node& n, std::string_view what, int64_t* out) {
    if (n.kind != NodeKind::kScalar) {
      return error(n, fmt::format("{} must be an integer, not {}", what, kindWord(n.kind)));
    }
    // A quoted "7" is refused although it looks like a number, while !!int "7" is accepted.
    if (!n.plain && !hasTag(n, "int")) {
      return error(n, fmt::format("{} must be an integer, not the string {}", what,
                                  Quote(Excerpt(n.value))));
    }
    int64_t v = 0;
    switch (parseInt(n.value, v)) {
    case IntParse::kOk:
      if (out != nullptr) *out = v;
      return Ok();
    case IntParse::kRange:
      return error(n, fmt::format("{} {} is out of range", what, Excerpt(n.value)));
    case IntParse::kNotInt:
      break;
    }
    return error(n, fmt::format("{} must be an integer, got {}", what, Quote(Excerpt(n.value))));
  }

  static Status boolean(const yaml::Node& n, std::string_view what, bool* out) {
    if (n.kind != NodeKind::kScalar) {
      return error(n, fmt::format("{} must be true or false, not {}", what, kindWord(n.kind)));
    }
    // Only these six spellings count: "yes" and "on" are refused, and so is a quoted "true"
    // without a !!bool tag.
    if (n.plain || hasTag(n, "bool")) {
      const std::string& v = n.value;
      std::optional<bool> b;
      if (v == "true" || v == "True" || v == "TRUE") b = true;
      if (v == "false" || v == "False" || v == "FALSE") b = false;
      if (b) {
        if (out != nullptr) *out = *b;
        return Ok();
      }
    }
    return error(n, fmt::format("{} must be true or false, got {}", what, Quote(Excerpt(n.value))));
  }

  const Document& doc_;
  bool strict_;
  size_t visits_ = 0;
  size_t maxVisits_;
  // Grows only in `text`, by string values and map entry names; integers, booleans and record keys
  // add nothing.
  size_t bytes_ = 0;
  size_t maxBytes_;
};

}  // namespace

// `doc.root` must index an existing node, so callers deal with Document::Empty() first. Both
// totals start at zero on each call.
Status DecodeRecord(const Document& doc, size_t textBytes, const wire::TypeInfo& type, void* out,
                    Reading reading) {
  TreeSource source(doc, textBytes, reading);
  const wire::Rules rules{.yamlKeys = true,
                          .refuseUnknown = reading == Reading::kStrict,
                          .refuseRepeated = reading == Reading::kStrict};
  return wire::Walker<TreeSource>(source, rules).Value(doc.root, type, out, wire::Step{});
}

}  // namespace morv::util::yaml
