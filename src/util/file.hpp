#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace morv::util {

/// "<op> <path>: <reason>", the reason being the C library's text for `err`, lower-cased like
/// every other message of ours (e.g. "open x: no such file or directory").
Error FileError(std::string_view op, std::string_view path, int err);

/// The C library's text for `err`, first letter lower-cased.
std::string ErrnoText(int err);

/// The whole file at `path`. Fails with FileError("open"|"read", path, errno); a directory
/// opens but fails to read ("read <path>: is a directory").
Result<std::string> ReadFile(const std::string& path);

}  // namespace morv::util
