#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "cmd/app.hpp"
#include "output/output.hpp"
#include "output/terminal.hpp"
#include "stack/changes.hpp"
#include "stack/executor.hpp"
#include "stack/file.hpp"
#include "stack/planner.hpp"
#include "util/json_writer.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::cmd {
namespace {

constexpr std::string_view kApplyLong =
    "Reads a declarative stack file and creates whatever is missing.\n"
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
};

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

// The file is read and checked before any credential is needed; nothing changes in JSON mode,
// on a dry run or without a yes.
util::Status runApply(const App& app, const ApplyOpts& o) {
  MORV_TRY_ASSIGN(const stack::Stack file, stack::Load(o.file));
  MORV_TRY_ASSIGN(const client::Client c, app.Api());
  MORV_TRY_ASSIGN(const stack::Changes changes, stack::buildPlan(c, app.Ctx(), file, o.prune));
  if (app.json) {
    output::WriteStdout(planJSON(changes));
    return util::Ok();
  }
  if (changes.Empty()) {
    output::Notef("Nothing to do — the account already matches {}.", o.file);
    return util::Ok();
  }
  std::string listing = "Planned changes:\n";
  for (const stack::Change& a : changes.Items) {
    listing += "  ";
    util::AppendVisible(listing, a.String());
    listing += "\n";
  }
  listing += "\n";
  output::WriteStdout(listing);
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
  util::Status applied;
  {
    // On a terminal, the change under way and how far the run has got, redrawn in place until
    // its done line (or the error) replaces it.
    std::optional<output::Progress> progress;
    applied = stack::Execute(
        c, app.Ctx(), changes,
        [&progress](const stack::Change& a, size_t number, size_t total) {
          progress.emplace(progressLabel(a, number, total));
        },
        [&progress](const stack::Change&, const std::string& line) {
          progress.reset();
          output::Notef("{}", line);
        });
  }
  MORV_TRY(applied);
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
      .CompleteFlag("file", FileNames())
      .Run([&app, opts](const Invocation&) { return runApply(app, *opts); });
  return apply;
}

}  // namespace morv::cmd
