/*
 * Checks UTF-8 decoding, case mapping and character classes in two ways: with small tables of
 * chosen byte strings, and with sweeps over the whole code point range. The sweeps for folding,
 * lower-casing and classes load Unicode data files from MORV_UNICODE_DATA_DIR into arrays indexed
 * by code point, then compare each entry with what the function returns. Differences go into a
 * Mismatches object, whose count must end at zero. A file that cannot be opened just yields no
 * lines, so these sweeps first assert something that only loaded data can satisfy. The data files
 * and utf8proc must describe the same Unicode version, or code points that changed between
 * versions are reported as mismatches.
 */
#include "util/unicode.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morv::util {
namespace {

// One past kMaxRune, so it serves both as the exclusive end of the sweeps and as the size of
// arrays indexed directly by code point.
constexpr size_t kCodePoints = 0x110000;

// The cast makes the stream print a number; C++20 deletes the stream operator that would take a
// char32_t here.
std::string hex(char32_t r) {
  std::ostringstream os;
  os << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(r);
  return os.str();
}

// A surrogate or a value above U+10FFFF comes back as the three bytes of U+FFFD, so the result
// does not always stand for r.
std::string utf8(char32_t r) {
  std::string s;
  AppendRune(s, r);
  return s;
}

// Sweeps that go through encoded text skip these, because AppendRune would turn them into U+FFFD
// and the original value would be lost.
bool isSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

// Empty fields in the middle are kept, so field numbers stay true to the file format. An empty
// field after the last semicolon is lost, because getline finds nothing more to read: "a;;b;"
// gives "a", "" and "b".
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ';')) {
    const size_t first = field.find_first_not_of(' ');
    const size_t last = field.find_last_not_of(' ');
    fields.push_back(first == std::string::npos ? "" : field.substr(first, last - first + 1));
  }
  return fields;
}

// Conversion stops at the first character that is not a hex digit, so "0073 0073" would give just
// U+0073. Callers therefore pass fields holding a single code point; text with no leading number
// makes stoul throw.
char32_t parseHex(const std::string& s) {
  return static_cast<char32_t>(std::stoul(s, nullptr, 16));
}

/// Lines of a file of the Unicode character database, comments and blank lines removed.
std::vector<std::string> readDataLines(const std::string& name) {
  std::ifstream in(std::string(MORV_UNICODE_DATA_DIR) + "/" + name);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) {
      line.resize(hash);
    }
    if (line.find_first_not_of(' ') != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

/// Collects mismatches so that an exhaustive sweep reports its first few, not a million.
class Mismatches {
public:
  void Add(const std::string& what) {
    // The count goes on past ten while the text stops growing, so the total in a failure is still
    // exact.
    if (++count_ <= 10) {
      first_ += what + "\n";
    }
  }
  [[nodiscard]] size_t Count() const { return count_; }
  [[nodiscard]] const std::string& First() const { return first_; }

private:
  size_t count_ = 0;
  std::string first_;
};

TEST(UnicodeDecode, DecodeRuneTable) {
  struct Case {
    std::string input;
    size_t pos;
    char32_t rune;
    size_t width;
  };
  // The valid rows sit at the edges of each encoded length: U+007F, U+0080, U+07FF, U+0800,
  // U+10000 and U+10FFFF, plus U+D7FF and U+E000 on either side of the surrogates. For E2 82 AC
  // the payload bits 2, 02 and 2C combine to 0x2000 + 0x80 + 0x2C = U+20AC.
  const std::vector<Case> cases = {
      {"a", 0, 'a', 1},
      {"\x7f", 0, 0x7F, 1},
      {"\xc2\x80", 0, 0x80, 2},
      {"\xc3\xa9", 0, 0xE9, 2},
      {"\xdf\xbf", 0, 0x7FF, 2},
      {"\xe0\xa0\x80", 0, 0x800, 3},
      {"\xe2\x82\xac", 0, 0x20AC, 3},
      {"\xed\x9f\xbf", 0, 0xD7FF, 3},
      {"\xee\x80\x80", 0, 0xE000, 3},
      {"\xef\xbf\xbd", 0, kRuneError, 3},  // a real U+FFFD is three bytes wide
      {"\xf0\x90\x80\x80", 0, 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0, 0x10FFFF, 4},
      {"x\xe2\x82\xacy", 1, 0x20AC, 3},
      {"x\xe2\x82\xacy", 4, 'y', 1},
      // overlong forms
      {"\xc0\x80", 0, kRuneError, 1},
      {"\xc1\xbf", 0, kRuneError, 1},
      {"\xe0\x9f\xbf", 0, kRuneError, 1},
      {"\xf0\x8f\xbf\xbf", 0, kRuneError, 1},
      // surrogates and values past U+10FFFF
      {"\xed\xa0\x80", 0, kRuneError, 1},
      {"\xed\xbf\xbf", 0, kRuneError, 1},
      {"\xf4\x90\x80\x80", 0, kRuneError, 1},
      {"\xf5\x80\x80\x80", 0, kRuneError, 1},
      {"\xff", 0, kRuneError, 1},
      // truncated and broken sequences
      {"\x80", 0, kRuneError, 1},
      {"\xc3", 0, kRuneError, 1},
      {"\xe2\x82", 0, kRuneError, 1},
      {"\xe2\x82x", 0, kRuneError, 1},
      {"\xf0\x9f\x98", 0, kRuneError, 1},
      {"\xf0\x9f\x98x", 0, kRuneError, 1},
      {"\xe2\x82\xac", 1, kRuneError, 1},
      // past the end
      {"", 0, kRuneError, 0},
      {"ab", 2, kRuneError, 0},
      {"ab", 99, kRuneError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input) + " at " + std::to_string(c.pos));
    const DecodedRune got = DecodeRune(c.input, c.pos);
    EXPECT_EQ(got.rune, c.rune);
    // The width is what tells three results with the same rune apart: 3 for a U+FFFD in the text,
    // 1 for an undecodable byte and 0 past the end.
    EXPECT_EQ(got.width, c.width);
  }
}

TEST(UnicodeDecode, ValidateSanitizeAndCount) {
  struct Case {
    std::string input;
    bool valid;
    std::string sanitized;
    size_t runes;
  };
  const std::string fffd = "\xef\xbf\xbd";
  // The long rows aim at the eight-byte steps of the ASCII scan: one has its bad byte right after
  // a full word, another has it as the last byte of the second word.
  const std::vector<Case> cases = {
      {"", true, "", 0},
      {"plain ascii longer than a word", true, "plain ascii longer than a word", 30},
      {"h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x98\x80", true,
       "h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x98\x80", 9},
      {"\xef\xbf\xbd", true, fffd, 1},
      {"\xff", false, fffd, 1},
      {"abcdefgh\xffijklmnop", false, "abcdefgh" + fffd + "ijklmnop", 17},
      {"abcdefghijklmno\x80", false, "abcdefghijklmno" + fffd, 16},
      // a truncated sequence is one bad byte per byte
      {"\xe2\x82", false, fffd + fffd, 2},
      {"\xf0\x9f\x98x", false, fffd + fffd + fffd + "x", 4},
      {"\xed\xa0\x80", false, fffd + fffd + fffd, 3},
      {"\xc0\xaf", false, fffd + fffd, 2},
      {"ok\xc3\xa9\xc3", false, "ok\xc3\xa9" + fffd, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(ValidUTF8(c.input), c.valid);
    EXPECT_EQ(SanitizeUTF8(c.input), c.sanitized);
    EXPECT_EQ(RuneCount(c.input), c.runes);
    EXPECT_TRUE(ValidUTF8(SanitizeUTF8(c.input)));
  }
}

// U+FFFF is a noncharacter but still encodable, so it keeps its own bytes, unlike the surrogates.
TEST(UnicodeDecode, AppendRuneReplacesWhatCannotBeEncoded) {
  EXPECT_EQ(utf8('A'), "A");
  EXPECT_EQ(utf8(0x7FF), "\xdf\xbf");
  EXPECT_EQ(utf8(0xFFFF), "\xef\xbf\xbf");
  EXPECT_EQ(utf8(0x10FFFF), "\xf4\x8f\xbf\xbf");
  EXPECT_EQ(utf8(0xD800), "\xef\xbf\xbd");
  EXPECT_EQ(utf8(0xDFFF), "\xef\xbf\xbd");
  EXPECT_EQ(utf8(0x110000), "\xef\xbf\xbd");
  EXPECT_EQ(utf8(0xFFFFFFFF), "\xef\xbf\xbd");
}

TEST(UnicodeDecode, EveryCodePointRoundTrips) {
  Mismatches bad;
  for (char32_t r = 0; r < kCodePoints; ++r) {
    if (isSurrogate(r)) {
      continue;
    }
    const std::string s = utf8(r);
    const DecodedRune d = DecodeRune(s, 0);
    // U+FFFD passes like its neighbours, since its own encoding decodes with width 3 and so is not
    // taken for a bad byte.
    if (d.rune != r || d.width != s.size() || !ValidUTF8(s) || RuneCount(s) != 1) {
      bad.Add(hex(r));
    }
  }
  EXPECT_EQ(bad.Count(), 0U) << bad.First();
}

TEST(UnicodeFold, SimpleFoldEqualsCaseFoldingData) {
  // The data file lists just the code points that change, so each one starts out folding to
  // itself.
  std::vector<char32_t> want(kCodePoints);
  for (char32_t r = 0; r < kCodePoints; ++r) {
    want[r] = r;
  }
  size_t entries = 0;
  for (const std::string& line : readDataLines("CaseFolding.txt")) {
    const std::vector<std::string> f = splitFields(line);
    ASSERT_GE(f.size(), 3U) << line;
    // Status C is common and S is simple, both mapping to one code point. The full (F) and Turkic
    // (T) entries are left out, so U+1E9E expects U+00DF from its S entry rather than "ss", and
    // U+0130 expects itself.
    if (f[1] == "C" || f[1] == "S") {
      want[parseHex(f[0])] = parseHex(f[2]);
      ++entries;
    }
  }
  // Without this guard an unread file would leave the identity map, and the sweep would blame
  // SimpleFold for the missing data.
  ASSERT_GT(entries, 1000U) << "CaseFolding.txt missing under " << MORV_UNICODE_DATA_DIR;

  Mismatches bad;
  for (char32_t r = 0; r < kCodePoints; ++r) {
    const char32_t got = SimpleFold(r);
    if (got != want[r]) {
      bad.Add(hex(r) + " folds to " + hex(got) + ", want " + hex(want[r]));
    }
  }
  EXPECT_EQ(bad.Count(), 0U) << bad.First();
  // Checked apart from the sweep because the value lies outside the table.
  EXPECT_EQ(SimpleFold(0x110000), 0x110000U);
}

TEST(UnicodeFold, EqualFold) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"web", "web", true},
      {"web", "Web", true},
      {"web", "WEB", true},
      {"web-1.example", "WEB-1.EXAMPLE", true},
      {"", "", true},
      {"web", "", false},
      {"web", "webs", false},
      {"web", " web", false},
      {"web ", "web", false},
      {"web", "wed", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},  // Été / éTÉ
      // Simple folding differs from lower-casing: final sigma lower-cases to itself, yet folds
      // to sigma; KELVIN SIGN and LONG S fold onto ASCII letters.
      {"\xcf\x82", "\xcf\x83", true},
      {"\xcf\x82", "\xce\xa3", true},
      {"K", "\xe2\x84\xaa", true},
      {"k", "\xe2\x84\xaa", true},
      {"s", "\xc5\xbf", true},
      {"\xe1\xba\x9e", "\xc3\x9f", true},  // capital sharp s and sharp s
      // no full folding: sharp s is not "ss", dotted capital I is not "i"
      {"\xc3\x9f", "ss", false},
      {"\xc4\xb0", "i", false},
      {"\xc4\xb0", "I", false},
      // undecodable bytes compare as U+FFFD
      {"\xff", "\xfe", true},
      {"\xff", "\xef\xbf\xbd", true},
      {"\xff", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    // Both orders are tried because the two positions advance by different widths: "K" takes one
    // byte and KELVIN SIGN three.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
  // Were both sigmas lower-cased to the same letter, the sigma rows above would also pass with a
  // comparison of lower-cased texts and prove nothing about folding.
  EXPECT_NE(ToLower("\xcf\x82"), ToLower("\xcf\x83")) << "the sigma pair must tell folding apart";
}

// Both vectors hold one entry per code point, so a code point is its own index.
struct CharacterData {
  std::vector<char32_t> lower;
  std::vector<std::string> category;
};

CharacterData readUnicodeData() {
  // Cn is the category of unassigned code points. The file has no lines for them, so it has to be
  // the starting value.
  CharacterData data{std::vector<char32_t>(kCodePoints),
                     std::vector<std::string>(kCodePoints, "Cn")};
  for (char32_t r = 0; r < kCodePoints; ++r) {
    data.lower[r] = r;
  }
  // Large blocks are given as two lines, named "First" and "Last", with nothing in between. This
  // remembers the start until the matching end arrives, which relies on the two lines being
  // adjacent and in order.
  char32_t rangeStart = 0;
  for (const std::string& line : readDataLines("UnicodeData.txt")) {
    const std::vector<std::string> f = splitFields(line);
    if (f.size() < 3) {
      continue;
    }
    const char32_t r = parseHex(f[0]);
    data.category[r] = f[2];
    // Field 13 is the simple lower-case mapping. It is usually followed by an empty title-case
    // field that splitFields drops, so such a line has 14 fields and the test must not ask for 15.
    if (f.size() > 13 && !f[13].empty()) {
      data.lower[r] = parseHex(f[13]);
    }
    if (f[1].find(", First>") != std::string::npos) {
      rangeStart = r;
    } else if (f[1].find(", Last>") != std::string::npos) {
      // Stops before r, whose category was already set from its own line. For Hangul syllables
      // this fills U+AC00 up to U+D7A2.
      for (char32_t x = rangeStart; x < r; ++x) {
        data.category[x] = f[2];
      }
    }
  }
  return data;
}

TEST(UnicodeCase, ToLowerEqualsUnicodeDataOnEveryCodePoint) {
  const CharacterData data = readUnicodeData();
  // If nothing was read, 'A' still maps to itself and the test stops here.
  ASSERT_EQ(data.lower['A'], U'a') << "UnicodeData.txt missing under " << MORV_UNICODE_DATA_DIR;
  Mismatches bad;
  for (char32_t r = 0; r < kCodePoints; ++r) {
    if (isSurrogate(r)) {
      continue;
    }
    const std::string got = ToLower(utf8(r));
    // Compared as encoded text because a mapping may change the length: KELVIN SIGN shrinks from
    // three bytes to the single byte "k".
    if (got != utf8(data.lower[r])) {
      bad.Add(hex(r) + " lower-cases to " + testing::PrintToString(got));
    }
  }
  EXPECT_EQ(bad.Count(), 0U) << bad.First();
}

TEST(UnicodeCase, ToLowerOfTexts) {
  struct Case {
    std::string input;
    std::string want;
  };
  // U+0130 becomes a plain "i" here although EqualFold keeps the two apart, so lower-casing both
  // sides is no substitute for EqualFold. Output can also outgrow the input, since each
  // undecodable byte turns into three.
  const std::vector<Case> cases = {
      {"", ""},
      {"tcp/443", "tcp/443"},
      {"TCP/8000-9000", "tcp/8000-9000"},
      {"MiXeD CaSe With Many Words", "mixed case with many words"},
      {"\xc3\x89TAT", "\xc3\xa9tat"},
      {"ABC\xce\xa3\xce\x91\xce\xa3", "abc\xcf\x83\xce\xb1\xcf\x83"},  // no final-sigma context
      {"\xc4\xb0stanbul", "istanbul"},
      {"\xe2\x84\xaa", "k"},
      {"\xe1\xba\x9e", "\xc3\x9f"},
      {"UDP\xff/53", "udp\xef\xbf\xbd/53"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(ToLower(c.input), c.want);
  }
}

TEST(UnicodeClass, IsSpaceIsPrintAndIsHardToSeeMatchUnicodeDataOnEveryCodePoint) {
  const CharacterData data = readUnicodeData();
  // The euro sign is a currency symbol; with no data loaded its category would still be "Cn".
  ASSERT_EQ(data.category[0x20AC], "Sc")
      << "UnicodeData.txt missing under " << MORV_UNICODE_DATA_DIR;
  Mismatches bad;
  // Surrogates are not skipped here, since these functions take the code point itself and no
  // encoding is involved.
  for (char32_t r = 0; r < kCodePoints; ++r) {
    const char major = data.category[r][0];
    // U+0085 must be named because its category is a control (Cc), not a separator, so the rule
    // for Z categories would miss it.
    const bool latinSpace = r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' ||
                            r == ' ' || r == 0x85 || r == 0xA0;
    const bool wantSpace = latinSpace || (r > 0xFF && major == 'Z');
    // Separators other than the ASCII blank do not count as printable, so U+00A0 is white space
    // but not printable.
    const bool wantPrint = r == ' ' || (major != 'Z' && major != 'C');
    if (IsSpace(r) != wantSpace) {
      // The message shows what the function returned, which is the opposite of the wanted value.
      bad.Add(hex(r) + " IsSpace " + (wantSpace ? "false" : "true"));
    }
    if (IsPrint(r) != wantPrint) {
      bad.Add(hex(r) + " IsPrint " + (wantPrint ? "false" : "true"));
    }
    // The mask drops the plane number and the lowest bit, so one comparison covers the last two
    // code points of each plane: U+1FFFF & 0xFFFE is 0xFFFE.
    const bool nonCharacter = (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE;
    // Listed one by one because their categories are those of ordinary letters and symbols. They
    // are therefore printable and hard to see at once; neither property is the negation of the
    // other.
    const bool blankLetter =
        r == 0x115F || r == 0x1160 || r == 0x2800 || r == 0x3164 || r == 0xFFA0;
    const bool wantHard = r >= 0x80 && (r <= 0x9F || wantSpace || data.category[r] == "Cf" ||
                                        nonCharacter || blankLetter);
    if (IsHardToSee(r) != wantHard) {
      bad.Add(hex(r) + " IsHardToSee " + (wantHard ? "false" : "true"));
    }
  }
  EXPECT_EQ(bad.Count(), 0U) << bad.First();
  // Values past the last code point have no entry in the data, so the three functions are checked
  // on one directly.
  EXPECT_FALSE(IsSpace(0x110000));
  EXPECT_FALSE(IsPrint(0x110000));
  EXPECT_FALSE(IsHardToSee(0x110000));
}

TEST(UnicodeClass, TrimSpaceAndIsBlank) {
  struct Case {
    std::string input;
    std::string want;
  };
  // In the row with 80 before E3 80 80, the scan from the end must take off the three-byte
  // ideographic space as a unit and leave the stray 80, although both contain continuation bytes.
  // Blanks inside the text stay.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"web", "web"},
      {"  web 1 \n", "web 1"},
      {"\xc2\xa0web\xe3\x80\x80", "web"},           // NBSP, ideographic space
      {"\xc2\x85\xe2\x80\xa8x\xe2\x80\xa9 ", "x"},  // NEL, line and paragraph separators
      {" \xe2\x80\x8bx\xe2\x80\x8b ", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width space is Cf
      {" \xef\xbb\xbf ", "\xef\xbb\xbf"},                            // so is the byte order mark
      {" \xff ", "\xff"},
      {"\xe2\x80 ", "\xe2\x80"},  // a broken space is no space
      {" \x80\xe3\x80\x80", "\x80"},
      {"x \xc3\xa9 \xc2\xa0", "x \xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(TrimSpace(c.input), c.want);
    // Blank means that nothing is left after trimming, so a text holding just a byte order mark
    // shows nothing yet is not blank.
    EXPECT_EQ(IsBlank(c.input), c.want.empty());
  }
}

}  // namespace
}  // namespace morv::util
