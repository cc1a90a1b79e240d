// The platform layer on POSIX systems: the process, files, the terminal and run-time libraries.
// Contained children and interrupts have files of their own.

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include <fmt/core.h>

#include "util/file.hpp"
#include "util/platform.hpp"

namespace morv::util {
namespace {

// An open file descriptor, closed when the object ends (a negative one is never closed).
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int Get() const { return fd_; }
  // Closes now and reports the result; the destructor then does nothing.
  int Close() { return ::close(std::exchange(fd_, -1)); }

private:
  int fd_;
};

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

int fdOf(Stream stream) {
  switch (stream) {
  case Stream::kIn:
    return STDIN_FILENO;
  case Stream::kOut:
    return STDOUT_FILENO;
  case Stream::kErr:
    break;
  }
  return STDERR_FILENO;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The process

std::vector<std::string> CommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 1 ? static_cast<size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void PrepareStandardStreams() {}

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::string> HomeDirectory() {
  std::string home = Env("HOME").value_or("");
  if (home.empty()) return Error("$HOME is not defined");
  return home;
}

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

std::string ProgramPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.native();
}

// ---------------------------------------------------------------------------------------------
// Paths and files

std::filesystem::path PathFromUtf8(std::string_view utf8) { return std::filesystem::path(utf8); }
std::string PathToUtf8(const std::filesystem::path& path) { return path.native(); }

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
    return FileTooLarge(path, maxBytes);
  }

  // The size can change between fstat and read, and some files report none: the limit holds
  // whatever the reads bring, one byte past it being enough to know.
  std::string content;
  content.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == content.size()) {
      if (have > maxBytes) return FileTooLarge(path, maxBytes);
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
  if (have > maxBytes) return FileTooLarge(path, maxBytes);
  content.resize(have);
  return std::optional<std::string>(std::move(content));
}

Result<Replaced> ReplaceFile(const std::string& path, std::string_view content,
                             const ReplaceOptions& options) {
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
  Replaced replaced;
  if (options.ownerOnly && (mode & 077) != 0) {
    replaced.narrowedFrom = mode & 0777;
    mode = (mode & 0700) | 0600;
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
          ::fchown(fd.Get(), owner->first, owner->second) != 0 && !options.ownerMayChange) {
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
    return std::move(st).error();
  }
  MORV_TRY(syncDirectory(path));
  return replaced;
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
  MORV_TRY(writeAll(fd.Get(), content, path));
  if (fd.Close() != 0) return FileError("close", path, errno);
  return Ok();
}

Status MakePrivateDirectories(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(dir);
  const fs::file_status st = fs::status(p, ec);
  if (fs::is_directory(st)) return Ok();
  if (fs::exists(st)) return FileError("mkdir", dir, ENOTDIR);
  const fs::path parent = p.parent_path();
  if (!parent.empty() && parent != p) MORV_TRY(MakePrivateDirectories(parent.native()));
  // std::filesystem creates a directory with 0777 less the umask and can only narrow its mode
  // afterwards, which would leave it open to others for a moment: the mode is given here.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    if (err == EEXIST && fs::is_directory(fs::symlink_status(p, ec))) return Ok();
    return FileError("mkdir", dir, err);
  }
  return Ok();
}

Result<bool> IsOwnerOnly(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileError("stat", path, errno);
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}
FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) return FileError("open", path, errno);
  FileLock lock;
  lock.handle_ = raw;
  // flock rather than fcntl locks: those belong to the process and vanish when any descriptor
  // of the file is closed, which a library reading the same file could do behind our back.
  while (::flock(raw, LOCK_EX) != 0) {
    if (errno != EINTR) return FileError("lock", path, errno);
  }
  return lock;
}

// ---------------------------------------------------------------------------------------------
// Standard streams and the terminal

bool IsTerminal(Stream stream) { return ::isatty(fdOf(stream)) != 0; }

bool StderrRedraws() { return IsTerminal(Stream::kErr); }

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
  const int fd = fdOf(stream);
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

namespace {

// The signals that end the process while echo is off. Each of them must find the terminal as it
// was before: the kernel does not restore a dead process's terminal settings.
constexpr std::array<int, 5> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// The terminal settings to restore; only valid while ttySaved is set. Globals because the
// signal handler is their other reader, and so are the dispositions it replaced.
termios savedTty{};
volatile std::sig_atomic_t ttySaved = 0;
std::array<struct sigaction, kEndingSignals.size()> oldActions{};
std::array<bool, kEndingSignals.size()> installed{};

// Async-signal-safe only: tcsetattr, sigaction and raise. The signal stays blocked until the
// handler returns, and is then delivered with its default action.
void restoreTtyAndReraise(int sig) {
  if (ttySaved != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTty);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

int setTty(const termios& t) {
  int rc = 0;
  do {
    rc = ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void releaseSignals() {
  ttySaved = 0;
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (installed[i]) ::sigaction(kEndingSignals[i], &oldActions[i], nullptr);
    installed[i] = false;
  }
}

}  // namespace

EchoOff::EchoOff() {
  termios t{};
  if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &t) != 0) return;
  savedTty = t;
  struct sigaction handler {};
  handler.sa_handler = restoreTtyAndReraise;
  sigemptyset(&handler.sa_mask);
  for (int sig : kEndingSignals) sigaddset(&handler.sa_mask, sig);
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    ::sigaction(kEndingSignals[i], nullptr, &oldActions[i]);
    installed[i] = oldActions[i].sa_handler != SIG_IGN &&
                   ::sigaction(kEndingSignals[i], &handler, nullptr) == 0;
  }
  ttySaved = 1;

  termios quiet = t;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  // A line, ended by Enter, with Ctrl-C still interrupting, whatever mode the terminal was in.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  active_ = setTty(quiet) == 0;
  if (!active_) releaseSignals();
}

EchoOff::~EchoOff() {
  if (active_) setTty(savedTty);
  releaseSignals();
}

// ---------------------------------------------------------------------------------------------
// Network connections

intptr_t OpenSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int CloseSocket(intptr_t socket) { return ::close(static_cast<int>(socket)); }

namespace {

int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

}  // namespace

std::optional<std::pair<int, int>> SocketPorts(intptr_t socket) {
  const int fd = static_cast<int>(socket);
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return std::nullopt;
  }
  return std::pair(portOf(local), portOf(peer));
}

bool SocketReadable(intptr_t socket) {
  pollfd p{static_cast<int>(socket), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0;
}

SystemTrust SystemTrustAnchors() { return SystemTrust{"/etc/ssl/certs", false}; }

// ---------------------------------------------------------------------------------------------
// Libraries opened at run time

RuntimeLibrary::RuntimeLibrary(const char* file) : handle_(dlopen(file, RTLD_LAZY | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* why = dlerror();
    openError_ = why != nullptr ? why : "unknown error";
  }
}

void* RuntimeLibrary::symbol(const char* name) {
  void* sym = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
  if (sym == nullptr && missing_.empty()) missing_ = name;
  return sym;
}

}  // namespace morv::util
