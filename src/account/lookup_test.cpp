#include "account/lookup.hpp"

#include <string>

#include <gtest/gtest.h>

#include "util/unicode.hpp"

namespace morv::account {
namespace {

TEST(LooksLikeID, CountsBytesAndDashesOnly) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::string uuid = "0b6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a6b5c";
  const std::string accented = "éb6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a6b5c";
  ASSERT_EQ(util::RuneCount(accented), 36u);
  const Case cases[] = {
      {uuid, true},
      {"zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", true},  // not hexadecimal
      {"----" + std::string(32, 'x'), true},           // dashes anywhere
      {std::string(32, 'a') + "----", true},
      {uuid.substr(1), false},                          // 35 bytes
      {uuid + "0", false},                              // 37 bytes
      {"0b6e2a1c04f5d-4e3a-9c2b-1d0e8f7a6b5c", false},  // three dashes
      {"0b6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a-b5c", false},  // five dashes
      // 36 characters, 37 bytes: a name.
      {accented, false},
      {"", false},
      {std::string(36, '-'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looksLikeID(c.text), c.want);
  }
}

// Names are compared under simple case folding, which is neither lower-casing nor full folding:
// in the rows marked differsFromLowerCase, lower-casing both sides gives the other answer.
TEST(LookupNames, MatchUnderSimpleCaseFolding) {
  struct Case {
    std::string name;
    std::string arg;
    bool want;
    bool differsFromLowerCase;
  };
  const Case cases[] = {
      {"WEB", "web", true, false},
      {"Web", "wEB", true, false},
      {"web", " web", false, false},  // nothing is trimmed
      {"web", "web ", false, false},
      {"web", "we", false, false},  // no prefixes
      {"", "", true, false},
      {"ΟΔΟΣ", "οδος", true, true},     // final sigma
      {"Sync", "ſync", true, true},     // long s
      {"\u212A9", "k9", true, false},   // Kelvin sign
      {"İzmir", "izmir", false, true},  // İ has no simple folding
      {"STRAẞE", "straße", true, false},
      {"strasse", "straße", false, false},  // no full folding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.arg);
    EXPECT_EQ(util::EqualFold(c.name, c.arg), c.want);
    EXPECT_EQ(util::ToLower(c.name) == util::ToLower(c.arg), c.want != c.differsFromLowerCase);
  }
}

}  // namespace
}  // namespace morv::account
