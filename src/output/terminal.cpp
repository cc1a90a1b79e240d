/*
 * Tells whether the standard streams are terminals, reads one bounded line from standard input,
 * and keeps a progress line alive on standard error from a background thread. That thread starts
 * only where a line can be redrawn, and from then on a joinable thread_ means that there is a
 * progress line to erase. One mutex covers the label, the done flag and the writes, so notes and
 * frames never mix while the thread runs.
 */
#include "output/terminal.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "output/output.hpp"
#include "util/platform.hpp"

namespace morv::output {
namespace {

// Minutes never roll over into hours: 59 gives "59s", 125 gives "2m05s" and 3600 gives "60m00s".
std::string elapsedText(std::chrono::seconds elapsed) {
  const auto s = elapsed.count();
  if (s < 60) return fmt::format("{}s", s);
  return fmt::format("{}m{:02}s", s / 60, s % 60);
}

}  // namespace

bool StderrIsTerminal() { return util::IsTerminal(util::Stream::kErr); }
bool StdoutIsTerminal() { return util::IsTerminal(util::Stream::kOut); }

Line ReadLine(size_t maxBytes) {
  Line line;
  std::array<char, 4096> buf{};
  for (;;) {
    // Each read asks for no more than this room, so the text cannot outgrow maxBytes and the
    // subtraction cannot wrap.
    const size_t room = maxBytes - line.text.size();
    // With a limit of 4, "abc\n" has already returned below, while "abcd" ends here even if a line
    // feed comes next.
    if (room == 0) {
      line.tooLong = true;
      return line;
    }
    const util::Result<size_t> n = util::ReadStdin(buf.data(), std::min(buf.size(), room));
    // Bytes read earlier stay in the text, so an unterminated last line comes back with failed
    // set.
    if (!n || *n == 0) {
      line.failed = true;
      return line;
    }
    std::string_view chunk(buf.data(), *n);
    if (size_t nl = chunk.find('\n'); nl != std::string_view::npos) {
      line.text.append(chunk.substr(0, nl + 1));
      return line;
    }
    line.text.append(chunk);
  }
}

Progress::Progress(std::string_view label, Clock clock) : label_(label), clock_(clock) {
  // A terminal that cannot redraw a line gets the notes alone, as a log does.
  if (!util::StderrRedraws()) return;
  try {
    thread_ = std::thread([this] { draw(); });
  } catch (const std::system_error&) {
    // Without a thread there is no indicator; the request goes ahead all the same.
  }
}

Progress::~Progress() {
  if (!thread_.joinable()) return;
  {
    // Set under the mutex so that the drawing thread cannot miss the wake-up between testing done_
    // and going to sleep.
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
    // Waiting releases the mutex, which lets SetLabel and Note in between frames; done_ ends the
    // wait early.
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; });
  }
}

}  // namespace morv::output
