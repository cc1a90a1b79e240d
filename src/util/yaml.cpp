// The YAML adapter, the only file that sees yaml-cpp. Reading goes through the parser's event
// interface into our own tree, so that nothing the library builds outlives a call and every
// guard sits in one place; writing needs nothing of the library but its base64 encoder.
#include "util/yaml.hpp"

#include <array>
#include <exception>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "util/unicode.hpp"

namespace morv::util::yaml {
namespace {

Error yamlError(const YAML::Mark& mark, std::string_view what) {
  if (mark.is_null()) return Errorf("yaml: {}", what);
  return Errorf("yaml: line {}: {}", mark.line + 1, what);
}

// ---- reading ---------------------------------------------------------------------------------

// Collects the parser's events into a Document. After the first problem every later event is
// dropped: the parser still runs to the end of the document, but nothing grows.
class Builder final : public YAML::EventHandler {
public:
  explicit Builder(const Limits& limits) : limits_(limits) {}

  Document Take() { return std::move(doc_); }
  const std::optional<Error>& Failure() const { return failure_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(node(NodeKind::kNull, mark), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (failure_) return;
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      failure_ = yamlError(mark, "unknown anchor");
      return;
    }
    attach(it->second);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (failure_) return;
    // The library's base64 decoder cannot be trusted with arbitrary bytes (see DecodeBase64), so
    // a caller with no use for binary data keeps such a scalar away from everything.
    if (limits_.refuseBinary && tag == kBinaryTag) {
      failure_ = yamlError(mark, "binary data (!!binary) is not allowed");
      return;
    }
    Node n = node(NodeKind::kScalar, mark);
    n.value = value;
    // "?" marks a plain scalar and "!" a quoted or block one, both without a tag of their own.
    n.plain = tag == "?";
    if (tag != "?" && tag != "!") n.tag = tag;
    add(std::move(n), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, NodeKind::kSequence, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, NodeKind::kMapping, anchor);
  }
  void OnMapEnd() override { close(); }

private:
  static Node node(NodeKind kind, const YAML::Mark& mark) {
    Node n;
    n.kind = kind;
    n.line = mark.line + 1;
    n.column = mark.column + 1;
    return n;
  }

  size_t add(Node n, YAML::anchor_t anchor) {
    if (failure_) return 0;
    const size_t index = doc_.nodes.size();
    doc_.nodes.push_back(std::move(n));
    if (anchor != YAML::NullAnchor) anchors_[anchor] = index;
    attach(index);
    return index;
  }

  void attach(size_t index) {
    if (open_.empty()) {
      doc_.root = index;
    } else {
      doc_.nodes[open_.back()].items.push_back(index);
    }
  }

  void open(const YAML::Mark& mark, NodeKind kind, YAML::anchor_t anchor) {
    if (failure_) return;
    if (limits_.maxDepth > 0 && open_.size() >= static_cast<size_t>(limits_.maxDepth)) {
      failure_ = yamlError(mark, fmt::format("nesting deeper than {} levels", limits_.maxDepth));
      return;
    }
    open_.push_back(add(node(kind, mark), anchor));
  }

  void close() {
    if (failure_ || open_.empty()) return;
    open_.pop_back();
  }

  const Limits& limits_;
  Document doc_;
  std::vector<size_t> open_;
  std::unordered_map<YAML::anchor_t, size_t> anchors_;
  std::optional<Error> failure_;
};

// The base64 alphabet, padding and the blanks and line breaks that may fold a long scalar.
bool base64Text(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\n' ||
                    c == '\r' || c == '\v' || c == '\f';
    if (!ok) return false;
  }
  return true;
}

// ---- writing ---------------------------------------------------------------------------------

// Characters that may stand in a plain scalar. What is hard to see is left out, so that it is
// written escaped: line and paragraph separators and NEL, which some readers take for line
// breaks, the byte order mark, which some strip, and blanks or zero-width characters that would
// make one name look like another.
bool plainPrintable(char32_t cp) {
  if (cp >= 0x20 && cp <= 0x7E) return true;
  if (IsHardToSee(cp)) return false;
  return (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool allOf(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "yyyy-m-d" with one- or two-digit month and day.
bool startsWithDate(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t lo, std::size_t hi) {
    std::size_t n = 0;
    while (i < s.size() && n < hi && isDigit(s[i])) {
      ++i;
      ++n;
    }
    return n >= lo;
  };
  auto dash = [&] { return i < s.size() && s[i++] == '-'; };
  return digits(4, 4) && dash() && digits(1, 2) && dash() && digits(1, 2);
}

// True when some YAML reader (1.1 or 1.2 rules) would resolve the plain scalar to something other
// than a string. Numbers are matched generously: quoting a string that merely looks numeric costs
// two characters, reading a token back as a number would lose it.
bool resolvesToNonString(std::string_view s) {
  static constexpr std::array<std::string_view, 29> kWords = {
      "~",  "null", "Null", "NULL", "y",    "Y",    "yes",  "Yes",   "YES",   "n",
      "N",  "no",   "No",   "NO",   "true", "True", "TRUE", "false", "False", "FALSE",
      "on", "On",   "ON",   "off",  "Off",  "OFF",  "<<",   "=",     ".nan"};
  for (std::string_view w : kWords) {
    if (s == w) return true;
  }
  if (s == ".NaN" || s == ".NAN") return true;

  std::string_view t = s;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  if (t.size() > 2 && t[0] == '0') {
    std::string_view rest = t.substr(2);
    if (t[1] == 'x' && allOf(rest, "0123456789abcdefABCDEF_")) return true;
    if (t[1] == 'o' && allOf(rest, "01234567_")) return true;
    if (t[1] == 'b' && allOf(rest, "01_")) return true;
  }
  // Decimal and octal integers, floats with exponents, base-60 numbers, dates.
  if (!t.empty() && (isDigit(t[0]) || t[0] == '.') && allOf(t, "0123456789_.:eE+-") &&
      t.find_first_of("0123456789") != std::string_view::npos) {
    return true;
  }
  // Timestamps with a time part: yyyy-m-d followed by "T", "t" or blanks.
  return startsWithDate(s);
}

bool canBePlain(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    if (d.Undecodable() || !plainPrintable(d.rune)) return false;
    i += d.width;
  }
  constexpr std::string_view kIndicators = ",[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') &&
      (s.size() == 1 || s[1] == ' ')) {
    return false;
  }
  if (s.back() == ':' || s.find(": ") != std::string_view::npos ||
      s.find(" #") != std::string_view::npos) {
    return false;
  }
  return !resolvesToNonString(s);
}

// A double-quoted scalar of valid UTF-8; everything outside YAML's printable set is escaped.
std::string doubleQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const DecodedRune d = DecodeRune(s, i);
    const char32_t cp = d.rune;
    i += d.width;
    switch (cp) {
    case '"':
      out += "\\\"";
      continue;
    case '\\':
      out += "\\\\";
      continue;
    case '\0':
      out += "\\0";
      continue;
    case '\t':
      out += "\\t";
      continue;
    case '\n':
      out += "\\n";
      continue;
    case '\r':
      out += "\\r";
      continue;
    default:
      break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
    } else if (IsHardToSee(cp) && cp <= 0xFFFF) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
    } else if (IsHardToSee(cp)) {
      out += fmt::format("\\U{:08X}", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace

Result<Document> Parse(std::string_view text, const Limits& limits) {
  Builder builder(limits);
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return Document{};
  } catch (const YAML::DeepRecursion& e) {
    if (builder.Failure()) return *builder.Failure();
    // The parser's own guard. Past a limit of ours its words ("bad file") would only mislead.
    if (limits.maxDepth > 0) {
      return yamlError(e.mark, fmt::format("nesting deeper than {} levels", limits.maxDepth));
    }
    return yamlError(e.mark, e.msg);
  } catch (const YAML::Exception& e) {
    if (builder.Failure()) return *builder.Failure();
    return yamlError(e.mark, e.msg);
  } catch (const std::exception& e) {
    return Errorf("yaml: {}", e.what());
  }
  if (builder.Failure()) return *builder.Failure();
  return builder.Take();
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // The library's decoder indexes its table with the raw (signed) char: a byte above 0x7F reads
  // far outside it. Only text it can look up safely reaches it.
  if (!base64Text(text)) return std::nullopt;
  const std::vector<unsigned char> bytes = YAML::DecodeBase64(std::string(text));
  if (bytes.empty() && text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(bytes.begin(), bytes.end());
}

std::string Scalar(std::string_view value) {
  if (!ValidUTF8(value)) {
    return "!!binary " +
           YAML::EncodeBase64(reinterpret_cast<const unsigned char*>(value.data()), value.size());
  }
  if (canBePlain(value)) return std::string(value);
  return doubleQuoted(value);
}

}  // namespace morv::util::yaml
