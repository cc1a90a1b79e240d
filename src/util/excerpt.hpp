#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morv::util {

/// How much of a value from outside (an answer, a file) an error message repeats.
inline constexpr size_t kExcerptBytes = 64;

/// How many of the first `maxBytes` bytes of `s` can be kept without splitting a UTF-8 character
/// (all of `s` when it is no longer than that).
[[nodiscard]] size_t CutUTF8(std::string_view s, size_t maxBytes);

/// `s` unchanged when it holds at most `maxBytes` bytes; otherwise its first `maxBytes` bytes or
/// fewer, cut where a UTF-8 character starts, followed by "…". Messages that quote what they
/// were given stay one readable line however large that was.
[[nodiscard]] std::string Excerpt(std::string_view s, size_t maxBytes = kExcerptBytes);

}  // namespace morv::util
