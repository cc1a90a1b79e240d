#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <tl/expected.hpp>

namespace morv::util {

/// An error value: the message printed after "error: ", the error it wraps (if any) and, for a
/// failure answered by the service, the HTTP status (0 otherwise).
class Error {
public:
  Error() = default;
  explicit Error(std::string message, int status = 0)
      : message_(std::move(message)), status_(status) {}

  /// The whole message, wrapped context included.
  [[nodiscard]] const std::string& Message() const { return message_; }
  /// The wrapped error, or nullptr.
  [[nodiscard]] const Error* Cause() const { return cause_.get(); }
  /// The HTTP status carried by this error itself (0 when it is no API error).
  [[nodiscard]] int Status() const { return status_; }
  /// The first HTTP status found along the chain of causes, or 0.
  [[nodiscard]] int FindStatus() const;

  /// "<context>: <inner message>", keeping `inner` as the cause.
  [[nodiscard]] static Error Wrap(std::string_view context, Error inner);

  /// This error with every `from` in its message, and in those of its causes, replaced by `to`;
  /// statuses and the chain of causes stay as they were. For secrets that must not be shown.
  [[nodiscard]] Error Replaced(std::string_view from, std::string_view to) const;

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int status_ = 0;
};

template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
public:
  using tl::expected<T, Error>::expected;
  // Implicit, so that `return someError;` and returning a plain tl::expected read naturally.
  // NOLINTBEGIN(google-explicit-constructor)
  Result(Error e) : tl::expected<T, Error>(tl::unexpected<Error>(std::move(e))) {}
  Result(const tl::expected<T, Error>& e) : tl::expected<T, Error>(e) {}
  Result(tl::expected<T, Error>&& e) : tl::expected<T, Error>(std::move(e)) {}
  // NOLINTEND(google-explicit-constructor)
};

using Status = Result<void>;

/// A success value for Status-returning functions.
inline Status Ok() { return {}; }

/// Formats a new error; fmt syntax.
template <class... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

/// Formats a context and wraps `inner`: "<context>: <inner message>".
template <class... Args>
[[nodiscard]] Error Wrapf(Error inner, fmt::format_string<Args...> f, Args&&... args) {
  const std::string context = fmt::format(f, std::forward<Args>(args)...);
  return Error::Wrap(context, std::move(inner));
}

}  // namespace morv::util

#define MORV_CONCAT_INNER_(a, b) a##b
#define MORV_CONCAT_(a, b) MORV_CONCAT_INNER_(a, b)

/// Evaluates a Result-returning expression and returns its error, unchanged, on failure.
#define MORV_TRY(expr)                                                                             \
  do {                                                                                             \
    auto&& morv_try_result_ = (expr);                                                              \
    if (!morv_try_result_) return ::morv::util::Error(std::move(morv_try_result_).error());        \
  } while (false)

/// `MORV_TRY_ASSIGN(auto x, f());` declares x from the value of f() or returns its error.
#define MORV_TRY_ASSIGN(decl, expr)                                                                \
  MORV_TRY_ASSIGN_IMPL_(MORV_CONCAT_(morv_try_, __LINE__), decl, expr)
// `tmp` and `decl` are declarators, where parentheses would change or break the declaration.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define MORV_TRY_ASSIGN_IMPL_(tmp, decl, expr)                                                     \
  auto tmp = (expr);                                                                               \
  if (!tmp) return ::morv::util::Error(std::move(tmp).error());                                    \
  decl = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)
