#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "client/endpoints.hpp"
#include "cmd/app.hpp"
#include "output/output.hpp"
#include "util/decimal.hpp"

namespace morv::cmd {
namespace {

// Up to this many cents the prices are written from the integers: the quotients are then close
// enough to the doubles HourlyUSD() and cents / 100.0 (no tie is possible with a divisor of 73,000
// for four places, nor any rounding with 100 for two) that the text is the same as the doubles'.
constexpr int64_t kExactCents = int64_t{1} << 40;

// "$" and cents / divisor to `places` places, from the integers while they are exact, else as fmt
// writes `value`.
std::string price(int64_t cents, int64_t divisor, int places, double value) {
  std::string text = "$";
  if (cents > kExactCents || cents < -kExactCents ||
      !util::AppendQuotient(text, cents, divisor, places)) {
    fmt::format_to(std::back_inserter(text), "{:.{}f}", value, places);
  }
  return text;
}

std::array<std::string, 6> planCells(const client::Plan& p) {
  return {p.Name,
          fmt::format_int(p.VCPU).str(),
          fmt::format("{} GB", p.RAMMb / 1024),
          fmt::format("{} GB", p.DiskGb),
          price(p.PriceCents, 73000, 4, p.HourlyUSD()),
          price(p.PriceCents, 100, 2, static_cast<double>(p.PriceCents) / 100.0)};
}

// The catalogue can be large: its text is kept and decoded twice, a plan at a time, once for the
// column widths and once to print, so that the list is never held decoded.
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
