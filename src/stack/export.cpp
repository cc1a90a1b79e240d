#include "stack/export.hpp"

#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/core.h>

#include "account/defaults.hpp"
#include "account/portspec.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"
#include "util/yaml.hpp"

namespace morv::stack {
namespace {

// Texts the loader takes back as they are: anything else would come back as binary data, which
// stack files refuse.
bool writable(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!util::ValidUTF8(t)) return false;
  }
  return true;
}

// The port specification that parses back to exactly this protocol and these ports, if any.
std::optional<std::string> portSpec(const client::SecurityGroupRule& r) {
  const std::string protocol = util::ToLower(r.Protocol);
  if (!account::knownProtocol(protocol)) return std::nullopt;
  if (r.FromPort == 0 && r.ToPort == 0) return protocol;
  if (protocol == "all" || r.FromPort < account::kMinPort || r.ToPort > account::kMaxPort ||
      r.FromPort > r.ToPort) {
    return std::nullopt;
  }
  if (r.FromPort == r.ToPort) return fmt::format("{}/{}", protocol, r.FromPort);
  return fmt::format("{}/{}-{}", protocol, r.FromPort, r.ToPort);
}

// The stack rule that the planner finds already in place for `r`, or why there is none. Defaults
// are left out, so the file reads as a person would write it.
std::optional<Rule> stackRule(const client::SecurityGroupRule& r, std::string& why) {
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
  if (util::IsBlank(r.Direction) || util::IsBlank(r.CIDR)) {
    why = "its direction or source is blank";
    return std::nullopt;
  }
  if (!writable({r.Direction, r.CIDR})) {
    why = "its direction or source is not UTF-8";
    return std::nullopt;
  }
  Rule out;
  (allow ? out.Allow : out.Deny) = *spec;
  if (r.CIDR != account::kEverySource) out.From = r.CIDR;
  if (r.Direction != account::kDefaultDirection) out.Direction = r.Direction;
  return out;
}

std::string ruleText(const client::SecurityGroupRule& r) {
  return fmt::format("{} {} {} {}-{} from {}", r.Direction, r.Action, r.Protocol, r.FromPort,
                     r.ToPort, r.CIDR);
}

void line(std::string& out, int indent, std::string_view key, std::string_view value) {
  out.append(static_cast<size_t>(indent), ' ');
  out += key;
  out += ": ";
  out += util::yaml::Scalar(value);
  out += '\n';
}

// The first member of a sequence item: "- key: value" at `indent`.
void item(std::string& out, int indent, std::string_view key, std::string_view value) {
  out.append(static_cast<size_t>(indent), ' ');
  out += "- ";
  line(out, 0, key, value);
}

void comment(std::string& out, std::string_view text) {
  out += "# ";
  util::AppendVisible(out, text);
  out += '\n';
}

}  // namespace

Exported Export(const AccountRecords& account, std::string_view name) {
  Exported e;
  Stack& s = e.Stack;
  s.APIVersion = std::string(kAPIVersion);
  s.Kind = std::string(kStackKind);
  s.Metadata.Name = std::string(name);
  e.Keys = account.keys.size();
  if (account.keys.size() == 1 && !util::IsBlank(account.keys[0].Name) &&
      writable({account.keys[0].Name}) && account.keys[0].Name != kKeyPlaceholder) {
    e.Key = account.keys[0].Name;
  }
  const std::string key = e.Key.empty() ? std::string(kKeyPlaceholder) : e.Key;
  auto leaveOut = [&e](std::string_view kind, std::string_view what, std::string_view why) {
    e.LeftOut.push_back(fmt::format("{} {}: {}", kind, util::Quote(what), why));
  };

  for (const client::Network& n : account.networks) {
    if (util::IsBlank(n.Name) || !writable({n.Name, n.IPv6Mode})) {
      leaveOut("network", n.Name, "its name is blank or not UTF-8");
      continue;
    }
    s.Spec.Networks.push_back(Network{n.Name, n.IPv6Mode});
  }

  for (const client::SecurityGroup& g : account.groups) {
    if (util::IsBlank(g.Name) || !writable({g.Name, g.Description})) {
      leaveOut("firewall", g.Name, "its name is blank or not UTF-8");
      continue;
    }
    Firewall f{g.Name, g.Description, std::nullopt};
    for (const client::SecurityGroupRule& r : client::Items(g.Rules)) {
      std::string why;
      if (std::optional<Rule> rule = stackRule(r, why)) {
        if (!f.Rules) f.Rules.emplace();
        f.Rules->push_back(*std::move(rule));
      } else {
        leaveOut("firewall", g.Name, fmt::format("rule {}: {}", ruleText(r), why));
      }
    }
    s.Spec.Firewalls.push_back(std::move(f));
  }

  std::unordered_set<std::string> hostnames;
  for (const client::VM& v : account.servers) {
    if (util::IsBlank(v.Hostname) || !writable({v.Hostname, v.Plan.Name, v.OS})) {
      leaveOut("server", v.Hostname, "its hostname is blank or a text is not UTF-8");
      continue;
    }
    if (util::IsBlank(v.Plan.Name)) {
      leaveOut("server", v.Hostname, "the service reports no plan for it");
      continue;
    }
    // A stack names each hostname once; the account may hold it twice.
    if (!hostnames.insert(v.Hostname).second) {
      leaveOut("server", v.Hostname, "the account lists this hostname more than once");
      continue;
    }
    Server srv;
    srv.Name = v.Hostname;
    srv.Plan = v.Plan.Name;
    srv.OS = v.OS;
    srv.SSHKey = key;
    s.Spec.Servers.push_back(std::move(srv));
  }
  return e;
}

std::string ExportYAML(const Exported& e) {
  std::string out;
  out.reserve(128 + e.Stack.Spec.Servers.size() * 96);
  comment(out, "The account as a stack file, written by `morv export`: `morv apply -f` of it");
  comment(out, "changes nothing while the account stays as it is.");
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
  if (!e.LeftOut.empty()) {
    out += "#\n";
    comment(out, "Left out, since a stack file cannot say them:");
    for (const std::string& l : e.LeftOut) comment(out, "  " + l);
  }

  const Stack& s = e.Stack;
  line(out, 0, "apiVersion", s.APIVersion);
  line(out, 0, "kind", s.Kind);
  out += "metadata:\n";
  line(out, 2, "name", s.Metadata.Name);
  out += "spec:\n";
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
    line(out, 6, "plan", srv.Plan);
    if (!srv.OS.empty()) line(out, 6, "os", srv.OS);
    line(out, 6, "sshKey", srv.SSHKey);
  }
  return out;
}

}  // namespace morv::stack
