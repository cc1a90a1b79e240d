/*
 * Exercises RuntimeLibrary on a library that cannot be loaded, whose error has to carry the name
 * asked for, and on the C library, where strlen binds and works. Both tests seed pointers with
 * real functions before a Bind that fails, so a null afterwards shows that Bind itself cleared
 * them.
 */
#include "util/platform.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace morv::util {
namespace {

TEST(RuntimeLibrary, AMissingFileSaysWhyItDidNotOpen) {
  RuntimeLibrary lib("libmorv-no-such-library.so.9");
  EXPECT_FALSE(lib.Opened());
  EXPECT_NE(lib.OpenError().find("libmorv-no-such-library.so.9"), std::string::npos)
      << lib.OpenError();
  // Binding from a library that did not open binds nothing and names the symbol.
  size_t (*len)(const char*) = &std::strlen;
  lib.Bind("strlen", len);
  EXPECT_EQ(len, nullptr);
  EXPECT_EQ(lib.Missing(), "strlen");
}

TEST(RuntimeLibrary, BindsWhatIsThereAndKeepsTheFirstMissingName) {
  RuntimeLibrary lib("libc.so.6");
  ASSERT_TRUE(lib.Opened()) << lib.OpenError();
  EXPECT_EQ(lib.OpenError(), "");
  size_t (*len)(const char*) = nullptr;
  lib.Bind("strlen", len);
  ASSERT_NE(len, nullptr);
  EXPECT_EQ(len("four"), 4U);
  EXPECT_EQ(lib.Missing(), "");

  // Two absent symbols are bound in turn, giving the second a chance to overwrite the recorded
  // name.
  void (*first)() = &std::abort;
  void (*second)() = &std::abort;
  lib.Bind("morv_no_such_symbol_one", first);
  lib.Bind("morv_no_such_symbol_two", second);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(lib.Missing(), "morv_no_such_symbol_one");
}

}  // namespace
}  // namespace morv::util
