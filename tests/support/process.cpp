/*
 * Runs child processes with a given environment and collects what they write. The constructor
 * prepares descriptors and arguments, forks, and waits on a report pipe to learn whether the
 * program started; after that it starts the reader thread. That thread appends output to the
 * buffers under mutex_ and signals changed_, on which the calls that wait for output sleep. The
 * exit status is tracked apart from this, by waitpid into status_, which no lock protects, so
 * calls that reap or signal a child belong on one thread.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace morv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors are made and handed to a child under this lock, so that a child started by
// another thread of the tests never inherits the terminal of this one before it is marked
// close-on-exec.
std::mutex spawnMutex;

void ignoreSigpipeOnce() {
  // A child that stops reading its input must not take the test process down with it.
  static std::once_flag once;
  // With the signal ignored, a write to a closed pipe fails with EPIPE instead, which Write
  // reports as false. The setting holds for the whole test process.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setFlag(int fd, int getCmd, int setCmd, int flag) {
  int flags = ::fcntl(fd, getCmd);
  if (flags >= 0) ::fcntl(fd, setCmd, flags | flag);
}

// Needed because execve does not look in PATH. An empty entry means the current directory, and the
// loop condition also admits one after a trailing colon: "/bin:" tries /bin, then ".".
std::string findProgram(const std::string& name, const Env& env) {
  if (name.find('/') != std::string::npos) return name;
  auto it = env.find("PATH");
  std::string path = it != env.end() ? it->second : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(start, colon - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  throw std::runtime_error("could not start " + name + ": not found in PATH " + path);
}

// Follows the shell's convention: an exit with 3 gives 3, death by SIGKILL (9) gives 137.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

Env BaseEnv() {
  Env env{{"PATH", "/usr/bin:/bin"}};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

Child::Child(const std::vector<std::string>& argv, const Env& env, const SpawnOptions& options) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  ignoreSigpipeOnce();
  const std::string program = findProgram(argv[0], env);

  // Everything exec needs is built before the fork, since the child of a threaded process must not
  // allocate. The pointers below refer into args and envStrings, so neither may change until exec.
  std::vector<std::string> envStrings;
  envStrings.reserve(env.size());
  for (const auto& [name, value] : env)
    envStrings.push_back(std::string(name).append("=").append(value));
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  argp.reserve(args.size() + 1);
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const bool anyTty = options.ttyStdin || options.ttyStdout || options.ttyStderr;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  int master = -1, slave = -1;
  // Covers wake_ too: when the constructor throws, the destructor does not run. Descriptors not
  // yet made are -1 and are skipped.
  auto closeAll = [&] {
    for (int* p : {in, out, err, report, wake_}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    closeFd(master);
    closeFd(slave);
  };

  std::unique_lock lock(spawnMutex);
  bool ok = ::pipe2(report, O_CLOEXEC) == 0 && ::pipe2(wake_, O_CLOEXEC) == 0;
  if (ok && !options.ttyStdin) ok = ::pipe2(in, O_CLOEXEC) == 0;
  if (ok && !options.ttyStdout) ok = ::pipe2(out, O_CLOEXEC) == 0;
  if (ok && !options.ttyStderr) ok = ::pipe2(err, O_CLOEXEC) == 0;
  if (ok && anyTty) {
    winsize size{};
    size.ws_row = options.rows;
    size.ws_col = options.cols;
    ok = ::openpty(&master, &slave, nullptr, nullptr, &size) == 0;
    if (ok) {
      setFlag(master, F_GETFD, F_SETFD, FD_CLOEXEC);
      setFlag(slave, F_GETFD, F_SETFD, FD_CLOEXEC);
    }
  }
  if (!ok) {
    int e = errno;
    closeAll();
    throw std::runtime_error(std::string("could not make pipes: ") + std::strerror(e));
  }

  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  pid_ = ::fork();
  if (pid_ < 0) {
    int e = errno;
    closeAll();
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(e));
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, so the child would otherwise inherit the SIGPIPE
    // setting of the tests.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    ::setsid();
    // Only a session leader can take a controlling terminal, hence setsid first. That call also
    // makes the child's process group equal to its pid, which the kills of -pid_ depend on.
    if (anyTty) ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(options.ttyStdin ? slave : in[0], 0);
    ::dup2(options.ttyStdout ? slave : out[1], 1);
    ::dup2(options.ttyStderr ? slave : err[1], 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int e = 0;
    if (cwd != nullptr && ::chdir(cwd) != 0) {
      e = errno;
    } else {
      ::execve(program.c_str(), argp.data(), envp.data());
      e = errno;
    }
    // Reached only if chdir or execve failed. The report pipe is still open, as close_range just
    // marked it to close on exec.
    ssize_t ignored = ::write(report[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }

  // The parent must drop its copies of the child's ends, or neither the report pipe nor the output
  // streams would reach their end.
  closeFd(report[1]);
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  closeFd(slave);
  lock.unlock();

  int childErrno = 0;
  ssize_t n;
  // Blocks until the program has started or failed: a successful exec closes the pipe and the read
  // gives 0, a failure delivers the errno.
  do {
    n = ::read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  closeFd(report[0]);
  if (n > 0) {
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    closeAll();
    throw std::runtime_error("could not start " + program + ": " + std::strerror(childErrno));
  }

  stdinIsTty_ = options.ttyStdin;
  stdin_ = options.ttyStdin ? -1 : in[1];
  if (stdin_ >= 0) setFlag(stdin_, F_GETFL, F_SETFL, O_NONBLOCK);
  fds_[kOut] = out[0];
  fds_[kErr] = err[0];
  fds_[kTerm] = master;
  if (master >= 0) setFlag(master, F_GETFL, F_SETFL, O_NONBLOCK);
  for (int s = 0; s < kStreams; ++s) open_[s] = fds_[s] >= 0;
  reader_ = std::thread([this] { readLoop(); });
}

// The order matters: the child is killed and reaped, the reader woken and joined, and the
// descriptors closed last, since the reader still polls them. Without the wake byte the join could
// hang while another process holds the pipes open.
Child::~Child() {
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  char stop = 1;
  ssize_t ignored = ::write(wake_[1], &stop, 1);
  (void)ignored;
  if (reader_.joinable()) reader_.join();
  closeFd(stdin_);
  for (int& fd : fds_) closeFd(fd);
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

// Rebuilds the poll list on each round from the streams still open, with the wake pipe in the slot
// after them. The lock is not held during poll and read, so callers can inspect the buffers
// meanwhile.
void Child::readLoop() {
  char chunk[65536];
  for (;;) {
    pollfd pfds[kStreams + 1];
    int streamOf[kStreams + 1];
    nfds_t count = 0;
    {
      std::lock_guard lock(mutex_);
      for (int s = 0; s < kStreams; ++s) {
        if (!open_[s]) continue;
        pfds[count] = pollfd{fds_[s], POLLIN, 0};
        streamOf[count++] = s;
      }
    }
    if (count == 0) return;
    pfds[count] = pollfd{wake_[0], POLLIN, 0};
    if (::poll(pfds, count + 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pfds[count].revents != 0) return;
    for (nfds_t i = 0; i < count; ++i) {
      if (pfds[i].revents == 0) continue;
      ssize_t n = ::read(pfds[i].fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      std::lock_guard lock(mutex_);
      if (n > 0) {
        buf_[streamOf[i]].append(chunk, static_cast<std::size_t>(n));
      } else {
        // End of output; a terminal whose last user closed it reports EIO.
        open_[streamOf[i]] = false;
      }
      changed_.notify_all();
    }
  }
}

// Tries to write first and waits only when there is no room, at most 50 ms at a time; the next
// write, not poll's result, shows whether the reader is gone. On false, part of the data may
// already have been delivered.
bool Child::Write(std::string_view data, std::chrono::milliseconds timeout) {
  const int fd = stdinIsTty_ ? fds_[kTerm] : stdin_;
  if (fd < 0) return false;
  const auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
  }
  return true;
}

void Child::CloseStdin() {
  if (stdinIsTty_) {
    // Byte 4 is the terminal's default end-of-file character. The master stays open, as output is
    // read from it too.
    Write("\x04", std::chrono::milliseconds(1000));
    return;
  }
  closeFd(stdin_);
}

// lineCursor_ marks where the next line begins; the buffer is never cut. A last line without a
// line feed is returned once output has ended: "a\nbc" gives "a" (cursor 2), "bc" (cursor 4), then
// nothing. A timeout leaves the cursor alone, so a partial line is not lost.
std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::string& out = buf_[kOut];
  std::size_t nl = std::string::npos;
  changed_.wait_for(lock, timeout, [&] {
    nl = out.find('\n', lineCursor_);
    return nl != std::string::npos || !open_[kOut];
  });
  if (nl == std::string::npos) {
    if (open_[kOut] || lineCursor_ >= out.size()) return std::nullopt;
    nl = out.size();
  }
  std::string line = out.substr(lineCursor_, nl - lineCursor_);
  lineCursor_ = std::min(nl + 1, out.size());
  return line;
}

// Searches the whole buffer, so text that arrived earlier, or that ReadLine already returned,
// counts. The second search is needed because the wait also ends when the stream closes.
bool Child::waitFor(Stream stream, std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return buf_[stream].find(text) != std::string::npos || !open_[stream];
  }) && buf_[stream].find(text) != std::string::npos;
}

bool Child::WaitForOut(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(kOut, text, timeout);
}
bool Child::WaitForErr(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(kErr, text, timeout);
}
bool Child::WaitForTerminal(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(kTerm, text, timeout);
}

std::string Child::Out() const {
  std::lock_guard lock(mutex_);
  return buf_[kOut];
}
std::string Child::Err() const {
  std::lock_guard lock(mutex_);
  return buf_[kErr];
}
std::string Child::Terminal() const {
  std::lock_guard lock(mutex_);
  return buf_[kTerm];
}

// Once the child is reaped its pid may belong to another process, hence the check. The signal goes
// to the child alone, not to its group.
void Child::Signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

// Polls every 2 ms and remembers the status, because a child can be reaped only once. Even a zero
// timeout checks once.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(raw);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool Child::drained(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (bool o : open_) {
      if (o) return false;
    }
    return true;
  });
}

RunResult Child::Finish(std::chrono::milliseconds timeout, bool keepStdin) {
  if (!keepStdin) CloseStdin();
  RunResult result;
  auto status = Wait(timeout);
  if (!status) {
    // The child leads its own session, so this also ends what it started.
    ::kill(-pid_, SIGKILL);
    status = Wait(std::chrono::milliseconds(10000));
    result.timedOut = true;
  }
  result.status = status.value_or(-1);
  // A grandchild may still hold the pipes; what it writes later is not waited for.
  drained(std::chrono::milliseconds(2000));
  std::lock_guard lock(mutex_);
  result.out = buf_[kOut];
  result.err = buf_[kErr];
  // A negative descriptor marks a stream that was on the terminal. With both there, the transcript
  // goes to out and err stays empty.
  if (fds_[kOut] < 0) {
    result.out = buf_[kTerm];
  } else if (fds_[kErr] < 0) {
    result.err = buf_[kTerm];
  }
  return result;
}

RunResult Run(const std::vector<std::string>& argv, const Env& env, std::string_view stdinData,
              bool closeStdin, std::chrono::milliseconds timeout) {
  return Run(argv, env, SpawnOptions{}, stdinData, closeStdin, timeout);
}

// A failed write is not treated as an error: a child may exit without reading its input. The time
// limit applies to the write and to the wait separately. With closeStdin false, input stays open
// until the Child is destroyed.
RunResult Run(const std::vector<std::string>& argv, const Env& env, const SpawnOptions& options,
              std::string_view stdinData, bool closeStdin, std::chrono::milliseconds timeout) {
  try {
    Child child(argv, env, options);
    if (!stdinData.empty()) child.Write(stdinData, timeout);
    if (closeStdin) child.CloseStdin();
    return child.Finish(timeout, /*keepStdin=*/true);
  } catch (const std::exception& e) {
    RunResult failed;
    failed.status = 127;
    failed.err = e.what();
    return failed;
  }
}

}  // namespace morv::test
