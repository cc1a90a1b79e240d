#include "util/quote.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morv::util {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"staging", R"("staging")"},
      {"it's a b", R"("it's a b")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // undecodable bytes, one escape each
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      // printable beyond ASCII, a real U+FFFD included
      {"h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xcc\x81", "\"\xcc\x81\""},  // a combining mark is printable
      // not printable below U+10000: \u with four lower-case digits
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xcd\xb8", R"("\u0378")"},  // unassigned
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      // not printable above: \U with eight
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"x\xf0\x9f\x98\x80\xf3\xb0\x80\x80y", "\"x\xf0\x9f\x98\x80\\U000f0000y\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(Quote(c.input), c.want);
  }
}

TEST(VisibleTest, EscapesWhatCanDriveATerminalAndNothingElse) {
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"web-1", "web-1"},
      // quotes, backslashes and printable text beyond ASCII stay as they are
      {R"(say "hi" \ bye)", R"(say "hi" \ bye)"},
      {"h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x98\x80 \xef\xbf\xbd \xe3\x80\x80",
       "h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x98\x80 \xef\xbf\xbd \xe3\x80\x80"},
      // C0 (tab, line feed, carriage return and escape included) and DEL
      {"web\n0b6e\tbackup\tstopped", R"(web\n0b6e\tbackup\tstopped)"},
      {"x\r\x1b[2K\x1b[A", R"(x\r\x1b[2K\x1b[A)"},
      {"\x1b]0;owned\a", R"(\x1b]0;owned\a)"},
      {std::string("\x00\x01\x1f\x7f\b\f\v", 7), R"(\x00\x01\x1f\x7f\b\f\v)"},
      // C1
      {"\xc2\x80\xc2\x9b"
       "2J\xc2\x9f",
       R"(\u0080\u009b2J\u009f)"},
      // bidirectional controls
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f", R"(\u061c\u200e\u200f)"},
      {"a\xe2\x80\xaa\xe2\x80\xae"
       "b",
       R"(a\u202a\u202eb)"},
      {"\xe2\x81\xa6\xe2\x81\xa9", R"(\u2066\u2069)"},
      // neighbours of those ranges are ordinary text
      {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa"},
      // undecodable bytes, one escape each, never passed through
      {"\xff", R"(\xff)"},
      {"a\xe2\x82z", R"(a\xe2\x82z)"},
      {"\xc0\xaf", R"(\xc0\xaf)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(Visible(c.input), c.want);
  }
}

}  // namespace
}  // namespace morv::util
