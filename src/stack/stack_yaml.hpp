#pragma once

// The first document of a stack file as util::yaml's plain tree, which file.cpp decodes strictly
// from the records' declarations (util/yaml_records); nothing here knows the stack's keys.

#include <string_view>

#include "util/error.hpp"
#include "util/yaml.hpp"

namespace morv::stack::yaml {

/// Collections nested deeper than this are refused while parsing.
inline constexpr int kMaxDepth = 64;

using util::yaml::Document;
using util::yaml::Node;
using util::yaml::NodeKind;

/// Parses the first document of `text`; later documents are not read. Errors: "EOF" when the
/// text holds no document (empty, blank or only comments); "yaml: line <n>: <what>" for a
/// syntax error; "yaml: line <n>: nesting deeper than 64 levels"; "yaml: line <n>: binary data
/// (!!binary) is not allowed".
util::Result<Document> ParseFirstDocument(std::string_view text);

}  // namespace morv::stack::yaml
