#pragma once

// Turns an interrupt or terminate signal into something a poll loop can wait for.

namespace morv::mcpserver {

/// While it lives: SIGINT and SIGTERM write one byte to a non-blocking pipe (the handler does
/// nothing else), and SIGPIPE is ignored, so that a peer that stops reading shows up as a write
/// error instead of ending the process. The previous dispositions come back on destruction.
/// Only one may live at a time. When the pipe cannot be made, ReadFd() is -1 and the signals
/// keep their old dispositions.
class InterruptPipe {
public:
  InterruptPipe();
  ~InterruptPipe();
  InterruptPipe(const InterruptPipe&) = delete;
  InterruptPipe& operator=(const InterruptPipe&) = delete;

  /// Readable once a signal arrived.
  [[nodiscard]] int ReadFd() const { return fds_[0]; }

private:
  int fds_[2] = {-1, -1};
  bool installed_ = false;
};

}  // namespace morv::mcpserver
