#pragma once

// A lock between processes, held on a file of its own for as long as the object lives.

#include <memory>
#include <string>

#include "util/error.hpp"
#include "util/file.hpp"

namespace morv::util {

/// An exclusive lock on the file at a path, shared by every process that locks the same path and
/// released when the object ends (or the process does, however it ends).
class FileLock {
public:
  /// Opens `path` (creating it, mode 0600, when missing) and waits until no other process holds
  /// its lock. The file itself is left in place afterwards: removing it would let two processes
  /// hold locks on two different files of the same name.
  /// Errors: FileError("open"|"lock", path, errno).
  [[nodiscard]] static Result<FileLock> Acquire(const std::string& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() = default;

private:
  explicit FileLock(int fd) : fd_(std::make_unique<Fd>(fd)) {}
  std::unique_ptr<Fd> fd_;  // closing it releases the lock
};

}  // namespace morv::util
