#include "util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/core.h>

namespace morv::util {
namespace {

Error tooLarge(std::string_view path, size_t maxBytes) {
  return Errorf("read {}: file is larger than {}", path, FormatByteSize(maxBytes));
}

Status writeAll(int fd, std::string_view content, std::string_view path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("write", path, errno);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// A short name in the directory of `path`, so that it fits wherever the path's own name does
// (a name of NAME_MAX bytes leaves no room for a suffix); O_EXCL settles collisions.
std::string siblingName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  static const uint64_t seed = std::random_device{}();
  const auto now =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const uint64_t mixed = (seed ^ (now * 0x9E3779B97F4A7C15ULL) ^
                          (static_cast<uint64_t>(::getpid()) << 32U) ^ counter.fetch_add(1)) &
                         0xFFFFFFFFFFULL;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return fmt::format("{}.morv-{:010x}.tmp", dir, mixed);
}

// The directory that holds `path`, to sync once a name in it changed.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status syncDirectory(const std::string& path) {
  const std::string dir = directoryOf(path);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return FileError("open", dir, errno);
  // Some file systems cannot sync a directory; the rename stands there as it can.
  if (::fsync(fd.Get()) != 0 && errno != EINVAL && errno != EROFS) {
    return FileError("sync", dir, errno);
  }
  return Ok();
}

// Writes `content` to the FIFO or character device at `path`, as a stream: it is opened, not
// created, truncated or replaced. Opening a FIFO waits for its reader.
Status writeStream(const std::string& path, std::string_view content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.Get() < 0) return FileError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return FileError("stat", path, errno);
  // The path may have been swapped since it was looked at; nothing was written yet.
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
    return Errorf("write {}: no longer a FIFO or a character device", path);
  }
  MORV_TRY(writeAll(fd.Get(), content, path));
  if (fd.Close() != 0) return FileError("close", path, errno);
  return Ok();
}

}  // namespace

std::string ErrnoText(int err) {
  std::string s = std::generic_category().message(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error FileError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, ErrnoText(err));
}

std::string FormatByteSize(size_t bytes) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = kKiB * 1024;
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes != 0 && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, size_t maxBytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return FileError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return FileError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return FileError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Errorf("read {}: not a regular file", path);
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) {
    return tooLarge(path, maxBytes);
  }

  // The size can change between fstat and read, and some files report none: the limit holds
  // whatever the reads bring, one byte past it being enough to know.
  std::string content;
  content.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == content.size()) {
      if (have > maxBytes) return tooLarge(path, maxBytes);
      content.resize(std::min(maxBytes + 1, std::max<size_t>(have * 2, 4096)));
    }
    const ssize_t n = ::read(fd.Get(), content.data() + have, content.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("read", path, errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > maxBytes) return tooLarge(path, maxBytes);
  content.resize(have);
  return std::optional<std::string>(std::move(content));
}

Result<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  MORV_TRY_ASSIGN(std::optional<std::string> content, ReadFileIfExists(path, maxBytes));
  if (!content) return FileError("open", path, ENOENT);
  return *std::move(content);
}

Status ReplaceFile(const std::string& path, std::string_view content) {
  mode_t mode = 0600;
  std::optional<std::pair<uid_t, gid_t>> owner;
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0) {
    if (S_ISREG(old.st_mode)) {
      mode = old.st_mode & 07777;
      owner.emplace(old.st_uid, old.st_gid);
    }
  } else if (errno != ENOENT) {
    return FileError("stat", path, errno);
  }
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = siblingName(path);
    raw =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (raw >= 0 || errno != EEXIST) break;
  }
  if (raw < 0) return FileError("open", path, errno);
  Fd fd(raw);
  auto write = [&]() -> Status {
    // The file that takes the old one's place keeps its owner and group (a change of owner
    // clears the set-id bits, so the mode is set after it) and its bits, which the umask must
    // not narrow.
    if (owner) {
      struct stat made {};
      if (::fstat(fd.Get(), &made) != 0) return FileError("stat", path, errno);
      if ((made.st_uid != owner->first || made.st_gid != owner->second) &&
          ::fchown(fd.Get(), owner->first, owner->second) != 0) {
        return FileError("chown", path, errno);
      }
    }
    if (::fchmod(fd.Get(), mode) != 0) return FileError("chmod", path, errno);
    MORV_TRY(writeAll(fd.Get(), content, path));
    if (::fsync(fd.Get()) != 0) return FileError("sync", path, errno);
    if (fd.Close() != 0) return FileError("close", path, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return FileError("rename", path, errno);
    return Ok();
  };
  Status st = write();
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return syncDirectory(path);
}

Status WriteOutput(const std::string& path, std::string_view content) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return FileError("stat", path, errno);
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0) {
      return Errorf("write {}: a symlink to a file that does not exist", path);
    }
    return ReplaceFile(path, content);
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return writeStream(path, content);
  if (S_ISDIR(st.st_mode)) return FileError("write", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return Errorf("write {}: not a regular file, a FIFO or a character device", path);
  }
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return FileError("stat", path, errno);
  if (!S_ISLNK(link.st_mode)) return ReplaceFile(path, content);
  // The file a symlink leads to is replaced where it is; the symlink stays.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return FileError("open", path, errno);
  return ReplaceFile(resolved.get(), content);
}

Status WriteFile(const std::string& path, std::string_view content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
  if (fd.Get() < 0) return FileError("open", path, errno);
  while (!content.empty()) {
    const ssize_t n = ::write(fd.Get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("write", path, errno);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.Close() != 0) return FileError("close", path, errno);
  return Ok();
}

}  // namespace morv::util
