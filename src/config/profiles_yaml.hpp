#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "util/error.hpp"

// The profiles file's YAML form, decoded from util::yaml's tree; used by config.cpp alone.
namespace morv::config::detail {

/// Decodes the profiles file leniently: every key optional, unknown keys ignored, null values
/// empty. A value of the wrong kind is an error like a syntax error; so is a !!binary scalar
/// that holds anything but base64 text.
/// A profile name given twice is refused: with both entries in the file, which one a command
/// uses, and where its token goes, would hang on a reading rule a person cannot see.
/// Errors: "<path> is not valid YAML: yaml: line <n>: <what>"; "<path>: profile %q is named
/// twice (lines <n> and <m>)".
util::Result<File> decodeProfiles(std::string_view text, std::string_view path);

/// Encodes `file` in the fixed layout: current, then profiles sorted by name, each with endpoint
/// then token; four-blank indentation; every key present. Scalars are plain unless plain text would
/// read back differently; text that is not valid UTF-8 is written as !!binary. Never fails.
std::string encodeProfiles(const File& file);

}  // namespace morv::config::detail
