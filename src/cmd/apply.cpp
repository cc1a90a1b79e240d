#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "account/defaults.hpp"
#include "account/lookup.hpp"
#include "client/endpoints.hpp"
#include "cmd/app.hpp"
#include "cmd/planner.hpp"
#include "output/output.hpp"
#include "output/terminal.hpp"
#include "spec/plan.hpp"
#include "spec/stack.hpp"
#include "util/json.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::cmd {
namespace {

constexpr std::string_view kApplyLong =
    "Reads a declarative stack file and creates whatever is missing.\n"
    "\n"
    "Additive by default: anything in the account that the file does not mention is\n"
    "left alone. --prune also deletes servers, networks and firewall groups that the\n"
    "file does not describe, which destroys data and is never implied.\n"
    "\n"
    "  apiVersion: morvane/v1\n"
    "  kind: Stack\n"
    "  metadata:\n"
    "    name: bgp-lab\n"
    "  spec:\n"
    "    networks:\n"
    "      - name: lab-net\n"
    "    firewalls:\n"
    "      - name: lab-guard\n"
    "        rules:\n"
    "          - allow: tcp/22\n"
    "          - allow: tcp/179\n"
    "    servers:\n"
    "      - name: node\n"
    "        count: 4\n"
    "        plan: Cinder\n"
    "        os: ubuntu-24.04\n"
    "        sshKey: laptop\n"
    "        network: lab-net\n"
    "        firewall: lab-guard";

struct ApplyOpts {
  std::string file;
  bool dryRun = false;
  bool yes = false;
  bool prune = false;
};

constexpr size_t kMaxAnswerLine = 4096;

// Group ids returned by the creations of this run, by lower-cased group name.
using CreatedGroups = std::unordered_map<std::string, std::string>;

// Only a whole line counts: input that ends before its line feed is a no, whatever it says, and
// so is a line longer than any answer could be.
bool confirm(std::string_view question) {
  output::WriteStderr(util::Visible(question) + " [y/N] ");
  const output::Line line = output::ReadLine(kMaxAnswerLine);
  if (line.failed || line.tooLong) return false;
  const std::string answer = util::ToLower(util::TrimSpace(line.text));
  return answer == "y" || answer == "yes";
}

// The lookups run afresh for each server, so groups and networks created earlier in the run
// are found through the service's own lists.
util::Status createServer(const client::Client& c, const spec::Server& s,
                          const std::string& hostname) {
  client::CreateVMRequest body;
  MORV_TRY_ASSIGN(body.PlanID, account::resolvePlan(c, s.Plan));
  MORV_TRY_ASSIGN(body.SSHKeyID, account::resolveSSHKey(c, s.SSHKey));
  body.OS = account::OrDefault(s.OS, account::kDefaultImage);
  body.Hostname = hostname;
  if (!s.Network.empty()) {
    MORV_TRY_ASSIGN(body.NetworkID, account::resolveNetwork(c, s.Network));
  }
  if (!s.Firewall.empty()) {
    MORV_TRY_ASSIGN(body.SecurityGroupID, account::resolveSecurityGroup(c, s.Firewall));
  }
  body.AssignPublicIPv6 = s.PublicIPv6;
  return client::CreateServer(c, client::Context::Background(), body);
}

util::Status createNetwork(const client::Client& c, const spec::Action& a) {
  const auto* entry = a.Payload.As<spec::Network>();
  client::CreateNetworkRequest body{entry ? entry->Name : a.Name, entry ? entry->Mode : ""};
  MORV_TRY(client::CreateNetwork(c, client::Context::Background(), body));
  return util::Ok();
}

util::Status createFirewall(const client::Client& c, const spec::Action& a,
                            CreatedGroups& createdGroups) {
  const auto* entry = a.Payload.As<spec::Firewall>();
  client::CreateSecurityGroupRequest body{entry ? entry->Name : a.Name,
                                          entry ? entry->Description : ""};
  MORV_TRY_ASSIGN(const client::SecurityGroup created,
                  client::CreateSecurityGroup(c, client::Context::Background(), body));
  createdGroups[util::ToLower(a.Name)] = created.ID;
  return util::Ok();
}

// The group that receives a rule: known at planning time, created earlier in this run, or
// looked up by name. The lookup's error is the user's to read as it stands.
util::Result<std::string> ruleGroupID(const client::Client& c, const spec::Action& a,
                                      const CreatedGroups& createdGroups) {
  if (!a.GroupID.empty()) return a.GroupID;
  if (auto it = createdGroups.find(util::ToLower(a.Name));
      it != createdGroups.end() && !it->second.empty()) {
    return it->second;
  }
  return account::resolveSecurityGroup(c, a.Name);
}

util::Status addRule(const client::Client& c, const spec::Action& a, const std::string& groupID) {
  const auto* body = a.Payload.As<client::AddRuleRequest>();
  if (body == nullptr) return util::Error("the plan holds no rule to add");
  return client::AddRule(c, client::Context::Background(), groupID, *body);
}

// One action: its request, then its note. Errors name the resource the action was about.
util::Status executeOne(const client::Client& c, const spec::Action& a,
                        CreatedGroups& createdGroups) {
  const bool create = a.Verb == spec::kCreate;
  const bool del = a.Verb == spec::kDelete;
  if (create && a.Kind == spec::kNetworkKind) {
    if (auto st = createNetwork(c, a); !st) {
      return util::Wrapf(std::move(st).error(), "creating network {}", a.Name);
    }
    output::Notef("created network {}", a.Name);
  } else if (create && a.Kind == spec::kFirewallKind) {
    if (auto st = createFirewall(c, a, createdGroups); !st) {
      return util::Wrapf(std::move(st).error(), "creating firewall {}", a.Name);
    }
    output::Notef("created firewall {}", a.Name);
  } else if (create && a.Kind == spec::kRuleKind) {
    MORV_TRY_ASSIGN(std::string groupID, ruleGroupID(c, a, createdGroups));
    if (auto st = addRule(c, a, groupID); !st) {
      return util::Wrapf(std::move(st).error(), "adding rule to {}", a.Name);
    }
    output::Notef("added rule to {}: {}", a.Name, a.Detail);
  } else if (create && a.Kind == spec::kServerKind) {
    const auto* p = a.Payload.As<serverPayload>();
    auto st = p ? createServer(c, p->Server, p->Hostname)
                : util::Status(util::Error("the plan holds no server to create"));
    if (!st) return util::Wrapf(std::move(st).error(), "creating server {}", a.Name);
    output::Notef("created server {}", a.Name);
  } else if (del && a.Kind == spec::kServerKind) {
    if (auto st = client::DeleteServer(c, client::Context::Background(), a.ID); !st) {
      return util::Wrapf(std::move(st).error(), "destroying server {}", a.Name);
    }
    output::Notef("destroyed server {}", a.Name);
  } else if (del && a.Kind == spec::kFirewallKind) {
    if (auto st = client::DeleteSecurityGroup(c, client::Context::Background(), a.ID); !st) {
      return util::Wrapf(std::move(st).error(), "deleting firewall {}", a.Name);
    }
    output::Notef("deleted firewall {}", a.Name);
  } else if (del && a.Kind == spec::kNetworkKind) {
    if (auto st = client::DeleteNetwork(c, client::Context::Background(), a.ID); !st) {
      return util::Wrapf(std::move(st).error(), "deleting network {}", a.Name);
    }
    output::Notef("deleted network {}", a.Name);
  }
  return util::Ok();
}

// Carries the plan out in order and stops at the first failure; what was done stays done.
util::Status execute(const client::Client& c, const spec::Plan& plan) {
  CreatedGroups createdGroups;
  for (const spec::Action& a : plan.Actions) MORV_TRY(executeOne(c, a, createdGroups));
  output::Notef("\nApplied {} change(s).", plan.Actions.size());
  return util::Ok();
}

std::string planJSON(const spec::Plan& plan) {
  std::string out;
  util::json::Writer w(out, true);
  w.BeginObject();
  w.Key("actions");
  spec::WriteJSON(w, plan);
  w.Key("applied");
  w.Bool(false);
  w.EndObject();
  out.push_back('\n');
  return out;
}

// The file is read and checked before any credential is needed; nothing changes in JSON mode,
// on a dry run or without a yes.
util::Status runApply(const App& app, const ApplyOpts& o) {
  MORV_TRY_ASSIGN(const spec::Stack stack, spec::Load(o.file));
  MORV_TRY_ASSIGN(const client::Client c, app.Api());
  MORV_TRY_ASSIGN(const spec::Plan plan, buildPlan(c, stack, o.prune));
  if (app.json) {
    output::WriteStdout(planJSON(plan));
    return util::Ok();
  }
  if (plan.Empty()) {
    output::Notef("Nothing to do — the account already matches {}.", o.file);
    return util::Ok();
  }
  std::string listing = "Planned changes:\n";
  for (const spec::Action& a : plan.Actions) {
    listing += "  ";
    util::AppendVisible(listing, a.String());
    listing += "\n";
  }
  listing += "\n";
  output::WriteStdout(listing);
  // The listing must be out before anything is asked or changed, even on a pipe.
  MORV_TRY(output::FlushStdout());
  if (o.dryRun) {
    output::Notef("Dry run — nothing was changed.");
    return util::Ok();
  }
  size_t deletions = 0;
  for (const spec::Action& a : plan.Actions) deletions += a.Verb == spec::kDelete ? 1u : 0u;
  if (!o.yes) {
    const size_t n = plan.Actions.size();
    const std::string question =
        deletions == 0
            ? fmt::format("Apply {} change(s)?", n)
            : fmt::format("Apply {} change(s), including {} DELETION(S) that destroy data?", n,
                          deletions);
    if (!confirm(question)) return util::Error("aborted");
  }
  return execute(c, plan);
}

}  // namespace

std::unique_ptr<Command> applyCmd(const App& app) {
  auto opts = std::make_shared<ApplyOpts>();
  auto apply = std::make_unique<Command>("apply", "Make the account match a stack file");
  apply->Long(std::string(kApplyLong))
      .ExactArgs(0)
      .StringFlag("file", &opts->file, "morvane.yaml", "stack file to apply", 'f')
      .BoolFlag("dry-run", &opts->dryRun, false, "show the plan without changing anything")
      .BoolFlag("yes", &opts->yes, false, "skip the confirmation prompt")
      .BoolFlag("prune", &opts->prune, false, "also delete resources the file does not describe")
      .Run([&app, opts](const Invocation&) { return runApply(app, *opts); });
  return apply;
}

}  // namespace morv::cmd
