#include "cmd/app.hpp"

namespace morv::cmd {

std::unique_ptr<Command> keyCmd() {
  auto key = std::make_unique<Command>("key", "Manage SSH keys");
  auto ls = std::make_unique<Command>("ls", "List SSH keys");
  ls->Aliases({"list"}).Run(notImplemented);
  key->Add(std::move(ls));
  auto add = std::make_unique<Command>("add <name> <path-to-pubkey>", "Add an SSH public key");
  add->ExactArgs(2).Run(notImplemented);
  key->Add(std::move(add));
  auto rm = std::make_unique<Command>("rm <name-or-id>", "Delete an SSH key");
  rm->ExactArgs(1).Run(notImplemented);
  key->Add(std::move(rm));
  return key;
}

}  // namespace morv::cmd
