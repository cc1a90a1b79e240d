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
      // printable, but a blank to the eye
      {"\xe3\x85\xa4", R"("\u3164")"},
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
      {"h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x98\x80 \xef\xbf\xbd \xe4\xb8\xad",
       "h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x98\x80 \xef\xbf\xbd \xe4\xb8\xad"},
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
      // blanks other than the ASCII one: a name of them reads as nothing at all
      {"\xc2\xa0", R"(\u00a0)"},
      {"web\xe3\x80\x80", R"(web\u3000)"},
      {"\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f\xe1\x9a\x80",
       R"(\u2000\u200a\u202f\u205f\u1680)"},
      // line and paragraph separators, which some readers break lines on
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u2028b\u2029)"},
      // zero-width and other format characters, the byte order mark, tags above U+FFFF
      {"w\xe2\x80\x8b"
       "e\xe2\x80\x8c\xe2\x80\x8d\xe2\x81\xa0\xc2\xad\xef\xbb\xbf",
       R"(w\u200be\u200c\u200d\u2060\u00ad\ufeff)"},
      {"x\xf3\xa0\x80\x81", R"(x\U000e0001)"},
      // noncharacters and letters that show as a blank
      {"\xef\xbf\xbe\xef\xbf\xbf\xef\xb7\x90\xf4\x8f\xbf\xbe", R"(\ufffe\uffff\ufdd0\U0010fffe)"},
      {"\xe3\x85\xa4\xe2\xa0\x80\xe1\x85\x9f", R"(\u3164\u2800\u115f)"},
      // neighbours of those ranges are ordinary text
      {"\xc2\xa1\xe2\x80\x90\xef\xbf\xbd\xe2\xa0\x81",
       "\xc2\xa1\xe2\x80\x90\xef\xbf\xbd\xe2\xa0\x81"},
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

TEST(ShownNameTest, QuotesOnlyANameThatBlanksWouldHide) {
  EXPECT_EQ(ShownName("web-1"), "web-1");
  EXPECT_EQ(ShownName("a b"), "a b");
  EXPECT_EQ(ShownName("w\xe2\x80\x8b"), "w\xe2\x80\x8b");  // Visible's to escape
  EXPECT_EQ(ShownName(""), R"("")");
  EXPECT_EQ(ShownName("  "), R"("  ")");
  EXPECT_EQ(ShownName("web "), R"("web ")");
  EXPECT_EQ(ShownName("\tweb"), R"("\tweb")");
  EXPECT_EQ(ShownName("\xc2\xa0"), R"("\u00a0")");
}

}  // namespace
}  // namespace morv::util
