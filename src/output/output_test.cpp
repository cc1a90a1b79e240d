// The two-pass table printer against the table renderer it stands in for.
#include "output/output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv::output {
namespace {

std::string printed(const Row& headers, const std::vector<Row>& rows) {
  std::string out;
  TablePrinter table(
      headers,
      [](std::string_view text, void* arg) { static_cast<std::string*>(arg)->append(text); }, &out);
  for (const Row& row : rows) table.Measure(row);
  for (const Row& row : rows) table.Print(row);
  table.Finish();
  return out;
}

// The same rows handed over as views.
std::string printedViews(const Row& headers, const std::vector<Row>& rows) {
  std::string out;
  TablePrinter table(
      headers,
      [](std::string_view text, void* arg) { static_cast<std::string*>(arg)->append(text); }, &out);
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

// Ragged rows make column blocks of their own; escaped control characters and wide runes count
// as what is shown; the last cell of a line is never padded.
TEST(TablePrinter, PrintsWhatRenderTableRenders) {
  struct Case {
    const char* name;
    Row headers;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"plain", {"NAME", "VCPU", "PRICE"}, {{"Zinc", "2", "$10.00"}, {"Ash", "16", "$7.30"}}},
      {"control characters and runes",
       {"ID", "NAME"},
       {{"a\tb", "x\ny"}, {"\x1b[31m", "z"}, {"żółw", "ü"}, {"\xff", ""}, {"\x7f~ ", "~"}}},
      {"ragged",
       {"A", "B", "C"},
       {{"1", "22", "333", "4444"},
        {"x"},
        {"long cell", "y", "z"},
        {"p", "q"},
        {},
        {"r", "s", "t"}}},
      {"empty cells", {"A", "", "C"}, {{"", "", ""}, {"", "b", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printed(c.headers, c.rows), RenderTable(c.headers, c.rows));
    EXPECT_EQ(printedViews(c.headers, c.rows), RenderTable(c.headers, c.rows));
  }
}

TEST(TablePrinter, PrintsInPiecesThatJoinUp) {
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
  EXPECT_EQ(joined, RenderTable({"NAME", "N"}, rows));
}

}  // namespace
}  // namespace morv::output
