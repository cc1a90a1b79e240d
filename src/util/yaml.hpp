#pragma once

// The YAML adapter: the only code that sees the YAML library. It turns the first document of a
// text into a plain tree of our own, which callers decode by their own rules, and it knows how
// to write a scalar so that every reader takes it back as the same text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace morv::util::yaml {

/// The resolved tag of binary data (written "!!binary").
inline constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";

enum class NodeKind { kNull, kScalar, kSequence, kMapping };

struct Node {
  NodeKind kind = NodeKind::kNull;
  int line = 0;               ///< 1-based line where the node starts
  int column = 0;             ///< 1-based column where the node starts
  std::string value;          ///< the scalar's text
  bool plain = false;         ///< a plain scalar without a tag: may stand for a number or a boolean
  std::string tag;            ///< an explicit tag, resolved ("tag:yaml.org,2002:int"), else ""
  std::vector<size_t> items;  ///< sequence: the elements; mapping: key, value, key, value, ...
};

/// One document as a graph: an alias is the index of the node its anchor marks, so a node may
/// be reached more than once (the tree is as large as the text, however the aliases multiply;
/// a caller that walks every path bounds its own walk).
struct Document {
  std::vector<Node> nodes;
  size_t root = 0;

  /// Whether the text held no document at all (empty, blank or only comments).
  [[nodiscard]] bool Empty() const { return nodes.empty(); }
};

/// What a caller refuses while the text is parsed.
struct Limits {
  /// Collections nested deeper than this are refused; 0 leaves only the library's own (far
  /// deeper) guard.
  int maxDepth = 0;
  /// Whether a !!binary scalar anywhere refuses the document.
  bool refuseBinary = false;
};

/// Parses the first document of `text`; later documents are not read. Errors: "yaml: line <n>:
/// <what>" for a syntax error (the library's words); "yaml: line <n>: nesting deeper than <max>
/// levels" under Limits::maxDepth; "yaml: line <n>: binary data (!!binary) is not allowed" under
/// Limits::refuseBinary; "yaml: line <n>: unknown anchor".
Result<Document> Parse(std::string_view text, const Limits& limits);

/// The bytes of a !!binary scalar, or nothing when the text is not base64 (a character outside
/// the alphabet, padding and blanks, or text that decodes to nothing).
std::optional<std::string> DecodeBase64(std::string_view text);

/// `value` as a scalar to write after "key: " or "- ": plain unless plain text would read back
/// differently under YAML 1.1 or 1.2 rules, double-quoted with escapes when it must be, and
/// "!!binary <base64>" when it is not valid UTF-8.
std::string Scalar(std::string_view value);

}  // namespace morv::util::yaml
