/*
 * Turns an account's records into a stack and renders that stack as YAML or JSON. Export folds
 * records whose names match into one entry and notes in Exported what the stack cannot carry:
 * blank names, rules with no equivalent and names that stood for several records. Names and other
 * texts taken from networks, groups and servers are made valid UTF-8 on the way, which sets the
 * shared Replaced flag. The writers run on the finished Exported, since the YAML header depends on
 * its lists and flags. Both leave out the same empty fields, so either form parses back to the
 * same stack.
 */
#include "stack/export.hpp"

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "account/defaults.hpp"
#include "account/names.hpp"
#include "account/portspec.hpp"
#include "util/json_writer.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"
#include "util/yaml.hpp"

namespace morv::stack {
namespace {

// A text the loader takes back: each byte that does not decode becomes U+FFFD, as the planner's
// name comparisons read it, so a name still matches the record it came from.
std::string writable(std::string_view text, bool& replaced) {
  // Valid text leaves the flag alone and nothing here resets it, so one bool passed to many calls
  // ends up telling whether any of them replaced something.
  if (util::ValidUTF8(text)) return std::string(text);
  replaced = true;
  return util::SanitizeUTF8(text);
}

// The port specification that parses back to exactly this protocol and these ports, if any.
std::optional<std::string> portSpec(const client::SecurityGroupRule& r) {
  // Lower-casing lets "TCP" come out as "tcp"; a protocol such as "gre", which has no
  // specification, ends at the next line.
  const std::string protocol = util::ToLower(r.Protocol);
  if (!account::knownProtocol(protocol)) return std::nullopt;
  // Ports 0 and 0 mean the bare protocol, so icmp 0-0 gives "icmp". This must come before the
  // range check, which turns down 0 as below the lowest port.
  if (r.FromPort == 0 && r.ToPort == 0) return protocol;
  // Testing only the lower end against the minimum and the upper end against the maximum is
  // enough, because the ends must also be in order. So tcp 0-70000 and "all" with 1-2 both yield
  // nothing.
  if (protocol == "all" || r.FromPort < account::kMinPort || r.ToPort > account::kMaxPort ||
      r.FromPort > r.ToPort) {
    return std::nullopt;
  }
  // 22-22 is written "tcp/22", while 8000-9000 is written "tcp/8000-9000".
  if (r.FromPort == r.ToPort) return fmt::format("{}/{}", protocol, r.FromPort);
  return fmt::format("{}/{}-{}", protocol, r.FromPort, r.ToPort);
}

// The stack rule that the planner finds already in place for `r`, or why there is none. Defaults
// are left out, so the file reads as a person would write it.
std::optional<Rule> stackRule(const client::SecurityGroupRule& r, std::string& why,
                              bool& replaced) {
  // Case does not matter here: "Allow" is allow. Any other action, such as "reject", returns
  // nothing with the reason in `why`.
  const bool allow = util::EqualFold(r.Action, "allow");
  if (!allow && !util::EqualFold(r.Action, "drop")) {
    why = fmt::format("action {} is neither allow nor drop", util::Quote(r.Action));
    return std::nullopt;
  }
  const std::optional<std::string> spec = portSpec(r);
  if (!spec) {
    why = fmt::format("protocol {} with ports {}-{} has no port specification",
                      util::Quote(r.Protocol), r.FromPort, r.ToPort);
    return std::nullopt;
  }
  // This has to be asked before the fields are copied: an empty From or Direction in a Rule stands
  // for the default, so a blank one passed through would read back as a different rule.
  if (util::IsBlank(r.Direction) || util::IsBlank(r.CIDR)) {
    why = "its direction or source is blank";
    return std::nullopt;
  }
  // Exactly one of Allow and Deny is filled, as Stack::validate demands of a rule.
  Rule out;
  (allow ? out.Allow : out.Deny) = *spec;
  // Both comparisons are on the text, not its meaning. "0::/0" is written out although it covers
  // the same addresses as "::/0", and so is "Inbound", which differs from the default only in
  // case.
  if (r.CIDR != account::kEverySource) out.From = writable(r.CIDR, replaced);
  if (r.Direction != account::kDefaultDirection) out.Direction = writable(r.Direction, replaced);
  return out;
}

// Joins the fields as the account holds them, neither quoted nor cleaned. The result goes only
// into LeftOut lines, and comment() makes those printable in the YAML.
std::string ruleText(const client::SecurityGroupRule& r) {
  return fmt::format("{} {} {} {}-{} from {}", r.Direction, r.Action, r.Protocol, r.FromPort,
                     r.ToPort, r.CIDR);
}

// Only the value is quoted where it needs to be; the key goes out as it is, so it must be a word
// that is plain YAML.
void line(std::string& out, int indent, std::string_view key, std::string_view value) {
  out.append(static_cast<size_t>(indent), ' ');
  out += key;
  out += ": ";
  out += util::yaml::Scalar(value);
  out += '\n';
}

// The first member of a sequence item: "- key: value" at `indent`.
void item(std::string& out, int indent, std::string_view key, std::string_view value) {
  // The dash and its blank fill two columns, so the further members of the same item must be
  // written by line() at `indent` + 2: 4 here goes with 6 there, and 8 with 10.
  out.append(static_cast<size_t>(indent), ' ');
  out += "- ";
  line(out, 0, key, value);
}

// The text may hold names and rule fields straight from the account. AppendVisible escapes what is
// hard to see, so a line separator inside a name cannot end the comment and spill the rest into
// the document.
void comment(std::string& out, std::string_view text) {
  out += "# ";
  util::AppendVisible(out, text);
  out += '\n';
}

}  // namespace

// The key is settled first because each server entry copies it, and the merge notes for networks
// and servers come last because they need the final counts. The stack's name is taken as given.
Exported Export(const AccountRecords& account, std::string_view name) {
  Exported e;
  Stack& s = e.Stack;
  s.APIVersion = std::string(kAPIVersion);
  s.Kind = std::string(kStackKind);
  s.Metadata.Name = std::string(name);
  e.Keys = account.keys.size();
  // A name that is blank, not UTF-8 or equal to the placeholder cannot stand for the key in the
  // file, so Key then stays empty just as it does with no key or several.
  if (account.keys.size() == 1 && !util::IsBlank(account.keys[0].Name) &&
      util::ValidUTF8(account.keys[0].Name) && account.keys[0].Name != kKeyPlaceholder) {
    e.Key = account.keys[0].Name;
  }
  const std::string key = e.Key.empty() ? std::string(kKeyPlaceholder) : e.Key;
  // A blank name is one no stack entry may have, so pruning takes the record.
  auto blank = [&e](std::string_view kind, std::string_view what, const std::string& id) {
    if (!util::IsBlank(what)) return false;
    // The id is what tells such records apart, since their names all look alike.
    e.Pruned.push_back(
        fmt::format("{} {} (id {}): its name is blank", kind, util::Quote(what), util::Quote(id)));
    return true;
  };
  // How many records each written name stands for, in the order first met.
  std::vector<std::pair<std::string, size_t>> counts;
  // Gives each slot's index in `counts`. The vector holds the order, which the map would lose.
  std::unordered_map<std::string, size_t> seen;
  // Counts one more record for a slot and returns true only for its first. A slot is the kind, a
  // line break and the name in the form it is matched by, so a network and a server both called
  // web are counted apart.
  auto meet = [&](const std::string& slot) {
    // The current size is the index the new pair will get; for a known slot emplace ignores it and
    // hands back the old index.
    auto [at, fresh] = seen.emplace(slot, counts.size());
    if (fresh) counts.emplace_back(slot, 0);
    return ++counts[at->second].second == 1;
  };

  // Networks match by lower-cased name, as the planner looks them up and prunes them.
  std::unordered_map<std::string, std::string> networkNames;
  for (const client::Network& n : account.networks) {
    if (blank("network", n.Name, n.ID)) continue;
    // Names are made valid before they are compared, so two that become equal once their bad bytes
    // are replaced share one entry.
    std::string written = writable(n.Name, e.Replaced);
    const std::string k = util::ToLower(written);
    // With Lab and then lab, the entry keeps the spelling and mode of Lab; the second record only
    // raises the count.
    if (!meet("network\n" + k)) continue;
    // The copy must be made before `written` is moved into the entry below. The closing loop uses
    // it to turn the lower-cased name back into the one written.
    networkNames.emplace(k, written);
    s.Spec.Networks.push_back(Network{std::move(written), writable(n.IPv6Mode, e.Replaced)});
  }

  // An entry's rules are compared with the group the planner picks for its name: the one named
  // exactly, else the only one whose name differs in case. Of several, it cannot pick one: the
  // entry then names no rules (which it accepts) and keeps them all from pruning.
  for (const client::SecurityGroup& g : account.groups) {
    if (blank("firewall", g.Name, g.ID)) continue;
    std::string written = writable(g.Name, e.Replaced);
    // Case is kept in this slot, so Web and web are two groups with an entry each, unlike networks
    // and servers.
    if (!meet("firewall\n" + written)) continue;
    const auto matches = account::MatchName(account.groups, written);
    // Description and rules come from this group, which need not be `g`; `g` is used only when the
    // lookup finds nothing.
    const client::SecurityGroup& m = matches.empty() ? g : *matches.front();
    Firewall f{written, writable(m.Description, e.Replaced), std::nullopt};
    if (matches.size() > 1) {
      ++e.AmbiguousGroups;
      e.Merged.push_back(fmt::format(
          "firewall {}: the account holds {} groups of this name; `morv apply` cannot tell them "
          "apart, so the entry names none of their rules (it keeps them all)",
          util::Quote(written), matches.size()));
      s.Spec.Firewalls.push_back(std::move(f));
      continue;
    }
    for (const client::SecurityGroupRule& r : client::Items(m.Rules)) {
      std::string why;
      if (std::optional<Rule> rule = stackRule(r, why, e.Replaced)) {
        // The list is made when the first rule fits, so a group without rules, or with only rules
        // that are left out, gets no rules key instead of an empty list.
        if (!f.Rules) f.Rules.emplace();
        f.Rules->push_back(*std::move(rule));
      } else {
        e.LeftOut.push_back(
            fmt::format("firewall {}: rule {}: {}", util::Quote(written), ruleText(r), why));
      }
    }
    s.Spec.Firewalls.push_back(std::move(f));
  }

  // Servers match by lower-cased hostname; of several, the planner compares the entry with the
  // one listed last, so plan and image come from that one.
  std::unordered_map<std::string, size_t> serverAt;
  for (const client::VM& v : account.servers) {
    if (blank("server", v.Hostname, v.ID)) continue;
    std::string written = writable(v.Hostname, e.Replaced);
    const std::string k = util::ToLower(written);
    Server srv;
    // Only the first server of a name creates the entry and sets its spelling and key. Each one,
    // first or later, then writes Plan and OS: Web with plan A followed by web with plan B ends as
    // Web with plan B.
    if (meet("server\n" + k)) {
      // Taken before the push, the size is the new entry's index. An index stays good when the
      // vector grows, which a pointer to the entry would not.
      serverAt.emplace(k, s.Spec.Servers.size());
      srv.Name = std::move(written);
      srv.SSHKey = key;
      s.Spec.Servers.push_back(srv);
    }
    Server& entry = s.Spec.Servers[serverAt.at(k)];
    // Stack::validate refuses a blank plan, so the placeholder is what lets the file load at all.
    entry.Plan = util::IsBlank(v.Plan.Name) ? std::string(kPlanPlaceholder)
                                            : writable(v.Plan.Name, e.Replaced);
    entry.OS = writable(v.OS, e.Replaced);
  }

  for (const auto& [slot, n] : counts) {
    if (n < 2) continue;
    // No kind contains a line break, so the first one is the separator even if the name holds
    // another.
    const size_t cut = slot.find('\n');
    const std::string_view kind = std::string_view(slot).substr(0, cut);
    std::string shown = slot.substr(cut + 1);
    if (kind == "firewall") continue;  // named above, with what apply does about them
    // Up to here `shown` is the lower-cased name; these two lines swap in the spelling that the
    // entry carries, so a reader can find it in the file.
    if (kind == "network") shown = networkNames.at(shown);
    if (kind == "server") shown = s.Spec.Servers[serverAt.at(shown)].Name;
    e.Merged.push_back(fmt::format("{} {}: the account holds {} of this name (or of names that "
                                   "differ only in case); the one entry keeps them all",
                                   kind, util::Quote(shown), n));
  }
  return e;
}

std::string ExportYAML(const Exported& e) {
  std::string out;
  // Only an estimate to save regrowth: three servers reserve 128 + 288 = 416 bytes, and longer
  // output still fits because the string grows.
  out.reserve(128 + e.Stack.Spec.Servers.size() * 96);
  comment(out, "The account as a stack file, written by `morv export`.");
  if (!e.Pruned.empty()) {
    comment(out, "`morv apply -f` of it creates nothing while the account stays as it is, but");
    comment(out, fmt::format("with --prune it deletes the {} record(s) named below, which a stack "
                             "file cannot name.",
                             e.Pruned.size()));
  } else {
    comment(out, "`morv apply -f` of it changes nothing while the account stays as it is, with");
    comment(out, "--prune too.");
  }
  // Written directly because comment() would leave a blank after the sign.
  out += "#\n";
  comment(out, "The service does not report the ssh key, network or firewall group that a server");
  comment(out, "was made with, so no server here names a network or a firewall group, and");
  if (!e.Key.empty()) {
    comment(out, fmt::format("sshKey is the account's only key, {}.", e.Key));
  } else {
    comment(out, fmt::format("sshKey is a placeholder: the account holds {} ssh keys, so this file "
                             "cannot",
                             e.Keys));
    comment(out, "tell which one each server has. `morv apply` refuses the file until every");
    comment(out, "placeholder is replaced with the name of one of the account's keys.");
  }
  comment(out, "`morv apply` never changes a server that exists: these fields only count for a");
  comment(out, "server it has to create again.");
  if (e.Replaced) {
    comment(out,
            "Texts that are not UTF-8 are written with U+FFFD in place of each byte that does");
    comment(out, "not decode; `morv apply` matches such names to the same records.");
  }
  // An empty list prints nothing, so no title stands without lines under it.
  auto section = [&out](std::string_view title, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    out += "#\n";
    comment(out, title);
    for (const std::string& l : lines) comment(out, "  " + l);
  };
  section("`morv apply --prune` of this file deletes these, since a stack file cannot name them:",
          e.Pruned);
  section("Named once, though the account holds several:", e.Merged);
  section("Left out, since a stack file cannot say them (`morv apply` never removes a rule):",
          e.LeftOut);

  const Stack& s = e.Stack;
  line(out, 0, "apiVersion", s.APIVersion);
  line(out, 0, "kind", s.Kind);
  out += "metadata:\n";
  line(out, 2, "name", s.Metadata.Name);
  out += "spec:\n";
  // An empty list needs the explicit [], since a key with nothing after it reads as null in YAML.
  // Firewalls and servers below do the same.
  out += s.Spec.Networks.empty() ? "  networks: []\n" : "  networks:\n";
  for (const Network& n : s.Spec.Networks) {
    item(out, 4, "name", n.Name);
    if (!n.Mode.empty()) line(out, 6, "mode", n.Mode);
  }
  out += s.Spec.Firewalls.empty() ? "  firewalls: []\n" : "  firewalls:\n";
  for (const Firewall& f : s.Spec.Firewalls) {
    item(out, 4, "name", f.Name);
    if (!f.Description.empty()) line(out, 6, "description", f.Description);
    if (!f.Rules) continue;
    out += "      rules:\n";
    for (const Rule& r : *f.Rules) {
      // One test is enough because stackRule never fills both; a Rule with both set would lose its
      // Allow here.
      if (r.Deny.empty()) {
        item(out, 8, "allow", r.Allow);
      } else {
        item(out, 8, "deny", r.Deny);
      }
      if (!r.From.empty()) line(out, 10, "from", r.From);
      if (!r.Direction.empty()) line(out, 10, "direction", r.Direction);
    }
  }
  out += s.Spec.Servers.empty() ? "  servers: []\n" : "  servers:\n";
  for (const Server& srv : s.Spec.Servers) {
    item(out, 4, "name", srv.Name);
    // These are YAML comments between two members of the item, so the parser skips them and the
    // plan below still belongs to this server.
    if (srv.Plan == kPlanPlaceholder) {
      out += "      # The service reports no plan for this server: `morv apply` fails on this\n";
      out += "      # placeholder only if it has to create the server again.\n";
    }
    line(out, 6, "plan", srv.Plan);
    if (!srv.OS.empty()) line(out, 6, "os", srv.OS);
    line(out, 6, "sshKey", srv.SSHKey);
  }
  return out;
}

// Follows ExportYAML member for member, so a field added to one must be added to the other or the
// two forms stop being equal. JSON has no comments, so Pruned, Merged and LeftOut do not appear in
// it.
std::string ExportJSON(const Exported& e) {
  std::string out;
  util::json::Writer w(out, true);
  auto member = [&w](std::string_view key, std::string_view value) {
    w.Key(key);
    w.String(value);
  };
  // Used for fields a stack may omit. Name, plan and sshKey go through `member` instead, because
  // the loader requires them.
  auto optional = [&member](std::string_view key, std::string_view value) {
    if (!value.empty()) member(key, value);
  };
  const Stack& s = e.Stack;
  w.BeginObject();
  member("apiVersion", s.APIVersion);
  member("kind", s.Kind);
  w.Key("metadata");
  w.BeginObject();
  member("name", s.Metadata.Name);
  w.EndObject();
  w.Key("spec");
  w.BeginObject();
  w.Key("networks");
  w.BeginArray();
  for (const Network& n : s.Spec.Networks) {
    w.BeginObject();
    member("name", n.Name);
    optional("mode", n.Mode);
    w.EndObject();
  }
  w.EndArray();
  w.Key("firewalls");
  w.BeginArray();
  for (const Firewall& f : s.Spec.Firewalls) {
    w.BeginObject();
    member("name", f.Name);
    optional("description", f.Description);
    // As in the YAML, absent rules write no key at all, which keeps "names no rules" apart from an
    // empty list.
    if (f.Rules) {
      w.Key("rules");
      w.BeginArray();
      for (const Rule& r : *f.Rules) {
        w.BeginObject();
        // One of allow and deny is empty and drops out, so a default rule for port 22 becomes an
        // object with the single member "allow": "tcp/22".
        optional("allow", r.Allow);
        optional("deny", r.Deny);
        optional("from", r.From);
        optional("direction", r.Direction);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("servers");
  w.BeginArray();
  for (const Server& srv : s.Spec.Servers) {
    w.BeginObject();
    member("name", srv.Name);
    member("plan", srv.Plan);
    optional("os", srv.OS);
    member("sshKey", srv.SSHKey);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  out.push_back('\n');
  return out;
}

}  // namespace morv::stack
