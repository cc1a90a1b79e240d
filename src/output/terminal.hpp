#pragma once

// What only a terminal needs: input without echo, a live progress line, and a bounded line read
// from standard input. Nothing here prints when its stream is not a terminal.

#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace morv::output {

/// Whether standard error is a terminal.
[[nodiscard]] bool StderrIsTerminal();
/// Whether standard output is a terminal.
[[nodiscard]] bool StdoutIsTerminal();

/// The signals that end the process while echo is off. Each of them must find the terminal as
/// it was before: the kernel does not restore a dead process's terminal settings.
inline constexpr std::array<int, 5> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

/// Turns echo off on the terminal of standard input for the life of the object (nothing when
/// standard input is no terminal), and puts the terminal back on every way out: destruction, or
/// one of kEndingSignals, which is then re-raised. A signal that was ignored stays ignored.
class EchoOff {
public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  /// Whether echo was turned off.
  [[nodiscard]] bool Active() const { return active_; }

private:
  void release();

  bool active_ = false;
  std::array<struct sigaction, kEndingSignals.size()> old_{};
  std::array<bool, kEndingSignals.size()> installed_{};
};

/// One line of standard input.
struct Line {
  std::string text;      ///< up to and including the first line feed
  bool failed = false;   ///< the read ended at the end of input or an error
  bool tooLong = false;  ///< more than the limit came without a line feed; the rest is unread
};

/// Reads standard input directly, up to the first line feed or `maxBytes` bytes, whichever
/// comes first. Only for callers that are the program's sole reader of standard input: what
/// follows the line may be read and dropped.
[[nodiscard]] Line ReadLine(size_t maxBytes);

/// A live elapsed-time line on standard error for as long as the object lives, so that a person
/// at a terminal sees a long request is still under way. When standard error is not a terminal
/// it writes nothing at all: scripts and logs see only the notes. The line is erased before the
/// destructor returns, so whatever is written next starts on a clean line.
class Progress {
public:
  /// How the time since the start follows the label: "12s", or "(12 s)" after a label that
  /// already ends in figures of its own.
  enum class Clock { kPlain, kParenthesized };

  explicit Progress(std::string_view label, Clock clock = Clock::kPlain);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// Shows `label` from the next redraw on.
  void SetLabel(std::string_view label);

  /// Writes `line` and a line end on standard error, terminal or not; on a terminal the progress
  /// line is erased first and drawn again below it.
  void Note(std::string_view line);

private:
  void draw();

  std::string label_;
  Clock clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace morv::output
