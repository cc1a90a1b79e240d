/*
 * Builds the command "net" with its subcommands to list, create and delete private networks. Each
 * handler gets its client from the App and returns the first error it meets. Listing and deletion
 * only supply the network-specific parts to the shared record helpers, while creation sends its
 * own request. The handlers hold the App by reference, so it must outlive the command tree.
 */
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "account/lookup.hpp"
#include "client/endpoints.hpp"
#include "cmd/app.hpp"
#include "cmd/candidates.hpp"
#include "cmd/records.hpp"
#include "output/output.hpp"

namespace morv::cmd {
namespace {

// Filled by flag parsing through the address given to StringFlag, then read when the command runs.
struct CreateOpts {
  std::string mode;
};

Status listNetworks(const App& app, const Invocation&) {
  return ListRecords(app, client::ListNetworks, {"ID", "NAME", "VLAN", "SUBNET", "MODE", "PUBLIC"},
                     [](const client::Network& n) -> output::Row {
                       // The cells follow the order of the headers above, so a new column needs a
                       // change in both places.
                       return {n.ID,         n.Name,     fmt::format("{}", n.VLAN),
                               n.IPv6Subnet, n.IPv6Mode, n.EnablePublicIPv6 ? "yes" : "no"};
                     });
}

// The mode goes to the service as typed: it alone knows which modes it offers.
Status createNetwork(const App& app, const Invocation& in, const CreateOpts& opts) {
  MORV_TRY_ASSIGN(client::Client c, app.Api());
  // Index 0 exists because the command is declared with ExactArgs(1).
  client::CreateNetworkRequest body{in.args[0], opts.mode};
  MORV_TRY_ASSIGN(const client::Network network, client::CreateNetwork(c, app.Ctx(), body));
  // With --json the record is the whole result, and the note below is skipped.
  if (app.json) return output::Emit(network);
  output::Notef("Created network {} ({}, vlan {})", network.Name, network.IPv6Subnet, network.VLAN);
  return util::Ok();
}

Status removeNetwork(const App& app, const Invocation& in) {
  // The last argument is the noun of the closing note: removing "lab" notes "Deleted network lab".
  return RemoveNamed(app, in, account::resolveNetwork, client::DeleteNetwork, "network");
}

}  // namespace

std::unique_ptr<Command> netCmd(const App& app) {
  auto net = std::make_unique<Command>("net", "Manage private networks");
  net->Aliases({"network"});

  auto ls = std::make_unique<Command>("ls", "List networks");
  ls->Aliases({"list"}).Run([&app](const Invocation& in) { return listNetworks(app, in); });
  net->Add(std::move(ls));

  // Shared because this function returns before the command runs: the copy held by the handler
  // keeps alive the string that the flag's pointer refers to.
  auto createOpts = std::make_shared<CreateOpts>();
  auto create = std::make_unique<Command>("create <name>", "Create a network");
  // The listed modes serve shell completion and the help text; createNetwork does not check the
  // value against them.
  create->ExactArgs(1)
      .StringFlag("mode", &createOpts->mode, "static", "address mode: static, slaac or dhcpv6")
      .CompleteFlag("mode", FixedValues({{"static", "addresses assigned by the service"},
                                         {"slaac", "stateless address autoconfiguration"},
                                         {"dhcpv6", "addresses leased over DHCPv6"}}))
      .Run(
          [&app, createOpts](const Invocation& in) { return createNetwork(app, in, *createOpts); });
  net->Add(std::move(create));

  auto rm = std::make_unique<Command>("rm <name-or-id>", "Delete a network");
  rm->ExactArgs(1).CompleteArg(0, NetworkCandidates(app)).Run([&app](const Invocation& in) {
    return removeNetwork(app, in);
  });
  net->Add(std::move(rm));
  return net;
}

}  // namespace morv::cmd
