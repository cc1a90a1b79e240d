#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "client/endpoints.hpp"
#include "cmd/app.hpp"
#include "output/output.hpp"
#include "util/decimal.hpp"

namespace morv::cmd {
namespace {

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
    util::AppendHourlyDollars(text_, p.PriceCents);
    ends[4] = text_.size();
    util::AppendDollars(text_, p.PriceCents);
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

// The plans between the table's two passes, kept as what their cells are made of: the four
// integers, and the name as a slice of one string of all names. A plan of the usual catalogue
// takes 48 bytes and its name here where its text took a hundred and fifty.
class PlanRows {
public:
  void Add(const client::Plan& p) {
    rows_.push_back(Row{names_.size(), p.Name.size(), p.VCPU, p.RAMMb, p.DiskGb, p.PriceCents});
    names_.append(p.Name);
  }

  // Hands every plan kept, in order, to `each` (taking `const client::Plan&`); only the name and
  // the four integers are set.
  template <class F>
  void ForEach(F&& each) const {
    client::Plan p;
    for (const Row& r : rows_) {
      p.Name.assign(names_, r.nameAt, r.nameSize);
      p.VCPU = r.vcpu;
      p.RAMMb = r.ramMb;
      p.DiskGb = r.diskGb;
      p.PriceCents = r.priceCents;
      each(static_cast<const client::Plan&>(p));
    }
  }

private:
  struct Row {
    size_t nameAt, nameSize;
    int64_t vcpu, ramMb, diskGb, priceCents;
  };
  std::string names_;
  std::vector<Row> rows_;
};

// The catalogue can be large: its text is read once, for the column widths, while each plan is
// kept as PlanRows keeps it; the text is let go before the table is printed from what was kept.
Status plans(const App& app, const Invocation&) {
  client::Client c = app.Public();
  if (app.json) {
    MORV_TRY_ASSIGN(auto list,
                    client::EachPlan(c, app.Ctx(), [](const client::Plan&) { return util::Ok(); }));
    return output::EmitEach(list);
  }
  output::TablePrinter table({"NAME", "VCPU", "RAM", "DISK", "HOURLY", "MONTHLY"});
  PlanCells cells;
  PlanRows rows;
  MORV_TRY(client::EachPlan(c, app.Ctx(), [&table, &cells, &rows](const client::Plan& p) {
    table.Measure(cells.Of(p));
    rows.Add(p);
    return util::Ok();
  }));
  rows.ForEach([&table, &cells](const client::Plan& p) { table.Print(cells.Of(p)); });
  table.Finish();
  return util::Ok();
}

Status billingBalance(const App& app, const Invocation&) {
  MORV_TRY_ASSIGN(client::Client c, app.Api());
  MORV_TRY_ASSIGN(const client::Balance b, client::GetBalance(c, app.Ctx()));
  if (app.json) return output::Emit(b);
  output::WriteStdout(util::Dollars(b.Balance) + "\n");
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
