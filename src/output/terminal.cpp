#include "output/terminal.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "output/output.hpp"

namespace morv::output {
namespace {

// The terminal settings to restore; only valid while ttySaved is set. Globals because the
// signal handler is their other reader.
termios savedTty{};
volatile std::sig_atomic_t ttySaved = 0;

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
  int rc;
  do {
    rc = ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

std::string elapsedText(std::chrono::seconds elapsed) {
  const auto s = elapsed.count();
  if (s < 60) return fmt::format("{}s", s);
  return fmt::format("{}m{:02}s", s / 60, s % 60);
}

}  // namespace

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }
bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

EchoOff::EchoOff() {
  termios t{};
  if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &t) != 0) return;
  savedTty = t;
  struct sigaction handler {};
  handler.sa_handler = restoreTtyAndReraise;
  sigemptyset(&handler.sa_mask);
  for (int sig : kEndingSignals) sigaddset(&handler.sa_mask, sig);
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    ::sigaction(kEndingSignals[i], nullptr, &old_[i]);
    installed_[i] =
        old_[i].sa_handler != SIG_IGN && ::sigaction(kEndingSignals[i], &handler, nullptr) == 0;
  }
  ttySaved = 1;

  termios quiet = t;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  // A line, ended by Enter, with Ctrl-C still interrupting, whatever mode the terminal was in.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  active_ = setTty(quiet) == 0;
  if (!active_) release();
}

EchoOff::~EchoOff() {
  if (active_) setTty(savedTty);
  release();
}

void EchoOff::release() {
  ttySaved = 0;
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (installed_[i]) ::sigaction(kEndingSignals[i], &old_[i], nullptr);
    installed_[i] = false;
  }
}

Line ReadLine(size_t maxBytes) {
  Line line;
  std::array<char, 4096> buf{};
  for (;;) {
    const size_t room = maxBytes - line.text.size();
    if (room == 0) {
      line.tooLong = true;
      return line;
    }
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), std::min(buf.size(), room));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      line.failed = true;
      return line;
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (size_t nl = chunk.find('\n'); nl != std::string_view::npos) {
      line.text.append(chunk.substr(0, nl + 1));
      return line;
    }
    line.text.append(chunk);
  }
}

Progress::Progress(std::string_view label, Clock clock) : label_(label), clock_(clock) {
  if (!StderrIsTerminal()) return;
  try {
    thread_ = std::thread([this] { draw(); });
  } catch (const std::system_error&) {
    // Without a thread there is no indicator; the request goes ahead all the same.
  }
}

Progress::~Progress() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  thread_.join();
  WriteStderr("\r\033[K");
}

void Progress::SetLabel(std::string_view label) {
  std::lock_guard lock(mutex_);
  label_ = label;
}

void Progress::Note(std::string_view line) {
  std::string text;
  if (thread_.joinable()) text = "\r\033[K";
  text.append(line).push_back('\n');
  std::lock_guard lock(mutex_);
  WriteStderr(text);
}

void Progress::draw() {
  static constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  const auto start = std::chrono::steady_clock::now();
  size_t frame = 0;
  std::unique_lock lock(mutex_);
  while (!done_) {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    WriteStderr(clock_ == Clock::kPlain
                    ? fmt::format("\r\033[K{} {} {}", kFrames[frame], label_, elapsedText(elapsed))
                    : fmt::format("\r\033[K{} {} ({} s)", kFrames[frame], label_, elapsed.count()));
    frame = (frame + 1) % std::size(kFrames);
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; });
  }
}

}  // namespace morv::output
