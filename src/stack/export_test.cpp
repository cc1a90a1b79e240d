// An account written as a stack file reads back as the same stack, and plans to nothing.
#include "stack/export.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stack/planner.hpp"

namespace morv::stack {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Nothing is checked, so a test can also build rules that Export must turn down, such as ports 0
// to 70000.
client::SecurityGroupRule rule(std::string direction, std::string protocol, int64_t from,
                               int64_t to, std::string cidr, std::string action) {
  client::SecurityGroupRule r;
  r.Direction = std::move(direction);
  r.Protocol = std::move(protocol);
  r.FromPort = from;
  r.ToPort = to;
  r.CIDR = std::move(cidr);
  r.Action = std::move(action);
  return r;
}

// The ID stays empty, which is why the expected lines about pruned servers read (id "").
client::VM server(std::string hostname, std::string plan, std::string os) {
  client::VM v;
  v.Hostname = std::move(hostname);
  v.Plan.Name = std::move(plan);
  v.OS = std::move(os);
  return v;
}

// Texts that a plain YAML scalar would turn into something else, or not read at all.
const std::vector<std::string> kAwkward = {
    "yes",
    "no",
    "on",
    "null",
    "~",
    "123",
    "0x1F",
    "1e3",
    "-",
    "- x",
    "a: b",
    "a #b",
    "#x",
    "'q'",
    "\"d\"",
    "[x]",
    "{x}",
    "*x",
    "&x",
    "!x",
    "%x",
    "@x",
    "`x",
    " lead",
    "trail ",
    "tab\t",
    "é ü",
    // hard to see: written escaped, so that the file shows what the name holds
    "\xc2\xa0x",
    "web\xe3\x80\x80",
    "w\u200beb",
    "\ufeffbom",
    "a\u2028b",
    "\xe3\x85\xa4",
    "",
};

// Builds one account with awkward text in each kind of record. No two names of a kind are equal,
// even in lower case, so nothing is merged and the entries keep the order of the records.
AccountRecords awkwardAccount() {
  AccountRecords a;
  // It must stay the only key, so that its name becomes each server's sshKey. The colon and blank
  // in it force quoting there as well.
  a.keys.push_back(client::SSHKey{"k-1", "laptop: main", "ssh-ed25519 AAAA", {}});
  for (size_t i = 0; i < kAwkward.size(); ++i) {
    // Neighbouring servers get different images, so a value read back onto the wrong entry would
    // show in the comparison.
    a.servers.push_back(server(kAwkward[i], "Cinder", i % 2 == 0 ? "ubuntu-24.04" : "Debian-12"));
  }
  // Left unquoted, "true" would read as a boolean and "lab: net" would break the mapping it stands
  // in.
  a.networks.push_back(client::Network{"n-1", "true", 0, "", "slaac", false, {}});
  a.networks.push_back(client::Network{"n-2", "lab: net", 0, "", "", false, {}});
  client::SecurityGroup g;
  g.ID = "g-1";
  g.Name = "#edge";
  g.Description = "front: door";
  // Each of these can be written as a stack rule: single ports, a range, bare protocols, "all",
  // and odd case or a trailing blank in the fields. Another test picks rules by index and expects
  // none to be left out, so add new ones at the end and only if they can be expressed.
  g.Rules = std::vector<client::SecurityGroupRule>{
      rule("inbound", "tcp", 22, 22, "::/0", "allow"),
      rule("inbound", "udp", 53, 53, "fd00::/8", "drop"),
      rule("outbound", "TCP", 8000, 9000, "0::/0", "Allow"),
      rule("inbound", "icmp", 0, 0, "::/0", "allow"),
      rule("inbound", "all", 0, 0, "2001:db8::/32", "drop"),
      rule("Inbound", "udp", 0, 0, "::/0", "allow"),
      rule("inbound ", "tcp", 443, 443, "::/0", "allow"),
  };
  a.groups.push_back(g);
  // A group without rules, to show that its entry reads back with Rules absent.
  client::SecurityGroup empty;
  empty.ID = "g-2";
  empty.Name = "no";
  a.groups.push_back(empty);
  return a;
}

// Takes the account through Export, a writer and Parse, then compares whole stacks, so a field
// that either writer forgets or misquotes makes the test fail. Parse also validates, so the output
// must be a stack the loader accepts.
TEST(Export, ReadsBackAsTheSameStackWhateverTheNames) {
  const AccountRecords account = awkwardAccount();
  const Exported e = Export(account, "yes");
  const std::string text = ExportYAML(e);
  auto back = Parse("export.yaml", text);
  ASSERT_TRUE(back) << back.error().Message() << "\n" << text;
  EXPECT_EQ(*back, e.Stack) << text;
  EXPECT_EQ(back->Metadata.Name, "yes");
  ASSERT_EQ(back->Spec.Servers.size(), kAwkward.size() - 1);  // no entry can have a blank name
  // The blank name is the last of kAwkward, so dropping it shifts nothing and entry i still
  // belongs to kAwkward[i]. A blank name placed earlier would break this loop.
  for (size_t i = 0; i < back->Spec.Servers.size(); ++i) {
    EXPECT_EQ(back->Spec.Servers[i].Name, kAwkward[i]);
    EXPECT_EQ(back->Spec.Servers[i].SSHKey, "laptop: main");
  }
  // The line break and the indent in the pattern tie the check to the entry itself, so a mention
  // in a comment would not satisfy it.
  EXPECT_THAT(text, HasSubstr("\n    - name: \"w\\u200Beb\"\n"));
  EXPECT_THAT(text, HasSubstr("\n    - name: \"\\u3164\"\n"));
  EXPECT_TRUE(e.LeftOut.empty());
  // The blank one is what pruning takes, and the file says so first.
  EXPECT_THAT(e.Pruned, ElementsAre("server \"\" (id \"\"): its name is blank"));
  EXPECT_THAT(text, HasSubstr("with --prune it deletes the 1 record(s) named below"));
  EXPECT_THAT(text, HasSubstr("\n#   server \"\" (id \"\"): its name is blank\n"));

  // The JSON form reads back as the same stack too.
  auto json = Parse("export.json", ExportJSON(e));
  // The assertion has to come before the comparison below, which reads the value of the result.
  ASSERT_TRUE(json) << json.error().Message() << "\n" << ExportJSON(e);
  EXPECT_EQ(*json, e.Stack);
}

// Nothing that the file writes may be a raw character that some reader takes for a line break or
// strips, nor one that makes a name look like another; comments included.
TEST(Export, TheFileHoldsNothingHardToSee) {
  // Plants a hard character in each route that text takes into the file: stack name, hostname,
  // image, group name, a pruned name and the action of a rule that is left out.
  AccountRecords a;
  a.keys.push_back(client::SSHKey{"k-1", "laptop", "ssh-ed25519 A", {}});
  // The empty plan also brings in the placeholder and the comment above it.
  a.servers.push_back(server("x\xe2\x80\xa8y", "", "os\xef\xbf\xbe"));
  a.servers.push_back(server("\xe3\x80\x80", "Cinder", ""));
  // The action is neither allow nor drop, so the rule ends up in LeftOut. There the action appears
  // twice, raw from ruleText and quoted in the reason, and both must come out escaped.
  client::SecurityGroup g;
  g.Name = "g\xc2\x85";
  g.Rules = std::vector<client::SecurityGroupRule>{
      rule("inbound", "tcp", 22, 22, "::/0", "re\xe2\x80\xa9ject\xe2\x80\xae"),
  };
  a.groups.push_back(g);
  const std::string text = ExportYAML(Export(a, "n\xef\xbb\xbf"));
  // The whole text is searched, so the list has to name each character planted above; one missing
  // from it would go unchecked.
  for (const std::string_view raw : {"\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xae", "\xef\xbf\xbe",
                                     "\xef\xbb\xbf", "\xc2\x85", "\xe3\x80\x80"}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << testing::PrintToString(std::string(raw)) << "\n"
                                                 << text;
  }
  EXPECT_THAT(text, HasSubstr("#   server \"\\u3000\" (id \"\"): its name is blank\n"));
  EXPECT_THAT(text, HasSubstr("action \"re\\u2029ject\\u202e\" is neither allow nor drop"));
  auto back = Parse("export.yaml", text);
  ASSERT_TRUE(back) << back.error().Message();
  // The server named U+3000 counts as blank and is pruned, which leaves one.
  ASSERT_EQ(back->Spec.Servers.size(), 1u);
  // Escaping is only a way of writing: the parsed name has the original bytes again.
  EXPECT_EQ(back->Spec.Servers[0].Name, "x\xe2\x80\xa8y");
  EXPECT_EQ(back->Spec.Servers[0].Plan, kPlanPlaceholder);
  EXPECT_EQ(back->Spec.Firewalls[0].Name, "g\xc2\x85");
}

// Every rule the file holds is one the planner finds in the group it came from.
TEST(Export, EveryRuleIsOneThePlannerFindsInPlace) {
  const AccountRecords account = awkwardAccount();
  auto back = Parse("export.yaml", ExportYAML(Export(account, "account")));
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->Spec.Firewalls.size(), 2u);
  const Firewall& f = back->Spec.Firewalls[0];
  ASSERT_TRUE(f.Rules);
  // Equal sizes prove that no rule was left out, so index i in the file is index i in the group.
  ASSERT_EQ(f.Rules->size(), account.groups[0].Rules->size());
  for (const Rule& r : *f.Rules) {
    SCOPED_TRACE(r.Allow + r.Deny + " " + r.From + " " + r.Direction);
    // Goes the planner's own way: the stack rule becomes a request, and that request must match a
    // rule already in the source group.
    auto planned = ruleRequest(r);
    ASSERT_TRUE(planned) << planned.error().Message();
    EXPECT_TRUE(hasRule(account.groups[0], planned->Request));
  }
  // Defaults are left out, as a person would write them.
  EXPECT_EQ((*f.Rules)[0], (Rule{"tcp/22", "", "", ""}));
  // The four strings are Allow, Deny, From and Direction; an empty one was not in the file.
  EXPECT_EQ((*f.Rules)[1], (Rule{"", "udp/53", "fd00::/8", ""}));
  // "TCP" comes back in lower case, while "0::/0" stays because only the exact text of the default
  // source is dropped.
  EXPECT_EQ((*f.Rules)[2], (Rule{"tcp/8000-9000", "", "0::/0", "outbound"}));
  EXPECT_EQ((*f.Rules)[4], (Rule{"", "all", "2001:db8::/32", ""}));
  EXPECT_FALSE(back->Spec.Firewalls[1].Rules);
}

// Each of the first five rules fails a different test: action, protocol, port range, ports given
// with "all", and blank direction. The sixth shows that a good rule after them is still kept.
// LeftOut must list the five in the group's order.
TEST(Export, RulesNoStackRuleStandsForAreLeftOutAndNamed) {
  AccountRecords a;
  client::SecurityGroup g;
  g.Name = "web";
  g.Rules = std::vector<client::SecurityGroupRule>{
      rule("inbound", "tcp", 22, 22, "::/0", "reject"),
      rule("inbound", "gre", 0, 0, "::/0", "allow"),
      rule("inbound", "tcp", 0, 70000, "::/0", "allow"),
      rule("inbound", "all", 1, 2, "::/0", "allow"),
      rule("", "tcp", 1, 2, "::/0", "allow"),
      rule("inbound", "tcp", 80, 80, "::/0", "allow"),
  };
  a.groups.push_back(g);
  const Exported e = Export(a, "account");
  ASSERT_EQ(e.Stack.Spec.Firewalls.size(), 1u);
  ASSERT_TRUE(e.Stack.Spec.Firewalls[0].Rules);
  EXPECT_THAT(*e.Stack.Spec.Firewalls[0].Rules, ElementsAre(Rule{"tcp/80", "", "", ""}));
  EXPECT_THAT(
      e.LeftOut,
      ElementsAre(
          "firewall \"web\": rule inbound reject tcp 22-22 from ::/0: action \"reject\" is "
          "neither allow nor drop",
          "firewall \"web\": rule inbound allow gre 0-0 from ::/0: protocol \"gre\" with ports "
          "0-0 has no port specification",
          "firewall \"web\": rule inbound allow tcp 0-70000 from ::/0: protocol \"tcp\" with "
          "ports 0-70000 has no port specification",
          "firewall \"web\": rule inbound allow all 1-2 from ::/0: protocol \"all\" with ports "
          "1-2 has no port specification",
          "firewall \"web\": rule  allow tcp 1-2 from ::/0: its direction or source is blank"));
}

// Export and ExportYAML succeed without a usable key; it is Parse that refuses the result, so
// nobody applies it before choosing a key.
TEST(Export, TheKeyIsTheOnlyOneOrAPlaceholderTheLoaderRefuses) {
  AccountRecords a;
  a.servers.push_back(server("web", "Cinder", "ubuntu-24.04"));
  // The second server of the same name is there for the merge check below.
  a.servers.push_back(server("web", "Cinder", "ubuntu-24.04"));
  for (size_t keys : {0u, 2u}) {
    SCOPED_TRACE(keys);
    // Both rounds share the account, so clearing keeps the number of keys equal to `keys` whatever
    // order the counts come in.
    a.keys.clear();
    for (size_t i = 0; i < keys; ++i) {
      a.keys.push_back(client::SSHKey{"k", "key" + std::to_string(i), "ssh-ed25519 A", {}});
    }
    const Exported e = Export(a, "account");
    EXPECT_EQ(e.Key, "");
    // A stack names a hostname once; that one entry stands for both servers.
    ASSERT_EQ(e.Stack.Spec.Servers.size(), 1u);
    EXPECT_THAT(e.Merged, ElementsAre("server \"web\": the account holds 2 of this name (or of "
                                      "names that differ only in case); the one entry keeps them "
                                      "all"));
    const std::string text = ExportYAML(e);
    EXPECT_THAT(text, HasSubstr("# sshKey is a placeholder: the account holds " +
                                std::to_string(keys) + " ssh keys"));
    auto back = Parse("export.yaml", text);
    ASSERT_FALSE(back);
    // The text before the first colon is the path given to Parse; the rest comes from
    // Stack::validate.
    EXPECT_EQ(back.error().Message(),
              "export.yaml: servers[0] (web): sshKey is still the placeholder that `morv export` "
              "wrote — put the name of one of the account's ssh keys in its place");
  }
}

}  // namespace
}  // namespace morv::stack
