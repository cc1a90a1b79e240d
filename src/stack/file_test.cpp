/*
 * Checks how stack text becomes a Stack and which stacks are refused, with no account or service
 * involved. The decoding tests pass YAML through Load or Parse, which decode and then validate, so
 * a text expected to be "ok" has passed both stages. The validation tests build Stack values in
 * memory and call validate directly, which separates the order of its checks from anything YAML
 * does. Most cases sit in tables of input and full expected message, so rewording an error in the
 * reader or validator means changing it here as well.
 */
#include "stack/file.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace morv::stack {
namespace {

namespace fs = std::filesystem;

// The example stack that the help, the demo and the end-to-end tests show.
constexpr const char* kExampleFile = MORV_EXAMPLE_STACK;

// The error text of Parse, or "ok".
std::string parseError(std::string_view text) {
  // The path given here is the "s.yaml: " that begins the expected decoding errors.
  auto s = Parse("s.yaml", text);
  return s ? "ok" : s.error().Message();
}

// Builds an entry that passes validation when its name is not blank and its count is in range, so
// a test can spoil one field and know which check answers. The default count of 0 stands for one
// server under the bare name.
Server server(std::string name, int64_t count = 0) {
  Server s;
  s.Name = std::move(name);
  s.Plan = "Cinder";
  s.SSHKey = "laptop";
  s.Count = count;
  return s;
}

TEST(StackLoad, DecodesTheExampleFromAFile) {
  auto got = Load(kExampleFile);
  ASSERT_TRUE(got) << got.error().Message();
  Stack want;
  want.APIVersion = "morvane/v1";
  want.Kind = "Stack";
  want.Metadata.Name = "bgp-lab";
  // The empty mode, and the empty description, source and direction below, show that decoding
  // fills in no defaults; the planner supplies direction and source later.
  want.Spec.Networks = {{"lab-net", ""}};
  want.Spec.Firewalls = {
      {"lab-guard", "", std::vector<Rule>{{"tcp/22", "", "", ""}, {"tcp/179", "", "", ""}}}};
  // An entry with a count stays one Server after decoding. It becomes four names only when
  // Hostnames is called, as checked at the end.
  Server node = server("node", 4);
  node.OS = "ubuntu-24.04";
  node.Network = "lab-net";
  node.Firewall = "lab-guard";
  want.Spec.Servers = {node};
  // The defaulted comparison covers all members at every level, so a field added to these structs
  // is compared here too.
  EXPECT_EQ(*got, want);
  EXPECT_EQ(got->Spec.Servers[0].Hostnames(),
            (std::vector<std::string>{"node-1", "node-2", "node-3", "node-4"}));

  // A failure to open the file already carries the path after "open", so it has no "<path>: " in
  // front as decoding errors do.
  const std::string nope = (fs::temp_directory_path() / "morv-no-such-stack.yaml").string();
  auto missing = Load(nope);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + nope + ": no such file or directory");
}

TEST(StackLoad, KeepsValuesAsWrittenAndTellsAbsentFromEmpty) {
  // The text sets neither apiVersion nor kind; both stay empty and validation accepts that.
  auto got = Parse("s.yaml", R"(
spec:
  firewalls:
    - name: " Web "
    - name: b
      rules:
    - name: c
      rules: []
  servers:
    - {name: a, plan: p, sshKey: k, count: 0x10, publicIPv6: false}
    - {name: b, plan: p, sshKey: k, count: +2, publicIPv6: TRUE}
    - {name: c, plan: p, sshKey: k, count: ~, publicIPv6: null, os: 12}
)");
  ASSERT_TRUE(got) << got.error().Message();
  const auto& fw = got->Spec.Firewalls;
  EXPECT_EQ(fw[0].Name, " Web ");
  // A missing key and a key with no value (YAML null) both leave Rules absent. An explicit []
  // gives a present but empty list, so code that reads Rules has to handle both forms.
  EXPECT_FALSE(fw[0].Rules.has_value());
  EXPECT_FALSE(fw[1].Rules.has_value());
  ASSERT_TRUE(fw[2].Rules.has_value());
  EXPECT_TRUE(fw[2].Rules->empty());
  const auto& sv = got->Spec.Servers;
  // Integers follow YAML's notations: 0x10 is 1 * 16 + 0 = 16, +2 is 2, and the null ~ leaves
  // Count at its initial 0.
  EXPECT_EQ(sv[0].Count, 16);
  EXPECT_EQ(sv[0].PublicIPv6, std::optional<bool>(false));
  EXPECT_EQ(sv[1].Count, 2);
  EXPECT_EQ(sv[1].PublicIPv6, std::optional<bool>(true));
  EXPECT_EQ(sv[2].Count, 0);
  // Null leaves the optional unset, which must stay distinct from false: unset lets the service
  // choose, while false is a choice made in the file.
  EXPECT_EQ(sv[2].PublicIPv6, std::nullopt);
  // A plain 12 would be a number to YAML, but a string field takes the scalar's text as written.
  EXPECT_EQ(sv[2].OS, "12");
}

TEST(StackLoad, EmptyDocumentsAndOnlyTheFirstDocument) {
  struct Case {
    std::string text;
    std::string want;
  };
  // EOF means that no document was found: blank lines and comments do not start one. "---" does
  // start one, with null content, and it decodes to a default Stack just as {} does.
  const Case cases[] = {
      {"", "s.yaml: EOF"},
      {"\n  \n", "s.yaml: EOF"},
      {"# nothing here\n# at all\n", "s.yaml: EOF"},
      {"{}\n", "ok"},
      {"---\n", "ok"},
      {"apiVersion: morvane/v1\nkind: Stack\n", "ok"},
      // A second document is not read, not even for its syntax.
      {"kind: Stack\n---\nbogus: 1\n", "ok"},
      {"kind: Stack\n---\nkind: [unclosed\n", "ok"},
      {"kind: Stack\n...\n---\nkind: nope\n", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseError(c.text), c.want);
  }
}

TEST(StackLoad, StrictDecodingNamesTheLine) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"kind: Stack\nfoo: 1\n", R"(s.yaml: yaml: line 2: unknown key "foo" in the document)"},
      {"metadata:\n  name: a\n  labels: {}\n",
       R"(s.yaml: yaml: line 3: unknown key "labels" in metadata)"},
      {"spec:\n  volumes: []\n", R"(s.yaml: yaml: line 2: unknown key "volumes" in spec)"},
      {"spec:\n  networks:\n    - name: a\n      vlan: 3\n",
       R"(s.yaml: yaml: line 4: unknown key "vlan" in spec.networks[0])"},
      {"spec:\n  firewalls:\n    - name: a\n      rules:\n        - allow: tcp/1\n"
       "        - allow: tcp/2\n          ports: 3\n",
       R"(s.yaml: yaml: line 7: unknown key "ports" in spec.firewalls[0].rules[1])"},
      {"spec:\n  servers:\n    - name: a\n      hostname: b\n",
       R"(s.yaml: yaml: line 4: unknown key "hostname" in spec.servers[0])"},
      {"spec:\n  servers:\n    - name: a\n      Plan: b\n",
       R"(s.yaml: yaml: line 4: unknown key "Plan" in spec.servers[0])"},
      {"kind: Stack\nkind: Stack\n",
       R"(s.yaml: yaml: line 2: key "kind" repeated in the document (first on line 1))"},
      {"spec:\n  servers:\n    - name: a\n      plan: b\n      name: c\n",
       R"(s.yaml: yaml: line 5: key "name" repeated in spec.servers[0] (first on line 3))"},
      {"- kind\n", "s.yaml: yaml: line 1: the document must be a mapping, not a sequence"},
      {"just text\n", "s.yaml: yaml: line 1: the document must be a mapping, not a scalar"},
      {"metadata: bgp\n", "s.yaml: yaml: line 1: metadata must be a mapping, not a scalar"},
      {"spec:\n  servers: {}\n",
       "s.yaml: yaml: line 2: spec.servers must be a sequence, not a mapping"},
      {"spec:\n  networks:\n    - lab\n",
       "s.yaml: yaml: line 3: spec.networks[0] must be a mapping, not a scalar"},
      {"kind: [Stack]\n", "s.yaml: yaml: line 1: kind must be a string, not a sequence"},
      {"spec:\n  servers:\n    - name: a\n      count: four\n",
       R"(s.yaml: yaml: line 4: spec.servers[0].count must be an integer, got "four")"},
      {"spec:\n  servers:\n    - count: 2.5\n",
       R"(s.yaml: yaml: line 3: spec.servers[0].count must be an integer, got "2.5")"},
      {"spec:\n  servers:\n    - count: \"4\"\n",
       R"(s.yaml: yaml: line 3: spec.servers[0].count must be an integer, not the string "4")"},
      {"spec:\n  servers:\n    - count: 99999999999999999999\n",
       "s.yaml: yaml: line 3: spec.servers[0].count 99999999999999999999 is out of range"},
      {"spec:\n  servers:\n    - publicIPv6: yes\n",
       R"(s.yaml: yaml: line 3: spec.servers[0].publicIPv6 must be true or false, got "yes")"},
      {"spec:\n  servers:\n    - publicIPv6: 'true'\n",
       R"(s.yaml: yaml: line 3: spec.servers[0].publicIPv6 must be true or false, got "true")"},
      {"? [a]\n: b\n",
       "s.yaml: yaml: line 1: a key in the document must be a string, not a sequence"},
      // A value is quoted only as far as it takes to recognise it.
      {"spec:\n  servers:\n    - count: " + std::string(100'000, 'x') + "\n",
       "s.yaml: yaml: line 3: spec.servers[0].count must be an integer, got \"" +
           std::string(64, 'x') + "…\""},
      // Binary scalars are refused before anything decodes them, whatever bytes they hold.
      {"metadata:\n  name: !!binary \"\x8e\"\n",
       "s.yaml: yaml: line 2: binary data (!!binary) is not allowed"},
      {"spec:\n  servers:\n    - name: !!binary d2Vi\n",
       "s.yaml: yaml: line 3: binary data (!!binary) is not allowed"},
      {"? !!binary a2luZA==\n: Stack\n",
       "s.yaml: yaml: line 1: binary data (!!binary) is not allowed"},
      {"kind: !<tag:yaml.org,2002:binary> U3RhY2s=\n",
       "s.yaml: yaml: line 1: binary data (!!binary) is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseError(c.text), c.want);
  }
  // The library words syntax errors; they still come behind the path and name the line.
  EXPECT_TRUE(parseError("spec: [\n").starts_with("s.yaml: yaml: line "))
      << parseError("spec: [\n");
  // The alias refers to an anchor that was never set. Here the line number is fixed too, unlike
  // for the unclosed list above.
  EXPECT_TRUE(parseError("kind: *nowhere\n").starts_with("s.yaml: yaml: line 1: "));
}

TEST(StackLoad, NestingIsCapped) {
  // 65 is past the limit by itself, whatever encloses it. 100000 shows that the cap acts during
  // the descent: code that recursed once per level without it could exhaust the call stack.
  for (size_t depth : {size_t{65}, size_t{100000}}) {
    SCOPED_TRACE(depth);
    const std::string flow =
        "metadata:\n  name: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
    EXPECT_EQ(parseError(flow), "s.yaml: yaml: line 2: nesting deeper than 64 levels");
    std::string block = "spec:\n  servers:\n    ";
    for (size_t i = 0; i < depth; ++i) block += "- ";
    EXPECT_EQ(parseError(block + "x\n"), "s.yaml: yaml: line 3: nesting deeper than 64 levels");
  }
  // The document and metadata mappings add two levels to the 62 sequences, which makes exactly 64.
  // The complaint about the type proves that the nesting was accepted and decoding went on.
  const std::string fine = "metadata:\n  name: " + std::string(62, '[') + std::string(62, ']');
  EXPECT_EQ(parseError(fine),
            "s.yaml: yaml: line 2: metadata.name must be a string, not a sequence");
}

TEST(StackLoad, AliasesCannotBlowTheFileUp) {
  // A few kilobytes that would stand for millions of rules.
  std::string rules = "&r [";
  for (int i = 0; i < 1500; ++i) rules += "{allow: tcp/1},";
  rules += "]";
  std::string text = "spec:\n  firewalls:\n    - &f {name: a, rules: " + rules + "}\n";
  // One anchored firewall and 1500 aliases make 1501 entries of 1500 rules, about 2.25 million
  // rules if expanded.
  for (int i = 0; i < 1500; ++i) text += "    - *f\n";
  const auto start = std::chrono::steady_clock::now();
  const std::string err = parseError(text);
  EXPECT_TRUE(err.starts_with("s.yaml: yaml: line ")) << err;
  // The line where the allowance runs out is left open; just the start and end of the message are
  // fixed.
  EXPECT_TRUE(err.ends_with(": the document is too large once its aliases are expanded")) << err;
  // The generous limit catches a decoder that expands everything before refusing it, without
  // failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // Few nodes, but a long text repeated.
  std::string names = "spec:\n  networks:\n    - {name: &n " + std::string(1 << 20, 'x') + "}\n";
  for (int i = 0; i < 20; ++i) names += "    - {name: *n}\n";
  EXPECT_EQ(parseError(names),
            "s.yaml: yaml: line 3: the document is too large once its aliases are expanded");

  // Within the allowances aliases are ordinary values.
  auto ok = Parse("s.yaml", "metadata: {name: &p Cinder}\n"
                            "spec:\n  servers:\n    - {name: b, plan: *p, sshKey: k}\n"
                            "  firewalls:\n    - {name: f, rules: &r [{deny: tcp/1}]}\n"
                            "    - {name: g, rules: *r}\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Spec.Servers[0].Plan, "Cinder");
  EXPECT_EQ(ok->Spec.Firewalls[1].Rules, ok->Spec.Firewalls[0].Rules);
}

TEST(StackValidate, ReportsTheFirstProblemInOrder) {
  struct Case {
    std::string name;
    Stack stack;
    std::string want;
  };
  // Applies one change to a fresh default Stack, which is itself valid, so no row inherits a
  // problem from another.
  auto with = [](auto change) {
    Stack s;
    change(s);
    return s;
  };
  Server noPlan = server("web");
  // Whitespace alone counts as no plan; the same goes for the blank server and firewall names
  // below.
  noPlan.Plan = " \t";
  Server noKey = server("web");
  noKey.SSHKey = "";
  Rule both{"tcp/22", "tcp/23", "", ""};
  Rule neither{};
  // Unlike a name, allow counts as set when it is not empty, even if it is all spaces. Validation
  // does not parse port text; ruleRequest does that when a plan is built.
  Rule blankAllow{"  ", "", "", ""};
  const Case cases[] = {
      {"empty", Stack{}, "ok"},
      {"kind case", with([](Stack& s) { s.Kind = "stack"; }), R"(kind must be Stack, got "stack")"},
      {"kind before version", with([](Stack& s) {
         s.Kind = "List";
         s.APIVersion = "v2";
       }),
       R"(kind must be Stack, got "List")"},
      {"version", with([](Stack& s) { s.APIVersion = "morvane/v2"; }),
       R"(apiVersion must be morvane/v1, got "morvane/v2")"},
      {"blank name", with([&](Stack& s) { s.Spec.Servers = {server("  ")}; }),
       "servers[0]: name is required"},
      {"plan", with([&](Stack& s) {
         s.Spec.Servers = {server("a"), noPlan};
       }),
       "servers[1] (web): plan is required"},
      {"key", with([&](Stack& s) { s.Spec.Servers = {noKey}; }),
       "servers[0] (web): sshKey is required"},
      {"negative count", with([&](Stack& s) { s.Spec.Servers = {server("web", -1)}; }),
       "servers[0] (web): count cannot be negative"},
      {"duplicate across entries", with([&](Stack& s) {
         // A count of 2 makes web-1 and web-2, so the clash is between generated and written
         // names, not between the entries' own names.
         s.Spec.Servers = {server("web", 2), server("web-1")};
       }),
       R"(two servers would both be called "web-1")"},
      {"duplicate bare names", with([&](Stack& s) {
         // Counts of 1 and 0 both give the bare name, so both entries stand for "db".
         s.Spec.Servers = {server("db", 1), server("db", 0)};
       }),
       R"(two servers would both be called "db")"},
      {"case matters", with([&](Stack& s) {
         s.Spec.Servers = {server("Web"), server("web")};
       }),
       "ok"},
      {"earlier entry's duplicate first", with([&](Stack& s) {
         // Entries are checked one at a time, names included: the clash at servers[1] is reported
         // before the missing plan at servers[2].
         s.Spec.Servers = {server("a"), server("a"), noPlan};
       }),
       R"(two servers would both be called "a")"},
      {"servers before firewalls and networks", with([&](Stack& s) {
         s.Spec.Servers = {noPlan};
         s.Spec.Firewalls = {{"", "", std::nullopt}};
         s.Spec.Networks = {{"", ""}};
       }),
       "servers[0] (web): plan is required"},
      {"firewall name", with([](Stack& s) {
         s.Spec.Firewalls = {{"a", "", {}}, {" ", "", {}}};
       }),
       "firewalls[1]: name is required"},
      {"both", with([&](Stack& s) {
         s.Spec.Firewalls = {{"a", "", std::vector<Rule>{{"tcp/1", "", "", ""}, both}}};
       }),
       "firewalls[0].rules[1]: set exactly one of allow or deny"},
      {"neither", with([&](Stack& s) {
         s.Spec.Firewalls = {{"a", "", std::vector<Rule>{neither}}};
       }),
       "firewalls[0].rules[0]: set exactly one of allow or deny"},
      {"blank allow is present", with([&](Stack& s) {
         s.Spec.Firewalls = {{"a", "", std::vector<Rule>{blankAllow}}};
       }),
       "ok"},
      {"firewalls before networks", with([](Stack& s) {
         s.Spec.Networks = {{"", ""}};
         s.Spec.Firewalls = {{"", "", {}}};
       }),
       "firewalls[0]: name is required"},
      {"network name", with([](Stack& s) {
         s.Spec.Networks = {{"lab", ""}, {"", "slaac"}};
       }),
       "networks[1]: name is required"},
      {"repeated networks pass", with([](Stack& s) {
         // Unlike server hostnames, repeated network names are accepted by validation.
         s.Spec.Networks = {{"lab", ""}, {"lab", ""}};
       }),
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.stack.validate();
    EXPECT_EQ(st ? "ok" : st.error().Message(), c.want);
  }
}

TEST(StackValidate, BoundsTheNumberOfServers) {
  struct Case {
    std::string name;
    std::vector<Server> servers;
    std::string want;
  };
  Server noPlan = server("x");
  noPlan.Plan = "";
  // A count of 0 or 1 adds one server: 9998 + 1 + 1 is exactly 10000 and passes, while 5000 + 5000
  // + 1 crosses at the third entry. With INT64_MAX after an earlier entry, a plain running sum
  // would overflow, so the bound has to hold without forming that sum. In the last row servers[0]
  // has no plan, yet servers[1] is reported, since the total is checked before the entries.
  const Case cases[] = {
      {"exactly the bound", {server("a", 9998), server("b"), server("c", 1)}, "ok"},
      {"one entry past it",
       {server("big", 10001)},
       "servers[0] (big): the stack would describe "
       "more than 10000 servers"},
      {"the entry that crosses",
       {server("a", 5000), server("b", 5000), server("c", 0)},
       "servers[2] (c): the stack would describe more than 10000 servers"},
      {"huge count",
       {server("a"), server("b", INT64_MAX)},
       "servers[1] (b): the stack would describe more than 10000 servers"},
      // Checked on the counts before any entry's hostnames are made.
      {"before other entry checks",
       {noPlan, server("b", 20000)},
       "servers[1] (b): the stack would describe more than 10000 servers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    s.Spec.Servers = c.servers;
    auto st = s.validate();
    EXPECT_EQ(st ? "ok" : st.error().Message(), c.want);
  }
}

TEST(StackHostnames, CountsOfOneOrLessKeepTheName) {
  EXPECT_EQ(server("web", 0).Hostnames(), std::vector<std::string>{"web"});
  EXPECT_EQ(server("web", 1).Hostnames(), std::vector<std::string>{"web"});
  // Validation refuses a negative count, but Hostnames can be called on an entry that was not
  // validated and still gives one name.
  EXPECT_EQ(server("web", -3).Hostnames(), std::vector<std::string>{"web"});
  // The suffix is added to the name as it stands, spaces included.
  EXPECT_EQ(server(" w ", 2).Hostnames(), (std::vector<std::string>{" w -1", " w -2"}));
  // Numbering starts at 1 and is not padded with zeros, so the last of ten ends in -10.
  EXPECT_EQ(server("n", 10).Hostnames().back(), "n-10");
}

}  // namespace
}  // namespace morv::stack
