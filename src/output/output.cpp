/*
 * Sends a command's text to standard output, or into a string while capture is on, and lays out
 * aligned tables. Write failures are not returned where they happen: the first one is remembered
 * and FlushStdout reports it. A table takes two passes over the same rows: measuring records the
 * width of each column block, and printing walks those blocks in line order, gathers finished
 * lines and hands them to a sink. Capture and the remembered error are state of the whole process,
 * with no locking.
 */
#include "output/output.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "output/terminal.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::output {
namespace {

// Never reset: once a write has failed, every later FlushStdout fails with the same reason.
int stdoutErrno = 0;
// Not owned; the string must live until capture is switched off.
std::string* captured = nullptr;

}  // namespace

void CaptureStdout(std::string* into) { captured = into; }

void WriteStdout(std::string_view text) {
  if (text.empty()) return;
  if (captured != nullptr) {
    captured->append(text);
    return;
  }
  // Only the first failure is stored, since later ones are often just its consequences. EIO stands
  // in when errno is 0, because 0 here means no failure.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && stdoutErrno == 0) {
    stdoutErrno = errno != 0 ? errno : EIO;
  }
}

util::json::Escapes StdoutJSONEscapes() {
  // Captured text goes to a filter and not to the screen, so it gets kEmbed even when standard
  // output is a terminal.
  return captured == nullptr && StdoutIsTerminal() ? util::json::Escapes::kVisible
                                                   : util::json::Escapes::kEmbed;
}

void WriteStdoutJSON(std::string_view json) {
  if (StdoutJSONEscapes() == util::json::Escapes::kVisible) {
    WriteStdout(util::json::EscapeVisible(json));
  } else {
    WriteStdout(json);
  }
}

void WriteStderr(std::string_view text) {
  if (text.empty()) return;
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

util::Status FlushStdout() {
  // stdio buffers, so a full disk may first show up here, after every fwrite has succeeded.
  if (std::fflush(stdout) != 0 && stdoutErrno == 0) stdoutErrno = errno != 0 ? errno : EIO;
  if (stdoutErrno != 0) {
    return util::Errorf("writing standard output: {}", std::strerror(stdoutErrno));
  }
  return util::Ok();
}

namespace {

void appendTo(std::string_view text, void* out) { static_cast<std::string*>(out)->append(text); }

}  // namespace

std::string RenderTable(const Row& headers, const std::vector<Row>& rows) {
  std::string out;
  TablePrinter table(appendTo, &out);
  // The headers go through as an ordinary line of a table without headers, so with no rows they
  // are still printed and Finish gives no notice.
  table.Measure(headers);
  for (const Row& row : rows) table.Measure(row);
  table.Print(headers);
  for (const Row& row : rows) table.Print(row);
  table.Finish();
  return out;
}

void Table(const Row& headers, const std::vector<Row>& rows) {
  if (rows.empty()) {
    WriteStderr("no results\n");
    return;
  }
  WriteStdout(RenderTable(headers, rows));
}

namespace {

constexpr std::ptrdiff_t kColumnGap = 3;
constexpr size_t kPrintChunk = size_t{64} * 1024;

void toStdout(std::string_view text, void*) { WriteStdout(text); }

// Whether `cell` is shown as it is, one column per byte: printable ASCII only.
bool plainCell(std::string_view cell) {
  return std::all_of(cell.begin(), cell.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F;
  });
}

}  // namespace

TablePrinter::TablePrinter(const Row& headers, Sink sink, void* sinkArg)
    : headers_(headers), headed_(true), sink_(sink != nullptr ? sink : toStdout),
      sinkArg_(sinkArg) {
  measureLine(std::span<const std::string>(headers_));
}

TablePrinter::TablePrinter(Sink sink, void* sinkArg)
    : headed_(false), sink_(sink != nullptr ? sink : toStdout), sinkArg_(sinkArg) {}

// The result may point into `cell_`, which the next call overwrites: use it before asking for
// another cell.
std::string_view TablePrinter::shown(std::string_view cell, std::ptrdiff_t& width) {
  if (plainCell(cell)) {
    width = static_cast<std::ptrdiff_t>(cell.size());
    return cell;
  }
  cell_.clear();
  util::AppendVisible(cell_, cell);
  width = static_cast<std::ptrdiff_t>(util::RuneCount(cell_));
  return cell_;
}

void TablePrinter::Measure(std::span<const std::string> cells) { measureLine(cells); }

void TablePrinter::Measure(std::span<const std::string_view> cells) { measureLine(cells); }

// The last cell of a line belongs to no column; a line's other cells each extend the block of
// their column that the line before left open, or start one.
template <class Cell>
void TablePrinter::measureLine(std::span<const Cell> cells) {
  // An empty line is tested first because 0 - 1 would wrap to a huge size_t.
  const size_t columns = cells.empty() ? 0 : cells.size() - 1;
  if (blocks_.size() < columns) blocks_.resize(columns);
  for (size_t c = 0; c < columns; ++c) {
    std::ptrdiff_t width = 0;
    shown(cells[c], width);
    std::vector<Block>& blocks = blocks_[c];
    if (blocks.empty() || blocks.back().end != lines_) blocks.push_back(Block{});
    Block& block = blocks.back();
    block.end = lines_ + 1;
    block.width = std::max(block.width, width + kColumnGap);
  }
  ++lines_;
}

void TablePrinter::Print(std::span<const std::string> cells) { printRow(cells); }

void TablePrinter::Print(std::span<const std::string_view> cells) { printRow(cells); }

template <class Cell>
void TablePrinter::printRow(std::span<const Cell> cells) {
  // Printing the headers raises `printed_` to 1, so this runs once.
  if (printed_ == 0) {
    cursor_.assign(blocks_.size(), 0);
    if (headed_) printLine(std::span<const std::string>(headers_));
  }
  printLine(cells);
}

template <class Cell>
void TablePrinter::printLine(std::span<const Cell> cells) {
  for (size_t j = 0; j < cells.size(); ++j) {
    std::ptrdiff_t width = 0;
    out_.append(shown(cells[j], width));
    if (j + 1 == cells.size()) break;
    // The cursor only moves forward, past blocks that ended before this line. Nothing checks for
    // the end of the list: the search stops because this line was measured, so rows must be
    // printed as they were measured.
    size_t& at = cursor_[j];
    while (blocks_[j][at].end <= printed_) ++at;
    if (blocks_[j][at].width > width) {
      out_.append(static_cast<size_t>(blocks_[j][at].width - width), ' ');
    }
  }
  out_.push_back('\n');
  ++printed_;
  // Tested only after a line feed, so each piece handed to the sink consists of whole lines.
  if (out_.size() >= kPrintChunk) {
    sink_(out_, sinkArg_);
    out_.clear();
  }
}

void TablePrinter::Finish() {
  // The headers alone make `lines_` 1, so 1 means no row was measured.
  if (headed_ && lines_ <= 1) {
    WriteStderr("no results\n");
    return;
  }
  if (!out_.empty()) sink_(out_, sinkArg_);
  out_.clear();
}

std::string RenderFields(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  TablePrinter table(appendTo, &out);
  std::array<std::string_view, 2> cells;
  for (const auto& [label, value] : pairs) {
    // Views into `pairs`, so nothing is copied; the label is padded, and the value, as last cell,
    // is not.
    cells = {label, value};
    table.Measure(cells);
  }
  for (const auto& [label, value] : pairs) {
    cells = {label, value};
    table.Print(cells);
  }
  table.Finish();
  return out;
}

void Fields(const std::vector<std::pair<std::string, std::string>>& pairs) {
  WriteStdout(RenderFields(pairs));
}

std::string Dash(std::string_view text) {
  if (util::IsBlank(text)) return "-";
  return std::string(text);
}

}  // namespace morv::output
