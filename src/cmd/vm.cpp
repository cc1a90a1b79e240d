/*
 * Builds the `vm` command group: listing, showing, creating and destroying servers, power actions,
 * root password, reverse DNS and console access. Each factory returns a command whose handler runs
 * later, holding `app` by reference, so `app` must outlive the command tree. Except for `ls` and
 * `create`, a handler gets a client from `app.Api()`, turns its first argument into an id through
 * `target`, and then makes the call it is named for. A failing step returns its error at once, so
 * nothing after it is sent or printed.
 */
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "account/defaults.hpp"
#include "account/lookup.hpp"
#include "client/endpoints.hpp"
#include "cmd/app.hpp"
#include "cmd/candidates.hpp"
#include "cmd/records.hpp"
#include "output/output.hpp"
#include "output/terminal.hpp"
#include "util/quote.hpp"

namespace morv::cmd {

namespace {

// A server as the command line named it: by id (used as it is, nothing sent) or by hostname
// (looked up). Messages name it as "<hostname> (<id>)" when it was looked up, so that the
// output of an id-shaped argument stays what it always was.
struct Target {
  // What the requests carry, whichever way the user named the server.
  std::string id;
  // For messages only; it may hold a hostname and so must not be sent as an id.
  std::string label;
};

// Both forms of argument go through findServer; what differs is the label. An argument `web1` that
// resolves to id `abc` gives the label "web1 (abc)", while the argument `abc`, if id-shaped, gives
// plain "abc". A lookup error passes through unchanged, so callers stop before acting on any
// server.
Result<Target> target(const App& app, const client::Client& cl, std::string_view arg) {
  MORV_TRY_ASSIGN(client::VM v, account::findServer(cl, app.Ctx(), arg, account::Asker::Person));
  if (account::looksLikeID(arg)) return Target{v.ID, v.ID};
  // Built before v.ID is moved from on the next line; the other way round the label could lose its
  // id.
  std::string label = fmt::format("{} ({})", v.Hostname, v.ID);
  return Target{std::move(v.ID), std::move(label)};
}

// The row function must return its cells in the order of the headings, six of each; a new column
// has to be added to both lists.
std::unique_ptr<Command> vmListCmd(const App& app) {
  auto c = std::make_unique<Command>("ls", "List your servers");
  c->Aliases({"list"}).Run([&app](const Invocation&) {
    return ListRecords(
        app, client::ListServers, {"ID", "HOSTNAME", "STATUS", "OS", "IPV6", "PLAN"},
        [](const client::VM& v) -> output::Row {
          return {v.ID, v.Hostname, v.Status, v.OS, output::Dash(v.IPv6Address), v.Plan.Name};
        });
  });
  return c;
}

std::unique_ptr<Command> vmShowCmd(const App& app) {
  auto c = std::make_unique<Command>("show <id>", "Show one server in detail");
  c->ExactArgs(1).CompleteArg(0, ServerCandidates(app));
  c->Run([&app](const Invocation& in) -> Status {
    MORV_TRY_ASSIGN(client::Client cl, app.Api());
    MORV_TRY_ASSIGN(const Target t, target(app, cl, in.args[0]));
    // A second step even after a hostname lookup, because `target` keeps only the id and label and
    // drops the record it found.
    MORV_TRY_ASSIGN(const client::VM v, client::GetServer(cl, app.Ctx(), t.id));
    // Read when the handler runs, not when the command is built: --jq switches app.json on just
    // before calling the handler.
    if (app.json) return output::Emit(v);
    // Absent values appear as "-" so that each row keeps a value. Memory arrives in MB and is
    // divided by 1024, so 4096 prints as 4 GB, whereas disk is printed as received.
    output::Fields({
        {"id", v.ID},
        {"hostname", v.Hostname},
        {"status", v.Status},
        {"os", v.OS},
        {"ipv6", output::Dash(v.IPv6Address)},
        {"rdns", v.RDNS ? *v.RDNS : "-"},
        {"plan", fmt::format("{} ({} vCPU, {} GB RAM, {} GB NVMe)", v.Plan.Name, v.Plan.VCPU,
                             v.Plan.RAMMb / 1024, v.Plan.DiskGb)},
        {"created", util::FormatDateTimeMinutes(v.CreatedAt)},
    });
    return util::Ok();
  });
  return c;
}

// Storage the flags of `create` are parsed into. An empty string means the flag was not given,
// which the handler relies on for the optional network and firewall.
struct CreateOpts {
  std::string hostname;
  std::string plan;
  std::string os;
  std::string sshKey;
  std::string network;
  std::string newNetwork;
  std::string firewall;
  bool publicIPv6 = true;
  bool privateOnly = false;
};

std::unique_ptr<Command> vmCreateCmd(const App& app) {
  // Shared because the flags write through raw pointers into it after this function has returned;
  // the handler's copy of the pointer keeps it alive until then.
  auto opts = std::make_shared<CreateOpts>();
  auto c = std::make_unique<Command>("create", "Create a server");
  c->StringFlag("hostname", &opts->hostname, "", "hostname for the new server (required)")
      .StringFlag("plan", &opts->plan, "", "plan name or id (required)")
      .StringFlag("os", &opts->os, std::string(account::kDefaultImage), "OS image")
      .StringFlag("ssh-key", &opts->sshKey, "", "ssh key name or id (required)")
      .StringFlag("network", &opts->network, "", "existing network name or id")
      .StringFlag("new-network", &opts->newNetwork, "",
                  "create and join a new network with this name")
      .BoolFlag("public-ipv6", &opts->publicIPv6, true, "assign a public IPv6 address")
      .BoolFlag("private-only", &opts->privateOnly, false, "do not assign a public IPv6 address")
      .StringFlag("firewall", &opts->firewall, "", "firewall group name or id to attach")
      .Required("hostname")
      .Required("plan")
      .Required("ssh-key")
      .CompleteFlag("plan", PlanCandidates(app))
      .CompleteFlag("ssh-key", SSHKeyCandidates(app))
      .CompleteFlag("network", NetworkCandidates(app))
      .CompleteFlag("firewall", GroupCandidates(app));
  // Names are resolved to ids before the create request, so a plan, key, network or group that
  // cannot be resolved ends the command with no server made.
  c->Run([&app, opts](const Invocation& in) -> Status {
    MORV_TRY_ASSIGN(client::Client cl, app.Api());
    client::CreateVMRequest body;
    MORV_TRY_ASSIGN(body.PlanID,
                    account::resolvePlan(cl, app.Ctx(), opts->plan, account::Asker::Person));
    MORV_TRY_ASSIGN(body.SSHKeyID,
                    account::resolveSSHKey(cl, app.Ctx(), opts->sshKey, account::Asker::Person));
    body.OS = opts->os;
    body.Hostname = opts->hostname;
    // A new network takes precedence: when both flags are given, --network is neither looked up
    // nor sent. With neither, both fields stay as they were initialised.
    if (!opts->newNetwork.empty()) {
      body.NewNetworkName = opts->newNetwork;
    } else if (!opts->network.empty()) {
      MORV_TRY_ASSIGN(body.NetworkID, account::resolveNetwork(cl, app.Ctx(), opts->network,
                                                              account::Asker::Person));
    }
    if (!opts->firewall.empty()) {
      MORV_TRY_ASSIGN(
          body.SecurityGroupID,
          account::resolveSecurityGroup(cl, app.Ctx(), opts->firewall, account::Asker::Person));
    }
    // Unless the user chose, the service applies its own default.
    if (in.Changed("public-ipv6") || opts->privateOnly) {
      // --private-only wins over --public-ipv6: giving both yields true && !true, so false.
      // --public-ipv6=false alone also yields false, and --private-only=false alone never gets
      // here, leaving the field unset.
      body.AssignPublicIPv6 = opts->publicIPv6 && !opts->privateOnly;
    }

    output::Notef("Creating {}… (provisioning is synchronous, this can take a while)",
                  opts->hostname);
    client::VM created;
    // Declared outside the block, like `created`, so that the outcome survives the progress
    // display, which is destroyed before any error or result is reported.
    Status sent;
    {
      output::Progress progress("waiting for the service…");
      sent = client::CreateServer(cl, app.Ctx(), body, &created);
    }
    MORV_TRY(sent);
    if (app.json) return output::Emit(created);
    output::Notef("Created {} ({})", created.Hostname, created.ID);
    return util::Ok();
  });
  return c;
}

std::unique_ptr<Command> vmDestroyCmd(const App& app) {
  // Shared with the handler for the same reason as the options of `create`: the flag is written
  // after this function returns.
  auto yes = std::make_shared<bool>(false);
  auto c = std::make_unique<Command>("rm <id>", "Destroy a server permanently");
  c->Aliases({"destroy"}).ExactArgs(1).BoolFlag("yes", yes.get(), false, "confirm destruction");
  c->CompleteArg(0, ServerCandidates(app));
  c->Run([&app, yes](const Invocation& in) -> Status {
    MORV_TRY_ASSIGN(client::Client cl, app.Api());
    // The refusal names the server the confirmation would destroy.
    MORV_TRY_ASSIGN(const Target t, target(app, cl, in.args[0]));
    // Without --yes the command fails with an error, so a script sees exit status 1 rather than a
    // silent no-op.
    if (!*yes) {
      return util::Errorf("this permanently destroys {} and its disk — pass --yes to confirm",
                          t.label);
    }
    // Deletes by the resolved id; the label was made beforehand, so the closing message needs no
    // further lookup.
    MORV_TRY(client::DeleteServer(cl, app.Ctx(), t.id));
    output::Notef("Destroyed {}", t.label);
    return util::Ok();
  });
  return c;
}

// start, stop and restart differ only in the last word of the path.
std::unique_ptr<Command> vmPowerCmd(const App& app, client::Power action,
                                    std::string_view shortText) {
  // The action's name becomes the command's own name, so the word typed and the word in the final
  // message come from the same place.
  auto c = std::make_unique<Command>(fmt::format("{} <id>", client::PowerName(action)),
                                     std::string(shortText));
  c->ExactArgs(1).CompleteArg(0, ServerCandidates(app));
  c->Run([&app, action](const Invocation& in) -> Status {
    MORV_TRY_ASSIGN(client::Client cl, app.Api());
    MORV_TRY_ASSIGN(const Target t, target(app, cl, in.args[0]));
    MORV_TRY(client::PowerServer(cl, app.Ctx(), t.id, action));
    // Says "requested" because only the call's success is known here; the server's resulting state
    // is not checked.
    output::Notef("{}: {} requested", t.label, client::PowerName(action));
    return util::Ok();
  });
  return c;
}

std::unique_ptr<Command> vmPasswordCmd(const App& app) {
  auto reset = std::make_shared<bool>(false);
  auto c = std::make_unique<Command>("password <id>", "Show or reset the root password");
  c->ExactArgs(1).BoolFlag("reset", reset.get(), false, "generate and set a new password");
  c->CompleteArg(0, ServerCandidates(app));
  c->Run([&app, reset](const Invocation& in) -> Status {
    MORV_TRY_ASSIGN(client::Client cl, app.Api());
    MORV_TRY_ASSIGN(const Target t, target(app, cl, in.args[0]));
    // One call serves both uses, with the flag choosing between showing and resetting. A reset
    // takes effect without a further confirmation flag, unlike `rm`.
    MORV_TRY_ASSIGN(const client::passwordReply reply,
                    client::ServerPassword(cl, app.Ctx(), t.id, *reset));
    if (app.json) return output::Emit(reply);
    // Printed bare, without a label, so that the output can be captured; it passes through Visible
    // because it is text from the service.
    output::WriteStdout(util::Visible(reply.Password) + "\n");
    return util::Ok();
  });
  return c;
}

std::unique_ptr<Command> vmRDNSCmd(const App& app) {
  auto c =
      std::make_unique<Command>("rdns <id> <hostname>", "Set the reverse DNS name for a server");
  c->ExactArgs(2).CompleteArg(0, ServerCandidates(app));
  c->Run([&app](const Invocation& in) -> Status {
    MORV_TRY_ASSIGN(client::Client cl, app.Api());
    MORV_TRY_ASSIGN(const Target t, target(app, cl, in.args[0]));
    // Present whenever the handler runs, since ExactArgs(2) guards the count. It is passed on as
    // typed, with no check here.
    const std::string& hostname = in.args[1];
    MORV_TRY(client::SetRDNS(cl, app.Ctx(), t.id, client::RDNSRequest{hostname}));
    output::Notef("rDNS for {} set to {}", t.label, hostname);
    return util::Ok();
  });
  return c;
}

std::unique_ptr<Command> vmConsoleCmd(const App& app) {
  auto c = std::make_unique<Command>("console <id>", "Print console connection details");
  c->Long("Requests a console session. The ticket is the VNC password and is valid for about a "
          "minute, so redeem it promptly.");
  c->ExactArgs(1).CompleteArg(0, ServerCandidates(app));
  // The ticket and the session have different uses: the ticket is shown as the VNC password, while
  // the session goes into the websocket address. With --json the reply is emitted alone and the
  // address is not printed.
  c->Run([&app](const Invocation& in) -> Status {
    MORV_TRY_ASSIGN(client::Client cl, app.Api());
    MORV_TRY_ASSIGN(const Target t, target(app, cl, in.args[0]));
    const std::string& id = t.id;
    MORV_TRY_ASSIGN(const client::consoleTicket ticket, client::ConsoleTicket(cl, app.Ctx(), id));
    if (app.json) return output::Emit(ticket);
    output::Fields({
        {"vnc password", output::Dash(ticket.Ticket)},
        {"session", ticket.Session},
        {"valid for", fmt::format("{}s", ticket.ExpiresIn)},
    });
    // The websocket lives beside the API, so its address follows the endpoint in use; the id
    // and session are shown as the user and the service gave them.
    output::Notef("\nOpen the console in the dashboard, or connect a websocket client to:\n  {}",
                  client::ConsoleSocketURL(cl, id, ticket.Session));
    return util::Ok();
  });
  return c;
}

}  // namespace

// The one entry point to the group, called while the root command is built. The root then wraps
// the handler of each subcommand added here for --jq, so a new one needs adding only to this list.
std::unique_ptr<Command> vmCmd(const App& app) {
  auto vm = std::make_unique<Command>("vm", "Manage servers");
  vm->Aliases({"kez"});
  vm->Add(vmListCmd(app));
  vm->Add(vmShowCmd(app));
  vm->Add(vmCreateCmd(app));
  vm->Add(vmDestroyCmd(app));
  vm->Add(vmPowerCmd(app, client::Power::Start, "Start a server"));
  vm->Add(vmPowerCmd(app, client::Power::Stop, "Stop a server"));
  vm->Add(vmPowerCmd(app, client::Power::Restart, "Restart a server"));
  vm->Add(vmPasswordCmd(app));
  vm->Add(vmRDNSCmd(app));
  vm->Add(vmConsoleCmd(app));
  return vm;
}

}  // namespace morv::cmd
