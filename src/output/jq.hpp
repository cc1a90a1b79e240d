#pragma once

// --jq: a jq expression applied to the JSON a command prints, with the system's libjq, opened
// at run time only when the flag is used (start-up and every other command never load it).
//
// libjq runs in a contained child process (util::ContainedChild): a fault of the library (a crash,
// an endless loop) or a greedy expression ends that process under its bounds, and the command
// ends with one error line. The child loads no modules and reads no ~/.jq.

#include <string_view>

#include "util/error.hpp"
#include "util/platform.hpp"

namespace morv::output {

/// The child's side of --jq, which a run of the program started as its contained child (see
/// util::ChildMain) must know.
[[nodiscard]] util::ChildTask JqChildTask();

/// A compiled jq expression, ready in its child process for the one document it filters.
class JQ {
public:
  /// Compiles `expression`. Errors: "invalid --jq expression: <libjq's first message>" (an
  /// import or include among them: no module can be loaded); "--jq needs libjq (<library>):
  /// <why> — install libjq (on Debian and Ubuntu, the libjq1 package)"; "--jq: <why the filter
  /// could not run>".
  static util::Result<JQ> Compile(std::string_view expression);

  /// Applies the expression to the one JSON document `json` and writes each result on standard
  /// output as it is made, flushed, one per line: a string as its text (with `terminal`, control
  /// characters escaped as util::Visible does), anything else as compact JSON (with `terminal`,
  /// escaped as Escapes::kVisible says). Nothing for an empty `json`. Errors, after the results
  /// made before them: "--jq: <libjq's message>" for an expression that fails on this input
  /// (error, halt_error, error(null) as "null (null) not a string"); "--jq: the output is not
  /// JSON: <why>"; "--jq: the expression used more than <n> s of processor time"; "--jq: the
  /// expression needed more than <n> MiB of memory"; "--jq: libjq failed on this expression
  /// (<signal>)"; "writing standard output: <reason>" when the output cannot be written.
  [[nodiscard]] util::Status Run(std::string_view json, bool terminal);

private:
  explicit JQ(util::ContainedChild child, util::ChildBounds bounds)
      : child_(std::move(child)), bounds_(std::move(bounds)) {}
  util::ContainedChild child_;
  util::ChildBounds bounds_;
};

}  // namespace morv::output
