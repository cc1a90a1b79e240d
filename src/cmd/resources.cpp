#include <array>
#include <cstdint>
#include <iterator>
#include <span>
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

// A plan's cells, written into one reused buffer.
class PlanCells {
public:
  std::span<const std::string_view> Of(const client::Plan& p) {
    text_.clear();
    size_t ends[kCells];
    text_.append(p.Name);
    ends[0] = text_.size();
    text_.append(fmt::format_int(p.VCPU).c_str());
    ends[1] = text_.size();
    text_.append(fmt::format_int(p.RAMMb / 1024).c_str()).append(" GB");
    ends[2] = text_.size();
    text_.append(fmt::format_int(p.DiskGb).c_str()).append(" GB");
    ends[3] = text_.size();
    text_.push_back('$');
    if (p.PriceCents > kExactCents || p.PriceCents < -kExactCents ||
        !util::AppendQuotient(text_, p.PriceCents, 73000, 4)) {
      fmt::format_to(std::back_inserter(text_), "{:.4f}", p.HourlyUSD());
    }
    ends[4] = text_.size();
    text_.push_back('$');
    if (p.PriceCents > kExactCents || p.PriceCents < -kExactCents ||
        !util::AppendQuotient(text_, p.PriceCents, 100, 2)) {
      fmt::format_to(std::back_inserter(text_), "{:.2f}",
                     static_cast<double>(p.PriceCents) / 100.0);
    }
    ends[5] = text_.size();
    size_t start = 0;
    for (size_t i = 0; i < kCells; ++i) {
      cells_[i] = std::string_view(text_).substr(start, ends[i] - start);
      start = ends[i];
    }
    return cells_;
  }

private:
  static constexpr size_t kCells = 6;
  std::string text_;
  std::array<std::string_view, kCells> cells_;
};

// The catalogue can be large: it is read once, each plan kept only as the row it prints, and its
// text is let go before the table is written.
Status plans(const App& app, const Invocation&) {
  client::Client c = app.Public();
  if (app.json) {
    MORV_TRY_ASSIGN(auto list,
                    client::EachPlan(c, app.Ctx(), [](const client::Plan&) { return util::Ok(); }));
    return output::EmitEach(list);
  }
  output::TablePrinter table({"NAME", "VCPU", "RAM", "DISK", "HOURLY", "MONTHLY"});
  PlanCells cells;
  MORV_TRY(client::EachPlan(c, app.Ctx(), [&table, &cells](const client::Plan& p) {
    table.Add(cells.Of(p));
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
