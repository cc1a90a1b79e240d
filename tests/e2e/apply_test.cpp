// `morv apply` end to end: the stages in order, the confirmation, the executor's requests and
// notes, one kept-alive connection for a whole run, and the progress line on a terminal.
#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.hpp"

namespace morv::test {
namespace {

using json = nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// The demo account's catalogue entry and key.
constexpr const char* kCinder = "0b6f2c1e-5d3a-4c8e-9f1a-2e7d4b9c0a11";
// The stack files name this key `laptop`, or `LAPTOP` in one test; either way the create requests
// must carry this id as ssh_key_id.
constexpr const char* kLaptop = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";

// Standard output of a run on the example file, compared byte for byte. The cost line is 4 servers
// at $4.00 each, and the closing blank line belongs to the listing.
constexpr const char* kExampleListing = "Planned changes:\n"
                                        "  create  network   lab-net\n"
                                        "  create  firewall  lab-guard\n"
                                        "  create  rule      lab-guard  allow tcp/22 from ::/0\n"
                                        "  create  rule      lab-guard  allow tcp/179 from ::/0\n"
                                        "  create  server    node-1  plan=Cinder os=ubuntu-24.04\n"
                                        "  create  server    node-2  plan=Cinder os=ubuntu-24.04\n"
                                        "  create  server    node-3  plan=Cinder os=ubuntu-24.04\n"
                                        "  create  server    node-4  plan=Cinder os=ubuntu-24.04\n"
                                        "cost: +$16.00/month for 4 servers\n"
                                        "\n";

// Standard error of the same run once it is confirmed. The total is 1 network + 1 firewall + 2
// rules + 4 servers = 8. The sequential and the parallel test both compare against this text, so
// parallel work must not change a byte of it.
constexpr const char* kExampleNotes = "created network lab-net\n"
                                      "created firewall lab-guard\n"
                                      "added rule to lab-guard: allow tcp/22 from ::/0\n"
                                      "added rule to lab-guard: allow tcp/179 from ::/0\n"
                                      "created server node-1\n"
                                      "created server node-2\n"
                                      "created server node-3\n"
                                      "created server node-4\n"
                                      "\n"
                                      "Applied 8 change(s).\n";

// One line as a terminal received it: the in-place redraws of a progress line, then the note
// that replaced them. Each redraw and the note start with a carriage return and an erase.
struct Drawn {
  // The text of each redraw without its erase sequence, oldest first; empty when the line was
  // written in one go.
  std::vector<std::string> redraws;
  std::string note;
};

// The lines of a terminal transcript (which turns each line feed into "\r\n"), each split at
// its erases; a line that does not start with one keeps its text as the note alone.
std::vector<Drawn> drawnLines(const std::string& transcript) {
  // The carriage return moves the cursor to column 0 and ESC [ K erases from there to the end of
  // the line, so what follows takes the place of the old text.
  const std::string erase = "\r\033[K";
  std::vector<Drawn> out;
  size_t from = 0;
  // `from` is the start of the current line and moves past both bytes of the line end:
  // "a\r\nb\r\n" takes it through 0, 3 and 6, which is the size of the transcript.
  for (size_t end; (end = transcript.find("\r\n", from)) != std::string::npos; from = end + 2) {
    const std::string line = transcript.substr(from, end - from);
    std::vector<std::string> pieces;
    // rfind with position 0 can match only at the start, so this is a starts-with test. Skipping
    // the leading erase keeps an empty first piece out of the redraws.
    size_t at = line.rfind(erase, 0) == 0 ? erase.size() : 0;
    // Each further erase ends the piece before it. For erase A erase B, with an erase of 4 bytes,
    // `at` starts at 4, the next erase is found at 5, "A" becomes a redraw and `at` moves to 9,
    // which leaves "B" for the note.
    for (size_t next; (next = line.find(erase, at)) != std::string::npos;
         at = next + erase.size()) {
      pieces.push_back(line.substr(at, next - at));
    }
    Drawn d;
    // What follows the last erase is what stays on the screen. It is empty for a blank line.
    d.note = line.substr(at);
    d.redraws = std::move(pieces);
    out.push_back(std::move(d));
  }
  // Text after the last line end is in no entry of the result, so it has to fail here or it would
  // go unnoticed. The check is not fatal, and the caller still gets the complete lines.
  EXPECT_EQ(from, transcript.size()) << "the transcript ends inside a line: " << transcript;
  return out;
}

// A redraw is a spinner frame, the label and the elapsed time.
void expectRedraw(const std::string& redraw, const std::string& label) {
  SCOPED_TRACE(redraw);
  // The first blank ends the spinner frame. The label has blanks of its own, so the later ones say
  // nothing about where it starts.
  const size_t blank = redraw.find(' ');
  // Without a blank the offsets below would be computed from npos and wrap around. The assertion
  // leaves only this function; a caller's loop goes on to its next redraw.
  ASSERT_NE(blank, std::string::npos);
  EXPECT_GT(blank, 0u);
  // One character more than the label is compared, so a longer text that merely begins with the
  // label does not pass.
  EXPECT_EQ(redraw.substr(blank + 1, label.size() + 1), label + " ");
  // The offset skips the frame, a blank, the label and another blank: in "* ab 3s" with the label
  // "ab" it is 1 + 2 + 2 = 5, leaving "3s". The min is for a redraw that is too short, where
  // substr would throw; the regex then fails on an empty string instead.
  EXPECT_THAT(redraw.substr(std::min(redraw.size(), blank + 2 + label.size())),
              MatchesRegex("[0-9]+s"));
}

// Runs the program against the simulated service and reads back what that service recorded. Sent
// and Changes look at the whole request log as it stands, so a test that wants one run on its own
// empties the log before that run.
class Apply : public E2E {
protected:
  // "METHOD path" of every request, without the API root.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& r : sim().Requests()) {
      std::string path = r.path;
      // The prefix is 8 characters long, so "/api/v1/vm/list" becomes "vm/list". A path outside
      // the API root is kept whole and shows up as such in a comparison.
      if (path.starts_with("/api/v1/")) path = path.substr(8);
      out.push_back(r.method + " " + path);
    }
    return out;
  }

  // The bodies of the requests that changed something, as "METHOD path body".
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (const auto& r : sim().Requests()) {
      if (r.method == "GET") continue;
      // The root is cut here without a check, so this relies on every changing request going below
      // "/api/v1/". The blank before the body is added only when there is a body, which is why a
      // deletion reads "DELETE networks/n-1" with nothing after it.
      out.push_back(r.method + " " + r.path.substr(8) + (r.body.empty() ? "" : " " + r.body));
    }
    return out;
  }

  // Finds the id the service gave to a resource, for expectations that cannot know it beforehand.
  // The name must match exactly, case included, and the first match wins.
  std::string IdOf(const std::string& collection, const std::string& name) {
    // The state is const, and indexing a const json object with a key it lacks is undefined, so
    // `collection` has to be a key the service really reports.
    const json state = sim().State();
    for (const auto& item : state[collection]) {
      // Networks and groups carry "name", servers "hostname"; the inner lookup is the fallback for
      // entries without a name.
      if (item.value("name", item.value("hostname", "")) == name) return item["id"];
    }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and an empty id lets the test run on.
    ADD_FAILURE() << "no " << name << " in " << collection;
    return "";
  }
};

// The example in the help is the example file, indented, between the description and the usage.
TEST_F(Apply, HelpShowsTheExampleFile) {
  std::string indented;
  std::istringstream lines(ExampleStack());
  for (std::string line; std::getline(lines, line);) {
    // A blank line gets no indent, so the expected help text has no trailing blanks. Each line
    // gets a line feed, even if the last line of the file has none.
    indented += line.empty() ? "\n" : "  " + line + "\n";
  }
  RunResult r = Morv({"apply", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out,
              HasSubstr("which destroys data and is never implied.\n\n" + indented + "\nUsage:\n"));
}

TEST_F(Apply, TheExampleOnAnEmptyAccountOverOneConnection) {
  WriteFile("stack.yaml", ExampleStack());
  // The counter is read before the run so that only the connections of the run itself are counted,
  // whatever was opened earlier.
  const auto before = sim().Connections();
  RunResult r = Morv({"apply", "-f", "stack.yaml"}, {}, "y\n");
  EXPECT_EQ(r.out, kExampleListing);
  // The prompt ends without a line feed and the piped answer is not echoed, so the first note
  // follows on the same line as the question.
  EXPECT_EQ(r.err, std::string("Apply 8 change(s)? [y/N] ") + kExampleNotes);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sim().Connections(), before + 1) << "every request of a run shares one connection";

  // The ids are made by the service during the run, so they can only be read afterwards and are
  // then built into the expected requests.
  const std::string net = IdOf("networks", "lab-net");
  const std::string group = IdOf("security_groups", "lab-guard");
  std::vector<std::string> want = {
      "GET networks/", "GET security-groups/", "GET vm/list", "GET public/plans", "GET ssh-keys/",
      "POST networks/create", "POST security-groups/",
      // The rules go to the group by the id its creation returned, with no lookup between.
      "POST security-groups/" + group + "/rules", "POST security-groups/" + group + "/rules"};
  // With the 5 reads for planning and the 4 creations before the servers, the list comes to 9 + 4
  // × 5 = 29 requests.
  for (int i = 0; i < 4; ++i) {
    // Each server looks its plan, key, network and group up afresh.
    want.insert(want.end(), {"GET public/plans", "GET ssh-keys/", "GET networks/",
                             "GET security-groups/", "POST vm/create"});
  }
  // The whole sequence is compared, so an extra lookup or a changed order fails as surely as a
  // missing request.
  EXPECT_EQ(Sent(), want);
  const std::vector<std::string> changes = Changes();
  // Fatal, because the fixed indexes below would run past the end of a shorter list. They follow
  // the plan: 0 is the network, 1 the group, 2 and 3 the rules, 4 to 7 the servers.
  ASSERT_EQ(changes.size(), 8u);
  EXPECT_EQ(changes[0], R"(POST networks/create {"name":"lab-net"})");
  EXPECT_EQ(changes[1], R"(POST security-groups/ {"name":"lab-guard"})");
  // A single port is sent as a range of one, so tcp/22 has 22 at both ends. The body is compared
  // as text, which fixes the order of its keys too.
  EXPECT_EQ(changes[2], "POST security-groups/" + group +
                            R"(/rules {"direction":"inbound","protocol":"tcp","from_port":22,)"
                            R"("to_port":22,"cidr":"::/0","action":"allow"})");
  EXPECT_EQ(changes[7], std::string(R"(POST vm/create {"plan_id":")") + kCinder +
                            R"(","os":"ubuntu-24.04","hostname":"node-4","ssh_key_id":")" +
                            kLaptop + R"(","network_id":")" + net + R"(","security_group_id":")" +
                            group + R"("})");

  // A second run finds everything in place.
  sim().ClearRequests();
  // Neither an answer nor --yes is given, since an empty plan asks nothing. --prune has nothing to
  // delete because the account holds only what the file names.
  r = Morv({"apply", "-f", "stack.yaml", "--prune"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Nothing to do — the account already matches stack.yaml.\n");
  EXPECT_EQ(r.status, 0);
  // The three lists are enough to see that nothing is missing. The plans and keys are read only
  // when there are servers to create.
  EXPECT_THAT(Sent(), ElementsAre("GET networks/", "GET security-groups/", "GET vm/list"));
}

TEST_F(Apply, TheAnswerDecides) {
  // This is the name that is read when no -f is given, as in the runs below.
  WriteFile("morvane.yaml", "spec:\n  networks:\n    - name: lab\n");
  struct Case {
    std::string input;
    bool yes;
  };
  // Blanks around the answer and its case do not matter, and only the first line counts. The
  // answer must be y or yes in full and end in a line feed: "y" cut off by the end of input is a
  // refusal, as is no input at all.
  const Case cases[] = {
      {"y\n", true},       {"Y\n", true},      {"yes\n", true}, {"YES\n", true},
      {" yes \r\n", true}, {"y\nextra", true}, {"n\n", false},  {"no\n", false},
      {"yep\n", false},    {"\n", false},      {"y", false},    {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.input).dump());
    // An accepted case leaves the network in the account, and the next run would find nothing to
    // ask about. The reset also empties the request log that Changes reads.
    sim().Reset();
    RunResult r = Morv({"apply"}, {}, c.input);
    // The listing is checked outside the branches because it comes before the question and is the
    // same for either answer.
    EXPECT_EQ(r.out, "Planned changes:\n  create  network   lab\n\n");
    if (c.yes) {
      EXPECT_EQ(r.err, "Apply 1 change(s)? [y/N] created network lab\n\nApplied 1 change(s).\n");
      EXPECT_EQ(r.status, 0);
      EXPECT_THAT(Changes(), ElementsAre(R"(POST networks/create {"name":"lab"})"));
    } else {
      EXPECT_EQ(r.err, "Apply 1 change(s)? [y/N] error: aborted\n");
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(Changes(), IsEmpty());
    }
  }
}

// A server list that holds nothing is no list: planning on it would create every server again.
TEST_F(Apply, AnEmptyAnswerIsNoEmptyAccount) {
  WriteFile("stack.yaml", ExampleStack());
  // The first run fills the account, so that there are servers a wrong plan could create a second
  // time.
  RunResult r = Morv({"apply", "-f", "stack.yaml"}, {}, "y\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t servers = sim().State()["vms"].size();
  sim().ClearRequests();
  // The status is a plain 200 and only the body is missing, so a check of the status alone would
  // let this answer through.
  sim().AddFault({{"path", "/api/v1/vm/list"}, {"status", 200}, {"body", ""}});
  // The answer is yes on purpose: if a plan were made after all, it would be carried out and the
  // checks below would see it.
  r = Morv({"apply", "-f", "stack.yaml"}, {}, "y\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: the service sent an empty answer to GET " + sim().Url() + "/api/v1/vm/list\n");
  EXPECT_THAT(Changes(), IsEmpty());
  EXPECT_EQ(sim().State()["vms"].size(), servers);
}

TEST_F(Apply, DeletionsAreCalledOutAndCarriedOutLast) {
  // The slash in the server's id would split the path into two segments if it were sent as it is.
  // The server has no plan either, so its price cannot be known.
  sim().SetState({{"vms", json::array({{{"id", "odd/id"}, {"hostname", "old"}}})},
                  {"security_groups", json::array({{{"id", "g-1"}, {"name", "stale"}}})},
                  {"networks", json::array({{{"id", "n-1"}, {"name", "attic"}}})}});
  WriteFile("stack.yaml", "spec:\n  networks: [{name: a}, {name: b}]\n");
  RunResult r = Morv({"apply", "-f", "stack.yaml", "--prune"}, {}, "yes\n");
  // Deletions run in the opposite order to creations: servers, then firewalls, then networks. Only
  // servers enter the cost line, and the one deleted here has no price to subtract.
  EXPECT_EQ(r.out, "Planned changes:\n"
                   "  create  network   a\n"
                   "  create  network   b\n"
                   "  delete  server    old\n"
                   "  delete  firewall  stale\n"
                   "  delete  network   attic\n"
                   "cost: 1 deleted at an unknown price\n"
                   "\n");
  // The question counts deletions apart from the total: 2 creations and 3 deletions make 5
  // changes, 3 of them destructive.
  EXPECT_EQ(r.err, "Apply 5 change(s), including 3 DELETION(S) that destroy data? [y/N] "
                   "created network a\ncreated network b\ndestroyed server old\n"
                   "deleted firewall stale\ndeleted network attic\n\nApplied 5 change(s).\n");
  EXPECT_EQ(r.status, 0);
  // Ids go into paths as one escaped segment each.
  EXPECT_THAT(Changes(), ElementsAre(R"(POST networks/create {"name":"a"})",
                                     R"(POST networks/create {"name":"b"})", "DELETE vm/odd%2Fid",
                                     "DELETE security-groups/g-1", "DELETE networks/n-1"));
}

TEST_F(Apply, AFailureStopsTheRunWhereItHappened) {
  // The fault applies once only. A run that went on after firewall f would succeed in creating g
  // and the server, and these would then show in the list of changes.
  sim().AddFault({{"method", "POST"},
                  {"path", "/api/v1/security-groups/"},
                  {"status", 409},
                  {"body", R"({"error":"quota exceeded"})"},
                  {"times", 1}});
  WriteFile("stack.yaml", R"(spec:
  networks: [{name: a}, {name: b}]
  firewalls: [{name: f}, {name: g}]
  servers: [{name: web, plan: Cinder, sshKey: laptop}]
)");
  RunResult r = Morv({"apply", "-f", "stack.yaml", "--yes"});
  // The networks made before the failure stay and keep their notes. The error names the step and
  // gives the service's own text, and no "Applied" line follows.
  EXPECT_EQ(r.err, "created network a\ncreated network b\n"
                   "error: creating firewall f: quota exceeded\n");
  EXPECT_EQ(r.status, 1);
  // The refused request is in the list as well, because the log holds what was sent and not what
  // succeeded.
  EXPECT_THAT(Changes(), ElementsAre(R"(POST networks/create {"name":"a"})",
                                     R"(POST networks/create {"name":"b"})",
                                     R"(POST security-groups/ {"name":"f"})"));
}

TEST_F(Apply, ARuleOfAnExistingGroupAndTheLookupsOfServers) {
  // The account spells the group "Edge", the file "edge" and "EDGE". All three must meet in this
  // id, so that no second group is planned.
  sim().SetState({{"security_groups", json::array({{{"id", "7c1e9a40-2b3d-4e5f-8a6b-9c0d1e2f3a4b"},
                                                    {"name", "Edge"},
                                                    {"rules", json::array()}}})}});
  // The servers cover the three forms of publicIPv6: false, true and left out. Server b also sets
  // its own os, while the others take the default.
  WriteFile("stack.yaml", R"(spec:
  firewalls: [{name: edge, rules: [{deny: udp/53, from: "fd00::/8", direction: outbound}]}]
  servers:
    - {name: a, plan: cinder, sshKey: LAPTOP, publicIPv6: false, firewall: EDGE}
    - {name: b, plan: Cinder, sshKey: laptop, os: Debian-12, publicIPv6: true}
    - {name: c, plan: Cinder, sshKey: laptop}
)");
  RunResult r = Morv({"apply", "-f", "stack.yaml", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The listing keeps the spelling of the file, as in plan=cinder, though the lookup ignores case
  // and prices all three servers at $4.00 each, $12.00 together. A `deny` is shown, and sent, as
  // "drop".
  EXPECT_EQ(r.out, "Planned changes:\n"
                   "  create  rule      edge  drop udp/53 from fd00::/8\n"
                   "  create  server    a  plan=cinder os=ubuntu-24.04\n"
                   "  create  server    b  plan=Cinder os=Debian-12\n"
                   "  create  server    c  plan=Cinder os=ubuntu-24.04\n"
                   "cost: +$12.00/month for 3 servers\n\n");
  // The start that all three create bodies share. It stops inside the quoted plan id, so each
  // piece added below begins with the closing quote.
  const std::string body = std::string(R"({"plan_id":")") + kCinder;
  // What the file leaves out is left out of the body: server c has no assign_public_ipv6 at all,
  // which is not the same as the explicit false of server a, and only a names a group.
  EXPECT_THAT(
      Changes(),
      ElementsAre(
          "POST security-groups/7c1e9a40-2b3d-4e5f-8a6b-9c0d1e2f3a4b/rules "
          R"({"direction":"outbound","protocol":"udp","from_port":53,"to_port":53,)"
          R"("cidr":"fd00::/8","action":"drop"})",
          "POST vm/create " + body + R"(","os":"ubuntu-24.04","hostname":"a","ssh_key_id":")" +
              kLaptop +
              R"(","security_group_id":"7c1e9a40-2b3d-4e5f-8a6b-9c0d1e2f3a4b","assign_public_ipv6":false})",
          "POST vm/create " + body + R"(","os":"Debian-12","hostname":"b","ssh_key_id":")" +
              kLaptop + R"(","assign_public_ipv6":true})",
          "POST vm/create " + body + R"(","os":"ubuntu-24.04","hostname":"c","ssh_key_id":")" +
              kLaptop + R"("})"));
}

TEST_F(Apply, JSONAndDryRunChangeNothing) {
  WriteFile("stack.yaml", "spec:\n  networks: [{name: lab, mode: slaac}]\n");
  // With --json the plan is printed and not carried out, even though --yes and --prune are given.
  RunResult r = Morv({"--json", "apply", "-f", "stack.yaml", "--yes", "--prune"});
  // Compared as text, so the order of the keys, the indentation and the empty strings for fields
  // that do not apply are all part of the output that is checked.
  EXPECT_EQ(r.out, R"({
  "actions": [
    {
      "Verb": "create",
      "Kind": "network",
      "Name": "lab",
      "Detail": "",
      "ID": "",
      "GroupID": "",
      "Payload": {
        "Name": "lab",
        "Mode": "slaac"
      }
    }
  ],
  "applied": false
}
)");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // --dry-run wins over --yes: the plan is shown as usual and the run ends well without a change.
  r = Morv({"apply", "-f", "stack.yaml", "--dry-run", "--yes"});
  EXPECT_EQ(r.out, "Planned changes:\n  create  network   lab\n\n");
  EXPECT_EQ(r.err, "Dry run — nothing was changed.\n");
  EXPECT_EQ(r.status, 0);
  // The log was not emptied in between, so this covers the JSON run and the dry run together.
  EXPECT_THAT(Changes(), IsEmpty());

  // A file without a spec is valid and plans nothing. The empty plan is then written as null and
  // not as an empty list.
  WriteFile("empty.yaml", "kind: Stack\n");
  r = Morv({"apply", "-f", "empty.yaml", "--json"});
  EXPECT_EQ(r.out, "{\n  \"actions\": null,\n  \"applied\": false\n}\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(Apply, TheFileIsCheckedFirstAndNothingElseIsRead) {
  // A good file under the default name is in place, so the refusal of `prod.yaml` below cannot
  // come from a file that was not found.
  WriteFile("morvane.yaml", "spec:\n  networks: [{name: lab}]\n");
  WriteFile("bad.yaml", "spec:\n  servers:\n    - name: web\n      size: large\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      // A positional argument is refused before any file is read.
      {{"apply", "prod.yaml", "--yes"}, "error: accepts 0 arg(s), received 1\n"},
      {{"apply", "-f", "missing.yaml"}, "error: open missing.yaml: no such file or directory\n"},
      {{"apply", "--file", "bad.yaml"},
       "error: bad.yaml: yaml: line 4: unknown key \"size\" in spec.servers[0]\n"},
  };
  for (const Case& c : cases) {
    // The second argument differs in every case, which is enough to tell them apart in a failure.
    SCOPED_TRACE(c.args[1]);
    // No credential at all: the file's problems come first.
    RunResult r = Morv(c.args, {{"MORVANE_TOKEN", kUnset}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
  // With a readable, valid file the missing token is the next thing to be reported.
  RunResult r = Morv({"apply", "--yes"}, {{"MORVANE_TOKEN", kUnset}});
  EXPECT_EQ(r.err, "error: no api token configured — run `morv auth login` or set MORVANE_TOKEN\n");
  // This covers all four runs so far: none of them got as far as a request.
  EXPECT_THAT(sim().Requests(), IsEmpty());

  // A planning failure changes nothing.
  WriteFile("ref.yaml", "spec:\n  servers: [{name: web, plan: Tiny, sshKey: laptop}]\n");
  // The plan name can be checked only against the catalogue, so reads are expected here and the
  // test looks for changes alone.
  r = Morv({"apply", "-f", "ref.yaml", "--yes"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: server \"web\": no plan named \"Tiny\" (available: Cinder, Pewter, "
                   "Basalt, Obsidian)\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(Changes(), IsEmpty());
}

TEST_F(Apply, ProgressOnATerminalOnly) {
  MORV_SKIP_ON_WINDOWS("a pty");
  // A server name that would take over a terminal if printed raw: a carriage return, then the
  // sequences that erase the line and move the cursor up.
  const std::string hostile = "old\r\x1b[2K\x1b[A";
  // The same name as it has to appear everywhere, with each control character spelled out as
  // visible text.
  const std::string shown = "old\\r\\x1b[2K\\x1b[A";
  const json account = {{"vms", json::array({{{"id", "v-old"}, {"hostname", hostile}}})}};
  // The delays leave time for several redraws while a request runs. This fault has no limit on its
  // uses, so it slows the creation of both servers.
  const json slowCreate = {{"method", "POST"}, {"path", "/api/v1/vm/create"}, {"delay_ms", 500}};
  const json slowDestroy = {{"method", "DELETE"}, {"path", "/api/v1/vm/v-old"}, {"delay_ms", 300}};
  WriteFile("stack.yaml", "spec:\n  networks: [{name: lab}]\n"
                          "  servers: [{name: node, count: 2, plan: Cinder, sshKey: laptop}]\n");
  const std::vector<std::string> args = {"apply", "-f", "stack.yaml", "--prune", "--yes"};
  const std::string listing = "Planned changes:\n"
                              "  create  network   lab\n"
                              "  create  server    node-1  plan=Cinder os=ubuntu-24.04\n"
                              "  create  server    node-2  plan=Cinder os=ubuntu-24.04\n"
                              "  delete  server    " +
                              shown +
                              "\n"
                              "cost: +$8.00/month for 2 servers; 1 deleted at an unknown price\n\n";
  SpawnOptions tty;
  // Only standard error is a terminal. Standard output stays a pipe, which is why the listing can
  // be compared without any carriage returns.
  tty.ttyStderr = true;

  sim().SetState(account);
  sim().AddFault(slowCreate);
  sim().AddFault(slowDestroy);
  RunResult r = StartMorv(args, {}, tty)->Finish();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listing);
  struct Want {
    std::string label;  // of the progress line
    std::string note;   // the line that replaces it
    bool slow;
  };
  // The counter runs over the whole plan: one network, two servers and one deletion make 4. The
  // server's name has to be escaped in the progress line just as in the note.
  const Want wants[] = {
      {"creating network lab (1/4)…", "created network lab", false},
      {"creating server node-1 (2/4)…", "created server node-1", true},
      {"creating server node-2 (3/4)…", "created server node-2", true},
      {"destroying server " + shown + " (4/4)…", "destroyed server " + shown, true},
  };
  const std::vector<Drawn> lines = drawnLines(r.err);
  // Nothing but the notes moves to a new line.
  ASSERT_EQ(lines.size(), std::size(wants) + 2) << r.err;
  for (size_t i = 0; i < std::size(wants); ++i) {
    const Want& w = wants[i];
    SCOPED_TRACE(w.note);
    EXPECT_EQ(lines[i].note, w.note);
    // A quick change may end before a redraw is made, so having none is accepted; those that exist
    // must be well formed.
    for (const std::string& redraw : lines[i].redraws) expectRedraw(redraw, w.label);
    if (w.slow) {
      // Redrawn in place while the request runs, not once, from 0s on.
      EXPECT_GE(lines[i].redraws.size(), 3u);
      // Only the end is compared, because the spinner frame in front changes from one redraw to
      // the next.
      EXPECT_THAT(lines[i].redraws, Contains(EndsWith(w.label + " 0s")));
    }
  }
  EXPECT_EQ(lines[4].note, "");
  EXPECT_TRUE(lines[4].redraws.empty());
  EXPECT_EQ(lines[5].note, "Applied 4 change(s).");
  EXPECT_TRUE(lines[5].redraws.empty());

  // A failure's error starts on a clean line too.
  sim().Reset();
  // The reset dropped the old server, so this plan has no deletion and the counter below runs to 3
  // instead of 4.
  sim().AddFault({{"method", "POST"},
                  {"path", "/api/v1/vm/create"},
                  {"delay_ms", 300},
                  {"status", 500},
                  {"body", R"({"error":"boom"})"}});
  r = StartMorv(args, {}, tty)->Finish();
  EXPECT_EQ(r.status, 1);
  const std::vector<Drawn> failed = drawnLines(r.err);
  ASSERT_EQ(failed.size(), 2u) << r.err;
  EXPECT_EQ(failed[0].note, "created network lab");
  // The error takes the place of the progress line of the change that failed, so it stands on the
  // same line as that change's redraws and not below them.
  EXPECT_EQ(failed[1].note, "error: creating server node-1: boom");
  EXPECT_FALSE(failed[1].redraws.empty());
  for (const std::string& redraw : failed[1].redraws) {
    expectRedraw(redraw, "creating server node-1 (2/3)…");
  }

  // Piped, standard error holds the notes alone, however long the changes take.
  sim().Reset();
  // The old server is put back so that the piped run has the same plan as the first one and the
  // same listing applies.
  sim().SetState(account);
  sim().AddFault(slowCreate);
  sim().AddFault(slowDestroy);
  r = Morv(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, listing);
  EXPECT_EQ(r.err, "created network lab\ncreated server node-1\ncreated server node-2\n"
                   "destroyed server " +
                       shown + "\n\nApplied 4 change(s).\n");
}

// The order in which the service made the servers: its list grows as each creation ends.
std::vector<std::string> madeInOrder(const json& state) {
  // The order of the list is kept as it is; sorting it would lose the one thing the parallel tests
  // want to know.
  std::vector<std::string> out;
  for (const auto& vm : state["vms"]) out.push_back(vm["hostname"]);
  return out;
}

TEST_F(Apply, ParallelChangesAreToldInPlanOrderWhateverEndsFirst) {
  WriteFile("stack.yaml", ExampleStack());
  // The first server ends last and the last one first.
  for (const auto& [host, ms] : {std::pair{"node-1", 900}, {"node-2", 600}, {"node-3", 300}}) {
    // The quotes around the name make the match exact. The delays are 300 ms apart, and node-4 has
    // none, so the four requests end in reverse order if they run side by side.
    sim().AddFault({{"method", "POST"},
                    {"path", "/api/v1/vm/create"},
                    {"body_contains", std::string("\"") + host + "\""},
                    {"delay_ms", ms}});
  }
  // Four at a time is what it takes for all the servers to be under way together; with fewer,
  // node-4 would have to wait and could not end first.
  RunResult r = Morv({"apply", "-f", "stack.yaml", "--parallel", "4", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kExampleListing);
  EXPECT_EQ(r.err, kExampleNotes);
  // This shows that the creations really overlapped. Without it, the notes in plan order would
  // prove nothing, since a sequential run prints the same.
  EXPECT_THAT(madeInOrder(sim().State()), ElementsAre("node-4", "node-3", "node-2", "node-1"));

  // Each rule came after the group and the rule before it, and every server after the network
  // and the group's last rule. The network depends on nothing the group does, so under load it
  // may be recorded after the group's first rules: only what a change waits for is asserted.
  std::vector<std::string> changes = Changes();
  ASSERT_EQ(changes.size(), 8u);
  // Gives the position of the first change that contains the text. If there is none, the failure
  // is recorded and the result is the size of the list, one past the last valid index.
  const auto at = [&changes](std::string_view text) {
    const auto it = std::find_if(changes.begin(), changes.end(), [text](const std::string& c) {
      return c.find(text) != std::string::npos;
    });
    EXPECT_NE(it, changes.end()) << text;
    return static_cast<size_t>(it - changes.begin());
  };
  const auto network = at(R"(POST networks/create {"name":"lab-net"})");
  const auto group = at(R"(POST security-groups/ {"name":"lab-guard"})");
  // The comma after the number makes it end there, so 22 cannot match a longer port that starts
  // with the same digits.
  const auto ssh = at(R"("from_port":22,)");
  const auto bgp = at(R"("from_port":179,)");
  EXPECT_LT(group, ssh);
  EXPECT_LT(ssh, bgp);
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].rfind("POST vm/create ", 0) != 0) continue;
    EXPECT_LT(network, i) << changes[i];
    // The last rule is enough: the checks above already place the group before the first rule and
    // the first rule before this one.
    EXPECT_LT(bgp, i) << changes[i];
  }

  // Nothing is left to do, at any parallelism.
  r = Morv({"apply", "-f", "stack.yaml", "--parallel", "32"});
  EXPECT_EQ(r.err, "Nothing to do — the account already matches stack.yaml.\n");
}

TEST_F(Apply, AFailureInAParallelPhaseStartsNothingNew) {
  WriteFile("stack.yaml",
            "spec:\n  servers: [{name: node, count: 5, plan: Cinder, sshKey: laptop}]\n");
  // node-2 fails at once while node-1 is still under way: node-1 ends and is told, nothing
  // after node-2 starts.
  sim().AddFault({{"method", "POST"},
                  {"path", "/api/v1/vm/create"},
                  {"body_contains", "\"node-1\""},
                  {"delay_ms", 1000}});
  sim().AddFault({{"method", "POST"},
                  {"path", "/api/v1/vm/create"},
                  {"body_contains", "\"node-2\""},
                  {"status", 409},
                  {"body", R"({"error":"quota exceeded"})"}});
  // With two at a time, node-1 and node-2 start together and node-3 could start only after one of
  // them ended. By then node-2 has failed.
  RunResult r = Morv({"apply", "-f", "stack.yaml", "--parallel", "2", "--yes"});
  EXPECT_EQ(r.status, 1);
  // The note for node-1 comes first although its request ends about a second after the failure:
  // the run waits for what is under way before it reports the error.
  EXPECT_EQ(r.err, "created server node-1\nerror: creating server node-2: quota exceeded\n");
  EXPECT_THAT(madeInOrder(sim().State()), ElementsAre("node-1"));
  // One request for node-1 and the refused one for node-2. A third would mean that a new server
  // was started after the failure.
  EXPECT_EQ(Changes().size(), 2u);

  // Two failures, the later one first, while node-2 is under way: every one is told, in plan
  // order, and the run converges once the service accepts them.
  sim().Reset();
  sim().ClearRequests();
  sim().AddFault({{"method", "POST"},
                  {"path", "/api/v1/vm/create"},
                  {"body_contains", "\"node-1\""},
                  {"delay_ms", 1200},
                  {"status", 500},
                  {"body", R"({"error":"slow failure"})"}});
  // This one succeeds, and it does so after node-3 has failed and before node-1 fails, so a
  // success has to be told between two failures.
  sim().AddFault({{"method", "POST"},
                  {"path", "/api/v1/vm/create"},
                  {"body_contains", "\"node-2\""},
                  {"delay_ms", 800}});
  sim().AddFault({{"method", "POST"},
                  {"path", "/api/v1/vm/create"},
                  {"body_contains", "\"node-3\""},
                  {"status", 500},
                  {"body", R"({"error":"quick failure"})"}});
  // Three at a time puts exactly the three servers with faults under way; node-4 and node-5 must
  // never start.
  r = Morv({"apply", "-f", "stack.yaml", "--parallel", "3", "--yes"});
  EXPECT_EQ(r.status, 1);
  // The successes come first, then the errors in the order of the plan: node-1 stands before
  // node-3 although it failed 1200 ms later.
  EXPECT_EQ(r.err, "created server node-2\n"
                   "error: creating server node-1: slow failure\n"
                   "error: creating server node-3: quick failure\n");
  // Only the faults go, the account stays. It holds node-2, so the next run has 5 - 1 = 4 servers
  // left to create.
  sim().ClearFaults();
  r = Morv({"apply", "-f", "stack.yaml", "--parallel", "3", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "created server node-1\ncreated server node-3\ncreated server node-4\n"
                   "created server node-5\n\nApplied 4 change(s).\n");
}

TEST_F(Apply, ParallelIsANumberFromOneTo32) {
  WriteFile("stack.yaml", "kind: Stack\n");
  // The values just outside the range on both sides, and then text that is not a plain whole
  // number: a letter, a fraction and a leading blank.
  for (const char* bad : {"0", "33", "x", "1.5", " 2", "100"}) {
    SCOPED_TRACE(bad);
    RunResult r = Morv({"apply", "-f", "stack.yaml", "--parallel", bad});
    EXPECT_EQ(r.status, 1);
    // The value is quoted as it was typed, so the blank in " 2" can be seen in the message.
    EXPECT_EQ(r.err, std::string("error: --parallel must be a number from 1 to 32, got \"") + bad +
                         "\"\n");
  }
  // Checked before the valid run, which may well talk to the service: a bad option is refused
  // without a single request.
  EXPECT_THAT(sim().Requests(), IsEmpty());
  // The upper limit itself is allowed. The file plans nothing, so only the option is put to the
  // test.
  RunResult r = Morv({"apply", "-f", "stack.yaml", "--parallel", "32"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Apply, ParallelProgressShowsWhatIsInFlight) {
  MORV_SKIP_ON_WINDOWS("a pty");
  WriteFile("stack.yaml",
            "spec:\n  servers: [{name: node, count: 4, plan: Cinder, sshKey: laptop}]\n");
  // The fault names no server, so all four are held for 600 ms and there is a time when all are in
  // flight and none is done.
  sim().AddFault({{"method", "POST"}, {"path", "/api/v1/vm/create"}, {"delay_ms", 600}});
  SpawnOptions tty;
  tty.ttyStderr = true;
  RunResult r =
      StartMorv({"apply", "-f", "stack.yaml", "--parallel", "4", "--yes"}, {}, tty)->Finish();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Drawn> lines = drawnLines(r.err);
  // Four notes, the blank line and the total.
  ASSERT_EQ(lines.size(), 6u) << r.err;
  EXPECT_EQ(lines[0].note, "created server node-1");
  EXPECT_EQ(lines[3].note, "created server node-4");
  EXPECT_EQ(lines[5].note, "Applied 4 change(s).");
  // Before the first one ends, the line tells of all four under way.
  EXPECT_THAT(lines[0].redraws,
              Contains(MatchesRegex(".+ creating 4 servers: 0 done, 4 in flight \\(0 s\\)")));
  // The parallel progress line has a form of its own, with counts and a blank before the "s", so
  // expectRedraw does not fit it.
  for (const Drawn& d : lines) {
    for (const std::string& redraw : d.redraws) {
      EXPECT_THAT(redraw, MatchesRegex(".+ creating 4 servers: [0-4] done, [0-4] in flight "
                                       "\\([0-9]+ s\\)"));
    }
  }

  // Piped, there is no progress line, only the notes.
  sim().Reset();
  sim().AddFault({{"method", "POST"}, {"path", "/api/v1/vm/create"}, {"delay_ms", 300}});
  r = Morv({"apply", "-f", "stack.yaml", "--parallel", "4", "--yes"});
  EXPECT_EQ(r.err, "created server node-1\ncreated server node-2\ncreated server node-3\n"
                   "created server node-4\n\nApplied 4 change(s).\n");
}

// Groups whose names differ only in case are two groups. Under --parallel, with creations slow
// enough to overlap, each rule lands on the group the file gives it, run after run; a rule on
// the wrong one would open `web` to the world on 80 and 443.
TEST_F(Apply, ParallelRulesGoToTheirOwnGroupWhateverTheCase) {
  SimOptions slow;
  // Every creation takes 50 ms, which makes those of different groups overlap in each run.
  slow.extraArgs = {"--create-delay", "50ms"};
  RestartSim(slow);
  WriteFile("stack.yaml", R"(spec:
  firewalls:
    - {name: web, rules: [{allow: tcp/5432, from: "2001:db8::/32"}]}
    - {name: WEB, rules: [{allow: tcp/443}, {allow: tcp/80}]}
    - {name: straße, rules: [{allow: tcp/22}]}
    - {name: STRAßE, rules: [{allow: udp/53}, {allow: tcp/8080}]}
    - {name: k, rules: [{allow: tcp/25}]}
    - {name: "\u212A", rules: [{allow: tcp/110}, {allow: tcp/143}]}
)");
  using Rules = std::multiset<std::string>;
  // The keys are compared byte by byte, so the names of a pair stay apart. A multiset ignores the
  // order in which rules arrive but still shows a rule that was added twice.
  const std::map<std::string, Rules> want = {
      {"web", {"allow tcp 5432-5432 from 2001:db8::/32"}},
      {"WEB", {"allow tcp 443-443 from ::/0", "allow tcp 80-80 from ::/0"}},
      {"straße", {"allow tcp 22-22 from ::/0"}},
      {"STRAßE", {"allow udp 53-53 from ::/0", "allow tcp 8080-8080 from ::/0"}},
      {"k", {"allow tcp 25-25 from ::/0"}},
      {"\u212A", {"allow tcp 110-110 from ::/0", "allow tcp 143-143 from ::/0"}},
  };
  // Which creations overlap, and how, varies from run to run, so a single good run would say
  // little.
  for (int run = 1; run <= 8; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    sim().Reset();
    const RunResult r = Morv({"apply", "-f", "stack.yaml", "--parallel", "8", "--yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, Rules> got;
    const json state = sim().State();
    for (const auto& group : state["security_groups"]) {
      // The entry is made even when the group has no rules, so a group that was left empty or
      // should not exist shows up in the comparison.
      Rules& rules = got[group["name"].get<std::string>()];
      for (const auto& rule : group["rules"]) {
        // Written in the form used above: tcp/443 without a source becomes "allow tcp 443-443 from
        // ::/0".
        rules.insert(rule["action"].get<std::string>() + " " + rule["protocol"].get<std::string>() +
                     " " + std::to_string(rule["from_port"].get<int>()) + "-" +
                     std::to_string(rule["to_port"].get<int>()) + " from " +
                     rule["cidr"].get<std::string>());
      }
    }
    EXPECT_EQ(got, want);
  }
  // Matching the file against the account must keep the names apart too; if two groups were mixed
  // up here, the plan would not be empty.
  const RunResult again = Morv({"apply", "-f", "stack.yaml", "--parallel", "8"});
  EXPECT_EQ(again.err, "Nothing to do — the account already matches stack.yaml.\n");
}

// Waits until `ready` holds for what the service recorded, looking again after each short
// pause; false when it still does not hold after `limit`.
bool eventually(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  // The steady clock is used because it does not jump when the system time is set.
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is looked at before the time, so it is tried at least once and once more after
  // the last pause.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Ctrl-C while changes are under way: nothing new starts, the done lines stay, and one line
// says how many were under way and what to check. The service finishes them after the client
// left, so the run after the check creates only what is still missing.
TEST_F(Apply, CtrlCDuringAParallelRunEndsWithOneLineOfWhatToCheck) {
  MORV_SKIP_ON_WINDOWS("POSIX signals (console events have tests of their own)");
  SimOptions slow;
  slow.extraArgs = {"--create-delay", "1500ms"};
  RestartSim(slow);
  // The servers name the network, so none of them can start before it exists. Six servers at four
  // a time leave two that have not started when the signal comes.
  WriteFile("stack.yaml", "spec:\n  networks: [{name: lab}]\n  servers: [{name: node, count: 6, "
                          "plan: Cinder, sshKey: laptop, network: lab}]\n");
  // Counts the creations from the request log, which shows them as soon as they are sent and not
  // only when the server exists.
  const auto serversSent = [this] {
    const auto sent = Sent();
    return std::count(sent.begin(), sent.end(), "POST vm/create");
  };
  // Started without waiting for its end, because the test has to act while the program runs.
  auto morv = StartMorv({"apply", "-f", "stack.yaml", "--parallel", "4", "--yes"});
  ASSERT_TRUE(morv->WaitForErr("created network lab\n", std::chrono::seconds(20))) << morv->Err();
  // The signal must not come before all four requests have reached the service, or the number in
  // the error line would vary. Each of them takes 1500 ms, which leaves time to interrupt them.
  ASSERT_TRUE(eventually([&] { return serversSent() == 4; })) << serversSent();
  morv->Signal(SIGINT);
  // The wait is limited so that a program that ignores the signal fails the test instead of
  // blocking it.
  const std::optional<int> status = morv->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "still running 10 s after Ctrl-C";
  const RunResult r = morv->Finish();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(r.err, "created network lab\n"
                   "error: interrupted with 4 changes under way — they may have been made; check "
                   "server node-1, server node-2, server node-3 and server node-4 before running "
                   "again\n");
  // Still four: the interrupt did not let node-5 or node-6 out.
  EXPECT_EQ(serversSent(), 4);

  // The next run plans from the list of servers. If it started before the service had finished
  // these four, it would take some of them for missing and create them again.
  ASSERT_TRUE(eventually([&] { return sim().State()["vms"].size() == 4; }));
  const RunResult next = Morv({"apply", "-f", "stack.yaml", "--parallel", "4", "--yes"});
  EXPECT_EQ(next.status, 0) << next.err;
  // Of the 6 servers 4 were finished after the interrupt, so 2 remain.
  EXPECT_EQ(next.err, "created server node-5\ncreated server node-6\n\nApplied 2 change(s).\n");
}

TEST_F(Apply, ServersThatDifferFromTheFileAreShownNotChanged) {
  // web-1 matches the file and must not be mentioned; web-2 differs in both plan and os.
  sim().SetState({{"vms", json::array({{{"id", "v-1"},
                                        {"hostname", "web-1"},
                                        {"os", "ubuntu-24.04"},
                                        {"plan", {{"name", "Cinder"}, {"price_cents", 400}}}},
                                       {{"id", "v-2"},
                                        {"hostname", "web-2"},
                                        {"os", "debian-12"},
                                        {"plan", {{"name", "Pewter"}, {"price_cents", 1000}}}}})}});
  WriteFile("stack.yaml",
            "spec:\n  servers: [{name: web, count: 2, plan: Cinder, sshKey: laptop}]\n");
  // One line for each server that differs, with all its differences. The file names no os, so the
  // default ubuntu-24.04 is what web-2 is compared with.
  const std::string drift = "~ server web-2: plan Pewter in the account, Cinder in the file; os "
                            "debian-12 in the account, ubuntu-24.04 in the file (not changed; "
                            "delete and re-create it to change)\n";
  RunResult r = Morv({"apply", "-f", "stack.yaml"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The differences go to standard output, where the plan would be, while the verdict goes to
  // standard error.
  EXPECT_EQ(r.out, drift + "\n");
  EXPECT_EQ(r.err, "Nothing to do — apart from the differences above, the account already "
                   "matches stack.yaml.\n");

  // Under a plan that changes something, the drift follows the changes.
  WriteFile("stack.yaml",
            "spec:\n  servers: [{name: web, count: 3, plan: Cinder, sshKey: laptop}]\n");
  r = Morv({"apply", "-f", "stack.yaml", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The differences stand between the changes and the cost, and the cost counts web-3 alone.
  EXPECT_EQ(r.out, "Planned changes:\n"
                   "  create  server    web-3  plan=Cinder os=ubuntu-24.04\n" +
                       drift + "cost: +$4.00/month for 1 server\n\n");
  EXPECT_EQ(r.err, "created server web-3\n\nApplied 1 change(s).\n");
  // The log covers both runs so far, so one creation also shows that web-2 was neither deleted nor
  // made again.
  EXPECT_THAT(Changes(), ElementsAre(HasSubstr(R"("hostname":"web-3")")));

  // The JSON form is the plan's alone.
  r = Morv({"--json", "apply", "-f", "stack.yaml"});
  // web-2 still differs at this point, but neither the JSON nor standard error says so.
  EXPECT_EQ(r.out, "{\n  \"actions\": null,\n  \"applied\": false\n}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Apply, TheCostOfAPlanComesFromTheCatalogue) {
  // The price of a server that is to be deleted comes with the server itself: 2800 cents become
  // the -$28.00 below.
  sim().SetState({{"vms", json::array({{{"id", "v-1"},
                                        {"hostname", "old"},
                                        {"plan", {{"name", "Basalt"}, {"price_cents", 2800}}}}})}});
  // The second server names its plan by id. The price must be found that way too, while the
  // listing shows the id just as the file has it.
  WriteFile("stack.yaml", R"(spec:
  servers:
    - {name: a, plan: Pewter, sshKey: laptop, count: 2}
    - {name: b, plan: 2d8b4e3a-7f5c-4eaa-9b3c-4a9f6d1e2c33, sshKey: laptop}
)");
  RunResult r = Morv({"apply", "-f", "stack.yaml", "--prune", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Costs that are added and costs that are saved are given side by side, each with its number of
  // servers, and not as one net sum.
  EXPECT_EQ(r.out, "Planned changes:\n"
                   "  create  server    a-1  plan=Pewter os=ubuntu-24.04\n"
                   "  create  server    a-2  plan=Pewter os=ubuntu-24.04\n"
                   "  create  server    b  plan=2d8b4e3a-7f5c-4eaa-9b3c-4a9f6d1e2c33 "
                   "os=ubuntu-24.04\n"
                   "  delete  server    old\n"
                   "cost: +$48.00/month for 3 servers; -$28.00/month for 1 deleted\n\n");
  r = Morv({"--json", "apply", "-f", "stack.yaml", "--prune"});
  EXPECT_THAT(r.out, Not(HasSubstr("cost")));
}

}  // namespace
}  // namespace morv::test
