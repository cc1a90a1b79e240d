#pragma once

// The bottom of the client layer: what a request runs under (its context) and the limits of
// one request, shared by the client and the transport beneath it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace morv::client {

/// Cancels the requests sent under it. The background context is never cancelled.
class Context {
public:
  using Clock = std::chrono::steady_clock;

  /// The process-wide background context: no deadline, never cancelled.
  static Context Background() { return Context(nullptr); }
  /// A context that `Cancel` cancels, for every copy at once.
  static Context WithCancel() { return Context(std::make_shared<State>()); }
  /// A context that `Cancel` cancels, and that cancels itself at `deadline`: a request sent
  /// under it ends by then, whatever the service does.
  static Context WithDeadline(Clock::time_point deadline) {
    auto state = std::make_shared<State>();
    state->deadline = deadline;
    return Context(std::move(state));
  }

  void Cancel() const {
    if (state_) state_->cancelled.store(true);
  }
  [[nodiscard]] bool Cancelled() const {
    return state_ &&
           (state_->cancelled.load() || (state_->deadline && Clock::now() >= *state_->deadline));
  }
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const {
    return state_ ? state_->deadline : std::nullopt;
  }

private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
  };
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

/// The text of a cancelled request's error.
inline constexpr std::string_view kContextCanceled = "context canceled";

/// Limits of one request.
inline constexpr std::chrono::seconds kRequestTimeout{300};
inline constexpr size_t kMaxBodyBytes = 8u << 20;

}  // namespace morv::client
