#pragma once

// The only code of spec that sees the YAML library. It turns the first document of a stack file
// into a plain tree that stack.cpp decodes strictly; nothing here knows the stack's keys.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace morv::stack::yaml {

/// Collections nested deeper than this are refused while parsing.
inline constexpr int kMaxDepth = 64;

enum class NodeKind { kNull, kScalar, kSequence, kMapping };

struct Node {
  NodeKind kind = NodeKind::kNull;
  int line = 0;               ///< 1-based line where the node starts
  std::string value;          ///< the scalar's text
  bool plain = false;         ///< a plain scalar without a tag: may stand for a number or a boolean
  std::string tag;            ///< an explicit tag, resolved ("tag:yaml.org,2002:int"), else ""
  std::vector<size_t> items;  ///< sequence: the elements; mapping: key, value, key, value, ...
};

/// One document as a graph: an alias is the index of the node its anchor marks, so a node may
/// be reached more than once (the tree is as large as the text, however the aliases multiply).
struct Document {
  std::vector<Node> nodes;
  size_t root = 0;
};

/// Parses the first document of `text`; later documents are not read. Errors: "EOF" when the
/// text holds no document (empty, blank or only comments); "yaml: line <n>: <what>" for a
/// syntax error; "yaml: line <n>: nesting deeper than 64 levels"; "yaml: line <n>: binary data
/// (!!binary) is not allowed".
util::Result<Document> ParseFirstDocument(std::string_view text);

}  // namespace morv::stack::yaml
