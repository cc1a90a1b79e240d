#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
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

// The plans between the table's two passes, kept as what their cells are made of: the name and
// four integers, each integer in as few bytes as it needs (seven bits a byte, the sign folded into
// the lowest bit). A plan of the usual catalogue takes about twenty bytes where its text took a
// hundred and fifty; the pieces are never moved once filled.
class PlanRows {
public:
  void Add(const client::Plan& p) {
    constexpr size_t kMostPerNumber = 10;
    const size_t most = kMostPerNumber * 5 + p.Name.size();
    if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < most) {
      pieces_.emplace_back().reserve(std::max(kPiece, most));
    }
    std::string& piece = pieces_.back();
    putNumber(piece, p.Name.size());
    piece.append(p.Name);
    for (int64_t n : {p.VCPU, p.RAMMb, p.DiskGb, p.PriceCents}) {
      putNumber(piece, (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63));
    }
  }

  // Hands every plan kept, in order, to `each` (taking `const client::Plan&`); only the name and
  // the four integers are set.
  template <class F>
  void ForEach(F&& each) const {
    client::Plan p;
    for (const std::string& piece : pieces_) {
      const char* at = piece.data();
      const char* const end = at + piece.size();
      while (at != end) {
        const auto size = static_cast<size_t>(takeNumber(at));
        p.Name.assign(at, size);
        at += size;
        for (int64_t* n : {&p.VCPU, &p.RAMMb, &p.DiskGb, &p.PriceCents}) {
          const uint64_t folded = takeNumber(at);
          *n = static_cast<int64_t>(folded >> 1) ^ -static_cast<int64_t>(folded & 1);
        }
        each(static_cast<const client::Plan&>(p));
      }
    }
  }

private:
  static constexpr size_t kPiece = size_t{256} * 1024;

  static void putNumber(std::string& out, uint64_t n) {
    while (n >= 0x80) {
      out.push_back(static_cast<char>((n & 0x7F) | 0x80));
      n >>= 7;
    }
    out.push_back(static_cast<char>(n));
  }

  static uint64_t takeNumber(const char*& at) {
    uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(*at++);
      n |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return n;
    }
  }

  std::vector<std::string> pieces_;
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
