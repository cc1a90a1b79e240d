// The table layout, rendered whole and printed in two passes.
#include "output/output.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv::output {
namespace {

void appendTo(std::string_view text, void* arg) { static_cast<std::string*>(arg)->append(text); }

std::string printed(const Row& headers, const std::vector<Row>& rows) {
  std::string out;
  TablePrinter table(headers, appendTo, &out);
  for (const Row& row : rows) table.Measure(row);
  for (const Row& row : rows) table.Print(row);
  table.Finish();
  return out;
}

// The same rows handed over as views.
std::string printedViews(const Row& headers, const std::vector<Row>& rows) {
  std::string out;
  TablePrinter table(headers, appendTo, &out);
  std::vector<std::string_view> cells;
  for (const Row& row : rows) {
    cells.assign(row.begin(), row.end());
    table.Measure(cells);
  }
  for (const Row& row : rows) {
    cells.assign(row.begin(), row.end());
    table.Print(cells);
  }
  table.Finish();
  return out;
}

// Columns are three blanks wider than their widest cell, counted in runes as shown (escaped
// control characters and undecodable bytes by their escapes); the last cell of a line is never
// padded; a line with fewer cells ends the blocks of the columns it lacks.
TEST(Table, LaysOutColumnBlocks) {
  struct Case {
    const char* name;
    Row headers;
    std::vector<Row> rows;
    std::string want;
  };
  const Case cases[] = {
      {"plain",
       {"NAME", "VCPU", "PRICE"},
       {{"Zinc", "2", "$10.00"}, {"Ash", "16", "$7.30"}},
       "NAME   VCPU   PRICE\n"
       "Zinc   2      $10.00\n"
       "Ash    16     $7.30\n"},
      {"control characters and runes",
       {"ID", "NAME"},
       {{"a\tb", "x\ny"}, {"\x1b[31m", "z"}, {"żółw", "ü"}, {"\xff", ""}, {"\x7f~ ", "~"}},
       "ID         NAME\n"
       "a\\tb       x\\ny\n"
       "\\x1b[31m   z\n"
       "żółw       ü\n"
       "\\xff       \n"
       "\\x7f~      ~\n"},
      {"ragged",
       {"A", "B", "C"},
       {{"1", "22", "333", "4444"},
        {"x"},
        {"long cell", "y", "z"},
        {"p", "q"},
        {},
        {"r", "s", "t"}},
       "A   B    C\n"
       "1   22   333   4444\n"
       "x\n"
       "long cell   y   z\n"
       "p           q\n"
       "\n"
       "r   s   t\n"},
      {"empty cells",
       {"A", "", "C"},
       {{"", "", ""}, {"", "b", ""}},
       "A       C\n"
       "        \n"
       "    b   \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderTable(c.headers, c.rows), c.want);
    EXPECT_EQ(printed(c.headers, c.rows), c.want);
    EXPECT_EQ(printedViews(c.headers, c.rows), c.want);
  }
  // Rendered, a table without rows is its headers; printed, it is nothing (the caller is told
  // "no results" on standard error instead).
  EXPECT_EQ(RenderTable({"NAME", "X"}, {}), "NAME   X\n");
  EXPECT_EQ(printed({"NAME", "X"}, {}), "");
}

TEST(Table, PrintsInPiecesThatJoinUp) {
  std::vector<Row> rows;
  rows.reserve(5000);
  for (int i = 0; i < 5000; ++i)
    rows.push_back({"plan-" + std::to_string(i), std::to_string(i * 7)});
  std::vector<std::string> pieces;
  TablePrinter table(
      {"NAME", "N"},
      [](std::string_view text, void* arg) {
        static_cast<std::vector<std::string>*>(arg)->emplace_back(text);
      },
      &pieces);
  for (const Row& row : rows) table.Measure(row);
  for (const Row& row : rows) table.Print(row);
  table.Finish();
  EXPECT_GT(pieces.size(), 1u);
  std::string joined;
  for (const std::string& p : pieces) joined += p;
  // The widest name, "plan-4999", sets the column at twelve.
  std::string want = "NAME        N\n";
  for (int i = 0; i < 5000; ++i)
    want += fmt::format("{:<12}{}\n", "plan-" + std::to_string(i), i * 7);
  EXPECT_EQ(joined, want);
}

TEST(Fields, ValuesStartInOneColumn) {
  EXPECT_EQ(RenderFields({{"ID", "123"}, {"Hostname", "web-1"}, {"IPv6", ""}}), "ID         123\n"
                                                                                "Hostname   web-1\n"
                                                                                "IPv6       \n");
  EXPECT_EQ(RenderFields({{"caf\xc3\xa9\x1b", "a\tb"}, {"x", "y"}}), "caf\xc3\xa9\\x1b   a\\tb\n"
                                                                     "x          y\n");
  EXPECT_EQ(RenderFields({}), "");
}

}  // namespace
}  // namespace morv::output
