/*
 * Prints the plan catalogue and the account balance, as JSON or as text for people. Plans are read
 * through the App's public client, the balance through its API client, whose creation can fail.
 * The handlers at the top do the work, and the two builders at the end wrap them in commands that
 * refer to the App, which must outlive them.
 */
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "client/endpoints.hpp"
#include "cmd/app.hpp"
#include "output/output.hpp"
#include "util/decimal.hpp"

namespace morv::cmd {
namespace {

// One table row, in the order of the headers in plans(). Both prices come from the same
// PriceCents, and memory is turned from MB into GB, so 4096 shows as "4 GB".
std::array<std::string, 6> planCells(const client::Plan& p) {
  std::string hourly;
  util::AppendHourlyDollars(hourly, p.PriceCents);
  return {p.Name,
          fmt::format_int(p.VCPU).str(),
          fmt::format("{} GB", p.RAMMb / 1024),
          fmt::format("{} GB", p.DiskGb),
          std::move(hourly),
          util::Dollars(p.PriceCents)};
}

// The catalogue can be large: its text is kept and decoded twice, a plan at a time, once for the
// column widths and once to print, so that the list is never held decoded.
Status plans(const App& app, const Invocation&) {
  client::Client c = app.Public();
  if (app.json) {
    // Nothing needs measuring for JSON, so the callback of the first pass does nothing.
    MORV_TRY_ASSIGN(auto list,
                    client::EachPlan(c, app.Ctx(), [](const client::Plan&) { return util::Ok(); }));
    return output::EmitEach(list);
  }
  output::TablePrinter table({"NAME", "VCPU", "RAM", "DISK", "HOURLY", "MONTHLY"});
  // Every row must be measured before the first is printed, since a later plan may widen a column.
  MORV_TRY_ASSIGN(auto list, client::EachPlan(c, app.Ctx(), [&table](const client::Plan& p) {
                    table.Measure(planCells(p));
                    return util::Ok();
                  }));
  // The second pass builds the same cells again from the kept text, so they fit the widths just
  // measured.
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
  // Only the amount and a line break are written, with no label, which suits use in scripts.
  output::WriteStdout(util::Dollars(b.Balance) + "\n");
  return util::Ok();
}

}  // namespace

std::unique_ptr<Command> plansCmd(const App& app) {
  auto c = std::make_unique<Command>("plans", "List available plans");
  c->Run([&app](const Invocation& in) { return plans(app, in); });
  return c;
}

// The group has no handler of its own; the work is done by its subcommand "balance".
std::unique_ptr<Command> billingCmd(const App& app) {
  auto billing = std::make_unique<Command>("billing", "Account balance");
  auto balance = std::make_unique<Command>("balance", "Show your balance");
  balance->Run([&app](const Invocation& in) { return billingBalance(app, in); });
  billing->Add(std::move(balance));
  return billing;
}

}  // namespace morv::cmd
