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
/// Errors: "yaml: line <n>: <what>".
util::Result<File> decodeProfiles(std::string_view text);

/// Encodes `file` in the fixed layout: current, then profiles sorted by name, each with endpoint
/// then token; four-blank indentation; every key present. Scalars are plain unless plain text would
/// read back differently; text that is not valid UTF-8 is written as !!binary. Never fails.
std::string encodeProfiles(const File& file);

}  // namespace morv::config::detail
