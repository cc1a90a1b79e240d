/*
 * Builds the `export` command: it lists an account's networks, firewall groups, servers and ssh
 * keys, has stack::Export turn them into a stack, and writes that as YAML or JSON to standard
 * output or a file. The whole text is rendered before the output is touched, so a failed listing
 * writes nothing. Notes about what the stack could not carry come last, once the write has
 * succeeded. The flag values live in one ExportOpts shared by the parser and the action.
 */
#include <memory>
#include <string>
#include <string_view>

#include "client/endpoints.hpp"
#include "cmd/app.hpp"
#include "output/output.hpp"
#include "stack/export.hpp"
#include "util/file.hpp"

namespace morv::cmd {
namespace {

// Line breaks are written out because HelpText prints this text as it stands. There is no final
// newline, since HelpText appends the blank line itself.
constexpr std::string_view kExportLong =
    "Writes the account's networks, firewall groups with their rules, and servers as\n"
    "a stack file for `morv apply`: applied to the same account, it changes nothing.\n"
    "\n"
    "The service does not report the ssh key, network or firewall group that a\n"
    "server was made with. Servers name no network or group, and their sshKey is the\n"
    "account's only key; when the account holds several keys or none it is a\n"
    "placeholder, which `morv apply` refuses until it is replaced with a key's name.\n"
    "Comments at the top of the file say so, and name whatever a stack file cannot\n"
    "hold; records it cannot name at all (a blank name), which `morv apply --prune`\n"
    "of the file would delete, are named on standard error too. With --json the\n"
    "stack is written as JSON with the stack file's keys, which `morv apply -f` reads.\n"
    "\n"
    "-o replaces a file (or makes a new one, mode 0600) in one step, keeping its owner,\n"
    "group and mode; through a symlink, the file it leads to is replaced. A FIFO or a\n"
    "device such as /dev/stdout is written to as it is; \"-o -\" is standard output.";

struct ExportOpts {
  std::string output;
  std::string name;
};

// One failed listing fails the whole read; a partial account would otherwise be exported as if it
// were complete.
util::Result<stack::AccountRecords> readAccount(const client::Client& c,
                                                const client::Context& ctx) {
  stack::AccountRecords a;
  MORV_TRY_ASSIGN(client::List<client::Network> networks, client::ListNetworks(c, ctx));
  MORV_TRY_ASSIGN(client::List<client::SecurityGroup> groups, client::ListSecurityGroups(c, ctx));
  MORV_TRY_ASSIGN(client::List<client::VM> servers, client::ListServers(c, ctx));
  MORV_TRY_ASSIGN(client::List<client::SSHKey> keys, client::ListSSHKeys(c, ctx));
  // A list that tests false has nothing to move, and its field keeps the empty default.
  if (networks) a.networks = *std::move(networks);
  if (groups) a.groups = *std::move(groups);
  if (servers) a.servers = *std::move(servers);
  if (keys) a.keys = *std::move(keys);
  return a;
}

// The file is replaced in one step, so a failed export never leaves half a stack behind; a pipe
// or a terminal is written to as it is.
Status runExport(const App& app, const ExportOpts& o) {
  MORV_TRY_ASSIGN(const client::Client c, app.Api());
  MORV_TRY_ASSIGN(const stack::AccountRecords account, readAccount(c, app.Ctx()));
  // Both renderings and the counts in the notes below come from this one value.
  const stack::Exported exported = stack::Export(account, o.name);
  const std::string text = app.json ? stack::ExportJSON(exported) : stack::ExportYAML(exported);
  if (o.output.empty() || o.output == "-") {
    if (app.json) {
      output::WriteStdoutJSON(text);
    } else {
      output::WriteStdout(text);
    }
    // The flush result is passed on, so a write error it reports is not lost behind a successful
    // exit.
    MORV_TRY(output::FlushStdout());
  } else {
    MORV_TRY(util::WriteOutput(o.output, text));
    output::Notef("Wrote {} server(s), {} firewall group(s) and {} network(s) to {}",
                  exported.Stack.Spec.Servers.size(), exported.Stack.Spec.Firewalls.size(),
                  exported.Stack.Spec.Networks.size(), o.output);
  }
  // An empty Key means placeholders were written, for no key as well as for several; without
  // servers there is no sshKey to replace.
  if (exported.Key.empty() && !exported.Stack.Spec.Servers.empty()) {
    output::Notef("The account holds {} ssh keys: replace each server's placeholder sshKey with "
                  "one of them before `morv apply`.",
                  exported.Keys);
  }
  if (!exported.Pruned.empty()) {
    output::Notef("`morv apply --prune` of this file would delete {} record(s) that a stack file "
                  "cannot name:",
                  exported.Pruned.size());
    for (const std::string& l : exported.Pruned) output::Notef("  {}", l);
  }
  if (exported.AmbiguousGroups > 0) {
    output::Notef("The account holds several firewall groups of one name; the file names each "
                  "name once, without rules:");
    // Only lines with the firewall prefix belong under this heading; others in Merged are skipped.
    for (const std::string& l : exported.Merged) {
      if (l.starts_with("firewall ")) output::Notef("  {}", l);
    }
  }
  if (!exported.LeftOut.empty()) {
    output::Notef("Left out {} rule(s) that a stack file cannot hold; the file's comments name "
                  "them.",
                  exported.LeftOut.size());
  }
  return util::Ok();
}

}  // namespace

std::unique_ptr<Command> exportCmd(const App& app) {
  // The flags hold raw pointers into this object, and the action's copy of the shared pointer
  // keeps it alive for as long as the command can run.
  auto opts = std::make_shared<ExportOpts>();
  auto c = std::make_unique<Command>("export", "Write the account as a stack file");
  c->Long(std::string(kExportLong))
      .StringFlag("output", &opts->output, "", "write the stack file here, not to standard output",
                  'o')
      .StringFlag("name", &opts->name, "account", "the stack's metadata.name")
      .CompleteFlag("output", FileNames())
      .Run([&app, opts](const Invocation&) { return runExport(app, *opts); });
  return c;
}

}  // namespace morv::cmd
