// `morv export` end to end: an account written as a stack file that `morv apply` finds already
// in place, the key chosen openly, and the file written in one step.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

json rule(const char* direction, const char* protocol, int from, int to, const char* cidr,
          const char* action) {
  return {{"id", std::string("r-") + protocol + std::to_string(from)},
          {"direction", direction},
          {"protocol", protocol},
          {"from_port", from},
          {"to_port", to},
          {"cidr", cidr},
          {"action", action}};
}

json server(const std::string& id, const std::string& hostname, const char* plan, const char* os) {
  return {{"id", id}, {"hostname", hostname}, {"os", os}, {"plan", {{"name", plan}}}};
}

// Names that YAML would read as something else unless quoted, and rules of every kind.
json populated() {
  json vms = json::array();
  const char* names[] = {"web-1", "yes", "123", "null", "a: b", "#c", "- d", "'e'", "on", "~"};
  int i = 0;
  for (const char* n : names) {
    ++i;
    vms.push_back(server("v-" + std::to_string(i), n, i % 2 == 0 ? "Pewter" : "Cinder",
                         i % 3 == 0 ? "debian-12" : "ubuntu-24.04"));
  }
  return {
      {"networks", json::array({{{"id", "n-1"}, {"name", "lab"}, {"ipv6_mode", "slaac"}},
                                {{"id", "n-2"}, {"name", "true"}, {"ipv6_mode", "static"}}})},
      {"security_groups",
       json::array({{{"id", "g-1"},
                     {"name", "edge: outer"},
                     {"description", "front door"},
                     {"rules", json::array({
                                   rule("inbound", "tcp", 22, 22, "::/0", "allow"),
                                   rule("inbound", "udp", 53, 53, "fd00::/8", "drop"),
                                   rule("outbound", "tcp", 8000, 9000, "0::/0", "allow"),
                                   rule("inbound", "icmp", 0, 0, "::/0", "allow"),
                                   rule("inbound", "all", 0, 0, "2001:db8::/32", "drop"),
                                   rule("inbound", "udp", 0, 0, "::/0", "allow"),
                                   rule("inbound", "tcp", 25, 25, "::/0", "reject"),
                               })}},
                    {{"id", "g-2"}, {"name", "no"}, {"rules", json::array()}}})},
      {"vms", vms},
  };
}

class Export : public E2E {
protected:
  std::string Read(const std::string& name) {
    std::ifstream in(WorkDir() / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(Export, APopulatedAccountExportedThenAppliedIsNothingToDo) {
  sim().SetState(populated());
  RunResult r = Morv({"export", "-o", "stack.yaml", "--name", "prod"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Wrote 10 server(s), 2 firewall group(s) and 2 network(s) to stack.yaml\n"
                   "Left out 1 record(s) that a stack file cannot hold; the file's comments name "
                   "them.\n");
  const std::string file = Read("stack.yaml");
  EXPECT_THAT(file, StartsWith("# The account as a stack file, written by `morv export`"));
  EXPECT_THAT(file, HasSubstr("\n# sshKey is the account's only key, laptop.\n"));
  EXPECT_THAT(file, HasSubstr("\n#   firewall \"edge: outer\": rule inbound reject tcp 25-25 from "
                              "::/0: action \"reject\" is neither allow nor drop\n"));
  EXPECT_THAT(file, HasSubstr("\nmetadata:\n  name: prod\n"));
  EXPECT_THAT(file, HasSubstr("\n    - name: \"true\"\n      mode: static\n"));
  EXPECT_THAT(file, HasSubstr("\n    - name: \"yes\"\n      plan: Pewter\n"));
  EXPECT_THAT(file, HasSubstr("\n        - deny: udp/53\n          from: fd00::/8\n"));

  sim().ClearRequests();
  r = Morv({"apply", "-f", "stack.yaml", "--prune"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Nothing to do — the account already matches stack.yaml.\n");
  for (const auto& req : sim().Requests()) EXPECT_EQ(req.method, "GET") << req.path;

  // Without -o the same text goes to standard output.
  r = Morv({"export", "--name", "prod"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, file);
}

TEST_F(Export, WithSeveralKeysTheKeyIsAPlaceholderThatApplyRefuses) {
  json state = populated();
  state["ssh_keys"] = json::array({{{"id", "k-1"}, {"name", "laptop"}, {"public_key", "a"}},
                                   {{"id", "k-2"}, {"name", "ci"}, {"public_key", "b"}}});
  sim().SetState(state);
  RunResult r = Morv({"export", "-o", "stack.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("The account holds 2 ssh keys: replace each server's placeholder "
                               "sshKey with one of them before `morv apply`.\n"));
  const std::string file = Read("stack.yaml");
  EXPECT_THAT(file, HasSubstr("sshKey: <one of the account's ssh keys>\n"));
  r = Morv({"apply", "-f", "stack.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: stack.yaml: servers[0] (web-1): sshKey is still the placeholder that "
                   "`morv export` wrote — put the name of one of the account's ssh keys in its "
                   "place\n");
}

TEST_F(Export, TheFileIsReplacedNotWrittenThrough) {
  namespace fs = std::filesystem;
  sim().SetState(populated());
  WriteFile("elsewhere.txt", "keep me\n");
  fs::create_symlink("elsewhere.txt", WorkDir() / "stack.yaml");
  RunResult r = Morv({"export", "-o", "stack.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read("elsewhere.txt"), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(WorkDir() / "stack.yaml"));
  struct stat st {};
  ASSERT_EQ(::stat((WorkDir() / "stack.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file that cannot be written leaves nothing behind.
  r = Morv({"export", "-o", "missing/stack.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: open missing/stack.yaml: no such file or directory"));
  EXPECT_FALSE(fs::exists(WorkDir() / "missing"));
}

TEST_F(Export, JSONIsTheSameStack) {
  sim().SetState(populated());
  RunResult r = Morv({"--json", "export"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["APIVersion"], "morvane/v1");
  EXPECT_EQ(doc["Metadata"]["Name"], "account");
  EXPECT_EQ(doc["Spec"]["Servers"].size(), 10u);
  EXPECT_EQ(doc["Spec"]["Servers"][1]["Name"], "yes");
  EXPECT_EQ(doc["Spec"]["Firewalls"][0]["Rules"][1]["Deny"], "udp/53");
  EXPECT_THAT(r.out, StartsWith("{\n  \"APIVersion\""));
}

}  // namespace
}  // namespace morv::test
