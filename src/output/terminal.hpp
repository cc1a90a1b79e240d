#pragma once

// What only a terminal needs: a live progress line, and a bounded line read from standard input
// (input without echo is util::EchoOff). Nothing here prints when its stream is not a terminal.

#include <chrono>
#include <condition_variable>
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
