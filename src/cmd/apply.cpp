#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "cmd/app.hpp"
#include "output/output.hpp"
#include "output/terminal.hpp"
#include "stack/changes.hpp"
#include "stack/executor.hpp"
#include "stack/file.hpp"
#include "stack/planner.hpp"
#include "util/excerpt.hpp"
#include "util/json_writer.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::cmd {
namespace {

constexpr std::string_view kApplyLong =
    "Reads a declarative stack file and creates whatever is missing.\n"
    "\n"
    "A server that exists with another plan or OS than the file's is never changed: it\n"
    "is listed under the plan with ~ and left as it is. The cost line adds up the\n"
    "monthly prices of the servers the plan creates and deletes. --parallel N carries\n"
    "out up to N changes at once, each after those it depends on (networks and groups\n"
    "before their servers, a group's rules in order, deletions last), and tells of them\n"
    "in plan order; after a failure nothing new starts. `morv export` writes an account\n"
    "as a stack file.\n"
    "\n"
    "Additive by default: anything in the account that the file does not mention is\n"
    "left alone. --prune also deletes servers, networks and firewall groups that the\n"
    "file does not describe, which destroys data and is never implied.\n"
    "\n"
    "  apiVersion: morvane/v1\n"
    "  kind: Stack\n"
    "  metadata:\n"
    "    name: bgp-lab\n"
    "  spec:\n"
    "    networks:\n"
    "      - name: lab-net\n"
    "    firewalls:\n"
    "      - name: lab-guard\n"
    "        rules:\n"
    "          - allow: tcp/22\n"
    "          - allow: tcp/179\n"
    "    servers:\n"
    "      - name: node\n"
    "        count: 4\n"
    "        plan: Cinder\n"
    "        os: ubuntu-24.04\n"
    "        sshKey: laptop\n"
    "        network: lab-net\n"
    "        firewall: lab-guard";

struct ApplyOpts {
  std::string file;
  bool dryRun = false;
  bool yes = false;
  bool prune = false;
  std::string parallel;
};

constexpr size_t kMaxParallel = 32;

// --parallel: a whole number from 1 to kMaxParallel, nothing around it.
util::Result<size_t> parallelism(const std::string& text) {
  size_t n = 0;
  bool digits = !text.empty() && text.size() <= 2;
  for (char ch : text) {
    digits = digits && ch >= '0' && ch <= '9';
    if (digits) n = n * 10 + static_cast<size_t>(ch - '0');
  }
  if (!digits || n < 1 || n > kMaxParallel) {
    return util::Errorf("--parallel must be a number from 1 to {}, got {}", kMaxParallel,
                        util::Quote(util::Excerpt(text)));
  }
  return n;
}

constexpr size_t kMaxAnswerLine = 4096;

// Only a whole line counts: input that ends before its line feed is a no, whatever it says, and
// so is a line longer than any answer could be.
bool confirm(std::string_view question) {
  output::WriteStderr(util::Visible(question) + " [y/N] ");
  const output::Line line = output::ReadLine(kMaxAnswerLine);
  if (line.failed || line.tooLong) return false;
  const std::string answer = util::ToLower(util::TrimSpace(line.text));
  return answer == "y" || answer == "yes";
}

std::string planJSON(const stack::Changes& changes) {
  std::string out;
  util::json::Writer w(out, true);
  w.BeginObject();
  w.Key("actions");
  stack::WriteJSON(w, changes);
  w.Key("applied");
  w.Bool(false);
  w.EndObject();
  out.push_back('\n');
  return out;
}

// "creating server node-2 (5/8)…", with whatever the file or the service named escaped.
std::string progressLabel(const stack::Change& a, size_t number, size_t total) {
  return fmt::format("{} ({}/{})…", util::Visible(stack::Doing(a)), number, total);
}

// "creating 8 servers: 3 done, 5 in flight", one part per kind of change under way.
std::string tallyLabel(const std::vector<stack::Tally>& tallies) {
  std::string label;
  for (const stack::Tally& t : tallies) {
    const bool create = t.Verb == stack::Verb::Create;
    std::string_view doing = create ? "creating" : "deleting";
    if (t.Kind == stack::Kind::Rule) doing = "adding";
    if (t.Kind == stack::Kind::Server && !create) doing = "destroying";
    if (!label.empty()) label += "; ";
    label += fmt::format("{} {} {}{}: {} done, {} in flight", doing, t.total, stack::Name(t.Kind),
                         t.total == 1 ? "" : "s", t.done, t.inFlight);
  }
  return label;
}

// What to look at before running again: each change that may have been made, by kind and name
// (a rule by its group), each named once; "a, b and c".
std::string toCheck(const stack::Changes& changes, const std::vector<stack::UnderWay>& underWay) {
  std::vector<std::string> names;
  for (const stack::UnderWay& u : underWay) {
    if (!u.mayBeMade) continue;
    const stack::Change& a = changes.Items[u.index];
    std::string name = a.Kind == stack::Kind::Rule
                           ? fmt::format("rules of firewall {}", a.Name)
                           : fmt::format("{} {}", stack::Name(a.Kind), a.Name);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    }
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// The one line a run ends with when Ctrl-C stopped it: how many changes were under way, whether
// they may have been made, and what to check before a second run creates them again: "interrupted
// with 3 changes under way — they may have been made; check server node-2, server node-3 and
// firewall web before running again".
util::Error interrupted(const stack::Changes& changes,
                        const std::vector<stack::UnderWay>& underWay) {
  const size_t n = underWay.size();
  const auto made = static_cast<size_t>(std::count_if(
      underWay.begin(), underWay.end(), [](const stack::UnderWay& u) { return u.mayBeMade; }));
  if (n == 0) {
    return util::Error("interrupted with no change under way — running again carries out what "
                       "is left");
  }
  const std::string head =
      fmt::format("interrupted with {} change{} under way", n, n == 1 ? "" : "s");
  if (made == 0) {
    return util::Errorf("{} — {}; running again carries out what is left", head,
                        n == 1 ? "it was not made" : "none of them was made");
  }
  std::string may;
  if (made < n) {
    may = fmt::format("{} of them may have been made", made);
  } else {
    may = n == 1 ? "it may have been made" : "they may have been made";
  }
  return util::Errorf("{} — {}; check {} before running again", head, may,
                      toCheck(changes, underWay));
}

// One change at a time on this thread, each under a progress line of its own: the run as it
// has always gone.
util::Status executeInOrder(const client::Client& c, const App& app,
                            const stack::Changes& changes) {
  // On a terminal, the change under way and how far the run has got, redrawn in place until
  // its done line (or the error) replaces it.
  std::optional<output::Progress> progress;
  std::optional<size_t> current;
  util::Status st = stack::Execute(
      c, app.Ctx(), changes,
      [&](const stack::Change& a, size_t number, size_t total) {
        current = number - 1;
        progress.emplace(progressLabel(a, number, total));
      },
      [&](const stack::Change&, const std::string& line) {
        current.reset();
        progress.reset();
        output::Notef("{}", line);
      });
  if (st || !stack::Interruption(app.Ctx(), st.error())) return st;
  progress.reset();
  std::vector<stack::UnderWay> underWay;
  if (current) underWay.push_back({*current, stack::MayHaveBeenMade(st.error())});
  return interrupted(changes, underWay);
}

// Up to `parallel` changes at once under one progress line of what is in flight. The done lines
// come in plan order; every failure is told, the last one as the error of the run, or after an
// interruption the one line of interrupted.
util::Status executeAtOnce(const client::Client& c, const App& app, const stack::Changes& changes,
                           size_t parallel) {
  stack::ParallelOutcome outcome;
  {
    // Drawn from the first start on, so it never shows an empty label.
    std::optional<output::Progress> progress;
    outcome = stack::ExecuteParallel(
        c, app.Ctx(), changes, parallel,
        [&progress](const stack::Change&, const std::string& line) {
          if (progress) {
            progress->Note(util::Visible(line));
          } else {
            output::Notef("{}", line);
          }
        },
        [&progress](const std::vector<stack::Tally>& inFlight) {
          if (inFlight.empty()) return;
          if (progress) {
            progress->SetLabel(tallyLabel(inFlight));
          } else {
            progress.emplace(tallyLabel(inFlight), output::Progress::Clock::kParenthesized);
          }
        });
  }
  std::vector<util::Error>& failures = outcome.failures;
  const size_t told =
      outcome.interruptedRun ? failures.size() : failures.size() - (failures.empty() ? 0 : 1);
  for (size_t i = 0; i < told; ++i) {
    output::WriteStderr("error: " + util::Visible(failures[i].Message()) + "\n");
  }
  if (outcome.interruptedRun) return interrupted(changes, outcome.interrupted);
  if (failures.empty()) return util::Ok();
  return std::move(failures.back());
}

// The listing under "Planned changes:", or only the servers left as they are when nothing is to
// change; then the cost of the servers created and deleted, and an empty line.
std::string listing(const stack::Changes& changes) {
  std::string out;
  if (!changes.Empty()) out = "Planned changes:\n";
  for (const stack::Change& a : changes.Items) {
    out += "  ";
    util::AppendVisible(out, a.String());
    out += "\n";
  }
  for (const stack::Drift& d : changes.Drifts) {
    util::AppendVisible(out, d.String());
    out += "\n";
  }
  if (const std::string cost = changes.Cost.String(); !cost.empty()) {
    out += cost;
    out += '\n';
  }
  out += "\n";
  return out;
}

// The file is read and checked before any credential is needed; nothing changes in JSON mode,
// on a dry run or without a yes.
util::Status runApply(const App& app, const ApplyOpts& o) {
  MORV_TRY_ASSIGN(const size_t parallel, parallelism(o.parallel));
  MORV_TRY_ASSIGN(const stack::Stack file, stack::Load(o.file));
  MORV_TRY_ASSIGN(const client::Client c, app.Api());
  MORV_TRY_ASSIGN(const stack::Changes changes, stack::buildPlan(c, app.Ctx(), file, o.prune));
  if (app.json) {
    output::WriteStdoutJSON(planJSON(changes));
    return util::Ok();
  }
  if (changes.Empty() && changes.Drifts.empty()) {
    output::Notef("Nothing to do — the account already matches {}.", o.file);
    return util::Ok();
  }
  output::WriteStdout(listing(changes));
  if (changes.Empty()) {
    MORV_TRY(output::FlushStdout());
    output::Notef("Nothing to do — apart from the differences above, the account already "
                  "matches {}.",
                  o.file);
    return util::Ok();
  }
  // The listing must be out before anything is asked or changed, even on a pipe.
  MORV_TRY(output::FlushStdout());
  if (o.dryRun) {
    output::Notef("Dry run — nothing was changed.");
    return util::Ok();
  }
  if (!o.yes) {
    const size_t n = changes.Items.size();
    const size_t deletions = changes.Deletions();
    const std::string question =
        deletions == 0
            ? fmt::format("Apply {} change(s)?", n)
            : fmt::format("Apply {} change(s), including {} DELETION(S) that destroy data?", n,
                          deletions);
    if (!confirm(question)) return util::Error("aborted");
  }
  {
    // From here Ctrl-C stops the run where it is and lets it say what was under way.
    const InterruptsCancel stoppable;
    MORV_TRY(parallel == 1 ? executeInOrder(c, app, changes)
                           : executeAtOnce(c, app, changes, parallel));
  }
  output::Notef("\nApplied {} change(s).", changes.Items.size());
  return util::Ok();
}

}  // namespace

std::unique_ptr<Command> applyCmd(const App& app) {
  auto opts = std::make_shared<ApplyOpts>();
  auto apply = std::make_unique<Command>("apply", "Make the account match a stack file");
  apply->Long(std::string(kApplyLong))
      .ExactArgs(0)
      .StringFlag("file", &opts->file, "morvane.yaml", "stack file to apply", 'f')
      .BoolFlag("dry-run", &opts->dryRun, false, "show the plan without changing anything")
      .BoolFlag("yes", &opts->yes, false, "skip the confirmation prompt")
      .BoolFlag("prune", &opts->prune, false, "also delete resources the file does not describe")
      .StringFlag("parallel", &opts->parallel, "1",
                  "how many changes may be under way at once (1 to 32)")
      .CompleteFlag("file", FileNames())
      .Run([&app, opts](const Invocation&) { return runApply(app, *opts); });
  return apply;
}

}  // namespace morv::cmd
