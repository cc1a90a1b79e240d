// The README's quick start, run as written (through the shell, in order) against a fresh local
// account: a newcomer who follows it meets no error. The only change is where `auth login`
// checks the token: the local service, not the real one.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

// The commands of the first sh block under "## Quick start", each line that starts with
// "morv " (or sets a variable for one), trailing comments dropped.
std::vector<std::string> quickStart() {
  std::ifstream in(MORV_README);
  std::vector<std::string> commands;
  bool section = false;
  bool block = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) {
      if (section) break;
      section = line == "## Quick start";
      continue;
    }
    if (!section) continue;
    if (line.starts_with("```")) {
      if (block) break;
      block = line == "```sh";
      continue;
    }
    if (!block) continue;
    if (const size_t hash = line.find("  #"); hash != std::string::npos) line.erase(hash);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.starts_with("morv ") || line.find(" morv ") != std::string::npos) {
      commands.push_back(line);
    }
  }
  return commands;
}

class Readme : public E2E {
protected:
  SimOptions MakeSimOptions() const override {
    SimOptions o;
    o.seed = "empty";
    return o;
  }
};

TEST_F(Readme, TheQuickStartWorksAsWrittenOnAFreshAccount) {
  MORV_SKIP_ON_WINDOWS("the README's commands run in a POSIX shell");
  const std::vector<std::string> commands = quickStart();
  ASSERT_GE(commands.size(), 8u) << "no quick start found in " << MORV_README;
  WriteFile(Home() / ".ssh/id_ed25519.pub",
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDemoKeyForTheQuickStartOnly00000000000 "
            "dana@laptop\n");
  WriteFile("examples/stack.yaml", ExampleStack());

  Env env = MorvEnv({{"MORVANE_ENDPOINT", kUnset}, {"MORVANE_TOKEN", kUnset}});
  env["PATH"] = std::filesystem::path(MorvProgram()).parent_path().string() + ":" + env["PATH"];
  SpawnOptions options;
  options.cwd = WorkDir().string();
  bool loggedIn = false;
  for (std::string line : commands) {
    SCOPED_TRACE(line);
    std::string in;
    if (line.starts_with("morv auth login")) {
      line += " --api " + sim().Url();
      in = "demo-token\n";
      loggedIn = true;
    }
    RunResult r = test::Run({"/bin/sh", "-c", line}, env, options, in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.timedOut);
  }
  EXPECT_TRUE(loggedIn);
  // What the quick start built: the key, the server, the group with its rule, and the stack.
  const auto state = sim().State();
  EXPECT_EQ(state["ssh_keys"].size(), 1u);
  EXPECT_EQ(state["security_groups"].size(), 2u);
  EXPECT_EQ(state["vms"].size(), 5u);
}

}  // namespace
}  // namespace morv::test
