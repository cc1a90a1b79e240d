/*
 * Exercises whole-file reads under a byte limit, file replacement and byte-size formatting against
 * the real file system of a POSIX host. The file tests share a fixture that gives each of them a
 * temporary directory, where they create their inputs and which is removed afterwards. Failures
 * are checked by their full message, built from the same path that was passed in, so a change of
 * wording in the reader or in the size formatter shows up here.
 */
#include "util/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace morv::util {
namespace {

namespace fs = std::filesystem;

class ReadFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a mutable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "morv-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& content) const {
    const fs::path p = dir_ / name;
    // The unnamed stream is closed at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Success becomes "ok", so a read that should have failed shows as a text mismatch.
  static std::string messageOf(const Result<std::string>& r) {
    return r ? "ok" : r.error().Message();
  }

  fs::path dir_;
};

TEST_F(ReadFileTest, TakesRegularFilesUpToTheLimit) {
  // The limit is inclusive: 1000 bytes pass at 1000 and fail at 999.
  const std::string exact = write("exact", std::string(1000, 'a'));
  auto got = ReadFile(exact, 1000);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::string(1000, 'a'));

  const std::string empty = write("empty", "");
  EXPECT_EQ(ReadFile(empty, 0).value(), "");
  EXPECT_EQ(messageOf(ReadFile(exact, 999)), "read " + exact + ": file is larger than 999 bytes");
  EXPECT_EQ(messageOf(ReadFile(exact, 0)), "read " + exact + ": file is larger than 0 bytes");
}

TEST_F(ReadFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain open of a FIFO for reading blocks until a writer appears, and none does here.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(messageOf(ReadFile(fifo, 1 << 20)), "read " + fifo + ": not a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  EXPECT_EQ(messageOf(ReadFile("/dev/zero", 1 << 20)), "read /dev/zero: not a regular file");
  EXPECT_EQ(messageOf(ReadFile(dir_.string(), 1 << 20)),
            "read " + dir_.string() + ": is a directory");
}

TEST_F(ReadFileTest, OnlyTheOptionalFormForgivesAMissingFile) {
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(messageOf(ReadFile(missing, 10)), "open " + missing + ": no such file or directory");
  auto none = ReadFileIfExists(missing, 10);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Here the parent directory is missing as well, which also counts as absent.
  const std::string nested = (dir_ / "missing" / "x").string();
  EXPECT_TRUE(ReadFileIfExists(nested, 10).value() == std::nullopt);

  const std::string present = write("present", "hi");
  EXPECT_EQ(ReadFileIfExists(present, 10).value(), std::optional<std::string>("hi"));
  // Two bytes against a limit of 1: the file exists, so the optional form still reports the error.
  auto big = ReadFileIfExists(present, 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read " + present + ": file is larger than 1 byte");
}

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(ReadFileTest, ReplaceFileTakesThePathsPlaceInOneStep) {
  // New: owner-only, whatever the umask lets through.
  const std::string fresh = (dir_ / "fresh.yaml").string();
  ASSERT_TRUE(ReplaceFile(fresh, "one\n"));
  EXPECT_EQ(contentOf(fresh), "one\n");
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Replacing keeps the file's bits.
  const std::string shared = write("shared.yaml", "old\n");
  // Mode 0740 differs from the 0600 of a new file, so kept bits cannot be mistaken for the
  // default.
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read);
  ASSERT_TRUE(ReplaceFile(shared, "new\n"));
  EXPECT_EQ(contentOf(shared), "new\n");
  EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read);

  // A symlink is replaced, and what it pointed at is left alone.
  const std::string target = write("target.txt", "keep\n");
  const fs::path link = dir_ / "link.yaml";
  fs::create_symlink(target, link);
  ASSERT_TRUE(ReplaceFile(link.string(), "mine\n"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(contentOf(link), "mine\n");
  EXPECT_EQ(contentOf(target), "keep\n");

  // A failure leaves nothing of its own behind.
  fs::create_directory(dir_ / "taken");
  auto st = ReplaceFile((dir_ / "taken").string(), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rename " + (dir_ / "taken").string() + ": is a directory");
  // A leftover temporary file in this directory would push the count above five.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 5u);  // fresh, shared, target, link, taken
}

TEST(FormatByteSize, UsesTheLargestUnitThatDividesTheSize) {
  EXPECT_EQ(FormatByteSize(size_t{1} << 20), "1 MiB");
  EXPECT_EQ(FormatByteSize(size_t{16} << 20), "16 MiB");
  EXPECT_EQ(FormatByteSize(size_t{3} << 10), "3 KiB");
  // 1048577 is not a multiple of 1024, so it stays in bytes.
  EXPECT_EQ(FormatByteSize((size_t{1} << 20) + 1), "1048577 bytes");
  EXPECT_EQ(FormatByteSize(1), "1 byte");
  // Zero divides by every unit, yet is given in bytes.
  EXPECT_EQ(FormatByteSize(0), "0 bytes");
}

}  // namespace
}  // namespace morv::util
