// The files morv reads on the user's behalf (profiles, stacks, keys) are taken only when they are
// regular files of a sane size: a device or a pipe named by mistake must neither hang the
// command nor fill the memory, and nothing is sent when a file is refused.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

class Files : public E2E {};

TEST_F(Files, ReadersRefuseDevicesPipesAndOversizeFiles) {
  const std::string fifo = (WorkDir() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bigProfiles =
      WriteFile("big-config.yaml", "current: x\n#" + std::string((1u << 20) - 11, 'p')).string();
  const std::string bigStack =
      WriteFile("big-stack.yaml", "kind: Stack\n#" + std::string((16u << 20) - 12, 's')).string();
  const std::string bigKey =
      WriteFile("big.pub", "ssh-ed25519 " + std::string((1u << 20) - 11, 'K')).string();

  struct Reader {
    const char* name;
    std::vector<std::string> args;
    bool viaConfig;      // the path goes into MORVANE_CONFIG instead of the arguments
    std::string prefix;  // what the command puts before the reading error
    std::string big;
    const char* limit;
  };
  const Reader readers[] = {
      {"profiles", {"vm", "ls"}, true, "", bigProfiles, "1 MiB"},
      {"stack", {"apply", "--dry-run", "-f"}, false, "", bigStack, "16 MiB"},
      {"key", {"key", "add", "k"}, false, "could not read {}: ", bigKey, "1 MiB"},
  };
  for (const Reader& reader : readers) {
    struct Case {
      std::string path;
      std::string reason;
    };
    const Case cases[] = {
        {"/dev/zero", "not a regular file"},
        {fifo, "not a regular file"},
        {reader.big, std::string("file is larger than ") + reader.limit},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reader.name) + " " + c.path);
      std::vector<std::string> args = reader.args;
      Env env;
      if (reader.viaConfig) {
        env["MORVANE_CONFIG"] = c.path;
      } else {
        args.push_back(c.path);
      }
      std::string prefix = reader.prefix;
      if (auto at = prefix.find("{}"); at != std::string::npos) prefix.replace(at, 2, c.path);
      RunResult r = Morv(args, env);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "error: " + prefix + "read " + c.path + ": " + c.reason + "\n");
    }
  }
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(Files, StandardInputIsReadOnlyAsFarAsAnAnswerCanReach) {
  // A token without end is refused once it passes the limit; nothing is sent or stored.
  RunResult r =
      Morv({"auth", "login", "--api", sim().Url()}, {}, std::string(size_t{100} * 1024, 'x'));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Paste your API token: error: the token on standard input is longer than 64 KiB\n");
  EXPECT_TRUE(sim().Requests().empty());
  EXPECT_FALSE(ConfigExists());

  // An answer longer than any answer could be is a no.
  WriteFile("stack.yaml", "spec:\n  networks: [{name: lab}]\n");
  r = Morv({"apply", "-f", "stack.yaml"}, {}, std::string(8192, 'y') + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Apply 1 change(s)? [y/N] error: aborted\n");
  for (const auto& req : sim().Requests()) EXPECT_EQ(req.method, "GET") << req.path;
}

}  // namespace
}  // namespace morv::test
