/*
 * Covers how errors travel: returned early by the macros, wrapped with context, and masked along
 * the whole chain.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace morv::util {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return Errorf("{} is odd", n);
  return n / 2;
}

// Either step can fail: 6 halves to 3, and the second call then reports 3, not 6.
Result<int> quarter(int n) {
  MORV_TRY_ASSIGN(int h, half(n));
  MORV_TRY_ASSIGN(int q, half(h));
  return q;
}

TEST(UtilError, TryPropagatesTheFirstFailureUnchanged) {
  EXPECT_EQ(quarter(8).value(), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "3 is odd");
}

// Wrapping leaves the wrapper's own status at 0, so only the walk down the causes reaches 404.
TEST(UtilError, WrapKeepsTheCauseAndFindsTheStatusAlongTheChain) {
  Error api("not found", 404);
  Error wrapped = Wrapf(Wrapf(api, "creating server {}", "web"), "apply");
  EXPECT_EQ(wrapped.Message(), "apply: creating server web: not found");
  EXPECT_EQ(wrapped.Status(), 0);
  EXPECT_EQ(wrapped.FindStatus(), 404);
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "creating server web: not found");
}

// The text to mask sits in the wrapper's context and twice in the cause, so both messages must
// change.
TEST(UtilError, ReplacedReachesEveryCauseAndKeepsTheStatus) {
  Error api("bad token abc-abc-abc, try abc-abc-abc again", 401);
  Error wrapped = Wrapf(api, "fetching abc-abc-abc");
  Error masked = wrapped.Replaced("abc-abc-abc", "***");
  EXPECT_EQ(masked.Message(), "fetching ***: bad token ***, try *** again");
  ASSERT_NE(masked.Cause(), nullptr);
  EXPECT_EQ(masked.Cause()->Message(), "bad token ***, try *** again");
  EXPECT_EQ(masked.FindStatus(), 401);
  // A replacement that holds what it replaces is not replaced again.
  EXPECT_EQ(Error("aa").Replaced("a", "aa").Message(), "aaaa");
  // An empty search text leaves the message as it was.
  EXPECT_EQ(api.Replaced("", "***").Message(), api.Message());
}

}  // namespace
}  // namespace morv::util
