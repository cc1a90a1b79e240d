#include "util/file_lock.hpp"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>

namespace morv::util {

Result<FileLock> FileLock::Acquire(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) return FileError("open", path, errno);
  FileLock lock(raw);
  // flock rather than fcntl locks: those belong to the process and vanish when any descriptor
  // of the file is closed, which a library reading the same file could do behind our back.
  while (::flock(lock.fd_->Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return FileError("lock", path, errno);
  }
  return lock;
}

}  // namespace morv::util
