#include "cmd/app.hpp"

namespace morv::cmd {

std::unique_ptr<Command> fwCmd() {
  auto fw = std::make_unique<Command>("fw", "Manage firewall groups and rules");
  fw->Aliases({"sg"});
  auto ls = std::make_unique<Command>("ls", "List firewall groups and their rules");
  ls->Aliases({"list"}).Run(notImplemented);
  fw->Add(std::move(ls));
  auto create = std::make_unique<Command>("create <name>", "Create a firewall group");
  create->ExactArgs(1).Run(notImplemented);
  fw->Add(std::move(create));
  auto allow = std::make_unique<Command>("allow <group> <proto/port>",
                                         "Add an allow rule, e.g. `morv fw allow web tcp/443`");
  allow->ExactArgs(2).Run(notImplemented);
  fw->Add(std::move(allow));
  auto deny = std::make_unique<Command>("deny <group> <proto/port>", "Add a drop rule");
  deny->ExactArgs(2).Run(notImplemented);
  fw->Add(std::move(deny));
  auto rm = std::make_unique<Command>("rm <group> <rule-id>", "Delete a rule");
  rm->ExactArgs(2).Run(notImplemented);
  fw->Add(std::move(rm));
  return fw;
}

}  // namespace morv::cmd
