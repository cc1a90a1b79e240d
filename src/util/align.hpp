#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morv::util {

/// Aligns tab-separated text into columns padded with blanks. Text between tabs forms cells; the
/// text after a line's last tab is written unchanged and belongs to no column. A column block is
/// a run of consecutive lines that all have a cell in that column; each block's cells are padded
/// to the block's widest cell plus 3 blanks, widths counting runes. '\v' ends a cell like a tab;
/// '\f' ends a line and every block, and is written as a line feed. No other byte is special:
/// text that may hold control characters must be made visible before it gets here.
/// Nothing is returned until Flush.
class Aligner {
public:
  /// Adds text; it may end in the middle of a cell or a line.
  void Write(std::string_view text);
  /// The aligned form of everything written since the last Flush; the aligner starts afresh.
  [[nodiscard]] std::string Flush();

private:
  struct Cell {
    size_t size = 0;           // bytes
    std::ptrdiff_t width = 0;  // runes shown
  };

  void append(std::string_view text);
  void updateWidth();
  size_t terminateCell();
  void flushLines();
  void format();
  void writeLines(size_t& cursor, size_t line0, size_t line1);
  void reset();

  std::string buf_;     // text of all cells not yet formatted
  size_t counted_ = 0;  // start of the text whose width is not yet counted
  Cell cell_;           // the cell being filled
  std::vector<std::vector<Cell>> lines_ = std::vector<std::vector<Cell>>(1);
  std::vector<std::ptrdiff_t> widths_;  // widths of the columns of the block being written
  std::string out_;
};

/// The rows aligned as by Aligner: each row's cells joined by '\t', each row ended by '\n'.
[[nodiscard]] std::string AlignRows(const std::vector<std::vector<std::string>>& rows);

}  // namespace morv::util
