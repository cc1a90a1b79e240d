#include "util/align.hpp"

#include <algorithm>

#include "util/unicode.hpp"

namespace morv::util {
namespace {

constexpr std::ptrdiff_t kPadding = 3;

}  // namespace

void Aligner::Write(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    switch (ch) {
    case '\t':
    case '\v':
    case '\n':
    case '\f': {
      append(text.substr(n, i - n));
      updateWidth();
      n = i + 1;
      const size_t cells = terminateCell();
      if (ch == '\n' || ch == '\f') {
        lines_.emplace_back();
        // A line of one cell has no column, so no block reaches across it: everything before it
        // can be laid out now.
        if (ch == '\f' || cells == 1) {
          flushLines();
        }
      }
      break;
    }
    default:
      break;
    }
  }
  append(text.substr(n));
}

std::string Aligner::Flush() {
  flushLines();
  std::string out = std::move(out_);
  out_.clear();
  return out;
}

void Aligner::append(std::string_view text) {
  buf_.append(text);
  cell_.size += text.size();
}

void Aligner::updateWidth() {
  cell_.width += static_cast<std::ptrdiff_t>(RuneCount(std::string_view(buf_).substr(counted_)));
  counted_ = buf_.size();
}

size_t Aligner::terminateCell() {
  std::vector<Cell>& line = lines_.back();
  line.push_back(cell_);
  cell_ = Cell{};
  return line.size();
}

void Aligner::flushLines() {
  if (cell_.size > 0) {
    terminateCell();
  }
  format();
  reset();
}

// Lays out lines_ block by block. A block of column c is a maximal run of lines having a cell in
// column c (the last cell of a line is in no column); within it, column c+1 forms blocks of its
// own. An explicit stack stands in for recursion so that a line with very many cells cannot
// exhaust the call stack.
void Aligner::format() {
  struct Frame {
    size_t line0;  // first line not yet written
    size_t line1;  // end of this block
    size_t next;   // next line to examine
  };
  size_t cursor = 0;
  std::vector<Frame> stack{{0, lines_.size(), 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const size_t column = stack.size() - 1;
    bool descended = false;
    for (; frame.next < frame.line1; ++frame.next) {
      if (column + 1 >= lines_[frame.next].size()) {
        continue;
      }
      writeLines(cursor, frame.line0, frame.next);
      const size_t begin = frame.next;
      size_t end = begin;
      std::ptrdiff_t width = 0;
      for (; end < frame.line1 && column + 1 < lines_[end].size(); ++end) {
        width = std::max(width, lines_[end][column].width + kPadding);
      }
      // Line `end` has no cell in this column, so the scan resumes after it.
      frame.line0 = end;
      frame.next = end + 1;
      widths_.push_back(width);
      stack.push_back({begin, end, begin});
      descended = true;
      break;
    }
    if (!descended) {
      writeLines(cursor, frame.line0, frame.line1);
      stack.pop_back();
      if (!stack.empty()) {
        widths_.pop_back();
      }
    }
  }
}

void Aligner::writeLines(size_t& cursor, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const std::vector<Cell>& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& cell = line[j];
      out_.append(buf_, cursor, cell.size);
      cursor += cell.size;
      if (j < widths_.size() && widths_[j] > cell.width) {
        out_.append(static_cast<size_t>(widths_[j] - cell.width), ' ');
      }
    }
    // The last line is the one still open, so it gets no line feed.
    if (i + 1 < lines_.size()) {
      out_.push_back('\n');
    }
  }
}

void Aligner::reset() {
  buf_.clear();
  counted_ = 0;
  cell_ = Cell{};
  lines_.assign(1, {});
  widths_.clear();
}

std::string AlignRows(const std::vector<std::vector<std::string>>& rows) {
  std::string text;
  for (const std::vector<std::string>& row : rows) {
    for (size_t j = 0; j < row.size(); ++j) {
      if (j > 0) {
        text.push_back('\t');
      }
      text.append(row[j]);
    }
    text.push_back('\n');
  }
  Aligner aligner;
  aligner.Write(text);
  return aligner.Flush();
}

}  // namespace morv::util
