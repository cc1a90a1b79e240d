/*
 * Builds the completers that turn account records, the plan catalogue and the profiles file into
 * shell candidates. Calling a builder only stores a lambda; the listing happens when the
 * completer's `values` runs, so declaring commands costs no request. The credentialed kinds share
 * one helper and differ in the list call and in how a record becomes candidates, while plans and
 * profiles have their own lambdas. A failed step yields an empty list, and its error is dropped.
 */
#include "cmd/candidates.hpp"

#include <fmt/format.h>

#include "client/endpoints.hpp"
#include "config/config.hpp"

namespace morv::cmd {

namespace {

// A completer that lists `Record`s with the authenticated client and offers what `offer` makes
// of each.
template <class Record, class Offer>
Completer listed(const App& app,
                 Result<client::List<Record>> (*list)(const client::Client&,
                                                      const client::Context&),
                 Offer offer) {
  Completer c;
  // `app` is held by reference, so it must outlive the completer; `list` and `offer` are copied in
  // because the builder has returned by the time this runs.
  c.values = [&app, list, offer](const std::vector<std::string>&) {
    std::vector<Candidate> out;
    auto cl = app.Api();
    if (!cl) return out;
    auto items = list(*cl, app.Ctx());
    if (!items) return out;
    for (const Record& r : client::Items(*items)) offer(r, out);
    return out;
  };
  return c;
}

}  // namespace

// Gives two candidates per server, so that a typed word can complete from either the hostname or
// the id, each described by the other.
Completer ServerCandidates(const App& app) {
  return listed<client::VM>(app, client::ListServers,
                            [](const client::VM& v, std::vector<Candidate>& out) {
                              out.push_back({v.Hostname, fmt::format("{} ({})", v.ID, v.Status)});
                              out.push_back({v.ID, v.Hostname});
                            });
}

Completer SSHKeyCandidates(const App& app) {
  return listed<client::SSHKey>(app, client::ListSSHKeys,
                                [](const client::SSHKey& k, std::vector<Candidate>& out) {
                                  out.push_back({k.Name, "ssh key " + k.ID});
                                });
}

Completer NetworkCandidates(const App& app) {
  return listed<client::Network>(
      app, client::ListNetworks, [](const client::Network& n, std::vector<Candidate>& out) {
        out.push_back({n.Name, fmt::format("{} ({})", n.IPv6Subnet, n.IPv6Mode)});
      });
}

Completer GroupCandidates(const App& app) {
  return listed<client::SecurityGroup>(
      app, client::ListSecurityGroups,
      [](const client::SecurityGroup& g, std::vector<Candidate>& out) {
        out.push_back({g.Name, g.Description.empty() ? "firewall group" : g.Description});
      });
}

Completer PlanCandidates(const App& app) {
  Completer c;
  c.values = [&app](const std::vector<std::string>&) {
    std::vector<Candidate> out;
    // Uses the public client, so plans complete even where `app.Api()` would fail.
    auto plans = client::ListPlans(app.Public(), app.Ctx());
    if (!plans) return out;
    for (const client::Plan& p : client::Items(*plans)) {
      // The memory figure is divided by 1024 for display: 4096 reads as "4 GB RAM".
      out.push_back({p.Name, fmt::format("{} vCPU, {} GB RAM, {} GB NVMe", p.VCPU, p.RAMMb / 1024,
                                         p.DiskGb)});
    }
    return out;
  };
  return c;
}

// The id is the word inserted; the name and scope appear only in the description, to tell tokens
// apart.
Completer TokenCandidates(const App& app) {
  return listed<client::APIToken>(app, client::ListTokens,
                                  [](const client::APIToken& t, std::vector<Candidate>& out) {
                                    out.push_back({t.ID, fmt::format("{} ({})", t.Name, t.Scope)});
                                  });
}

Completer ProfileCandidates() {
  Completer c;
  c.values = [](const std::vector<std::string>&) {
    std::vector<Candidate> out;
    auto file = config::Load();
    if (!file) return out;
    for (const auto& [name, profile] : file->Profiles) {
      // A profile with no endpoint of its own is described by the default one.
      out.push_back({name, profile.Endpoint.empty() ? std::string(config::kDefaultEndpoint)
                                                    : profile.Endpoint});
    }
    return out;
  };
  return c;
}

}  // namespace morv::cmd
