// Commands run in-process against a fake transport: the command line, the lookups, the
// requests and what is printed, without a process or a service.
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/app.hpp"
#include "cmd/examples.hpp"
#include "support/environment.hpp"
#include "support/fake_transport.hpp"
#include "util/shell_quote.hpp"

namespace morv::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Has the shape of a server id, so commands use it directly and a test that passes it expects no
// "GET vm/list" before the real request.
constexpr const char* kID = "0b6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a6b5c";

// What a user of the process would see of one run. The two streams are kept apart because results
// go to stdout while confirmations and errors go to stderr.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// Gives each test credentials, a fake service and a way to run one command line. A test first
// registers answers with On, then calls run, then compares the output and the log of requests.
class Commands : public ::testing::Test {
protected:
  void SetUp() override {
    // Credentials from the environment only; no profiles file is read.
    test::SetEnv("MORVANE_TOKEN", "secret-token");
    // Taken from the fake itself, so the endpoint the commands use and the one the fake stands for
    // cannot drift apart.
    test::SetEnv("MORVANE_ENDPOINT", std::string(test::FakeTransport::kEndpoint));
    test::SetEnv("MORVANE_CONFIG", "/nonexistent/morv-commands-test/config.yaml");
    // A profile selected in the shell that starts the tests must not influence them.
    test::UnsetEnv("MORVANE_PROFILE");
  }
  // The environment belongs to the whole process, so without this the values would carry over into
  // tests of other fixtures.
  void TearDown() override {
    test::UnsetEnv("MORVANE_TOKEN");
    test::UnsetEnv("MORVANE_ENDPOINT");
    test::UnsetEnv("MORVANE_CONFIG");
  }

  // Each call starts from a new App, so flags given in one run do not reach the next. The
  // transport is shared by the runs of a test: answers stay registered and requests pile up until
  // ClearRequests.
  Outcome run(const std::vector<std::string>& args) {
    App app;
    app.transport = transport;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome o;
    o.status = Execute(app, args);
    // Reading a stream also ends its capture. Both must be read on every run, because gtest does
    // not allow a second capture of a stream while one is active.
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }

  // gtest creates the fixture anew for each test, so each one starts with no answers and an empty
  // request log.
  std::shared_ptr<test::FakeTransport> transport = std::make_shared<test::FakeTransport>();
};

// The words of an example as a POSIX shell splits and unquotes them, up to the first
// redirection or pipe; empty when it does not run morv itself first (after variable
// assignments).
std::vector<std::string> exampleWords(std::string_view command) {
  // Takes two passes: first the text is cut into words and unquoted, then the words before morv
  // and from the first redirection on are left out. For example, `A=x morv vm ls --json | jq .`
  // gives vm, ls, --json.
  std::vector<std::string> words;
  // npos means that no word is open, which is how a run of several blanks gives no empty words.
  size_t start = std::string_view::npos;
  char quote = 0;
  // Goes one step past the end, where a blank is assumed, so that the last word is closed by the
  // same code as the others.
  for (size_t i = 0; i <= command.size(); ++i) {
    const char c = i < command.size() ? command[i] : ' ';
    // Inside quotes a blank does not end the word. The quote characters stay in the slice, since
    // UnquotePosix needs them to tell what they protect.
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == ' ') {
      if (start != std::string_view::npos) {
        words.push_back(util::UnquotePosix(command.substr(start, i - start)).text);
      }
      start = std::string_view::npos;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    // A quote may open in the middle of a word, as in --name='a b', so this is checked for each
    // character outside quotes and not only for the first of a word.
    if (c == '\'' || c == '"') quote = c;
  }
  size_t first = 0;
  while (first < words.size() && words[first].find('=') != std::string::npos) ++first;
  // Covers an example made of assignments alone as well as one that starts another program. The
  // size is tested first, so words[first] is never read past the end.
  if (first == words.size() || words[first] != "morv") return {};
  std::vector<std::string> args;
  for (size_t i = first + 1; i < words.size(); ++i) {
    // A redirection is recognised by its first character, with or without a space before the file
    // name, while a pipe must be a word of its own.
    if (words[i].starts_with('<') || words[i].starts_with('>') || words[i] == "|") break;
    args.push_back(words[i]);
  }
  return args;
}

// An example of a manual page names its page's command (or one below it) with flags that exist:
// with --help added, it prints that command's help instead of an error.
TEST_F(Commands, EveryManualPageExampleNamesItsCommand) {
  // Counts the examples really run. Without the check at the end, the test would also pass if
  // AllExamples were empty or if exampleWords rejected nearly everything.
  size_t checked = 0;
  for (const PageExamples& page : AllExamples()) {
    ASSERT_FALSE(page.examples.empty()) << page.path;
    for (const Example& e : page.examples) {
      SCOPED_TRACE(e.command);
      EXPECT_FALSE(e.meaning.empty());
      std::vector<std::string> args = exampleWords(e.command);
      // An empty result has two meanings: the example runs something else, or it is `morv` without
      // arguments. The second begins with "morv" and is still checked.
      if (args.empty() && e.command.find("morv") != 0) continue;
      // With help asked for, the argument count and the required flags are not checked, but
      // unknown commands and flags are still refused. Those are the mistakes an example could
      // contain.
      args.emplace_back("--help");
      const Outcome o = run(args);
      EXPECT_EQ(o.status, 0) << o.err;
      // The usage line is matched only up to the page's path, so an example for a command below
      // the page's own fits as well.
      EXPECT_THAT(o.out, ::testing::HasSubstr("Usage:\n  " + std::string(page.path)));
      EXPECT_THAT(transport->Requests(), IsEmpty());
      ++checked;
    }
  }
  EXPECT_GT(checked, 60u);
}

TEST_F(Commands, VmShowPrintsTheServerItWasAskedFor) {
  transport->On("GET", fmt::format("vm/{}", kID), 200,
                R"({"id":"0b6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a6b5c","hostname":"web","status":"running",
                    "os":"debian-12","ipv6_address":"2001:db8::1","rdns":null,
                    "created_at":"2026-01-02T03:04:05Z",
                    "plan":{"name":"Cinder","vcpu":2,"ram_mb":4096,"disk_gb":80}})");
  // The output shows how fields are converted: a null rdns becomes "-", 4096 MB becomes 4 GB, and
  // the creation time is cut to minutes.
  const Outcome o = run({"vm", "show", kID});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "id         0b6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a6b5c\n"
                   "hostname   web\n"
                   "status     running\n"
                   "os         debian-12\n"
                   "ipv6       2001:db8::1\n"
                   "rdns       -\n"
                   "plan       Cinder (2 vCPU, 4 GB RAM, 80 GB NVMe)\n"
                   "created    2026-01-02 03:04\n");
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(transport->Requests(), ElementsAre(fmt::format("GET vm/{}", kID)));
}

TEST_F(Commands, FwAllowLooksTheGroupUpAndSendsTheParsedRule) {
  transport->On("GET", "security-groups/", 200,
                R"([{"id":"g-1","name":"Web"},{"id":"g-2","name":"db"}])");
  transport->On("POST", "security-groups/g-1/rules", 200, R"({"id":"r-9"})");
  // The name "web" finds the group "Web" without regard to case, which puts g-1 in the path of the
  // POST. "tcp/8000-8080" is split into a protocol and two ports, and without --direction the rule
  // is inbound.
  const Outcome o = run({"fw", "allow", "web", "tcp/8000-8080", "--from", "2001:db8::/32"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  // The confirmation repeats the group as it was typed, "web", and goes to stderr, which leaves
  // stdout empty for scripts.
  EXPECT_EQ(o.err, "Added allow rule to web: tcp tcp/8000-8080 from 2001:db8::/32\n");
  EXPECT_THAT(transport->Requests(),
              ElementsAre("GET security-groups/",
                          R"(POST security-groups/g-1/rules {"direction":"inbound",)"
                          R"("protocol":"tcp","from_port":8000,"to_port":8080,)"
                          R"("cidr":"2001:db8::/32","action":"allow"})"));
}

// Each refusal comes before any request is sent.
TEST_F(Commands, RefusalsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // No answers are registered here, as nothing may be asked. The first two cases name their target
  // by an id, which needs no lookup, so what stops them is the absent --yes and the protocol. The
  // third fails while the words are being resolved.
  const Case cases[] = {
      {{"vm", "rm", kID},
       fmt::format("error: this permanently destroys {} and its disk — pass --yes to confirm\n",
                   kID)},
      {{"fw", "allow", "0b6e2a1c-4f5d-4e3a-9c2b-1d0e8f7a6b5c", "sctp/1"},
       "error: unknown protocol \"sctp\" — use tcp, udp, icmp or all\n"},
      {{"vm", "rn", kID}, "error: unknown command \"rn\" for \"morv vm\"; did you mean \"rm\"?\n"},
  };
  for (const Case& c : cases) {
    // The second word tells the cases apart in a failure report, so each case needs at least two
    // words.
    SCOPED_TRACE(c.args[1]);
    transport->ClearRequests();
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_THAT(transport->Requests(), IsEmpty());
  }
}

// A server named by hostname is looked up among the account's servers: the exact hostname first,
// then one equal under simple case folding; an id-shaped argument is used as it is.
TEST_F(Commands, ServersAreNamedByHostnameOrID) {
  // Belongs to the server with the exact hostname "web", which the answer below lists after "Web".
  // A lookup that took the first match regardless of case would pick the wrong one.
  constexpr const char* kOther = "5c1d2e3f-0a9b-4c8d-8e7f-6a5b4c3d2e1f";
  // The doubled braces are fmt's escape for literal ones; only the two plain pairs are filled in,
  // with kID and kOther.
  transport->On("GET", "vm/list", 200,
                fmt::format(R"([{{"id":"{}","hostname":"Web"}},{{"id":"{}","hostname":"web"}},
                                {{"id":"i-3","hostname":"DB"}},{{"id":"i-4","hostname":"db"}},
                                {{"id":"i-5","hostname":"Mail"}}])",
                            kID, kOther));
  // Only servers that a case should stop get an answer. DB and db have none, since the ambiguous
  // name must not lead to a stop request.
  for (const char* id : {kID, kOther, "i-5"}) {
    transport->On("POST", fmt::format("vm/{}/stop", id), 200, "{}");
  }
  struct Case {
    std::string arg;
    std::vector<std::string> requests;
    std::string err;
  };
  // "web" and "Web" each have an exact match, so the other spelling does not make them ambiguous.
  // "MAIL" has no exact match and one folded match; "dB" has two and is refused. "mai" shows that
  // a prefix is not enough, and ".." that such a word is looked up as a name and does not end up
  // in a request path. With an id there is no lookup, so the message has no hostname to show.
  const Case cases[] = {
      {"web",
       {"GET vm/list", fmt::format("POST vm/{}/stop", kOther)},
       fmt::format("web ({}): stop requested\n", kOther)},
      {"Web",
       {"GET vm/list", fmt::format("POST vm/{}/stop", kID)},
       fmt::format("Web ({}): stop requested\n", kID)},
      {"MAIL", {"GET vm/list", "POST vm/i-5/stop"}, "Mail (i-5): stop requested\n"},
      {kOther,
       {fmt::format("POST vm/{}/stop", kOther)},
       fmt::format("{}: stop requested\n", kOther)},
      {"dB",
       {"GET vm/list"},
       "error: server name \"dB\" is ambiguous: \"DB\", \"db\"; use the id\n"},
      {"mai",
       {"GET vm/list"},
       "error: no server named \"mai\" (you have: Web, web, DB, db, Mail)\n"},
      {"..", {"GET vm/list"}, "error: no server named \"..\" (you have: Web, web, DB, db, Mail)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    transport->ClearRequests();
    const Outcome o = run({"vm", "stop", c.arg});
    // The expected status follows from the expected text: rfind with position 0 matches only at
    // the start, so a message beginning with "error: " means 1 and any other means 0.
    EXPECT_EQ(o.status, c.err.rfind("error: ", 0) == 0 ? 1 : 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(transport->Requests(), c.requests);
  }

  // Registering the same method and path again replaces the earlier answer, so the account now has
  // no servers and the error suggests creating one instead of listing names.
  transport->On("GET", "vm/list", 200, "[]");
  transport->ClearRequests();
  const Outcome o = run({"vm", "show", "web"});
  EXPECT_EQ(o.err, "error: you have no servers — create one with `morv vm create`\n");
  EXPECT_THAT(transport->Requests(), ElementsAre("GET vm/list"));
}

// `vm rm` finds the server before it asks for --yes, and both messages name it.
TEST_F(Commands, VmRmNamesTheServerItFound) {
  transport->On("GET", "vm/list", 200, fmt::format(R"([{{"id":"{}","hostname":"web"}}])", kID));
  transport->On("DELETE", fmt::format("vm/{}", kID), 200, "{}");
  // The typed "WEB" is matched to "web", and the refusal shows the stored hostname with its id, so
  // the user sees what would be destroyed. Only the lookup may be in the log, although an answer
  // to the DELETE is registered.
  Outcome o = run({"vm", "rm", "WEB"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, fmt::format("error: this permanently destroys web ({}) and its disk — pass "
                               "--yes to confirm\n",
                               kID));
  EXPECT_THAT(transport->Requests(), ElementsAre("GET vm/list"));

  transport->ClearRequests();
  // "destroy" is another name for rm. The server is looked up again in this run, so the log holds
  // the list request followed by the DELETE.
  o = run({"vm", "destroy", "web", "--yes"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, fmt::format("Destroyed web ({})\n", kID));
  EXPECT_THAT(transport->Requests(), ElementsAre("GET vm/list", fmt::format("DELETE vm/{}", kID)));
}

// A mistyped subcommand is named with the group's nearest names: those it is a prefix of, else
// those within two edits (fewer than its length), closest first; hidden commands never.
TEST_F(Commands, UnknownCommandsSuggestTheNearestNames) {
  struct Case {
    std::vector<std::string> args;
    std::string suggestion;
  };
  // "creat" and "st" are beginnings of names, so edits are not considered for them. "xy" could
  // become "rm" or "ls" with two edits, but a word of two letters allows only one. "__complet" is
  // the beginning of a hidden command and gets no suggestion.
  const Case cases[] = {
      {{"vm", "creat"}, "; did you mean \"create\"?"},
      {{"vm", "st"}, "; did you mean \"start\" or \"stop\"?"},
      {{"vm", "r"}, "; did you mean \"rm\", \"restart\" or \"rdns\"?"},
      {{"vm", "lss"}, "; did you mean \"ls\"?"},           // one edit beats "list" at two
      {{"vm", "destory"}, "; did you mean \"destroy\"?"},  // an alias, two edits away
      {{"vm", "xy"}, ""},                                  // two edits replace the whole word
      {{"auth", "tokns"}, "; did you mean \"tokens\"?"},
      {{"frobnicate"}, ""},
      {{"__complet"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1);
    std::string group = "morv";
    // The message names the group by its path, which is every word but the last: "morv vm" for
    // {"vm", "creat"} and just "morv" for {"frobnicate"}. This works because the cases spell the
    // groups by name and not by alias.
    for (size_t i = 0; i + 1 < c.args.size(); ++i) group += " " + c.args[i];
    EXPECT_EQ(o.err, fmt::format("error: unknown command \"{}\" for \"{}\"{}\n", c.args.back(),
                                 group, c.suggestion));
  }
  EXPECT_THAT(transport->Requests(), IsEmpty());
}

TEST_F(Commands, JsonListsAreExactAndServiceErrorsAreOneLine) {
  // The answer leaves out several fields on purpose. The JSON output still prints them, with an
  // empty string, false or the year-1 time, so scripts find the same keys for each network.
  transport->On("GET", "networks/", 200, R"([{"id":"n-1","name":"lab","vlan":7}])");
  Outcome o = run({"--json", "net", "ls"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "[\n"
                   "  {\n"
                   "    \"id\": \"n-1\",\n"
                   "    \"name\": \"lab\",\n"
                   "    \"vlan\": 7,\n"
                   "    \"ipv6_subnet\": \"\",\n"
                   "    \"ipv6_mode\": \"\",\n"
                   "    \"enable_public_ipv6\": false,\n"
                   "    \"created_at\": \"0001-01-01T00:00:00Z\"\n"
                   "  }\n"
                   "]\n");

  // The error text holds an escape character. It has to come out as the visible \x1b, or the
  // service could send control sequences to the user's terminal.
  transport->On("GET", "ssh-keys/", 503, R"({"error":"maintenance\u001b[2J"})");
  o = run({"key", "ls"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: maintenance\\x1b[2J\n");
}

// `__complete` answers from the tree alone where the values are fixed: no request is sent.
TEST_F(Commands, CompletionFromTheTree) {
  // The last of the words is the one being completed, and an empty string there means the cursor
  // stands at a new word. The expected text has one "value, tab, description" line per offer and
  // then a closing line, which is :2 where file names are wanted and :1 otherwise.
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // With "--mode=s" the value is part of the word, so each offer repeats "--mode=" in front. After
  // `auth login` the list has --profile once, because login's own hides the root's. `vm lss` names
  // no command, yet it must end with status 0 and an empty stderr, since an error would disturb
  // the line being typed.
  const Case cases[] = {
      {{"vm", "re"}, "restart\tRestart a server\n:1\n"},
      {{"kez", "sh"}, "show\tShow one server in detail\n:1\n"},
      {{"ke"}, "key\tManage SSH keys\n:1\n"},
      {{"kez"}, "kez\tManage servers\n:1\n"},  // aliases complete when no name fits
      {{"--profile", "default", "--json", "vm", "c"},
       "create\tCreate a server\n"
       "console\tPrint console connection details\n"
       ":1\n"},
      {{"net", "create", "--mode", ""},
       "static\taddresses assigned by the service\n"
       "slaac\tstateless address autoconfiguration\n"
       "dhcpv6\taddresses leased over DHCPv6\n:1\n"},
      {{"net", "create", "x", "--mode=s"},
       "--mode=static\taddresses assigned by the service\n"
       "--mode=slaac\tstateless address autoconfiguration\n"
       ":1\n"},
      {{"fw", "deny", "--direction", "o"}, "outbound\ttraffic from the servers\n:1\n"},
      {{"completion", ""},
       "bash\tGenerate the autocompletion script for bash\n"
       "zsh\tGenerate the autocompletion script for zsh\n"
       "fish\tGenerate the autocompletion script for fish\n"
       "powershell\tGenerate the autocompletion script for powershell\n:1\n"},
      {{"help", "vm", "s"},
       "show\tShow one server in detail\nstart\tStart a server\n"
       "stop\tStop a server\n:1\n"},
      {{"help", "nope", ""}, ":1\n"},
      {{"auth", "login", "--"},
       "--profile\tprofile name to save under\n--api\tAPI endpoint\n"
       "--token\ttoken value (prefer stdin so it stays out of shell "
       "history)\n--json\toutput JSON instead of a table\n"
       "--endpoint\toverride the API endpoint\n"
       "--jq\tfilter JSON output using a jq expression (implies --json)\n"
       "--help\thelp for login\n:1\n"},
      {{"--v"}, "--version\tversion for morv\n:1\n"},
      {{"apply", "-"},
       "--file\tstack file to apply\n-f\tstack file to apply\n"
       "--dry-run\tshow the plan without changing anything\n"
       "--yes\tskip the confirmation prompt\n"
       "--prune\talso delete resources the file does not describe\n"
       "--parallel\thow many changes may be under way at once (1 to 32)\n"
       "--json\toutput JSON instead of a table\n"
       "--profile\tconfig profile to use\n"
       "--endpoint\toverride the API endpoint\n"
       "--jq\tfilter JSON output using a jq expression (implies --json)\n"
       "--help\thelp for apply\n-h\thelp for apply\n:1\n"},
      // Files only where a file is wanted.
      {{"apply", "-f", ""}, ":2\n"},
      {{"apply", "--file=st"}, ":2\n"},
      {{"export", "-o", ""}, ":2\n"},
      {{"export", "--name", ""}, ":1\n"},
      {{"key", "add", "laptop", "~/.ssh/"}, ":2\n"},
      {{"key", "add", ""}, ":1\n"},
      {{"vm", "create", "--hostname", ""}, ":1\n"},
      {{"vm", "rdns", kID, ""}, ":1\n"},
      {{"vm", "show", kID, ""}, ":1\n"},  // no more arguments
      // Words that resolve nowhere give nothing, and no error.
      {{"vm", "lss", ""}, ":1\n"},
      {{"vm", "--", ""}, ":1\n"},
      {{"--bogus", "plans", "--"},
       "--json\toutput JSON instead of a table\n"
       "--profile\tconfig profile to use\n"
       "--endpoint\toverride the API endpoint\n"
       "--jq\tfilter JSON output using a jq expression (implies --json)\n"
       "--help\thelp for plans\n:1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    // The words follow the hidden command as they are, so a flag such as --profile in a case
    // belongs to the line being completed and not to `__complete`.
    std::vector<std::string> args{"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.want);
    EXPECT_EQ(o.err, "");
  }
  // The log is not cleared between the cases, so this one check covers them all.
  EXPECT_THAT(transport->Requests(), IsEmpty());

  // The command itself is in no list: not in help, nor offered, nor suggested.
  Outcome o = run({"__complete", "_"});
  // A hidden command begins with "_", so without the exclusion it would be offered here.
  EXPECT_EQ(o.out, ":1\n");
  o = run({"--help"});
  EXPECT_EQ(o.out.find("__complete"), std::string::npos);
}

// Values from the account: one list request with the command's credentials; a failure offers
// nothing and prints nothing.
TEST_F(Commands, CompletionFromTheAccount) {
  // The second hostname contains an escape character, as may happen with names that come from a
  // service. The cases below show where it is dropped and where it is only escaped.
  transport->On("GET", "vm/list", 200,
                fmt::format(R"([{{"id":"{}","hostname":"web","status":"running"}},
                                {{"id":"i-2","hostname":"bad\u001b[2J","status":"off"}}])",
                            kID));
  transport->On("GET", "public/plans", 200,
                R"([{"ID":"p-1","Name":"Cinder","VCPU":2,"RAMMb":4096,"DiskGb":80},
                    {"ID":"p-2","Name":"Ember","VCPU":1,"RAMMb":2048,"DiskGb":40}])");
  transport->On("GET", "ssh-keys/", 200, R"([{"id":"k-1","name":"laptop"}])");
  transport->On("GET", "networks/", 200,
                R"([{"id":"n-1","name":"lab","ipv6_subnet":"fd00::/64","ipv6_mode":"slaac"}])");
  transport->On("GET", "security-groups/", 200,
                R"([{"id":"g-1","name":"web","description":"public \u001b[1mweb\nservers"}])");
  transport->On("GET", "tokens", 200, R"([{"id":"t-1","name":"ci","scope":"read"}])");
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // For an empty word a server is offered by hostname and by id. The hostname with the escape
  // character is not offered as a value, but it appears escaped as the description of i-2. With
  // "w" only the hostname fits, as neither id begins with it. --yes is boolean and takes no value,
  // so the "w" after it is still the server. The group's description stops at its line break, so
  // "servers" is not shown.
  const Case cases[] = {
      // A hostname that cannot be typed is left out.
      {{"vm", "show", ""},
       fmt::format("web\t{0} (running)\n{0}\tweb\ni-2\tbad\\x1b[2J\n:1\n", kID)},
      {{"vm", "rm", "--yes", "w"}, fmt::format("web\t{} (running)\n:1\n", kID)},
      {{"vm", "create", "--plan", ""},
       "Cinder\t2 vCPU, 4 GB RAM, 80 GB NVMe\n"
       "Ember\t1 vCPU, 2 GB RAM, 40 GB NVMe\n:1\n"},
      {{"vm", "create", "--plan=C"}, "--plan=Cinder\t2 vCPU, 4 GB RAM, 80 GB NVMe\n:1\n"},
      {{"vm", "create", "--ssh-key", ""}, "laptop\tssh key k-1\n:1\n"},
      {{"key", "rm", ""}, "laptop\tssh key k-1\n:1\n"},
      {{"vm", "create", "--network", "l"}, "lab\tfd00::/64 (slaac)\n:1\n"},
      {{"net", "rm", ""}, "lab\tfd00::/64 (slaac)\n:1\n"},
      // Descriptions are one line, escaped.
      {{"fw", "allow", ""}, "web\tpublic \\x1b[1mweb\n:1\n"},
      {{"fw", "rm", "w"}, "web\tpublic \\x1b[1mweb\n:1\n"},
      {{"fw", "allow", "web", ""}, ":1\n"},
      {{"auth", "tokens", "revoke", ""}, "t-1\tci (read)\n:1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    std::vector<std::string> args{"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.want);
    EXPECT_EQ(o.err, "");
  }

  transport->ClearRequests();
  // Replaces the answer registered above with a failed connection. The log may then hold exactly
  // one request: completion does not try again while the user waits at the prompt.
  transport->Unreachable("GET", "vm/list");
  Outcome o = run({"__complete", "vm", "show", ""});
  EXPECT_EQ(o.out, ":1\n");
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(transport->Requests(), ElementsAre("GET vm/list"));

  // The key list still has an answer registered, so the empty result and the empty log come from
  // the absent token alone. SetUp puts the token back for the next test.
  test::UnsetEnv("MORVANE_TOKEN");
  transport->ClearRequests();
  o = run({"__complete", "key", "rm", ""});
  EXPECT_EQ(o.out, ":1\n");
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(transport->Requests(), IsEmpty());
}

// The shells' scripts ask `__complete-for <shell>`: the words are read with that shell's quoting
// and every value comes back written so that the shell reads it as exactly that value, whatever
// the service named it.
TEST_F(Commands, CompletionQuotedForTheShell) {
  // The raw string needs the json delimiter because one hostname ends in $(x), and the parenthesis
  // and quote after it would end a plain raw string. The hostnames cover what a shell could act on
  // (a semicolon, expansions, both quotes), characters that cannot be typed, and one plain name.
  transport->On("GET", "vm/list", 200,
                R"json([{"id":"i-1","hostname":"semi;touch${IFS}x","status":"off"},
                    {"id":"i-2","hostname":"it's \"q\" $(x)","status":"off"},
                    {"id":"i-3","hostname":"bad\u001b[2J","status":"off"},
                    {"id":"i-4","hostname":"rtl\u202etxt","status":"off"},
                    {"id":"i-5","hostname":"c1\u0085x","status":"off"},
                    {"id":"i-6","hostname":"web","status":"off"},
                    {"id":"i-7","hostname":"end'","status":"off"},
                    {"id":"i-8","hostname":"fin\"","status":"off"}])json");
  transport->On("GET", "public/plans", 200,
                R"([{"ID":"p-1","Name":"Cinder","VCPU":2,"RAMMb":4096,"DiskGb":80}])");
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      // Plain values stay plain; the others are single-quoted whole...
      {{"bash", "vm", "rm", "w"}, "web\ti-6 (off)\n:1\n"},
      {{"bash", "vm", "rm", "se"}, "'semi;touch${IFS}x'\ti-1 (off)\n:1\n"},
      {{"bash", "vm", "rm", "it"}, "'it'\\''s \"q\" $(x)'\ti-2 (off)\n:1\n"},
      {{"bash", "vm", "rm", "it\\'s\\ "}, "'it'\\''s \"q\" $(x)'\ti-2 (off)\n:1\n"},
      // ...or continued inside the quote the word opened (readline closes it).
      {{"bash", "vm", "rm", "'se"}, "'semi;touch${IFS}x\ti-1 (off)\n:1\n"},
      {{"bash", "vm", "rm", "'it"}, "'it'\\''s \"q\" $(x)\ti-2 (off)\n:1\n"},
      {{"bash", "vm", "rm", "\"it"}, "\"it's \\\"q\\\" \\$(x)\ti-2 (off)\n:1\n"},
      // Readline adds no closing quote after one it finds at the end: those close themselves.
      {{"bash", "vm", "rm", "'en"}, "'end'\\'''\ti-7 (off)\n:1\n"},
      {{"bash", "vm", "rm", "\"fi"}, "\"fin\\\"\"\ti-8 (off)\n:1\n"},
      {{"bash", "vm", "create", "--plan=C"}, "--plan=Cinder\t2 vCPU, 4 GB RAM, 80 GB NVMe\n:1\n"},
      {{"bash", "vm", "create", "--plan='C"}, "--plan='Cinder\t2 vCPU, 4 GB RAM, 80 GB NVMe\n:1\n"},
      {{"bash", "'vm'", "r\\m", "w"}, "web\ti-6 (off)\n:1\n"},
      // Control characters, C1 and bidirectional ones included, cannot be put on the line.
      {{"bash", "vm", "rm", "b"}, ":1\n"},
      {{"bash", "vm", "rm", "r"}, ":1\n"},
      {{"bash", "vm", "rm", "c"}, ":1\n"},
      {{"powershell", "vm", "rm", "w"}, "web\ti-6 (off)\n:1\n"},
      {{"powershell", "vm", "rm", "se"}, "'semi;touch${IFS}x'\ti-1 (off)\n:1\n"},
      {{"powershell", "vm", "rm", "'it"}, "'it''s \"q\" $(x)'\ti-2 (off)\n:1\n"},
      {{"powershell", "'vm'", "rm", "r"}, ":1\n"},
      {{"powershell", "vm", "create", "--plan=C"},
       "--plan=Cinder\t2 vCPU, 4 GB RAM, 80 GB NVMe\n:1\n"},
      // A shell it cannot quote for is offered nothing.
      {{"zsh", "vm", "rm", "w"}, ":1\n"},
      {{}, ":1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    // The shell's name is the first argument after the command, so the empty case asks without a
    // shell and must get an empty offer, not an error.
    std::vector<std::string> args{"__complete-for"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.want);
    EXPECT_EQ(o.err, "");
  }

  // The plain answer, for other front ends, leaves the value as it is and the same ones out.
  Outcome o = run({"__complete", "vm", "rm", "se"});
  // The value from the bash case above, now without quotes: whoever calls the plain form has to
  // quote it for its own use.
  EXPECT_EQ(o.out, "semi;touch${IFS}x\ti-1 (off)\n:1\n");
  // The one hostname beginning with "r" contains U+202E, which reverses the direction of the text
  // after it. Such a name is left out here as well, not only when quoting for a shell.
  o = run({"__complete", "vm", "rm", "r"});
  EXPECT_EQ(o.out, ":1\n");
}

}  // namespace
}  // namespace morv::cmd
