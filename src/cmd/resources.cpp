#include <fmt/format.h>

#include "client/types.hpp"
#include "cmd/app.hpp"
#include "output/output.hpp"

namespace morv::cmd {
namespace {

Status plans(const Invocation&) {
  client::Client c = client::NewPublic(endpoint());
  client::List<client::Plan> list;
  MORV_TRY(c.Get(ctx(), "public/plans", &list));
  if (jsonOutput) return output::Emit(list);
  std::vector<output::Row> rows;
  rows.reserve(client::Items(list).size());
  for (const auto& p : client::Items(list)) {
    rows.push_back({p.Name, fmt::format("{}", p.VCPU), fmt::format("{} GB", p.RAMMb / 1024),
                    fmt::format("{} GB", p.DiskGb), fmt::format("${:.4f}", p.HourlyUSD()),
                    fmt::format("${:.2f}", static_cast<double>(p.PriceCents) / 100.0)});
  }
  output::Table({"NAME", "VCPU", "RAM", "DISK", "HOURLY", "MONTHLY"}, rows);
  return util::Ok();
}

Status billingBalance(const Invocation&) {
  MORV_TRY_ASSIGN(client::Client c, api());
  client::Balance b;
  MORV_TRY(c.Get(ctx(), "billing/balance", &b));
  if (jsonOutput) return output::Emit(b);
  output::WriteStdout(fmt::format("${:.2f}\n", static_cast<double>(b.Balance) / 100.0));
  return util::Ok();
}

}  // namespace

std::unique_ptr<Command> plansCmd() {
  auto c = std::make_unique<Command>("plans", "List available plans");
  c->Run(plans);
  return c;
}

std::unique_ptr<Command> billingCmd() {
  auto billing = std::make_unique<Command>("billing", "Account balance");
  auto balance = std::make_unique<Command>("balance", "Show your balance");
  balance->Run(billingBalance);
  billing->Add(std::move(balance));
  return billing;
}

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
