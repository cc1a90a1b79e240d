// Unbuffered reading of standard input and writing of standard output and error.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/platform.hpp"

namespace morv::util {
namespace {

// A descriptor left non-blocking by whoever shares it has nothing yet: wait until it has.
bool awaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

Result<size_t> ReadStdin(char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitReady(STDIN_FILENO, POLLIN)) continue;
    return Errorf("reading standard input: {}", std::strerror(errno));
  }
}

Status WriteStream(Stream stream, std::string_view bytes) {
  const int fd = stream == Stream::kErr ? STDERR_FILENO : STDOUT_FILENO;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitReady(fd, POLLOUT)) continue;
    return Errorf("writing {}: {}", stream == Stream::kErr ? "standard error" : "standard output",
                  std::strerror(errno));
  }
  return Ok();
}

}  // namespace morv::util
