#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morv::test {

/// A child's whole environment, name to value. Nothing of the test process is inherited.
using Env = std::map<std::string, std::string>;

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;        // exit code, or 128+signal
  bool timedOut = false;  // killed by the harness after its time limit
};

inline constexpr std::chrono::milliseconds kRunTimeout{30000};

/// The environment every child of the harness starts from: PATH=/usr/bin:/bin, plus the
/// sanitizer option variables (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) when the test process
/// has them, since they only steer the checks of an instrumented build.
Env BaseEnv();

/// How a child is started. The streams marked as a terminal share one pseudo-terminal, whose
/// output is read as `Child::Terminal()`; the others are pipes.
struct SpawnOptions {
  bool ttyStdin = false;
  bool ttyStdout = false;
  bool ttyStderr = false;
  unsigned short rows = 24;
  unsigned short cols = 80;
  std::string cwd;  // working directory; the test's own when empty
};

/// A running child process with every standard stream captured. A reader thread drains
/// standard output, standard error and the terminal into buffers all the time, so a child
/// never blocks on a full pipe whatever the test reads. The destructor kills (SIGKILL) and
/// reaps a child that is still running.
///
/// `argv[0]` is a path, or a bare name looked up in the PATH of `env` (else /usr/bin:/bin).
/// Throws std::runtime_error when the program cannot be started.
class Child {
public:
  Child(const std::vector<std::string>& argv, const Env& env, const SpawnOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  /// Writes to standard input (the pipe, or the terminal). Returns false when the child no
  /// longer reads it or the time runs out.
  bool Write(std::string_view data,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

  /// Ends standard input: closes the pipe, or on a terminal sends the end-of-file character
  /// (which ends input only at the start of a line).
  void CloseStdin();

  /// The next whole line of standard output, without its line feed; nothing when the time
  /// runs out or output has ended. Lines that ReadLine returned are still part of Out().
  std::optional<std::string>
  ReadLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

  /// Waits until standard output, standard error or the terminal contains `text`.
  bool WaitForOut(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  bool WaitForErr(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  bool WaitForTerminal(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

  /// Everything read so far.
  std::string Out() const;
  std::string Err() const;
  std::string Terminal() const;

  void Signal(int sig);

  /// Waits for the child to end; its exit code or 128+signal, nothing if it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  /// Ends standard input unless `keepStdin`, waits for the child (killing it when the time runs
  /// out), and returns all that it wrote. When standard output is the terminal, `out` holds the
  /// terminal's transcript; otherwise, when standard error is, `err` holds it.
  RunResult Finish(std::chrono::milliseconds timeout = kRunTimeout, bool keepStdin = false);

private:
  enum Stream { kOut, kErr, kTerm, kStreams };

  void readLoop();
  bool waitFor(Stream stream, std::string_view text, std::chrono::milliseconds timeout);
  bool drained(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdin_ = -1;  // write end of the stdin pipe, or -1
  bool stdinIsTty_ = false;
  int fds_[kStreams] = {-1, -1, -1};  // read ends; the terminal's master in kTerm
  int wake_[2] = {-1, -1};            // wakes the reader for shutdown
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string buf_[kStreams];
  bool open_[kStreams] = {false, false, false};
  std::size_t lineCursor_ = 0;
  std::thread reader_;
};

/// Runs a program to the end: writes `stdinData`, ends standard input when `closeStdin`, and
/// collects both outputs concurrently. The child's environment is exactly `env`. A child still
/// running after `timeout` is killed; the result then has timedOut set and status 137. A
/// program that cannot be started gives status 127 and the reason on `err`.
RunResult Run(const std::vector<std::string>& argv, const Env& env, std::string_view stdinData = {},
              bool closeStdin = true, std::chrono::milliseconds timeout = kRunTimeout);

/// Run with a working directory and terminal choices.
RunResult Run(const std::vector<std::string>& argv, const Env& env, const SpawnOptions& options,
              std::string_view stdinData = {}, bool closeStdin = true,
              std::chrono::milliseconds timeout = kRunTimeout);

}  // namespace morv::test
