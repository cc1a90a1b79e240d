#pragma once

// --jq: a jq expression applied to the JSON a command prints, with the system's libjq, opened
// at run time only when the flag is used (start-up and every other command never load it).

#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace morv::output {

/// A compiled jq expression.
class JQ {
public:
  /// Compiles `expression`. Errors: "invalid --jq expression: <libjq's first message>";
  /// "--jq needs libjq (<library>): <why> — install libjq (on Debian and Ubuntu, the libjq1
  /// package)".
  static util::Result<JQ> Compile(std::string_view expression);

  JQ(JQ&&) noexcept;
  JQ& operator=(JQ&&) noexcept;
  ~JQ();

  /// The results of the expression on the one JSON document `json`, one per line: a string
  /// as its text (with `escapeStrings`, control characters escaped as util::Visible does),
  /// anything else as compact JSON. Empty for an empty `json`. Errors: "--jq: <libjq's
  /// message>" for an expression that fails on this input; "--jq: the output is not JSON: <why>".
  [[nodiscard]] util::Result<std::string> Apply(std::string_view json, bool escapeStrings) const;

private:
  struct State;
  explicit JQ(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace morv::output
