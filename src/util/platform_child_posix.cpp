// Contained children on POSIX systems: fork, resource limits and two pipes.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "util/platform.hpp"

namespace morv::util {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void closeFd(intptr_t& fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
  fd = -1;
}

// What the child's address space holds when it starts, in bytes; 0 when it cannot be told.
size_t mappedBytes() {
#ifdef __linux__
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long pages = 0;
  const bool read = std::fscanf(f, "%lu", &pages) == 1;
  std::fclose(f);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  return read && pageSize > 0 ? pages * static_cast<size_t>(pageSize) : 0;
#else
  return 0;
#endif
}

// Lowers the limit `resource` to `wanted` unless it is lower already.
void lowerLimit(int resource, rlim_t wanted) {
  struct rlimit now {};
  if (::getrlimit(resource, &now) != 0) return;
  struct rlimit next = now;
  if (now.rlim_cur == RLIM_INFINITY || now.rlim_cur > wanted) next.rlim_cur = wanted;
  if (now.rlim_max == RLIM_INFINITY || now.rlim_max > next.rlim_cur) {
    // A processor-time limit sends SIGXCPU at the soft limit; the hard one, a second later,
    // stops a child that ignores it.
    next.rlim_max = resource == RLIMIT_CPU ? next.rlim_cur + 1 : next.rlim_cur;
    if (now.rlim_max != RLIM_INFINITY && next.rlim_max > now.rlim_max) next.rlim_max = now.rlim_max;
  }
  (void)::setrlimit(resource, &next);
}

std::chrono::seconds effectiveCpu(std::chrono::seconds wanted) {
  struct rlimit now {};
  if (::getrlimit(RLIMIT_CPU, &now) == 0 && now.rlim_cur != RLIM_INFINITY &&
      now.rlim_cur < static_cast<rlim_t>(wanted.count())) {
    return std::chrono::seconds(static_cast<long long>(now.rlim_cur));
  }
  return wanted;
}

// In the child, between fork and the body: only its own state is touched.
[[noreturn]] void runChild(const ChildBounds& bounds, pid_t parent, int in, int out,
                           const ChildTask& task, std::string_view argument) {
#ifdef __linux__
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
  if (::getppid() != parent) ::_exit(127);
  // A fault in libjq ends the child by its own signal, as the parent reports it: a handler this
  // process inherited (a sanitizer's, say) would turn it into another ending, or run on in a
  // process whose state the fault has broken.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGSEGV, SIGBUS, SIGFPE,
                  SIGILL, SIGABRT}) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
  }
  for (const std::string& name : bounds.unsetEnv) ::unsetenv(name.c_str());
  lowerLimit(RLIMIT_CORE, 0);
  lowerLimit(RLIMIT_CPU, static_cast<rlim_t>(bounds.cpu.count()));
  lowerLimit(RLIMIT_AS, static_cast<rlim_t>(mappedBytes() + bounds.memory));
  ChildChannel channel(in, out);
  ::_exit(task.body(channel, argument));
}

}  // namespace

// A child here is a fork of this process, which calls the task's body itself: no run of the
// program is ever a child's.
std::optional<int> ChildMain(const std::vector<std::string>& /*args*/,
                             const std::vector<ChildTask>& /*tasks*/) {
  return std::nullopt;
}

size_t ChildChannel::Read(char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(in_), data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool ChildChannel::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(out_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<ContainedChild> ContainedChild::Start(const ChildBounds& bounds, const ChildTask& task,
                                             std::string_view argument) {
  int toChild[2] = {-1, -1};
  int fromChild[2] = {-1, -1};
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) {
    const int e = errno;
    for (int* fd : {&toChild[0], &toChild[1], &fromChild[0], &fromChild[1]}) closeFd(*fd);
    return Errorf("could not start a process for it: {}", std::strerror(e));
  }
  // Our ends stay ours: a program that this process starts later must not hold them open.
  (void)::fcntl(toChild[1], F_SETFD, FD_CLOEXEC);
  (void)::fcntl(fromChild[0], F_SETFD, FD_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    for (int* fd : {&toChild[0], &toChild[1], &fromChild[0], &fromChild[1]}) closeFd(*fd);
    return Errorf("could not start a process for it: {}", std::strerror(e));
  }
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    runChild(bounds, parent, toChild[0], fromChild[1], task, argument);
  }
  closeFd(toChild[0]);
  closeFd(fromChild[1]);
  ContainedChild child;
  child.process_ = pid;
  child.in_ = toChild[1];
  child.out_ = fromChild[0];
  child.cpu_ = effectiveCpu(bounds.cpu);
  return child;
}

ContainedChild::ContainedChild(ContainedChild&& other) noexcept
    : process_(std::exchange(other.process_, -1)), in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)), cpu_(other.cpu_) {}

ContainedChild& ContainedChild::operator=(ContainedChild&& other) noexcept {
  if (this != &other) {
    release();
    process_ = std::exchange(other.process_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    cpu_ = other.cpu_;
  }
  return *this;
}

ContainedChild::~ContainedChild() { release(); }

void ContainedChild::release() {
  if (process_ > 0) (void)Wait(true);
  closeFd(in_);
  closeFd(out_);
}

bool ContainedChild::Send(std::string_view bytes) {
  // A child that ended closes its end; writing to it must be an answer here, not a SIGPIPE that
  // ends this process. The signal is held back while writing, and one that it raised is taken.
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pendingBefore;
  ::sigpending(&pendingBefore);
  bool ok = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(in_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (!ok && sigismember(&pendingBefore, SIGPIPE) == 0) {
    sigset_t pending;
    ::sigpending(&pending);
    int taken = 0;
    if (sigismember(&pending, SIGPIPE) == 1) (void)::sigwait(&pipeSignal, &taken);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

void ContainedChild::CloseInput() { closeFd(in_); }

Result<size_t> ContainedChild::Receive(char* data, size_t size, std::chrono::milliseconds timeout) {
  struct pollfd p {};
  p.fd = static_cast<int>(out_);
  p.events = POLLIN;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wait = -1;
    if (timeout.count() >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<long long>(0, left.count()));
    }
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Errorf("reading from it: {}", std::strerror(errno));
    if (ready == 0) {
      return Errorf("it gave no sign of life in {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    }
    const ssize_t n = ::read(static_cast<int>(out_), data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR && errno != EAGAIN) {
      return Errorf("reading from it: {}", std::strerror(errno));
    }
  }
}

ChildEnding ContainedChild::Wait(bool kill) {
  ChildEnding ending;
  ending.cpu = cpu_;
  if (process_ <= 0) return ending;
  const auto pid = static_cast<pid_t>(process_);
  if (kill) (void)::kill(pid, SIGKILL);
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      process_ = -1;
      ending.signal = "unknown";
      return ending;
    }
  }
  process_ = -1;
  if (WIFEXITED(status)) {
    ending.exited = true;
    ending.status = WEXITSTATUS(status);
    return ending;
  }
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // The hard limit kills outright (when it equals the soft one, without a SIGXCPU first); a kill
  // with the time used up is taken for it, give or take the clock's tick.
  const auto usedMs =
      (static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000 +
      (static_cast<long long>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) / 1000;
  if (!kill && (sig == SIGXCPU || (sig == SIGKILL && usedMs + 500 >= cpu_.count() * 1000))) {
    ending.outOfTime = true;
    return ending;
  }
  const char* name = sig != 0 ? ::strsignal(sig) : nullptr;
  ending.signal = name != nullptr ? name : fmt::format("signal {}", sig);
  return ending;
}

}  // namespace morv::util
