#pragma once

// How commands print: data on standard output, notes on standard error.

#include <cstdio>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/quote.hpp"

namespace morv::output {

using Row = std::vector<std::string>;

/// Writes bytes to standard output. Errors are remembered and reported by FlushStdout.
void WriteStdout(std::string_view text);
/// Writes bytes to standard error; errors are ignored.
void WriteStderr(std::string_view text);
/// Flushes standard output. Fails with "writing standard output: <reason>" when any write
/// failed (a full disk, a closed descriptor).
util::Status FlushStdout();

/// Writes `value` as indented JSON and one line feed on standard output, in pieces, so that a
/// large listing is never held twice in memory.
template <class T>
util::Status Emit(const T& value) {
  std::string buffer;
  util::json::Writer w(
      buffer, true, [](std::string_view text, void*) { WriteStdout(text); }, nullptr);
  util::json::EncodeValue(w, util::wire::TypeOf<T>(), &value);
  buffer.push_back('\n');
  w.Finish();
  return util::Ok();
}

// Everything shown to a person below passes through util::Visible: names, messages and other
// text that came from the service or a file can hold control characters, and none of them may
// reach the terminal as such. JSON output is exact and escaped by the encoder instead.

/// The aligned table: headers and rows joined by tabs, columns three blanks apart; every cell is
/// shown with its control characters escaped.
std::string RenderTable(const Row& headers, const std::vector<Row>& rows);
/// Prints the table on standard output, or "no results" on standard error when `rows` is empty.
void Table(const Row& headers, const std::vector<Row>& rows);

/// Label/value lines with every value starting in the same column; control characters escaped.
std::string RenderFields(const std::vector<std::pair<std::string, std::string>>& pairs);
void Fields(const std::vector<std::pair<std::string, std::string>>& pairs);

namespace detail {
template <class T>
auto visibleArg(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return util::Visible(std::string_view(value));
  } else {
    return value;
  }
}
}  // namespace detail

/// Formats a note (fmt syntax) and writes it with a line feed on standard error. Text arguments
/// are shown with their control characters escaped; the format's own text is written as it is.
template <class... Args>
void Notef(fmt::format_string<Args...> f, Args&&... args) {
  auto visible = std::make_tuple(detail::visibleArg(args)...);
  std::string s = std::apply(
      [&f](auto&... a) {
        return fmt::vformat(static_cast<fmt::string_view>(f), fmt::make_format_args(a...));
      },
      visible);
  s.push_back('\n');
  WriteStderr(s);
}

/// "-" for an empty or blank text; the text unchanged otherwise.
std::string Dash(std::string_view text);

}  // namespace morv::output
