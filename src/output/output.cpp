#include "output/output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/align.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::output {
namespace {

int stdoutErrno = 0;

}  // namespace

void WriteStdout(std::string_view text) {
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && stdoutErrno == 0) {
    stdoutErrno = errno != 0 ? errno : EIO;
  }
}

void WriteStderr(std::string_view text) {
  if (text.empty()) return;
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

util::Status FlushStdout() {
  if (std::fflush(stdout) != 0 && stdoutErrno == 0) stdoutErrno = errno != 0 ? errno : EIO;
  if (stdoutErrno != 0) {
    return util::Errorf("writing standard output: {}", std::strerror(stdoutErrno));
  }
  return util::Ok();
}

std::string RenderTable(const Row& headers, const std::vector<Row>& rows) {
  util::Aligner aligner;
  std::string line;
  auto writeRow = [&](const Row& row) {
    line.clear();
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line.push_back('\t');
      util::AppendVisible(line, row[i]);
    }
    line.push_back('\n');
    aligner.Write(line);
  };
  writeRow(headers);
  for (const auto& row : rows) writeRow(row);
  return aligner.Flush();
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
constexpr size_t kKeptPiece = size_t{256} * 1024;

void toStdout(std::string_view text, void*) { WriteStdout(text); }

}  // namespace

TablePrinter::TablePrinter(const Row& headers, Sink sink, void* sinkArg)
    : headers_(headers), sink_(sink != nullptr ? sink : toStdout), sinkArg_(sinkArg) {
  measureLine(headers_);
}

std::ptrdiff_t TablePrinter::visible(const std::string& cell) {
  cell_.clear();
  util::AppendVisible(cell_, cell);
  return static_cast<std::ptrdiff_t>(util::RuneCount(cell_));
}

void TablePrinter::Measure(std::span<const std::string> cells) { measureLine(cells); }

// The last cell of a line belongs to no column; a line's other cells each extend the block of
// their column that the line before left open, or start one.
void TablePrinter::measureLine(std::span<const std::string> cells) {
  const size_t columns = cells.empty() ? 0 : cells.size() - 1;
  if (blocks_.size() < columns) blocks_.resize(columns);
  for (size_t c = 0; c < columns; ++c) measureCell(c, visible(cells[c]));
  ++lines_;
}

void TablePrinter::measureCell(size_t c, std::ptrdiff_t width) {
  std::vector<Block>& blocks = blocks_[c];
  if (blocks.empty() || blocks.back().end != lines_) blocks.push_back(Block{});
  Block& block = blocks.back();
  block.end = lines_ + 1;
  block.width = std::max(block.width, width + kColumnGap);
}

void TablePrinter::Add(std::span<const std::string_view> cells) {
  // An escape takes at most four bytes for each byte it replaces.
  size_t most = cells.size() + 1;
  for (std::string_view cell : cells) most += 4 * cell.size();
  if (kept_.empty() || kept_.back().capacity() - kept_.back().size() < most) {
    kept_.emplace_back().reserve(std::max(kKeptPiece, most));
  }
  std::string& piece = kept_.back();
  const size_t columns = cells.empty() ? 0 : cells.size() - 1;
  if (blocks_.size() < columns) blocks_.resize(columns);
  for (size_t c = 0; c < cells.size(); ++c) {
    const size_t start = piece.size();
    util::AppendVisible(piece, cells[c]);
    if (c == columns) break;
    measureCell(
        c, static_cast<std::ptrdiff_t>(util::RuneCount(std::string_view(piece).substr(start))));
    piece.push_back('\t');
  }
  piece.push_back('\n');
  ++lines_;
}

void TablePrinter::Print(std::span<const std::string> cells) {
  if (printed_ == 0) {
    cursor_.assign(blocks_.size(), 0);
    printLine(headers_);
  }
  printLine(cells);
}

void TablePrinter::printLine(std::span<const std::string> cells) {
  for (size_t j = 0; j < cells.size(); ++j) {
    cell_.clear();
    util::AppendVisible(cell_, cells[j]);
    printCell(cell_, j, j + 1 == cells.size());
  }
  endLine();
}

void TablePrinter::printCell(std::string_view shown, size_t j, bool last) {
  out_.append(shown);
  if (last) return;
  const auto width = static_cast<std::ptrdiff_t>(util::RuneCount(shown));
  size_t& at = cursor_[j];
  while (blocks_[j][at].end <= printed_) ++at;
  if (blocks_[j][at].width > width) {
    out_.append(static_cast<size_t>(blocks_[j][at].width - width), ' ');
  }
}

void TablePrinter::endLine() {
  out_.push_back('\n');
  ++printed_;
  if (out_.size() >= kPrintChunk) {
    sink_(out_, sinkArg_);
    out_.clear();
  }
}

void TablePrinter::printKept(std::string_view lines) {
  size_t j = 0;
  size_t start = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const char c = lines[i];
    if (c != '\t' && c != '\n') continue;
    printCell(lines.substr(start, i - start), j, c == '\n');
    start = i + 1;
    if (c == '\t') {
      ++j;
    } else {
      endLine();
      j = 0;
    }
  }
}

void TablePrinter::Finish() {
  if (lines_ <= 1) {
    WriteStderr("no results\n");
    return;
  }
  if (!kept_.empty()) {
    cursor_.assign(blocks_.size(), 0);
    printLine(headers_);
    for (const std::string& piece : kept_) printKept(piece);
    kept_.clear();
  }
  if (!out_.empty()) sink_(out_, sinkArg_);
  out_.clear();
}

std::string RenderFields(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<Row> rows;
  rows.reserve(pairs.size());
  for (const auto& [label, value] : pairs)
    rows.push_back({util::Visible(label), util::Visible(value)});
  return util::AlignRows(rows);
}

void Fields(const std::vector<std::pair<std::string, std::string>>& pairs) {
  WriteStdout(RenderFields(pairs));
}

std::string Dash(std::string_view text) {
  if (util::IsBlank(text)) return "-";
  return std::string(text);
}

}  // namespace morv::output
