/*
 * Carries a signal out of handler context into a poll loop. The constructor makes the pipe,
 * publishes its write end in a file-wide atomic and then installs the handlers; the destructor
 * puts the old handlers back before it withdraws and closes the pipe. The descriptor and the saved
 * dispositions are file-wide because a signal handler is given no object to work on.
 */
#include "mcpserver/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace morv::mcpserver {
namespace {

std::atomic<int> wakeFd{-1};
struct sigaction previousInt;
struct sigaction previousTerm;
struct sigaction previousPipe;

// A failed write could change errno under the code that was interrupted, hence the save and
// restore. When the pipe is full the byte is dropped, which loses nothing: the read end is
// readable already.
extern "C" void onInterrupt(int) {
  const int saved = errno;
  const int fd = wakeFd.load();
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

InterruptPipe::InterruptPipe() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  // Published before the handlers go in, so that the very first signal finds a descriptor.
  wakeFd.store(fds_[1]);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &previousInt);
  ::sigaction(SIGTERM, &sa, &previousTerm);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &previousPipe);
  installed_ = true;
}

InterruptPipe::~InterruptPipe() {
  if (installed_) {
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGPIPE, &previousPipe, nullptr);
  }
  // Cleared before the close, so that a handler starting after this finds -1 and not a number the
  // system may hand out again.
  wakeFd.store(-1);
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace morv::mcpserver
