#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "util/error.hpp"

namespace morv::util {

/// An open file descriptor, closed when the object ends (a negative one is never closed).
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int Get() const { return fd_; }
  /// Closes now and reports the result; the destructor then does nothing.
  int Close() { return ::close(std::exchange(fd_, -1)); }

private:
  int fd_;
};

/// "<op> <path>: <reason>", the reason being the C library's text for `err`, lower-cased like
/// every other message of ours (e.g. "open x: no such file or directory").
Error FileError(std::string_view op, std::string_view path, int err);

/// The C library's text for `err`, first letter lower-cased.
std::string ErrnoText(int err);

/// The whole regular file at `path`, if it holds at most `maxBytes` bytes. Anything else is
/// refused before it is read: a device or a pipe could hand over bytes without end, or none
/// ever. Errors: FileError("open"|"stat"|"read", path, errno) (a directory gives
/// "read <path>: is a directory"); "read <path>: not a regular file"; "read <path>: file is
/// larger than <limit>", the limit written like "1 MiB".
Result<std::string> ReadFile(const std::string& path, size_t maxBytes);

/// ReadFile, except that a file that does not exist gives nothing instead of an error.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, size_t maxBytes);

/// Creates or replaces the file at `path` (mode 0644 before the umask) with `content`.
Status WriteFile(const std::string& path, std::string_view content);

/// Puts `content` at `path` in one step: it is written to a new file with a short name in the
/// same directory, synced, and then takes the path's place, after which the directory is synced;
/// a failure leaves the old file (or none) as it was. A symlink at `path` is replaced, never
/// written through. A new file gets mode 0600; one that replaces a regular file keeps that
/// file's owner, group and mode. Errors: FileError("stat"|"open"|"chown"|"chmod"|"write"|
/// "sync"|"close"|"rename", path, errno); FileError("open"|"sync", <directory>, errno).
Status ReplaceFile(const std::string& path, std::string_view content);

/// Writes `content` to an output file named on the command line, by what the path (symlinks
/// followed) is: nothing, or a regular file, is replaced in one step (ReplaceFile; through a
/// symlink, the file it leads to is replaced and the symlink kept); a FIFO or a character
/// device (a pipe, a terminal, /dev/null) is opened and written as a stream. Errors:
/// ReplaceFile's; FileError("open"|"write"|"close", path, errno) of a stream;
/// "write <path>: is a directory"; "write <path>: not a regular file, a FIFO or a character
/// device" (a socket, a block device); "write <path>: a symlink to a file that does not exist".
Status WriteOutput(const std::string& path, std::string_view content);

/// A size for people: "16 MiB", "4 KiB" or "100 bytes", whichever unit divides it.
std::string FormatByteSize(size_t bytes);

}  // namespace morv::util
