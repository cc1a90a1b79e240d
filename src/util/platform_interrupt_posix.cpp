// Interrupts on POSIX systems: SIGINT and SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "util/platform.hpp"

namespace morv::util {
namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM};

std::atomic<InterruptHandler> gHandler{nullptr};

extern "C" void dispatchInterrupt(int sig) {
  const int saved = errno;
  const InterruptHandler handler = gHandler.load();
  if (handler != nullptr && handler()) {
    errno = saved;
    return;
  }
  // The signal is blocked while this runs: raised again, it ends the process as soon as the
  // handler returns, by the default action that it now has.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

// The write end of the live watch's pipe, for its signal handler, and how many handlers may be
// using it: the pipe is closed only once none is.
std::atomic<int> gWatchFd{-1};
std::atomic<int> gWatchWriters{0};

// What the watch's pipe carries: an interrupt, or the end of the watch.
constexpr char kInterrupted = 1;
constexpr char kWatchEnds = 0;

extern "C" void noteInterrupt(int) {
  const int saved = errno;
  gWatchWriters.fetch_add(1);
  const int fd = gWatchFd.load();
  if (fd >= 0) (void)!::write(fd, &kInterrupted, 1);
  gWatchWriters.fetch_sub(1);
  errno = saved;
}

void setAction(int sig, void (*handler)(int), struct sigaction* previous) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, previous);
}

}  // namespace

void SetInterruptHandler(InterruptHandler handler) {
  gHandler.store(handler);
  for (int sig : kInterruptSignals) setAction(sig, handler ? dispatchInterrupt : SIG_DFL, nullptr);
}

struct InterruptWatch::State {
  std::function<void()> onInterrupt;
  int fds[2] = {-1, -1};
  struct sigaction previous[2]{};
  struct sigaction previousPipe {};
  std::thread thread;

  // Runs the callback once for every batch of interrupts that arrived together, until the
  // watch ends.
  void watch() const {
    char got[64];
    for (;;) {
      const ssize_t n = ::read(fds[0], got, sizeof got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bool interrupted = false;
      bool ends = false;
      for (ssize_t i = 0; i < n; ++i) {
        if (got[i] == kWatchEnds) ends = true;
        if (got[i] == kInterrupted) interrupted = true;
      }
      if (interrupted && !ends) onInterrupt();
      if (ends) return;
    }
  }
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.onInterrupt = std::move(onInterrupt);
  if (::pipe2(s.fds, O_CLOEXEC) != 0) {
    state_.reset();
    return;
  }
  // A handler must never block on a full pipe; the watching thread reads blocking.
  (void)::fcntl(s.fds[1], F_SETFL, O_NONBLOCK);
  try {
    s.thread = std::thread([&s] { s.watch(); });
  } catch (const std::system_error&) {
    ::close(s.fds[0]);
    ::close(s.fds[1]);
    state_.reset();
    return;
  }
  gWatchFd.store(s.fds[1]);
  for (size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    setAction(kInterruptSignals[i], noteInterrupt, &s.previous[i]);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &s.previousPipe);
}

InterruptWatch::~InterruptWatch() {
  if (!state_) return;
  State& s = *state_;
  for (size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    ::sigaction(kInterruptSignals[i], &s.previous[i], nullptr);
  }
  ::sigaction(SIGPIPE, &s.previousPipe, nullptr);
  gWatchFd.store(-1);
  while (gWatchWriters.load() != 0) std::this_thread::yield();
  // Blocking, so that the end is never lost to a pipe that interrupts filled.
  (void)::fcntl(s.fds[1], F_SETFL, 0);
  while (::write(s.fds[1], &kWatchEnds, 1) < 0 && errno == EINTR) {
  }
  s.thread.join();
  ::close(s.fds[0]);
  ::close(s.fds[1]);
}

bool InterruptWatch::Installed() const { return state_ != nullptr; }

}  // namespace morv::util
