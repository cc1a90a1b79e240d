/*
 * These tests drive path lookup, loading, saving, updating and resolving of the YAML configuration
 * through real files and real environment variables. A shared fixture clears the variables, points
 * HOME at a fresh temporary tree and restores everything afterwards, so a test starts with no
 * config file and builds the state it needs. Most tests walk a table of cases, writing a file or
 * setting variables, calling one operation and comparing the result or the exact error text. Cases
 * that depend on permission bits or on concurrent writers run in forked children, which report
 * back through a pipe or their exit status.
 */
#include "config/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morv::config {

// Lets failures show the whole File instead of its bytes.
void PrintTo(const File& f, std::ostream* os) {
  *os << "{current: \"" << f.Current << "\", profiles: {";
  // GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
  // File, outside the anonymous one below. The comma after the last profile is harmless because
  // the text is only read by people.
  for (const auto& [name, p] : f.Profiles) {
    *os << '"' << name << "\": {\"" << p.Endpoint << "\", \"" << p.Token << "\"}, ";
  }
  *os << "}}";
}

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

using Env = std::vector<std::pair<const char*, const char*>>;

// SetUp saves and clears exactly this list, and the path test clears it again before each case. A
// variable that the package reads but that is absent here would leak from the developer's shell
// into the results.
constexpr const char* kVars[] = {
    "HOME",         "XDG_CONFIG_HOME", "MORVANE_CONFIG", "MORVANE_PROFILE", "MORVANE_ENDPOINT",
    "MORVANE_TOKEN"};

// Points every variable the package reads at a private temporary tree (HOME only; the others
// unset) and puts the environment back afterwards.
class ConfigTest : public ::testing::Test {
protected:
  // The old values are saved before anything is changed, so TearDown can restore them even when
  // creating the directory fails.
  void SetUp() override {
    for (const char* v : kVars) {
      // The pointer from getenv may stop being valid once the environment changes, so the value is
      // copied into a string before the unsetenv below.
      const char* cur = std::getenv(v);
      // nullopt records a variable that was not set, which differs from one set to the empty
      // string, and TearDown treats the two differently.
      saved_.emplace_back(v, cur != nullptr ? std::optional<std::string>(cur) : std::nullopt);
      ::unsetenv(v);
    }
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and root_
    // can take the name only after the call.
    std::string tmpl = (fs::temp_directory_path() / "morv-config-XXXXXX").string();
    // A failure here returns from SetUp and skips the test body, but TearDown still runs, with
    // root_ empty.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Only home itself is created. The directories below it are left to the code under test or to
    // writeConfig, so tests can check who creates them.
    fs::create_directory(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }

  // Runs after failed tests too, so an assertion that returns early does not carry its variables
  // into the next test.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Adds or overwrites only the listed variables and leaves the others alone, so table loops unset
  // the old ones first. A value of "" sets the variable to empty, which several cases tell apart
  // from unset.
  static void setEnv(const Env& vars) {
    for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  }

  // The location that applies while only HOME is set, as SetUp leaves it. A test that sets
  // XDG_CONFIG_HOME has to build its own expected path.
  [[nodiscard]] fs::path configPath() const { return root_ / "home/.config/morvane/config.yaml"; }

  // Creates the parent directories as needed and replaces any earlier content, so table loops can
  // call it once per case. The stream is a temporary that closes at the end of its statement, so
  // the bytes are written before the next call reads them.
  void writeConfig(std::string_view content) const {
    fs::create_directories(configPath().parent_path());
    std::ofstream(configPath(), std::ios::binary) << content;
  }

  // Returns the raw bytes. A file that cannot be opened gives an empty string, not a failure, so
  // comparisons should expect some content.
  static std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Uses lstat, so a symbolic link reports its own mode and not that of its target; tests about
  // links pass the target's path.
  static unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so
    // results compare directly with octal values such as 0640.
    return st.st_mode & 07777;
  }

  // Directory iteration has no defined order, so the names are sorted to let ElementsAre state the
  // full content. This is how tests notice a leftover temporary file.
  static std::vector<std::string> listDir(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs `fn` where permission bits are enforced: when the tests run as root, in a child process
  // that owns the temporary tree and has dropped to an unprivileged user; inline otherwise.
  [[nodiscard]] std::string withoutPrivileges(const std::function<std::string()>& fn) const {
    // Root bypasses the permission checks, so a case expecting "permission denied" would wrongly
    // succeed if it ran here as root.
    if (::geteuid() != 0) return fn();
    // Fallback ids for systems whose user database has no "nobody" entry.
    uid_t uid = 65534;
    gid_t gid = 65534;
    if (const passwd* pw = ::getpwnam("nobody"); pw != nullptr) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
    // mkdtemp makes the root directory accessible to its owner alone, so the unprivileged user
    // must own it to get in at all. Owning the tree also makes the owner bits that a test sets the
    // ones that apply.
    EXPECT_EQ(::lchown(root_.c_str(), uid, gid), 0);
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      // lchown changes a symbolic link itself instead of following it, possibly out of the tree.
      EXPECT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
    }
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    // Dropping to another user cannot be undone in the same process, so a child does it and the
    // parent keeps the rights it needs for clean-up.
    pid_t pid = ::fork();
    // The child ends with _exit, so it never returns into the test framework and does not flush
    // output buffers inherited from the parent.
    if (pid == 0) {
      ::close(fds[0]);
      // This text is the result if a step below fails, so the caller's comparison fails with a
      // readable reason.
      std::string out = "could not drop privileges";
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups.
      if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) out = fn();
      std::string_view rest = out;
      // write may accept only part of the data, so the loop continues with the remainder until all
      // is sent or an error occurs.
      while (!rest.empty()) {
        ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    // read returns 0 only when every write end is closed, which is why the parent closes its own
    // copy first. Reading comes before waitpid because a child with more output than the pipe
    // holds would block, and each side would wait for the other.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A crash in the child shows up here as a signal status, even if part of its output arrived.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return out;
  }

  // The temporary tree of the running test; every file the tests touch lies below it unless a
  // variable points elsewhere.
  fs::path root_;

private:
  // The names point at string literals in kVars, so they outlive the fixture; the values are owned
  // copies.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Gives "ok" on success, so one EXPECT_EQ checks both the outcome and the text, and an unexpected
// error appears in the failure output.
template <class T>
std::string messageOf(const util::Result<T>& s) {
  return s ? "ok" : s.error().Message();
}

// ---- Path ------------------------------------------------------------------------------------

TEST_F(ConfigTest, PathFollowsTheVariablesAndCleansTheJoinedPath) {
  struct Case {
    const char* name;
    Env env;
    std::string want;
    // An empty wantErr means the case must succeed and want is compared; otherwise want is
    // ignored.
    std::string wantErr;
  };
  // Joined paths are cleaned by their text alone. In "a/../../cfg/x/.." the first ".." cancels
  // "a", the second has nothing left to cancel and stays, and "x/.." vanishes, leaving "../cfg".
  // Above the root there is nowhere to climb, so "/../x" becomes "/x". MORVANE_CONFIG is a
  // complete file path and skips the cleaning.
  const std::vector<Case> cases = {
      {"home", {{"HOME", "/home/u"}}, "/home/u/.config/morvane/config.yaml", ""},
      {"home with doubled and trailing separators",
       {{"HOME", "/home//u/"}},
       "/home/u/.config/morvane/config.yaml",
       ""},
      {"home is the root", {{"HOME", "/"}}, "/.config/morvane/config.yaml", ""},
      {"xdg beats home",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/cfg/"}},
       "/x/cfg/morvane/config.yaml",
       ""},
      {"xdg with . and ..", {{"XDG_CONFIG_HOME", "/a/./b/../c//"}}, "/a/c/morvane/config.yaml", ""},
      {"xdg .. above the root", {{"XDG_CONFIG_HOME", "/../x"}}, "/x/morvane/config.yaml", ""},
      {"relative xdg", {{"XDG_CONFIG_HOME", "../cfg/./"}}, "../cfg/morvane/config.yaml", ""},
      {"relative xdg climbing out of itself",
       {{"XDG_CONFIG_HOME", "a/../../cfg/x/.."}},
       "../cfg/morvane/config.yaml",
       ""},
      {"empty xdg is unset",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}},
       "/h/.config/morvane/config.yaml",
       ""},
      {"MORVANE_CONFIG is used unchanged",
       {{"MORVANE_CONFIG", "/p//q/../c.yml"}, {"XDG_CONFIG_HOME", "/x"}},
       "/p//q/../c.yml",
       ""},
      {"empty MORVANE_CONFIG is unset",
       {{"MORVANE_CONFIG", ""}, {"HOME", "/h"}},
       "/h/.config/morvane/config.yaml",
       ""},
      {"MORVANE_CONFIG needs no home", {{"MORVANE_CONFIG", "c.yaml"}}, "c.yaml", ""},
      {"xdg needs no home",
       {{"HOME", ""}, {"XDG_CONFIG_HOME", "/x"}},
       "/x/morvane/config.yaml",
       ""},
      {"no home", {}, "", "$HOME is not defined"},
      {"empty home", {{"HOME", ""}}, "", "$HOME is not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This clears HOME as well, which SetUp had set, so the "no home" case really has none.
    for (const char* v : kVars) ::unsetenv(v);
    setEnv(c.env);
    auto got = Path();
    if (!c.wantErr.empty()) {
      // ASSERT stops here because error() must not be called on a successful result.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantErr);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// All three operations need the path first, so without HOME each returns the same text with
// nothing added. For Resolve this holds even with an empty flag and no profile requested.
TEST_F(ConfigTest, EveryOperationFailsWithPathsError) {
  ::unsetenv("HOME");
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "$HOME is not defined");
  EXPECT_EQ(messageOf(Save(File{})), "$HOME is not defined");
  auto resolved = Resolve("");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().Message(), "$HOME is not defined");
}

// ---- Load ------------------------------------------------------------------------------------

TEST_F(ConfigTest, LoadIsLenientAndNamesTheLineOfBadYaml) {
  struct Case {
    const char* name;
    std::string content;
    File want;
    std::string wantErr;  // the parser's part, after "<path> is not valid YAML: "
  };
  const std::vector<Case> cases = {
      {"empty file", "", {}, ""},
      {"only a comment", "# nothing yet\n", {}, ""},
      {"only current:", "current:\n", {}, ""},
      {"current alone", "current: work\n", {"work", {}}, ""},
      {"null profiles", "current: a\nprofiles:\n", {"a", {}}, ""},
      {"unknown keys, any order, missing and null fields",
       "version: 3\n"
       "profiles:\n"
       "  work:\n"
       "    token: t1\n"
       "    endpoint: https://w/\n"
       "    colour: blue\n"
       "  home:\n"
       "  num:\n"
       "    token: 12345\n"
       "    endpoint: ~\n"
       "current: work\n"
       "extra: [1, 2]\n",
       {"work", {{"home", {}}, {"num", {"", "12345"}}, {"work", {"https://w/", "t1"}}}},
       ""},
      {"flow style and quoted keys",
       "{\"current\": 'a b', profiles: {\"x y\": {token: \"q\\tr\"}}}",
       {"a b", {{"x y", {"", "q\tr"}}}},
       ""},
      {"syntax error",
       "current: work\nprofiles:\n  a: b: c\n",
       {},
       "yaml: line 3: illegal map value"},
      {"unclosed flow",
       "current: work\nprofiles: {a: {}\n",
       {},
       "yaml: line 3: end of map flow not found"},
      {"profiles is a number",
       "current: work\nprofiles: 5\n",
       {},
       "yaml: line 2: profiles must be a mapping, not a scalar"},
      {"a profile is a list",
       "profiles:\n  work:\n    - a\n",
       {},
       "yaml: line 3: profile work must be a mapping, not a sequence"},
      {"a token is a mapping",
       "profiles:\n  w:\n    token: {a: b}\n",
       {},
       "yaml: line 3: token must be a string, not a mapping"},
      {"current is a list",
       "current: [a]\n",
       {},
       "yaml: line 1: current must be a string, not a sequence"},
      {"the document is a list",
       "- a\n",
       {},
       "yaml: line 1: the document must be a mapping, not a sequence"},
      {"the document is a scalar",
       "hello\n",
       {},
       "yaml: line 1: the document must be a mapping, not a scalar"},
      {"binary values decode",
       "current: !!binary d29y\n  aw==\nprofiles:\n  !!binary aA==:\n    token: !!binary dG9r\n",
       {"work", {{"h", {"", "tok"}}}},
       ""},
      // A byte above 0x7F once sent the library's base64 table lookup far out of bounds.
      {"binary with a byte outside ASCII",
       "profiles:\n  default:\n    token: !!binary \"\x8e\"\n",
       {},
       "yaml: line 3: token is not valid base64"},
      {"binary name with a byte outside ASCII",
       "profiles:\n  !!binary \"aA\xff\xff\":\n    token: t\n",
       {},
       "yaml: line 2: a profile name is not valid base64"},
      {"binary with a character outside the alphabet",
       "current: !!binary \"d2*y\"\n",
       {},
       "yaml: line 1: current is not valid base64"},
  };
  const std::string path = configPath().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.content);
    auto got = Load();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), path + " is not valid YAML: " + c.wantErr);
      // The outer message adds the path, while the cause keeps the parser's text by itself, so
      // callers can show either one.
      ASSERT_NE(got.error().Cause(), nullptr);
      EXPECT_EQ(got.error().Cause()->Message(), c.wantErr);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Duplicates are found by comparing decoded names, so quoted, plain and binary spellings of one
// name collide, while "a" and "A" do not.
TEST_F(ConfigTest, AProfileNamedTwiceIsRefused) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantErr;  // after "<path>: "; empty when the file loads
  };
  const std::vector<Case> cases = {
      {"plain names",
       "profiles:\n  work:\n    token: a\n  home:\n    token: b\n  work:\n    endpoint: "
       "https://x\n",
       R"(profile "work" is named twice (lines 2 and 6))"},
      {"the same name quoted and plain", "profiles:\n  a: {}\n  \"a\": {}\n",
       R"(profile "a" is named twice (lines 2 and 3))"},
      {"the same name in binary", "profiles:\n  h: {}\n  !!binary aA==: {}\n",
       R"(profile "h" is named twice (lines 2 and 3))"},
      {"flow style", "{profiles: {a: {}, b: {}, a: {}}}",
       R"(profile "a" is named twice (lines 1 and 1))"},
      {"a name that needs escapes", "profiles:\n  \"x\\ty\": {}\n  \"x\\ty\": {}\n",
       R"(profile "x\ty" is named twice (lines 2 and 3))"},
      // Only the names of profiles matter: the same key in two profiles is no repetition.
      {"names differing in case", "profiles:\n  a: {token: t}\n  A: {token: t}\n", ""},
  };
  const std::string path = configPath().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.content);
    auto got = Load();
    if (c.wantErr.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      EXPECT_EQ(messageOf(got), path + ": " + c.wantErr);
      // Every command that reads the file refuses it the same way.
      EXPECT_EQ(messageOf(Resolve("")), path + ": " + c.wantErr);
    }
  }
}

// A missing file counts as an empty configuration, and reading must not create the directory as a
// side effect.
TEST_F(ConfigTest, LoadOfAMissingFileIsEmpty) {
  auto got = Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, File{});
  EXPECT_FALSE(fs::exists(configPath().parent_path()));
}

TEST_F(ConfigTest, LoadReturnsReadErrorsUnchanged) {
  // With a directory at the config path, opening succeeds and reading fails, hence the "read"
  // prefix in place of "open".
  fs::create_directories(configPath());
  auto got = Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read " + configPath().string() + ": is a directory");

  // The directory has to go before writeConfig can put a regular file at the same path.
  fs::remove(configPath());
  writeConfig("current: x\n");
  ::setenv("MORVANE_CONFIG", (configPath() / "nested.yaml").c_str(), 1);
  // The path now runs through a regular file as if it were a directory. That is an error, unlike a
  // file that simply does not exist.
  got = Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "open " + (configPath() / "nested.yaml").string() + ": not a directory");
  ::unsetenv("MORVANE_CONFIG");

  // Mode 000 denies even the owner, but not root, so the load goes through withoutPrivileges.
  fs::permissions(configPath(), fs::perms::none);
  std::string msg = withoutPrivileges([] {
    auto r = Load();
    return r ? std::string("loaded") : r.error().Message();
  });
  EXPECT_EQ(msg, "open " + configPath().string() + ": permission denied");
}

// ---- Save ------------------------------------------------------------------------------------

TEST_F(ConfigTest, SaveWritesTheFixedLayout) {
  // The profiles are given out of order on purpose: the expected text lists them sorted by name,
  // which keeps the output the same for equal content.
  File f{"work",
         {{"work", {"https://api.example.com/v1/", "abc123"}},
          {"default", {"", ""}},
          {"b-team", {"https://x", ": x"}}}};
  ASSERT_EQ(messageOf(Save(f)), "ok");
  EXPECT_EQ(readFile(configPath()), "current: work\n"
                                    "profiles:\n"
                                    "    b-team:\n"
                                    "        endpoint: https://x\n"
                                    "        token: \": x\"\n"
                                    "    default:\n"
                                    "        endpoint: \"\"\n"
                                    "        token: \"\"\n"
                                    "    work:\n"
                                    "        endpoint: https://api.example.com/v1/\n"
                                    "        token: abc123\n");

  // Even an empty File writes both keys, with explicit empty values instead of leaving them out.
  ASSERT_EQ(messageOf(Save(File{})), "ok");
  EXPECT_EQ(readFile(configPath()), "current: \"\"\nprofiles: {}\n");
}

TEST_F(ConfigTest, SaveQuotesOnlyWhatWouldReadBackDifferently) {
  struct Case {
    std::string value;
    std::string want;
  };
  // Plain text stays plain unless YAML would read it as something else. "a:b" is fine but "x:"
  // looks like a key, "a#b" is fine but "a #b" starts a comment, and "1abc" is no number while
  // "123" is. A backslash or inner quote needs no escape in a plain value. Bytes that are not
  // valid UTF-8 cannot be written as text at all, so "\xff" is stored as binary.
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"-x", "-x"},
      {"?x", "?x"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"it's", "it's"},
      {"h\u00e9llo \u65e5\u672c", "h\u00e9llo \u65e5\u672c"},
      {"1abc", "1abc"},
      {"", "\"\""},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"123", "\"123\""},
      {"-1.5e3", "\"-1.5e3\""},
      {"0x1F", "\"0x1F\""},
      {"1:20", "\"1:20\""},
      {".inf", "\".inf\""},
      {"2024-01-02", "\"2024-01-02\""},
      {"2024-1-2T10:00:00Z", "\"2024-1-2T10:00:00Z\""},
      {"<<", "\"<<\""},
      {" x", "\" x\""},
      {"x ", "\"x \""},
      {"x:", "\"x:\""},
      {"a #b", "\"a #b\""},
      {"#x", "\"#x\""},
      {"- x", "\"- x\""},
      {"*x", "\"*x\""},
      {"'q'", "\"'q'\""},
      {"say \"hi\"", "say \"hi\""},
      {"\"hi\"", "\"\\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"a\tb\nc\\", "\"a\\tb\\nc\\\\\""},
      {std::string("\0\x1b\x7f", 3), "\"\\0\\x1B\\x7F\""},
      {"\u0085\u2028\ufeff", "\"\\x85\\u2028\\uFEFF\""},
      {"a\u2028b", "\"a\\u2028b\""},
      {"\xff", "!!binary /w=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value " + c.value);
    ASSERT_EQ(messageOf(Save(File{"", {{"p", {"", c.value}}}})), "ok");
    std::string text = readFile(configPath());
    // The indentation in front and the newline behind pin the whole line, so a longer or
    // differently quoted value cannot match by accident.
    std::string line = "        token: " + c.want + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
}

// Saving and loading again must give back every string exactly, whatever it holds, in every
// position: current, profile name, endpoint and token.
TEST_F(ConfigTest, SaveThenLoadRoundTripsAwkwardStrings) {
  // Strings holding a NUL are built with an explicit length, since a bare literal would end at the
  // NUL. The long ones matter most as profile names: YAML limits a simple key to 1024 characters,
  // and escaping pushes even 600 quotes to 1200.
  const std::vector<std::string> awkward = {
      "",
      " ",
      "  lead",
      "trail  ",
      "true",
      "True",
      "FALSE",
      "yes",
      "no",
      "on",
      "off",
      "y",
      "n",
      "null",
      "Null",
      "~",
      "123",
      "-1",
      "+1",
      "0",
      "007",
      "0x1F",
      "0o17",
      "0b101",
      "1_000",
      "1e3",
      ".5",
      "1.",
      ".",
      "..",
      "...",
      "---",
      ".inf",
      "-.Inf",
      ".nan",
      "1:20:30",
      "2001-12-14",
      "2001-12-14t21:59:43.10-05:00",
      "<<",
      "=",
      ": x",
      "x:",
      "x: y",
      "a #b",
      "a#b",
      "#x",
      "-",
      "- x",
      "-x",
      "--x",
      "?",
      "? x",
      "?x",
      ":",
      ":x",
      "::",
      "[a]",
      "]",
      "{a}",
      "}",
      "a,b",
      ",a",
      "*x",
      "&x",
      "!x",
      "!!binary",
      "|",
      "|-",
      ">",
      "'q'",
      "\"dq\"",
      "'",
      "\"",
      "%x",
      "@x",
      "`x",
      "a'b\"c",
      "a\tb",
      "\t",
      "a\nb",
      "\n",
      "\r\n",
      "line\n",
      std::string("\0", 1),
      std::string("a\0b", 3),
      "\x01\x02\x1f",
      "\x1b[31m",
      "\x7f",
      "\\",
      "\\n",
      "caf\u00e9",
      "\u65e5\u672c\u8a9e",
      "emoji \U0001F600",
      "\u00a0",
      "\u00a0x\u00a0",
      "\u0085",
      "\u0080",
      "\u009f",
      "\u2028",
      "\u2029",
      "\ufeff",
      "\ufeffx",
      "\uffff",
      "\ufffe",
      "\U0010FFFF",
      "\xff\xfe",
      "\xc3",
      "\xc0\x80",
      "\xed\xa0\x80",
      "ok\xff",
      "https://api.example.com/v1/",
      std::string(1000, 'k'),
      std::string(1001, 'k'),
      std::string(3000, 'k'),
      std::string(600, '"'),
      std::string(800, '\x01'),
      std::string(700, '\xff'),
  };
  for (const std::string& s : awkward) {
    // Cut to 40 bytes so the long entries do not flood the output; the size tells them apart.
    SCOPED_TRACE("string \"" + s.substr(0, 40) + "\" of " + std::to_string(s.size()) + " bytes");
    // The second, ordinary profile shows that the awkward one ended where it should and did not
    // swallow what follows it.
    File f{s, {{s, {s, s}}, {"plain", {"https://e", "t"}}}};
    ASSERT_EQ(messageOf(Save(f)), "ok");
    auto got = Load();
    ASSERT_TRUE(got) << got.error().Message() << "\n" << readFile(configPath());
    EXPECT_EQ(*got, f) << readFile(configPath());
  }
}

TEST_F(ConfigTest, SaveThenLoadRoundTripsRandomStrings) {
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(20240611);
  // Mostly the characters that YAML treats specially, with a few ordinary ones and raw bytes.
  const std::string alphabet = std::string("-?:,[]{}#&*!|>'\"%@`~ \t\n\r\\/.+_=<0123456789eExyTN") +
                               std::string("\0\x01\x7f\xc2\x85\xe2\x80\xa8\xff", 9);
  auto randomString = [&] {
    // Lengths run from 0 to 12; the spaces are placeholders that the loop overwrites.
    std::string s(std::uniform_int_distribution<std::size_t>(0, 12)(rng), ' ');
    for (char& ch : s)
      ch = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  for (int round = 0; round < 20; ++round) {
    File f{randomString(), {}};
    // Short random names can repeat, in which case the later entry replaces the earlier one, so a
    // round may hold fewer than 100 profiles.
    for (int i = 0; i < 100; ++i) f.Profiles[randomString()] = {randomString(), randomString()};
    ASSERT_EQ(messageOf(Save(f)), "ok");
    auto got = Load();
    ASSERT_TRUE(got) << got.error().Message() << "\n" << readFile(configPath());
    // ASSERT ends the test at the first mismatch, as the whole file is printed with it.
    ASSERT_EQ(*got, f) << readFile(configPath());
  }
}

TEST_F(ConfigTest, SaveCreatesOwnerOnlyDirectoriesAndFileAndKeepsAnExistingMode) {
  // A restrictive umask must not narrow the mode of a file that exists.
  mode_t oldMask = ::umask(077);
  fs::create_directory(root_ / "x");
  // Sets 0755 explicitly, because the umask above would have left the directory at 0700 and hidden
  // a change made by Save.
  fs::permissions(root_ / "x", fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  ::setenv("XDG_CONFIG_HOME", (root_ / "x/y/z").c_str(), 1);
  const fs::path file = root_ / "x/y/z/morvane/config.yaml";

  auto first = Save(File{"a", {{"a", {"", "t1"}}}});
  ASSERT_EQ(messageOf(first), "ok");
  // The directory that already existed keeps its mode; only the three levels that Save creates get
  // 0700.
  EXPECT_EQ(modeOf(root_ / "x"), 0755u);
  EXPECT_EQ(modeOf(root_ / "x/y"), 0700u);
  EXPECT_EQ(modeOf(root_ / "x/y/z"), 0700u);
  EXPECT_EQ(modeOf(root_ / "x/y/z/morvane"), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);

  // Mode 0640 has a group bit that the umask 077 would strip from a newly created file, so keeping
  // it requires setting the mode explicitly. The second save holds no token, so nothing else
  // narrows it.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto second = Save(File{"b", {}});
  ::umask(oldMask);
  ASSERT_EQ(messageOf(second), "ok");
  EXPECT_EQ(modeOf(file), 0640u);
  EXPECT_EQ(readFile(file), "current: b\nprofiles: {}\n");
  // A plain Save leaves neither a temporary file nor a lock file behind.
  EXPECT_THAT(listDir(file.parent_path()), ElementsAre("config.yaml"));
}

TEST_F(ConfigTest, AFileThatHoldsATokenBecomesOwnerOnly) {
  struct Case {
    unsigned before;
    File file;
    unsigned after;
    // The mode before the save when it was narrowed, or 0 when it was left alone.
    unsigned narrowedFrom;
  };
  // With a token present, the new mode is the old one without its group and other bits: 0644
  // becomes 0600 and 0750 becomes 0700. The owner bits are never widened, so 0400 stays, and the
  // save still succeeds on that read-only file. One profile with a token is enough, as the 0640
  // row shows.
  const std::vector<Case> cases = {
      {0644, File{"a", {{"a", {"", "t"}}}}, 0600, 0644},
      {0666, File{"a", {{"a", {"", "t"}}}}, 0600, 0666},
      {0750, File{"a", {{"a", {"", "t"}}}}, 0700, 0750},
      {0640, File{"a", {{"a", {"", "t"}}, {"b", {}}}}, 0600, 0640},
      {0600, File{"a", {{"a", {"", "t"}}}}, 0600, 0},
      {0400, File{"a", {{"a", {"", "t"}}}}, 0400, 0},
      // Without a token the file keeps the mode its owner gave it.
      {0644, File{"a", {{"a", {"https://x", ""}}}}, 0644, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:o}", c.before));
    writeConfig("current: old\n");
    // The mode is set after writing, since the stream would create the file with a mode that
    // depends on the umask.
    fs::permissions(configPath(), static_cast<fs::perms>(c.before));
    auto saved = Save(c.file);
    ASSERT_EQ(messageOf(saved), "ok");
    EXPECT_EQ(saved->Path, configPath().string());
    EXPECT_EQ(saved->NarrowedFrom, c.narrowedFrom);
    EXPECT_EQ(modeOf(configPath()), c.after);
  }
}

TEST_F(ConfigTest, UpdatesAtOnceAreAllKept) {
  // Each process adds its own profile; without the lock, a change read before another's write
  // and saved after it drops that other change.
  constexpr int kWriters = 8;
  // Eight writers with five rounds use the names p0-0 to p7-4, 40 distinct keys, so any lost
  // update lowers the final count.
  constexpr int kRounds = 5;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Assertion failures recorded in a child never reach the parent, so the child counts its
      // errors and reports them through its exit status.
      int failures = 0;
      for (int r = 0; r < kRounds; ++r) {
        auto saved = Update([&](File& f) -> util::Status {
          f.Profiles[fmt::format("p{}-{}", w, r)] = Profile{"", "t"};
          return util::Ok();
        });
        if (!saved) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // All children must be finished before the load, or the count would miss updates still under
  // way.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto got = Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Profiles.size(), static_cast<size_t>(kWriters) * kRounds);
  // Unlike Save, Update leaves its lock file next to the config. No temporary file may remain,
  // even after 40 writes.
  EXPECT_THAT(listDir(configPath().parent_path()), ElementsAre("config.yaml", "config.yaml.lock"));

  // A change that fails writes nothing.
  auto failed = Update([](File& f) -> util::Status {
    // The copy is emptied before the error is returned, so the unchanged count below proves that
    // the callback's edits are dropped.
    f.Profiles.clear();
    return util::Error("no");
  });
  EXPECT_EQ(messageOf(failed), "no");
  EXPECT_EQ(Load()->Profiles.size(), static_cast<size_t>(kWriters) * kRounds);
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  ASSERT_EQ(messageOf(Save(File{"old", {{"old", {"", "secret"}}}})), "ok");
  const std::string oldBytes = readFile(configPath());
  const fs::path dir = configPath().parent_path();

  // Mode 0500 lets the directory be read and entered but nothing be created in it, so the save
  // fails before it can touch the old file.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  std::string msg = withoutPrivileges([] { return messageOf(Save(File{"new", {}})); });
  // Write permission is needed again for the steps below and for removing the tree.
  fs::permissions(dir, fs::perms::owner_all);
  // The message names the config file the user knows, not a temporary name.
  EXPECT_EQ(msg, "open " + configPath().string() + ": permission denied");
  EXPECT_EQ(readFile(configPath()), oldBytes);
  EXPECT_THAT(listDir(dir), ElementsAre("config.yaml"));

  // A failure after the temporary file exists removes it too.
  fs::remove(configPath());
  // A file cannot be renamed over a directory, so this save fails at its very last step, when the
  // temporary file is already written.
  fs::create_directory(configPath());
  EXPECT_EQ(messageOf(Save(File{"new", {}})),
            "rename " + configPath().string() + ": is a directory");
  EXPECT_THAT(listDir(dir), ElementsAre("config.yaml"));
}

TEST_F(ConfigTest, SaveFailsWhereADirectoryIsAFile) {
  // Stops one level short, at .config, so the next line can put a regular file where the config
  // directory belongs.
  fs::create_directories(configPath().parent_path().parent_path());
  std::ofstream(configPath().parent_path()) << "in the way";
  EXPECT_EQ(messageOf(Save(File{})),
            "mkdir " + configPath().parent_path().string() + ": not a directory");
  EXPECT_EQ(readFile(configPath().parent_path()), "in the way");
}

TEST_F(ConfigTest, SaveThroughASymlinkReplacesItsTargetAndKeepsTheLink) {
  fs::create_directories(configPath().parent_path());
  fs::create_directories(root_ / "real");
  const fs::path target = root_ / "real/target.yaml";
  std::ofstream(target) << "current: old\n";
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A relative link is resolved from the directory that holds it: three steps up from
  // home/.config/morvane lead to the root of the tree, then down into real.
  fs::create_symlink("../../../real/target.yaml", configPath());

  File f{"new", {{"new", {"https://n", "t"}}}};
  auto saved = Save(f);
  ASSERT_EQ(messageOf(saved), "ok");
  // Renaming onto the link's own path would have replaced the link with a regular file, so the
  // save has to follow it to the target first.
  ASSERT_TRUE(fs::is_symlink(configPath()));
  EXPECT_EQ(fs::read_symlink(configPath()), "../../../real/target.yaml");
  // The target now holds a token: the group loses its read bit.
  EXPECT_EQ(modeOf(target), 0600u);
  // The reported mode is the target's old one, not that of the link.
  EXPECT_EQ(saved->NarrowedFrom, 0640u);
  auto got = Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, f);
  // Both directories are listed because a leftover temporary file could lie beside the target or
  // beside the link.
  EXPECT_THAT(listDir(root_ / "real"), ElementsAre("target.yaml"));
  EXPECT_THAT(listDir(configPath().parent_path()), ElementsAre("config.yaml"));

  // A dangling link gets its target created, owner-only like any new file.
  fs::remove(configPath());
  // Neither elsewhere nor sub exists yet, so the save must create the target's directories, not
  // just those of the link.
  const fs::path fresh = root_ / "elsewhere/sub/fresh.yaml";
  fs::create_symlink(fresh, configPath());
  ASSERT_EQ(messageOf(Save(f)), "ok");
  ASSERT_TRUE(fs::is_symlink(configPath()));
  EXPECT_EQ(modeOf(fresh), 0600u);
  EXPECT_EQ(modeOf(fresh.parent_path()), 0700u);
  // Saving the same File twice gives identical bytes, whatever path they are written to.
  EXPECT_EQ(readFile(fresh), readFile(target));
}

// ---- Resolve ---------------------------------------------------------------------------------

constexpr std::string_view kProfiles = "current: work\n"
                                       "profiles:\n"
                                       "    default:\n"
                                       "        endpoint: https://default.example//\n"
                                       "        token: tok-default\n"
                                       "    work:\n"
                                       "        endpoint: https://work.example\n"
                                       "        token: tok-work\n"
                                       "    home:\n"
                                       "        endpoint: \"\"\n"
                                       "        token: tok-home\n"
                                       "    notoken:\n"
                                       "        endpoint: https://notoken.example/\n"
                                       "        token: \"\"\n";

TEST_F(ConfigTest, ResolveAppliesFlagEnvironmentFileAndDefaultsInOrder) {
  const std::string dflt(kDefaultEndpoint);
  struct Case {
    const char* name;
    // nullopt means that no config file exists, which is different from an empty one.
    std::optional<std::string> file;
    Env env;
    std::string flag;
    Resolved want;
  };
  // Drops the first line, "current: work", and keeps the profiles, so the profile named "default"
  // is the one that gets picked.
  const std::string noCurrent = std::string(kProfiles.substr(kProfiles.find('\n') + 1));
  // Endpoint and token are settled separately, and Source tells only where the token came from.
  // Profile "notoken" therefore supplies its endpoint but reports "defaults", and "home" supplies
  // a token while its empty endpoint falls back to the default. Trailing slashes are removed after
  // the choice is made: MORVANE_ENDPOINT="/" counts as set and ends up as "", without a fallback.
  // An unknown profile is not an error.
  const std::vector<Case> cases = {
      {"nothing at all", std::nullopt, {}, "", {dflt, "", "defaults"}},
      {"token from the environment only",
       std::nullopt,
       {{"MORVANE_TOKEN", "t"}},
       "",
       {dflt, "t", "MORVANE_TOKEN"}},
      {"current profile",
       std::string(kProfiles),
       {},
       "",
       {"https://work.example", "tok-work", "profile work"}},
      {"no current: the default profile",
       noCurrent,
       {},
       "",
       {"https://default.example", "tok-default", "profile default"}},
      {"MORVANE_PROFILE beats current",
       std::string(kProfiles),
       {{"MORVANE_PROFILE", "home"}},
       "",
       {dflt, "tok-home", "profile home"}},
      {"the flag beats MORVANE_PROFILE",
       std::string(kProfiles),
       {{"MORVANE_PROFILE", "home"}},
       "default",
       {"https://default.example", "tok-default", "profile default"}},
      {"profile without token",
       std::string(kProfiles),
       {},
       "notoken",
       {"https://notoken.example", "", "defaults"}},
      {"unknown profile", std::string(kProfiles), {}, "nosuch", {dflt, "", "defaults"}},
      {"names are case-sensitive", std::string(kProfiles), {}, "Work", {dflt, "", "defaults"}},
      {"MORVANE_ENDPOINT beats the profile, slashes removed",
       std::string(kProfiles),
       {{"MORVANE_ENDPOINT", "https://env.example///"}},
       "",
       {"https://env.example", "tok-work", "profile work"}},
      {"MORVANE_ENDPOINT of a lone slash",
       std::string(kProfiles),
       {{"MORVANE_ENDPOINT", "/"}},
       "",
       {"", "tok-work", "profile work"}},
      {"MORVANE_TOKEN beats the profile",
       std::string(kProfiles),
       {{"MORVANE_TOKEN", "env-tok"}, {"MORVANE_PROFILE", "home"}},
       "",
       {dflt, "env-tok", "MORVANE_TOKEN"}},
      {"empty variables count as unset",
       std::string(kProfiles),
       {{"MORVANE_PROFILE", ""}, {"MORVANE_TOKEN", ""}, {"MORVANE_ENDPOINT", ""}},
       "",
       {"https://work.example", "tok-work", "profile work"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // HOME stays as SetUp left it, since each case still needs the config path.
    for (const char* v : {"MORVANE_PROFILE", "MORVANE_TOKEN", "MORVANE_ENDPOINT"}) ::unsetenv(v);
    std::error_code ec;
    // Removes the previous case's file, so a case with nullopt really finds none; the error_code
    // overload does not throw.
    fs::remove(configPath(), ec);
    if (c.file) writeConfig(*c.file);
    setEnv(c.env);
    auto got = Resolve(c.flag);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Endpoint, c.want.Endpoint);
    EXPECT_EQ(got->Token, c.want.Token);
    EXPECT_EQ(got->Source, c.want.Source);
  }
}

TEST_F(ConfigTest, ResolveReturnsLoadErrorsUnchanged) {
  writeConfig("profiles: [\n");
  ::setenv("MORVANE_TOKEN", "t", 1);
  // MORVANE_TOKEN could supply the token without the file, yet a broken file still fails the call
  // instead of being passed over.
  auto got = Resolve("work");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), configPath().string() + " is not valid YAML: yaml: line 2: " +
                                       "end of sequence flow not found");
}

}  // namespace
}  // namespace morv::config
