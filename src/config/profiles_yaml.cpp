#include "config/profiles_yaml.hpp"

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>

namespace morv::config::detail {
namespace {

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";

// YAML caps implicit keys at 1024 characters; a longer name is written as an explicit "? " key.
// The margin leaves room for the quotes and escapes counted by some readers.
constexpr std::size_t kMaxImplicitKey = 1000;

// ---- decoding --------------------------------------------------------------------------------

util::Error yamlError(const YAML::Mark& mark, std::string_view what) {
  if (mark.is_null()) return util::Errorf("yaml: {}", what);
  return util::Errorf("yaml: line {}: {}", mark.line + 1, what);
}

std::string_view kindName(const YAML::Node& node) {
  switch (node.Type()) {
  case YAML::NodeType::Scalar:
    return "scalar";
  case YAML::NodeType::Sequence:
    return "sequence";
  case YAML::NodeType::Map:
    return "mapping";
  default:
    return "null";
  }
}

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

// Null reads as the empty text; a !!binary scalar as its decoded bytes.
util::Result<std::string> text(const YAML::Node& node, std::string_view what) {
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) {
    return yamlError(node.Mark(),
                     fmt::format("{} must be a string, not a {}", what, kindName(node)));
  }
  if (node.Tag() != kBinaryTag) return node.Scalar();
  // The library's decoder indexes its table with the raw (signed) char: a byte above 0x7F reads
  // far outside it. Only text it can look up safely reaches it.
  if (!base64Text(node.Scalar())) {
    return yamlError(node.Mark(), fmt::format("{} is not valid base64", what));
  }
  std::vector<unsigned char> bytes = YAML::DecodeBase64(node.Scalar());
  if (bytes.empty() && node.Scalar().find_first_not_of(" \t\r\n") != std::string::npos) {
    return yamlError(node.Mark(), fmt::format("{} is not valid base64", what));
  }
  return std::string(bytes.begin(), bytes.end());
}

util::Result<Profile> decodeProfile(const YAML::Node& node, std::string_view name) {
  Profile p;
  if (node.IsNull()) return p;
  if (!node.IsMap()) {
    return yamlError(node.Mark(),
                     fmt::format("profile {} must be a mapping, not a {}", name, kindName(node)));
  }
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    if (key == "endpoint") {
      MORV_TRY_ASSIGN(p.Endpoint, text(entry.second, "endpoint"));
    } else if (key == "token") {
      MORV_TRY_ASSIGN(p.Token, text(entry.second, "token"));
    }
  }
  return p;
}

util::Status decodeProfileMap(const YAML::Node& node, std::map<std::string, Profile>& out) {
  out.clear();
  if (node.IsNull()) return util::Ok();
  if (!node.IsMap()) {
    return yamlError(node.Mark(),
                     fmt::format("profiles must be a mapping, not a {}", kindName(node)));
  }
  for (const auto& entry : node) {
    MORV_TRY_ASSIGN(std::string name, text(entry.first, "a profile name"));
    MORV_TRY_ASSIGN(Profile p, decodeProfile(entry.second, name));
    out.insert_or_assign(std::move(name), std::move(p));
  }
  return util::Ok();
}

util::Result<File> decodeRoot(const YAML::Node& root) {
  File f;
  if (root.IsNull()) return f;
  if (!root.IsMap()) {
    return yamlError(root.Mark(),
                     fmt::format("the document must be a mapping, not a {}", kindName(root)));
  }
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    if (key == "current") {
      MORV_TRY_ASSIGN(f.Current, text(entry.second, "current"));
    } else if (key == "profiles") {
      MORV_TRY(decodeProfileMap(entry.second, f.Profiles));
    }
  }
  return f;
}

// ---- encoding --------------------------------------------------------------------------------

// Decodes one UTF-8 sequence at `i`, strictly: no overlong forms, surrogates or values past
// U+10FFFF. Returns false on malformed input.
bool nextCodePoint(std::string_view s, std::size_t& i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1Fu;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0Fu;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07u;
    min = 0x10000;
  } else {
    return false;
  }
  if (s.size() - i < len) return false;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

bool validUtf8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!nextCodePoint(s, i, cp)) return false;
  }
  return true;
}

// Characters that may stand in a plain scalar. Line and paragraph separators, NEL and the byte
// order mark are left out because some readers take them for line breaks or strip them.
bool plainPrintable(char32_t cp) {
  if (cp >= 0x20 && cp <= 0x7E) return true;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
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
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!nextCodePoint(s, i, cp) || !plainPrintable(cp)) return false;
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
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    nextCodePoint(s, i, cp);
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
    } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string scalar(std::string_view s) {
  if (!validUtf8(s)) {
    return "!!binary " +
           YAML::EncodeBase64(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  }
  if (canBePlain(s)) return std::string(s);
  return doubleQuoted(s);
}

}  // namespace

util::Result<File> decodeProfiles(std::string_view text) {
  try {
    return decodeRoot(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return yamlError(e.mark, e.msg);
  } catch (const std::exception& e) {
    return util::Errorf("yaml: {}", e.what());
  }
}

std::string encodeProfiles(const File& file) {
  std::string out = "current: " + scalar(file.Current) + "\n";
  if (file.Profiles.empty()) return out + "profiles: {}\n";
  out += "profiles:\n";
  for (const auto& [name, profile] : file.Profiles) {
    std::string key = scalar(name);
    if (key.size() > kMaxImplicitKey) {
      out += "    ? " + key + "\n    :\n";
    } else {
      out += "    " + key + ":\n";
    }
    out += "        endpoint: " + scalar(profile.Endpoint) + "\n";
    out += "        token: " + scalar(profile.Token) + "\n";
  }
  return out;
}

}  // namespace morv::config::detail
