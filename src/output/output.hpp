#pragma once

// How commands print: data on standard output, notes on standard error.

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "util/error.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/quote.hpp"

namespace morv::output {

using Row = std::vector<std::string>;

/// Writes bytes to standard output. Errors are remembered and reported by FlushStdout.
void WriteStdout(std::string_view text);
/// From now on WriteStdout appends to `into` instead of writing, until it is called with
/// nullptr: what a command would print, kept for a filter (--jq).
void CaptureStdout(std::string* into);
/// Writes bytes to standard error; errors are ignored.
void WriteStderr(std::string_view text);
/// How JSON on standard output escapes its strings: Escapes::kVisible on a terminal (so that no
/// control or direction mark in a name acts on it), Escapes::kEmbed elsewhere, where the bytes are
/// for a program.
[[nodiscard]] util::json::Escapes StdoutJSONEscapes();
/// Writes JSON text made elsewhere, escaped as StdoutJSONEscapes says.
void WriteStdoutJSON(std::string_view json);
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
  w.SetEscapes(StdoutJSONEscapes());
  util::json::EncodeValue(w, util::wire::TypeOf<T>(), &value);
  buffer.push_back('\n');
  w.Finish();
  return util::Ok();
}

/// Writes a list kept as text exactly as Emit writes the decoded list, decoding one element at a
/// time, so that the list is never held decoded.
template <class T>
util::Status EmitEach(util::json::ListText<T>& list) {
  std::string buffer;
  util::json::Writer w(
      buffer, true, [](std::string_view text, void*) { WriteStdout(text); }, nullptr);
  w.SetEscapes(StdoutJSONEscapes());
  if (list.Present()) {
    w.BeginArray();
    MORV_TRY(list.ForEach([&w](const T& item) {
      util::json::EncodeValue(w, util::wire::TypeOf<T>(), &item);
      return util::Ok();
    }));
    w.EndArray();
  } else {
    w.Null();
  }
  buffer.push_back('\n');
  w.Finish();
  return util::Ok();
}

// Everything shown to a person below passes through util::Visible: names, messages and other
// text that came from the service or a file can hold control characters, and none of them may
// reach the terminal as such. JSON output is exact and escaped by the encoder instead.

/// The aligned table: a line for the headers and one for each row, each cell shown with its
/// control characters escaped and padded to the widest cell of its column block plus three
/// blanks, widths counted in runes. A line's last cell belongs to no column and is not padded; a
/// column block is a run of consecutive lines that all have a cell in that column (a line with
/// fewer cells ends the blocks of the columns it lacks).
std::string RenderTable(const Row& headers, const std::vector<Row>& rows);
/// Prints the table on standard output, or "no results" on standard error when `rows` is empty.
void Table(const Row& headers, const std::vector<Row>& rows);

/// The one table layout of the program (RenderTable's), printed in two passes over the rows so
/// that no row is ever kept: Measure every row, then Print the same rows in the same order, then
/// Finish.
class TablePrinter {
public:
  using Sink = void (*)(std::string_view text, void* arg);
  /// A table under `headers`, which goes to `sink` in pieces (standard output when none is
  /// given); when no row was measured, "no results" goes to standard error instead.
  explicit TablePrinter(const Row& headers, Sink sink = nullptr, void* sinkArg = nullptr);
  /// A table without headers, which goes to `sink` (standard output when none is given); no rows
  /// print nothing.
  explicit TablePrinter(Sink sink = nullptr, void* sinkArg = nullptr);

  /// The first pass: one row, for the column widths.
  void Measure(std::span<const std::string> cells);
  void Measure(std::span<const std::string_view> cells);
  /// The second pass: one row, written out; the headers go before the first.
  void Print(std::span<const std::string> cells);
  void Print(std::span<const std::string_view> cells);
  /// Writes what is left, or "no results" when the table has headers and no row was measured.
  void Finish();

private:
  // A run of consecutive lines that all have a cell in one column, and its padded width.
  struct Block {
    size_t end = 0;  // the line after the run
    std::ptrdiff_t width = 0;
  };

  // The cell shown with its control characters escaped (the cell itself when it has none to
  // escape, else a view of cell_), and its width in runes.
  std::string_view shown(std::string_view cell, std::ptrdiff_t& width);
  template <class Cell>
  void measureLine(std::span<const Cell> cells);
  template <class Cell>
  void printRow(std::span<const Cell> cells);
  template <class Cell>
  void printLine(std::span<const Cell> cells);

  Row headers_;
  bool headed_;
  Sink sink_;
  void* sinkArg_;
  std::vector<std::vector<Block>> blocks_;  // per column, in line order
  std::vector<size_t> cursor_;              // per column, the block of the line being printed
  size_t lines_ = 0;                        // measured, headers included
  size_t printed_ = 0;
  std::string cell_;
  std::string out_;
};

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
