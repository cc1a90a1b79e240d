/*
 * Checks the aligner's exact output bytes, blanks included. Two tables feed it fresh input: one as
 * rows, which are joined with tabs and line feeds before alignment, the other as raw text, so that
 * it can hold control bytes and an unfinished last line. The remaining tests cover what a single
 * small call cannot show: state carried between writes and flushes, and a very large number of
 * columns.
 */
#include "util/align.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morv::util {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Uses a new aligner for each call, so no pending cell or line can pass from one case to the next.
std::string align(std::string_view text) {
  Aligner aligner;
  aligner.Write(text);
  return aligner.Flush();
}

TEST(AlignTest, RowsTable) {
  struct Case {
    std::string name;
    Rows rows;
    std::string want;
  };
  // Widths follow from the widest cell of a block plus three: in the field list "Hostname" has 8
  // runes, so values start after 11 and "ID" gets 9 blanks. In the case with a shorter line,
  // column 0 spans all four lines, while "x", "y" splits column 1 into blocks of width 4 and 9.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"columns padded to the widest cell plus three, last column not padded",
       {{"ID", "NAME", "STATUS"}, {"1", "web", "running"}, {"22", "database", "stopped"}},
       "ID   NAME       STATUS\n"
       "1    web        running\n"
       "22   database   stopped\n"},
      {"width counts runes, not bytes",
       {{"NAME", "X"}, {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "y"}},
       "NAME   X\n"
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80    y\n"},
      {"field list: values start three blanks after the longest label",
       {{"ID", "123"}, {"Hostname", "web-1"}, {"IPv6", ""}},
       "ID         123\n"
       "Hostname   web-1\n"
       "IPv6       \n"},
      {"blanks the last cell holds are kept", {{"a", "x "}, {"b", "y"}}, "a   x \nb   y\n"},
      {"empty columns are kept", {{"a", "", "c"}, {"bb", "", "d"}}, "a       c\nbb      d\n"},
      {"a tab inside a cell starts a new column",
       {{"label", "v1\tv2"}, {"longer label", "w"}},
       "label          v1   v2\n"
       "longer label   w\n"},
      {"a line without a tab ends every block",
       {{"ab", "c"}, {"title"}, {"abcdef", "g"}},
       "ab   c\n"
       "title\n"
       "abcdef   g\n"},
      {"a line with fewer cells ends the blocks of the columns it lacks",
       {{"a", "b", "c"}, {"aaaa", "b", "c"}, {"x", "y"}, {"a", "bbbbbb", "c"}},
       "a      b   c\n"
       "aaaa   b   c\n"
       "x      y\n"
       "a      bbbbbb   c\n"},
      {"a line feed inside a cell ends the line", {{"a", "b\nlong", "c"}}, "a      b\nlong   c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AlignRows(c.rows), c.want);
  }
}

TEST(AlignTest, WriterTable) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // A trailing tab leaves an empty open cell, which Flush does not add to the line. The cell
  // before it is then the last and stays unpadded; a line feed does add the empty cell, so there
  // "b" is padded.
  const std::vector<Case> cases = {
      {"text after the last line feed is flushed without one", "a\tb\nccc\td", "a     b\nccc   d"},
      {"a tab at the very end leaves its cell out of the columns", "a\tb\t", "a   b"},
      {"a tab before the line feed pads the cell before it", "a\tb\t\n", "a   b   \n"},
      {"a vertical tab ends a cell like a tab", "a\vb\nccc\vd\n", "a     b\nccc   d\n"},
      {"a form feed ends the line and all blocks", "a\tb\fccc\td\n", "a   b\nccc   d\n"},
      // No byte is the aligner's own escape: text that reaches it is laid out as written.
      {"0xFF bytes are ordinary text of one column each",
       "\xff"
       "a\tb\xff\tc\nxy\tz\n",
       "\xff"
       "a   b\xff   c\nxy   z\n"},
      {"undecodable bytes count one each", "\xfe\xfd\t|\nabc\t|\n", "\xfe\xfd    |\nabc   |\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(align(c.input), c.want);
  }
}

// The writes split a word and the two bytes of one character. A width is counted when its cell
// ends, so the character still counts as one rune and gets 6 blanks to reach the width of 7.
TEST(AlignTest, NothingIsLostAcrossWritesAndFlushes) {
  Aligner aligner;
  aligner.Write("NA");
  aligner.Write("ME\tX\n\xc3");
  aligner.Write("\xa9\ty\n");
  EXPECT_EQ(aligner.Flush(), "NAME   X\n\xc3\xa9      y\n");
  EXPECT_EQ(aligner.Flush(), "");

  // Lines completed before a line without a tab are laid out at once, yet still returned only
  // by the next Flush, together with the rest.
  aligner.Write("a\tb\nsingle\nlonger\tc\n");
  // This line is still open at the flush, yet shares a block with "longer": 6 + 3 gives 9, so "x"
  // gets 8 blanks.
  aligner.Write("x\ty");
  EXPECT_EQ(aligner.Flush(), "a   b\nsingle\nlonger   c\nx        y");
}

// Each column nests its block one level deeper than the column before. Every empty cell is padded
// to 0 + 3 blanks, hence the 600,000 blanks a line.
TEST(AlignTest, ManyColumnsDoNotExhaustTheStack) {
  constexpr size_t kTabs = 200000;
  const std::string line = std::string(kTabs, '\t') + "\n";
  const std::string out = align(line + line);
  const std::string wantLine = std::string(3 * kTabs, ' ') + "\n";
  EXPECT_EQ(out, wantLine + wantLine);
}

}  // namespace
}  // namespace morv::util
