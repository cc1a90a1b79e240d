/*
 * Checks shell quoting in both directions with tables of cases: how a value is written, and what a
 * typed word reads back as. The quoting tables also feed the quoted text to the matching unquoting
 * function and expect the original value, so a change to one side that the other does not follow
 * fails here. No real shell runs, so agreement with one rests on the literal strings in the
 * tables.
 */
#include "util/shell_quote.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morv::util {
namespace {

TEST(ShellQuoteTest, Typeable) {
  struct Case {
    std::string value;
    bool want;
  };
  const std::vector<Case> cases = {
      {"web-1", true},
      {"semi;touch${IFS}x $(y) `z` 'q' \"d\" *?[a]", true},
      {"caf\u00e9 \u2018x\u2019", true},
      {"", false},
      {"a\nb", false},
      {"a\tb", false},
      {"a\x1b[2J", false},
      {"a\x7f", false},
      {"a\u0085", false},       // NEL, a C1 control
      {"a\u009b31m", false},    // CSI
      {"txt\u202eexe", false},  // right-to-left override
      {"a\u2066", false},       // left-to-right isolate
      {"a\u200b", false},       // zero width space, a format character
      {"a\u2028b", false},      // line separator
      {"a\xff", false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters, so that a failure report does not send a case's
    // escape sequence to the terminal.
    SCOPED_TRACE(testing::PrintToString(c.value));
    EXPECT_EQ(Typeable(c.value), c.want);
  }
}

TEST(ShellQuoteTest, Posix) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  // In the case of two bare quotes, each becomes '\'' and the outer pair goes around both, which
  // gives ''\'''\'''.
  const std::vector<Case> cases = {
      {"web-1.example.com", "web-1.example.com"},
      {"--plan=Cinder", "--plan=Cinder"},
      {"a:b@c%d+e,f/g_h", "a:b@c%d+e,f/g_h"},
      {"semi;touch${IFS}x", "'semi;touch${IFS}x'"},
      {"$(touch x)`y`", "'$(touch x)`y`'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"a b\"c\\d", "'a b\"c\\d'"},
      {"*?[a]{b,c}", "'*?[a]{b,c}'"},
      {"~root", "'~root'"},
      {"=ls", "'=ls'"},  // zsh would expand it to a path
      {"bang!!", "'bang!!'"},
      {"#x", "'#x'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(QuotePosix(c.value), c.quoted);
    // The quoted word reads back as the value and leaves no quote open.
    const PosixWord back = UnquotePosix(c.quoted);
    EXPECT_EQ(back.text, c.value);
    EXPECT_EQ(back.open, OpenQuote::kNone);
  }
}

TEST(ShellQuoteTest, PosixContinuesAnOpenQuote) {
  struct Case {
    std::string typed;  // ends inside a quote
    OpenQuote open;
    std::string rest;
    std::string want;
  };
  // In bang!!x each ! closes the double quote and opens it again, so the "" between the two is an
  // empty piece that adds nothing to the value.
  const std::vector<Case> cases = {
      {"'se", OpenQuote::kSingle, "mi;touch x", "mi;touch x"},
      {"'se", OpenQuote::kSingle, "m'i", "m'\\''i"},
      {"ab'c", OpenQuote::kSingle, "$(x)`y`\"", "$(x)`y`\""},
      {"\"se", OpenQuote::kDouble, "mi;$(x)`y`\"z\\", "mi;\\$(x)\\`y\\`\\\"z\\\\"},
      {"\"se", OpenQuote::kDouble, "bang!!x", "bang\"'!'\"\"'!'\"x"},
      {"\"se", OpenQuote::kDouble, "'*?", "'*?"},
      {"a\\ b'", OpenQuote::kSingle, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed + " + " + c.rest);
    const PosixWord typed = UnquotePosix(c.typed);
    // An assertion that stops the test, because the continuation checked below means nothing if
    // the typed part left a different quote open.
    ASSERT_EQ(typed.open, c.open);
    const std::string cont = ContinuePosix(c.open, c.rest);
    EXPECT_EQ(cont, c.want);
    // Closed as the shell closes it, the word reads back as what was typed plus the rest.
    const std::string closer = c.open == OpenQuote::kSingle ? "'" : "\"";
    std::string closed = c.typed;
    closed += cont;
    closed += closer;
    const PosixWord back = UnquotePosix(closed);
    EXPECT_EQ(back.text, typed.text + c.rest);
    EXPECT_EQ(back.open, OpenQuote::kNone);
  }
  // With no quote open there is nothing to close, so this case stands outside the table and only
  // its written form is compared.
  EXPECT_EQ(ContinuePosix(OpenQuote::kNone, "a b;c"), "a\\ b\\;c");
}

TEST(ShellQuoteTest, UnquotePosix) {
  struct Case {
    std::string typed;
    std::string text;
    OpenQuote open;
  };
  // The long double-quoted case is typed as "a\$b\`\"\\\x. The backslash goes before $, `, " and
  // \, but stays before x, so the text ends in \\x.
  const std::vector<Case> cases = {
      {"", "", OpenQuote::kNone},
      {"web", "web", OpenQuote::kNone},
      {"a\\ b\\;c\\", "a b;c", OpenQuote::kNone},  // a trailing lone backslash is dropped
      {"'a b'c\"d e\"", "a bcd e", OpenQuote::kNone},
      {"'a\\b", "a\\b", OpenQuote::kSingle},
      {"\"a\\$b\\`\\\"\\\\\\x", "a$b`\"\\\\x", OpenQuote::kDouble},
      {"$(x)", "$(x)", OpenQuote::kNone},  // nothing is expanded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const PosixWord w = UnquotePosix(c.typed);
    EXPECT_EQ(w.text, c.text);
    EXPECT_EQ(w.open, c.open);
  }
}

TEST(ShellQuoteTest, PowerShell) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  // A comma is plain to QuotePosix but not here, since it builds an array in PowerShell.
  const std::vector<Case> cases = {
      {"web-1.example.com", "web-1.example.com"},
      {"--plan=Cinder", "--plan=Cinder"},
      {"--json", "--json"},
      {"-x.y", "'-x.y'"},  // PowerShell would pass "-x" and ".y"
      {"--%", "'--%'"},    // the stop-parsing token
      {"semi;touch x", "'semi;touch x'"},
      {"$(touch x)$env:HOME@(1)", "'$(touch x)$env:HOME@(1)'"},
      {"a,b", "'a,b'"},
      {"it's", "'it''s'"},
      {"`n", "'`n'"},
      {"\"dq\"", "'\"dq\"'"},
      // ‘ ’ ‚ ‛ end a single-quoted string as ' does; “ ” „ do not.
      {"x\u2018;y\u2019\u201a\u201b", "'x\u2018\u2018;y\u2019\u2019\u201a\u201a\u201b\u201b'"},
      {"x\u201c\u201d", "'x\u201c\u201d'"},
      {"~root", "'~root'"},
      {"*?[a]", "'*?[a]'"},
      {"#x", "'#x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(QuotePowerShell(c.value), c.quoted);
    // UnquotePowerShell reports no open quote, so unlike in the POSIX test only the value is
    // compared.
    EXPECT_EQ(UnquotePowerShell(c.quoted), c.value);
  }
}

TEST(ShellQuoteTest, UnquotePowerShell) {
  struct Case {
    std::string typed;
    std::string text;
  };
  // A backtick and a doubled quote are two ways to put a double quote inside double quotes; one
  // case uses both and gives a"b"c.
  const std::vector<Case> cases = {
      {"", ""},
      {"web", "web"},
      {"'se", "se"},  // an unclosed quote ends with the word
      {"'it''s'", "it's"},
      {"\"a`\"b\"\"c\"", "a\"b\"c"},
      {"a` b", "a b"},
      {"\u2018a b\u2019", "a b"},
      {"\u201ca b\u201d", "a b"},
      {"$x", "$x"},  // nothing is expanded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(UnquotePowerShell(c.typed), c.text);
  }
}

}  // namespace
}  // namespace morv::util
