#include <array>
#include <string>

#include <fmt/format.h>

#include "client/endpoints.hpp"
#include "cmd/app.hpp"
#include "output/output.hpp"

namespace morv::cmd {
namespace {

std::array<std::string, 6> planCells(const client::Plan& p) {
  return {p.Name,
          fmt::format("{}", p.VCPU),
          fmt::format("{} GB", p.RAMMb / 1024),
          fmt::format("{} GB", p.DiskGb),
          fmt::format("${:.4f}", p.HourlyUSD()),
          fmt::format("${:.2f}", static_cast<double>(p.PriceCents) / 100.0)};
}

// The catalogue can be large: it is read twice from its text, once for the column widths and once
// to print, and never held decoded.
Status plans(const App& app, const Invocation&) {
  client::Client c = app.Public();
  if (app.json) {
    MORV_TRY_ASSIGN(auto list,
                    client::EachPlan(c, app.Ctx(), [](const client::Plan&) { return util::Ok(); }));
    return output::EmitEach(list);
  }
  output::TablePrinter table({"NAME", "VCPU", "RAM", "DISK", "HOURLY", "MONTHLY"});
  MORV_TRY_ASSIGN(auto list, client::EachPlan(c, app.Ctx(), [&table](const client::Plan& p) {
                    table.Measure(planCells(p));
                    return util::Ok();
                  }));
  MORV_TRY(list.ForEach([&table](const client::Plan& p) {
    table.Print(planCells(p));
    return util::Ok();
  }));
  table.Finish();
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
