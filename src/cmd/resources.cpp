#include <fmt/format.h>

#include "client/endpoints.hpp"
#include "cmd/app.hpp"
#include "output/output.hpp"

namespace morv::cmd {
namespace {

Status plans(const App& app, const Invocation&) {
  client::Client c = app.Public();
  MORV_TRY_ASSIGN(client::List<client::Plan> list, client::ListPlans(c, app.Ctx()));
  if (app.json) return output::Emit(list);
  std::vector<output::Row> rows;
  rows.reserve(client::Items(list).size());
  for (const auto& p : client::Items(list)) {
    rows.push_back({p.Name, fmt::format("{}", p.VCPU), fmt::format("{} GB", p.RAMMb / 1024),
                    fmt::format("{} GB", p.DiskGb), fmt::format("${:.4f}", p.HourlyUSD()),
                    fmt::format("${:.2f}", static_cast<double>(p.PriceCents) / 100.0)});
  }
  list.reset();  // the catalogue can be large: only the rows are needed from here on
  output::Table({"NAME", "VCPU", "RAM", "DISK", "HOURLY", "MONTHLY"}, rows);
  return util::Ok();
}

Status billingBalance(const App& app, const Invocation&) {
  MORV_TRY_ASSIGN(client::Client c, app.Api());
  MORV_TRY_ASSIGN(const client::Balance b, client::GetBalance(c, app.Ctx()));
  if (app.json) return output::Emit(b);
  output::WriteStdout(fmt::format("${:.2f}\n", static_cast<double>(b.Balance) / 100.0));
  return util::Ok();
}

}  // namespace

std::unique_ptr<Command> plansCmd(const App& app) {
  auto c = std::make_unique<Command>("plans", "List available plans");
  c->Run([&app](const Invocation& in) { return plans(app, in); });
  return c;
}

std::unique_ptr<Command> billingCmd(const App& app) {
  auto billing = std::make_unique<Command>("billing", "Account balance");
  auto balance = std::make_unique<Command>("balance", "Show your balance");
  balance->Run([&app](const Invocation& in) { return billingBalance(app, in); });
  billing->Add(std::move(balance));
  return billing;
}

}  // namespace morv::cmd
