#include "cmd/app.hpp"

namespace morv::cmd {

std::unique_ptr<Command> netCmd() {
  auto net = std::make_unique<Command>("net", "Manage private networks");
  net->Aliases({"network"});
  auto ls = std::make_unique<Command>("ls", "List networks");
  ls->Aliases({"list"}).Run(notImplemented);
  net->Add(std::move(ls));
  auto create = std::make_unique<Command>("create <name>", "Create a network");
  create->ExactArgs(1).Run(notImplemented);
  net->Add(std::move(create));
  auto rm = std::make_unique<Command>("rm <name-or-id>", "Delete a network");
  rm->ExactArgs(1).Run(notImplemented);
  net->Add(std::move(rm));
  return net;
}

}  // namespace morv::cmd
