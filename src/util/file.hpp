#pragma once

// Reading and writing files, in the program's own terms; what the operating system does with
// them is util/platform's.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/platform.hpp"

namespace morv::util {

/// "<op> <path>: <reason>", the reason being the C library's text for `err`, lower-cased like
/// every other message of ours (e.g. "open x: no such file or directory").
Error FileError(std::string_view op, std::string_view path, int err);

/// The C library's text for `err`, first letter lower-cased.
std::string ErrnoText(int err);

/// The whole regular file at `path`, if it holds at most `maxBytes` bytes (ReadFileIfExists),
/// and FileError("open", path, ENOENT) when there is none.
Result<std::string> ReadFile(const std::string& path, size_t maxBytes);

/// A size for people: "16 MiB", "4 KiB" or "100 bytes", whichever unit divides it.
std::string FormatByteSize(size_t bytes);

/// "read <path>: file is larger than <limit>".
Error FileTooLarge(std::string_view path, size_t maxBytes);

}  // namespace morv::util
