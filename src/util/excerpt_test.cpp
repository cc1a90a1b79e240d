/*
 * Checks that shortened text stays within the byte limit, not counting the added ellipsis, and
 * does not split a character.
 */
#include "util/excerpt.hpp"

#include <string>

#include <gtest/gtest.h>

namespace morv::util {
namespace {

TEST(Excerpt, CutsLongTextWhereACharacterStarts) {
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  };
  // After 63 bytes, "é" fills bytes 63 and 64, so a cut at 64 would split it and moves back to 63.
  const std::string a63(63, 'a');
  const Case cases[] = {
      {"short", "short", 64, "short"},
      {"empty", "", 64, ""},
      {"exactly the limit", std::string(64, 'x'), 64, std::string(64, 'x')},
      {"one byte over", std::string(65, 'x'), 64, std::string(64, 'x') + "…"},
      {"two-byte character across the limit", a63 + "éz", 64, a63 + "…"},
      {"two-byte character ending at the limit", std::string(62, 'a') + "éz", 64,
       std::string(62, 'a') + "é…"},
      {"four-byte character across the limit", std::string(62, 'a') + "😀z", 64,
       std::string(62, 'a') + "…"},
      {"three-byte character just after the limit", std::string(64, 'a') + "€", 64,
       std::string(64, 'a') + "…"},
      // Not UTF-8 at all: a run of continuation bytes is cut at the limit.
      {"continuation bytes only", std::string(80, '\x80'), 64, std::string(64, '\x80') + "…"},
      {"zero limit", "abc", 0, "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Excerpt(c.in, c.max), c.want);
  }
  // Relies on the default limit, with input far beyond it.
  EXPECT_EQ(Excerpt(std::string(5'000'000, 'n')), std::string(kExcerptBytes, 'n') + "…");
}

}  // namespace
}  // namespace morv::util
