#include "cmd/app.hpp"

namespace morv::cmd {

std::unique_ptr<Command> vmCmd() {
  auto vm = std::make_unique<Command>("vm", "Manage servers");
  vm->Aliases({"kez"});

  auto ls = std::make_unique<Command>("ls", "List your servers");
  ls->Aliases({"list"}).Run(notImplemented);
  vm->Add(std::move(ls));

  auto show = std::make_unique<Command>("show <id>", "Show one server in detail");
  show->ExactArgs(1).Run(notImplemented);
  vm->Add(std::move(show));

  auto create = std::make_unique<Command>("create", "Create a server");
  create->Run(notImplemented);
  vm->Add(std::move(create));

  auto rm = std::make_unique<Command>("rm <id>", "Destroy a server permanently");
  rm->Aliases({"destroy"}).ExactArgs(1).Run(notImplemented);
  vm->Add(std::move(rm));

  for (const auto& [action, text] : {std::pair{"start", "Start a server"},
                                     std::pair{"stop", "Stop a server"},
                                     std::pair{"restart", "Restart a server"}}) {
    auto power = std::make_unique<Command>(std::string(action) + " <id>", text);
    power->ExactArgs(1).Run(notImplemented);
    vm->Add(std::move(power));
  }

  auto password = std::make_unique<Command>("password <id>", "Show or reset the root password");
  password->ExactArgs(1).Run(notImplemented);
  vm->Add(std::move(password));

  auto rdns =
      std::make_unique<Command>("rdns <id> <hostname>", "Set the reverse DNS name for a server");
  rdns->ExactArgs(2).Run(notImplemented);
  vm->Add(std::move(rdns));

  auto console = std::make_unique<Command>("console <id>", "Print console connection details");
  console->ExactArgs(1).Run(notImplemented);
  vm->Add(std::move(console));
  return vm;
}

}  // namespace morv::cmd
