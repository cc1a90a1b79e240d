// What files do on Windows: replaced in one step over an existing file, an owner-only access
// list read back, UTF-8 names.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "util/file.hpp"
#include "util/platform.hpp"

namespace morv::util {
namespace {

namespace fs = std::filesystem;

class WindowsFiles : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / PathFromUtf8("morv-файлы-" + std::to_string(ProcessId()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  [[nodiscard]] std::string path(const std::string& name) const {
    return PathToUtf8(dir_ / PathFromUtf8(name));
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(PathFromUtf8(p), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(WindowsFiles, ReplacesAnExistingFileInOneStepAndKeepsBytesAsTheyAre) {
  const std::string p = path("prof ☃.yaml");
  ASSERT_TRUE(WriteFile(p, "old\n"));
  // Line ends and non-ASCII bytes arrive as written: no text mode anywhere.
  ASSERT_TRUE(ReplaceFile(p, "new\r\nlines\n\xc3\xa9"));
  EXPECT_EQ(slurp(p), "new\r\nlines\n\xc3\xa9");
  auto read = ReadFile(p, 1024);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "new\r\nlines\n\xc3\xa9");
  // Nothing is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(WindowsFiles, ASecretGetsAnAccessListNamingItsOwnerAlone) {
  if (test::UnderWine()) {
    GTEST_SKIP() << "Wine keeps no access list on a file: it makes one up from the POSIX mode";
  }
  const std::string plain = path("plain.yaml");
  const std::string secret = path("secret.yaml");
  ASSERT_TRUE(ReplaceFile(plain, "x"));
  ASSERT_TRUE(ReplaceFile(secret, "x", ReplaceOptions{.ownerOnly = true}));
  auto secretOnly = IsOwnerOnly(secret);
  ASSERT_TRUE(secretOnly) << secretOnly.error().Message();
  EXPECT_TRUE(*secretOnly);
  // Replacing it again keeps it so.
  ASSERT_TRUE(ReplaceFile(secret, "y", ReplaceOptions{.ownerOnly = true}));
  EXPECT_TRUE(*IsOwnerOnly(secret));
  // A file made without the option inherits the folder's access, which names others too
  // (the administrators and the system, at least).
  auto plainOnly = IsOwnerOnly(plain);
  ASSERT_TRUE(plainOnly) << plainOnly.error().Message();
  EXPECT_FALSE(*plainOnly);
}

TEST_F(WindowsFiles, ErrorsNameThePathAsGiven) {
  const std::string missing = path("nope.yaml");
  auto got = ReadFile(missing, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "open " + missing + ": no such file or directory");
  ASSERT_TRUE(WriteFile(path("big"), "0123456789A"));
  EXPECT_EQ(ReadFile(path("big"), 10).error().Message(),
            "read " + path("big") + ": file is larger than 10 bytes");
}

TEST_F(WindowsFiles, OutputToTheNullDeviceIsAStreamNotAFile) {
  ASSERT_TRUE(WriteOutput("NUL", "discarded"));
  ASSERT_TRUE(WriteOutput(path("out.yaml"), "kept"));
  EXPECT_EQ(slurp(path("out.yaml")), "kept");
}

TEST(WindowsProcess, TheHomeIsTheUserProfile) {
  auto home = HomeDirectory();
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_EQ(*home, Env("USERPROFILE").value_or("?"));
}

}  // namespace
}  // namespace morv::util
