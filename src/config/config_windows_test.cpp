// The profiles file on Windows: under %USERPROFILE%, readable by its owner alone once it holds a
// token, and replaced while it exists.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/environment.hpp"
#include "util/platform.hpp"

namespace morv::config {
namespace {

namespace fs = std::filesystem;

class WindowsProfiles : public ::testing::Test {
protected:
  void SetUp() override {
    // A profile folder with a name that is not ASCII, as many users' are.
    root_ = fs::temp_directory_path() /
            util::PathFromUtf8("morv-prófílé-" + std::to_string(util::ProcessId()));
    fs::create_directories(root_);
    oldProfile_ = util::Env("USERPROFILE").value_or("");
    test::SetEnv("USERPROFILE", util::PathToUtf8(root_));
    for (const char* v : {"MORVANE_CONFIG", "XDG_CONFIG_HOME"}) test::UnsetEnv(v);
  }
  void TearDown() override {
    test::SetEnv("USERPROFILE", oldProfile_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  std::string oldProfile_;
};

TEST_F(WindowsProfiles, LiveUnderTheUserProfileAndHoldTokensForTheOwnerAlone) {
  auto path = Path();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, util::PathToUtf8(root_) + "\\.config\\morvane\\config.yaml");

  File file;
  file.Profiles["default"] = Profile{"https://api.example", ""};
  auto saved = Save(file);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->Path, *path);

  // Replaced while it exists, now with a token: owner-only from then on.
  file.Profiles["default"].Token = "mvn_secret";
  saved = Save(file);
  ASSERT_TRUE(saved) << saved.error().Message();
  // Wine keeps no access list on a file (it makes one up from the POSIX mode).
  if (!test::UnderWine()) {
    auto ownerOnly = util::IsOwnerOnly(*path);
    ASSERT_TRUE(ownerOnly) << ownerOnly.error().Message();
    EXPECT_TRUE(*ownerOnly);
  }

  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Profiles, file.Profiles);
}

TEST_F(WindowsProfiles, AMissingProfileFolderIsTheSystemsError) {
  test::UnsetEnv("USERPROFILE");
  auto path = Path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "%USERPROFILE% is not defined");
}

}  // namespace
}  // namespace morv::config
