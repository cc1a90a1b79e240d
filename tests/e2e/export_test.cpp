// `morv export` end to end: an account written as a stack file that `morv apply` finds already
// in place, the key chosen openly, and the file written in one step.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds one firewall rule in the shape the simulated service reports. The id is made from
// protocol and first port alone, so `rule("inbound", "tcp", 22, …)` gets "r-tcp22"; two rules that
// share both would share an id even if they differ in direction or cidr.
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

// The plan is nested as an object with a `name`, as the service reports it, and carries no price.
// A record that needs a price or has no plan has to be written out by hand, as hostile() does.
json server(const std::string& id, const std::string& hostname, const char* plan, const char* os) {
  return {{"id", id}, {"hostname", hostname}, {"os", os}, {"plan", {{"name", plan}}}};
}

// Names that YAML would read as something else unless quoted, and rules of every kind.
json populated() {
  // The counts here are what the tests expect export to print: 10 servers, 2 groups and 2
  // networks. Of the seven rules only the "reject" one has no stack form, which gives "Left out 1
  // rule(s)".
  json vms = json::array();
  const char* names[] = {"web-1", "yes", "123", "null", "a: b", "#c", "- d", "'e'", "on", "~"};
  int i = 0;
  // `i` is raised before it is used, so ids run from v-1 to v-10 and the plan and os vary by
  // position. "yes" is the second name: 2 is even, so it gets Pewter, and not a multiple of 3, so
  // it gets ubuntu-24.04.
  for (const char* n : names) {
    ++i;
    vms.push_back(server("v-" + std::to_string(i), n, i % 2 == 0 ? "Pewter" : "Cinder",
                         i % 3 == 0 ? "debian-12" : "ubuntu-24.04"));
  }
  // The rules cover a single port, a port range, a protocol with ports 0 to 0, both directions,
  // and "0::/0" as another spelling of "::/0". Each one except "reject" has to survive the round
  // trip, or the apply after an export would find something to change.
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
  // Reads a file of the test's work folder whole. A file that cannot be opened gives an empty
  // string, not an error, so a missing file shows up as a failed comparison in the caller.
  std::string Read(const std::string& name) {
    std::ifstream in(WorkDir() / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Exports to a file, applies that file to the unchanged account, and exports again. Any value that
// export wrote wrongly, or that YAML read back as another type, would appear as a planned change
// in the middle step.
TEST_F(Export, APopulatedAccountExportedThenAppliedIsNothingToDo) {
  sim().SetState(populated());
  RunResult r = Morv({"export", "-o", "stack.yaml", "--name", "prod"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // With -o the stack text goes to the file, so standard output stays empty and the summary goes
  // to standard error. The whole message is compared, so an extra warning fails the test as well.
  EXPECT_EQ(r.err, "Wrote 10 server(s), 2 firewall group(s) and 2 network(s) to stack.yaml\n"
                   "Left out 1 rule(s) that a stack file cannot hold; the file's comments name "
                   "them.\n");
  const std::string file = Read("stack.yaml");
  EXPECT_THAT(file, StartsWith("# The account as a stack file, written by `morv export`"));
  EXPECT_THAT(file, HasSubstr("\n# sshKey is the account's only key, laptop.\n"));
  EXPECT_THAT(file, HasSubstr("\n#   firewall \"edge: outer\": rule inbound reject tcp 25-25 from "
                              "::/0: action \"reject\" is neither allow nor drop\n"));
  EXPECT_THAT(file, HasSubstr("\nmetadata:\n  name: prod\n"));
  EXPECT_THAT(file, HasSubstr("\n    - name: \"true\"\n      mode: static\n"));
  EXPECT_THAT(file, HasSubstr("\n    - name: \"yes\"\n      plan: Pewter\n"));
  // The service's action "drop" is written as `deny`, and a rule whose first and last port are
  // equal is written with one port: udp 53 to 53 becomes `udp/53`.
  EXPECT_THAT(file, HasSubstr("\n        - deny: udp/53\n          from: fd00::/8\n"));

  // Forgets the requests the export made, so the loop below judges those of `apply` alone. With
  // --prune a record missing from the file would be deleted, so seeing nothing but GET shows that
  // the file covers the whole account.
  sim().ClearRequests();
  r = Morv({"apply", "-f", "stack.yaml", "--prune"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Nothing to do — the account already matches stack.yaml.\n");
  for (const auto& req : sim().Requests()) EXPECT_EQ(req.method, "GET") << req.path;

  // Without -o the same text goes to standard output.
  r = Morv({"export", "--name", "prod"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Besides the destination, this checks that the output is repeatable and that the apply above
  // left the account as it was. `--name prod` has to be given again, because the name is part of
  // the text.
  EXPECT_EQ(r.out, file);
}

TEST_F(Export, WithSeveralKeysTheKeyIsAPlaceholderThatApplyRefuses) {
  // Starts from the populated account and replaces only its keys. With two to choose from, export
  // does not pick one but writes a placeholder, which keeps the choice with the user.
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
  // The error names the first server in the file, web-1 at index 0, although the export wrote the
  // placeholder for each server.
  EXPECT_EQ(r.err, "error: stack.yaml: servers[0] (web-1): sshKey is still the placeholder that "
                   "`morv export` wrote — put the name of one of the account's ssh keys in its "
                   "place\n");
}

// Records a stack file has trouble with: names that are blank or hard to see, a server whose
// plan is not reported, names the account holds twice, a rule no stack rule stands for.
json hostile() {
  // The order of the servers matters to the tests: "db", the one without a plan, must stay at
  // index 1, because one test erases `vms[1]` and another reads `servers[1]` of the exported file.
  json plain = server("v-1", "web-1", "Cinder", "ubuntu-24.04");
  // Written by hand because server() always adds a plan.
  json noPlan = {{"id", "v-2"}, {"hostname", "db"}, {"os", "debian-12"}};
  return {
      {"networks", json::array({{{"id", "n-1"}, {"name", "lab"}},
                                {{"id", "n-2"}, {"name", "\u00a0"}},
                                {{"id", "n-3"}, {"name", "LAB"}},
                                {{"id", "n-4"}, {"name", "net\u200b"}}})},
      {"security_groups",
       json::array({{{"id", "g-1"},
                     {"name", "web"},
                     {"rules", json::array({rule("inbound", "tcp", 22, 22, "::/0", "allow")})}},
                    {{"id", "g-2"},
                     {"name", "web"},
                     {"rules", json::array({rule("inbound", "tcp", 443, 443, "::/0", "allow")})}},
                    {{"id", "g-3"}, {"name", "\u3000"}, {"rules", json::array()}},
                    {{"id", "g-4"},
                     {"name", "edge\u00a0"},
                     {"rules", json::array({rule("inbound", "tcp", 80, 80, "::/0", "allow"),
                                            rule("inbound", "tcp", 25, 25, "::/0",
                                                 "re\u2028ject\ufffe")})}}})},
      {"vms", json::array({plain,
                           noPlan,
                           {{"id", "v-3"},
                            {"hostname", "\u00a0"},
                            {"plan", {{"name", "Cinder"}, {"price_cents", 400}}}},
                           server("v-4", "w\u200beb", "Cinder", "ubuntu-24.04"),
                           server("v-5", "app", "Pewter", "ubuntu-24.04"),
                           server("v-6", "app", "Pewter", "ubuntu-24.04"),
                           server("v-7", "\u3000x", "Cinder", "ubuntu-24.04"),
                           server("v-8", "bom\ufeff", "Cinder", "ubuntu-24.04")})},
  };
}

// What --prune of the hostile account's export deletes: the records with blank names, which no
// stack entry can hold and which export names.
constexpr std::string_view kPruneOfHostile = "Planned changes:\n"
                                             "  delete  server    \"\\u00a0\"\n"
                                             "  delete  firewall  \"\\u3000\"\n"
                                             "  delete  network   \"\\u00a0\"\n"
                                             "cost: -$4.00/month for 1 deleted\n\n";

// What `apply --prune` of a fresh export deletes is exactly what export said it would, and the
// listing shows those names escaped.
TEST_F(Export, PruneOfAFreshExportDeletesOnlyWhatExportNamed) {
  sim().SetState(hostile());
  RunResult r = Morv({"export", "-o", "stack.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The counts follow from hostile(). Of 8 servers the blank one is left out and the two named
  // "app" share an entry, leaving 6. Of 4 networks the blank one goes and "lab" and "LAB" count as
  // one name, leaving 2. Of 4 groups the blank one goes and the two named "web" merge, leaving 2.
  // The rule left out is the one in "edge" with the unknown action.
  EXPECT_EQ(r.err,
            "Wrote 6 server(s), 2 firewall group(s) and 2 network(s) to stack.yaml\n"
            "`morv apply --prune` of this file would delete 3 record(s) that a stack file cannot "
            "name:\n"
            "  network \"\\u00a0\" (id \"n-2\"): its name is blank\n"
            "  firewall \"\\u3000\" (id \"g-3\"): its name is blank\n"
            "  server \"\\u00a0\" (id \"v-3\"): its name is blank\n"
            "The account holds several firewall groups of one name; the file names each name "
            "once, without rules:\n"
            "  firewall \"web\": the account holds 2 groups of this name; `morv apply` cannot tell "
            "them apart, so the entry names none of their rules (it keeps them all)\n"
            "Left out 1 rule(s) that a stack file cannot hold; the file's comments name them.\n");
  const std::string file = Read("stack.yaml");
  EXPECT_THAT(file, HasSubstr("\n# with --prune it deletes the 3 record(s) named below, which a "
                              "stack file cannot name.\n"));
  EXPECT_THAT(file, HasSubstr("\n#   server \"\\u00a0\" (id \"v-3\"): its name is blank\n"));
  // Servers and networks that share a name are reported in the file's comments only; the message
  // on standard error, compared in full above, lists just the firewall groups.
  EXPECT_THAT(file, HasSubstr("\n#   server \"app\": the account holds 2 of this name"));
  EXPECT_THAT(file, HasSubstr("\n#   network \"lab\": the account holds 2 of this name"));
  EXPECT_THAT(file, HasSubstr("action \"re\\u2028ject\\ufffe\" is neither allow nor drop\n"));
  EXPECT_THAT(file, HasSubstr("\n    - name: db\n"
                              "      # The service reports no plan for this server: `morv apply` "
                              "fails on this\n"
                              "      # placeholder only if it has to create the server again.\n"
                              "      plan: <plan not reported by the service>\n"));
  EXPECT_THAT(file, HasSubstr("\n    - name: \"w\\u200Beb\"\n"));
  EXPECT_THAT(file, HasSubstr("\n    - name: \"edge\\u00A0\"\n"));

  sim().ClearRequests();
  r = Morv({"apply", "-f", "stack.yaml", "--prune", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The $4.00 in the expected plan is the `price_cents` of 400 on v-3, the one server that is
  // deleted. The plan is printed on standard output, and the dry run sends no request other than
  // GET.
  EXPECT_EQ(r.out, kPruneOfHostile);
  for (const auto& req : sim().Requests()) EXPECT_EQ(req.method, "GET") << req.path;

  // The placeholder plan fails only where a server has to be made again.
  json state = hostile();
  // Removes "db" from the account while stack.yaml still lists it, so apply would have to create
  // it and needs a real plan. In the dry run above "db" still existed and the same placeholder did
  // no harm.
  state["vms"].erase(1);
  sim().SetState(state);
  r = Morv({"apply", "-f", "stack.yaml", "--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: server \"db\": "));
  EXPECT_THAT(r.err, HasSubstr("<plan not reported by the service>"));
}

TEST_F(Export, JSONUsesTheStackFileKeysAndAppliesBack) {
  sim().SetState(hostile());
  RunResult r = Morv({"--json", "export", "-o", "stack.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Throws on text that is not valid JSON, which fails the test before any field is compared.
  const json doc = json::parse(Read("stack.json"));
  EXPECT_EQ(doc["apiVersion"], "morvane/v1");
  EXPECT_EQ(doc["kind"], "Stack");
  // No --name was given, so this is the default name.
  EXPECT_EQ(doc["metadata"]["name"], "account");
  EXPECT_EQ(doc["spec"]["servers"][1]["plan"], "<plan not reported by the service>");
  // Index 1 is the "edge" group: the two "web" groups take one entry at index 0 and the blank name
  // is skipped. Its first rule covers port 80 to 80 and is written as one port.
  EXPECT_EQ(doc["spec"]["firewalls"][1]["rules"][0]["allow"], "tcp/80");

  r = Morv({"apply", "-f", "stack.json", "--prune", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kPruneOfHostile);

  // An account the file fully names: nothing to do, with --prune too.
  sim().SetState(populated());
  // Overwrites the stack.json of the first half, so the file matches the account just set.
  r = Morv({"--json", "export", "-o", "stack.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Morv({"apply", "-f", "stack.json", "--prune"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Nothing to do — the account already matches stack.json.\n");
}

// Where -o writes: a file or nothing is replaced in one step; a pipe or a device is written to
// as a stream; anything else is refused with one line.
TEST_F(Export, OutputGoesWhereThePathLeads) {
  namespace fs = std::filesystem;
  sim().SetState(populated());
  // Reference text for the cases below. They all export the same unchanged account, so each
  // destination must receive exactly these bytes.
  RunResult ref = Morv({"export"});
  ASSERT_EQ(ref.status, 0) << ref.err;
  const std::string text = ref.out;
  // Uses lstat so that a path is described as it stands: a link put in place of a FIFO or device
  // would be seen as a link. The check is EXPECT because ASSERT cannot be used in a lambda that
  // returns a value; after a failure the caller gets a zeroed struct.
  auto statOf = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  };
  auto wrote = [](const std::string& to) {
    return "Wrote 10 server(s), 2 firewall group(s) and 2 network(s) to " + to +
           "\n"
           "Left out 1 rule(s) that a stack file cannot hold; the file's comments name them.\n";
  };

  {
    SCOPED_TRACE("a regular file keeps its owner, group and mode");
    const fs::path p = WriteFile("kept.yaml", "old\n");
    // Giving a file to another owner normally takes root, and the test stops here without it.
    // Owner, group and mode all differ from what a newly made file would get, so a replacement
    // that did not carry them over would be noticed.
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    RunResult r = Morv({"export", "-o", "kept.yaml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Read("kept.yaml"), text);
    const struct stat st = statOf(p);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  {
    SCOPED_TRACE("a missing path becomes an owner-only file");
    RunResult r = Morv({"export", "-o", "new.yaml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, wrote("new.yaml"));
    EXPECT_EQ(Read("new.yaml"), text);
    EXPECT_EQ(statOf(WorkDir() / "new.yaml").st_mode & 07777, 0600u);
  }
  {
    SCOPED_TRACE("a name as long as a name can be");
    // 250 characters plus the 5 of ".yaml" make 255, the usual limit for one file name on Linux. A
    // temporary file named by adding to the target's name would be too long here.
    const std::string name = std::string(250, 'n') + ".yaml";
    RunResult r = Morv({"export", "-o", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Read(name), text);
  }
  {
    SCOPED_TRACE("- is standard output");
    RunResult r = Morv({"export", "-o", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);
    EXPECT_FALSE(fs::exists(WorkDir() / "-"));
  }
  {
    SCOPED_TRACE("a FIFO is written to, and stays a FIFO");
    const fs::path fifo = WorkDir() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A second name for the FIFO reaches the reader even if the first one was replaced.
    const fs::path second = WorkDir() / "pipe-link";
    ASSERT_EQ(::link(fifo.c_str(), second.c_str()), 0);
    std::string got;
    // Opening a FIFO blocks until the other end is opened too, so the reader needs a thread of its
    // own while morv writes. It reads until the last writer closes.
    std::thread reader([&] {
      std::ifstream in(fifo);
      got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    RunResult r = Morv({"export", "-o", "pipe"});
    // Should morv never have opened the FIFO, this lets the reader go.
    const int release = ::open(second.c_str(), O_WRONLY | O_NONBLOCK);
    if (release >= 0) ::close(release);
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, wrote("pipe"));
    EXPECT_EQ(got, text);
    EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode));
  }
  {
    SCOPED_TRACE("a character device is written to, never replaced");
    // A node of the null device of the test's own: a morv that replaced devices would otherwise
    // replace the machine's /dev/null, under every other test running beside this one.
    const fs::path device = WorkDir() / "null";
    // Making a device node takes privileges that a container may withhold, so a failure here
    // prints a note and skips the case instead of failing the test.
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
      std::cerr << "not checked: a device node cannot be made here (" << std::strerror(errno)
                << ")\n";
    } else {
      const struct stat before = statOf(device);
      RunResult r = Morv({"export", "-o", "null"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, wrote("null"));
      const struct stat after = statOf(device);
      EXPECT_TRUE(S_ISCHR(after.st_mode));
      // An unchanged inode shows that the node itself was written to; a new file renamed over it
      // would have another one.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_rdev, before.st_rdev);
    }
  }
  {
    SCOPED_TRACE("a directory is refused");
    fs::create_directory(WorkDir() / "dir");
    RunResult r = Morv({"export", "-o", "dir"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: write dir: is a directory\n");
    // Also catches a temporary file left inside the directory.
    EXPECT_TRUE(fs::is_empty(WorkDir() / "dir"));
  }
  {
    SCOPED_TRACE("through a symlink, the file it leads to is replaced and the link kept");
    WriteFile("elsewhere.txt", "old\n");
    // The target is relative and so is resolved from the folder that holds the link, not from the
    // test's current directory.
    fs::create_symlink("elsewhere.txt", WorkDir() / "link.yaml");
    RunResult r = Morv({"export", "-o", "link.yaml"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Looks at the link itself, while the Read below follows the other name to the content.
    EXPECT_TRUE(fs::is_symlink(WorkDir() / "link.yaml"));
    EXPECT_EQ(Read("elsewhere.txt"), text);
    fs::create_symlink("nowhere.txt", WorkDir() / "dangling.yaml");
    r = Morv({"export", "-o", "dangling.yaml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: write dangling.yaml: a symlink to a file that does not exist\n");
    EXPECT_FALSE(fs::exists(WorkDir() / "nowhere.txt"));
  }
  {
    SCOPED_TRACE("a failure leaves nothing behind");
    RunResult r = Morv({"export", "-o", "missing/stack.yaml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("error: open missing/stack.yaml: no such file or directory"));
    EXPECT_FALSE(fs::exists(WorkDir() / "missing"));
    // Counts the leftovers of the whole test, since every case above wrote in this same folder.
    // The iterator does not go into subfolders.
    size_t temporaries = 0;
    for (const auto& e : fs::directory_iterator(WorkDir())) {
      temporaries += e.path().extension() == ".tmp" ? 1U : 0U;
    }
    EXPECT_EQ(temporaries, 0u);
  }
}

}  // namespace
}  // namespace morv::test
