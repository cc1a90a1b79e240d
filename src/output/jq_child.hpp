#pragma once

// A piece of work run in a child process of its own, under bounds of processor time and memory,
// so that a crash, an endless loop or a runaway allocation in it ends that process and never this
// one. Used by --jq: libjq is a foreign interpreter with faults of its own. What differs by
// operating system is all here, behind this header.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace morv::output {

/// What a contained child may use, and what it does not inherit.
struct ChildBounds {
  /// Processor time; a lower bound already set on this process wins.
  std::chrono::seconds cpu{30};
  /// Memory on top of what the child holds when it starts (this process's image, shared with
  /// it); a lower bound already set on this process wins.
  size_t memory = size_t{1} << 30;
  /// Environment variables the child does not see.
  std::vector<std::string> unsetEnv;
};

/// How a contained child ended.
struct ChildEnding {
  bool exited = false;       ///< it returned, or exited, with `status`
  int status = 0;            ///< exit status, when it exited
  bool outOfTime = false;    ///< it was stopped for using up its processor time
  std::string signal;        ///< otherwise, the signal that ended it, by name
  std::chrono::seconds cpu;  ///< the processor time it was allowed
};

/// The child's side: its input, as the parent sends it, and its output, to the parent.
class ChildChannel {
public:
  ChildChannel(int in, int out) : in_(in), out_(out) {}
  /// Reads up to `size` bytes; 0 at the end of the input (or on an error).
  size_t Read(char* data, size_t size);
  /// Writes all of `bytes`; false when the parent no longer reads.
  bool Write(std::string_view bytes);

private:
  int in_;
  int out_;
};

/// A running contained child, and the parent's ends of its channel. Destroying it stops (kills)
/// and reaps a child that is still running.
class ContainedChild {
public:
  /// What runs in the child; its result is the child's exit status. It must not return to the
  /// caller's code: the child ends right after it, without running exit handlers or flushing
  /// the parent's buffered output.
  using Body = int (*)(ChildChannel& channel, void* arg);

  /// Starts `body(channel, arg)` in a child process under `bounds`. In the child, standard
  /// output and standard error lead nowhere (only the channel reaches the parent), the signals
  /// that end a program have their default action, and the child ends when this process does.
  /// Errors: "could not start a process for it: <reason>".
  static util::Result<ContainedChild> Start(const ChildBounds& bounds, Body body, void* arg);

  ContainedChild(ContainedChild&& other) noexcept;
  ContainedChild& operator=(ContainedChild&& other) noexcept;
  ContainedChild(const ContainedChild&) = delete;
  ContainedChild& operator=(const ContainedChild&) = delete;
  ~ContainedChild();

  /// Sends all of `bytes` to the child; false when it no longer reads (it ended).
  bool Send(std::string_view bytes);
  /// Ends the child's input.
  void CloseInput();
  /// Reads what the child wrote, waiting at most `timeout` (forever when negative): the number
  /// of bytes read, 0 at the end of its output. Errors: "it gave no sign of life in <n> s";
  /// "reading from it: <reason>".
  util::Result<size_t> Receive(char* data, size_t size,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
  /// Waits for the child to end (killing it first when `kill`) and says how.
  ChildEnding Wait(bool kill = false);

private:
  ContainedChild() = default;
  void release();

  long pid_ = -1;  // the child, until reaped
  int in_ = -1;    // our end of its input
  int out_ = -1;   // our end of its output
  std::chrono::seconds cpu_{};
};

}  // namespace morv::output
