#pragma once

// A shared library opened at run time rather than linked, so that a program that never needs it
// never maps it, and one without it still starts.

#include <string>
#include <string_view>

namespace morv::util {

/// The library `file`, opened with dlopen (lazy binding, symbols kept local) and never closed:
/// the functions bound from it live as long as the process.
class RuntimeLibrary {
public:
  explicit RuntimeLibrary(const char* file);

  /// Whether it opened; when not, OpenError() says why (dlerror's text, or "unknown error").
  [[nodiscard]] bool Opened() const { return handle_ != nullptr; }
  [[nodiscard]] const std::string& OpenError() const { return openError_; }

  /// Binds `fn` to the symbol `name`, or to null when the library lacks it; the first such name
  /// is kept in Missing().
  template <class F>
  void Bind(const char* name, F& fn) {
    fn = reinterpret_cast<F>(symbol(name));
  }
  /// The first symbol that Bind did not find; empty when every one was there.
  [[nodiscard]] std::string_view Missing() const { return missing_; }

private:
  void* symbol(const char* name);

  void* handle_ = nullptr;
  std::string openError_;
  std::string missing_;
};

}  // namespace morv::util
