/*
 * Words file errors and sizes for messages, and turns a missing file into an error for callers
 * that need its content.
 */
#include "util/file.hpp"

#include <cctype>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/core.h>

namespace morv::util {

std::string ErrnoText(int err) {
  std::string s = std::generic_category().message(err);
  // The cast matters because tolower is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error FileError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, ErrnoText(err));
}

Error FileTooLarge(std::string_view path, size_t maxBytes) {
  return Errorf("read {}: file is larger than {}", path, FormatByteSize(maxBytes));
}

// The larger unit is tried first, and only exact multiples use one: 1536 gives "1536 bytes". Zero
// divides evenly by both, so it is excluded.
std::string FormatByteSize(size_t bytes) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = kKiB * 1024;
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes != 0 && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
}

// Other failures pass through unchanged.
Result<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  MORV_TRY_ASSIGN(std::optional<std::string> content, ReadFileIfExists(path, maxBytes));
  if (!content) return FileError("open", path, ENOENT);
  return *std::move(content);
}

}  // namespace morv::util
